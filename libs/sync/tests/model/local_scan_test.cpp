#include "sync/model/local_scan.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "sync/root/content_hash.hpp"
#include "sync/store/entries.hpp"
#include "sync/store/settings.hpp"
#include "sync/tests/test_values.hpp"

namespace zorvik::sync {

void PrintTo(const LocalItem& item, std::ostream* os) {
    *os << "{size " << item.size << ", mtime " << item.mtime_ns << (item.is_dir ? ", dir" : ", file")
        << ", hash " << item.hash.value_or("-") << "}";
}

namespace {

using fixtures::kCancelled;
using fixtures::keys_of;

namespace fs = std::filesystem;

const std::string kHashAlpha = "8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8";
const std::string kHashAlphaUpper = "73ab66a033c267e00b7429bb256f6deb2734ebc4cd4ff5b564a8c9f9b2c8a719";
const std::string kHashBravo = "f144a6907dc4284d1f9fe6a7d9b9ff53c02c1d07ba68f24d413d7ff7f757a782";
const std::string kNfdEteTxt = "e\xCC\x81te\xCC\x81.txt";  // "été.txt" decomposed

TrackedEntry tracked_at(std::string path, bool folder, std::optional<std::int64_t> size,
                     std::optional<std::int64_t> mtime, std::optional<std::string> hash = std::nullopt) {
    TrackedEntry e;
    e.remote_id = "id-" + path;
    e.item_type = folder ? "folder" : "file";
    e.name = path.substr(path.rfind('/') + 1);
    e.rel_path = std::move(path);
    e.local_size = size;
    e.local_mtime_ns = mtime;
    e.local_hash = std::move(hash);
    e.status = "synced";
    return e;
}

// A sync root beside a folder outside it, an engine over the root with a store and a
// recording progress callback, and helpers to lay out items.
class LocalScanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(root_);
        fs::create_directory(outside_);
        auto opened = open_store(temp_ / "sync-test.db");
        ASSERT_TRUE(opened);
        engine_.store = *opened;
        engine_.open_root(root_.string());
        engine_.progress = [this](const ProgressEvent& e) {
            events_.push_back(e);
            if (on_event_) on_event_(e);
        };
    }

    void file(const std::string& rel, const std::string& content = "x") {
        testing::write_file(root_ / rel, content);
    }
    void folder(const std::string& rel) { fs::create_directories(root_ / rel); }
    void link(const std::string& rel, const fs::path& target) { fs::create_symlink(target, root_ / rel); }
    void fifo(const std::string& rel) { ASSERT_EQ(::mkfifo((root_ / rel).c_str(), 0600), 0); }
    void set_mtime(const fs::path& path, std::int64_t sec, long nsec) {
        const timespec times[2] = {{sec, nsec}, {sec, nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    std::int64_t mtime_ns_of(const std::string& rel) {
        struct stat st {};
        ::lstat((root_ / rel).c_str(), &st);
        return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec / 100 * 100;
    }

    // With `walk_ahead_` set, the scan takes a walk started before it, as a pass does, and
    // over before the scan begins: the latest a walk can be taken relative to its run.
    std::expected<LocalMap, std::string> scan(const std::vector<TrackedEntry>& entries = {}) {
        events_.clear();
        const BaseMap base = index_entries_by_path(entries);
        const RemoteInventory remote;
        if (!walk_ahead_) return scan_local_tree(engine_, base, remote);
        LocalWalk walk = LocalWalk::start(engine_, ahead_pool_);
        ahead_pool_.submit([] {}).wait();
        return scan_local_tree(engine_, base, remote, std::move(walk), ahead_pool_);
    }

    // Tracked entries that record the items of a scan as synchronised in that state.
    static std::vector<TrackedEntry> synced_from(const LocalMap& map) {
        std::vector<TrackedEntry> entries;
        for (const auto& [path, item] : map) {
            entries.push_back(tracked_at(std::string(path), item.is_dir, item.is_dir ? std::nullopt : std::optional<std::int64_t>(item.size),
                                      item.mtime_ns, item.hash ? std::optional(item.hash->text()) : std::nullopt));
        }
        return entries;
    }

    std::vector<ActivityEntry> activity() {
        auto rows = engine_.store->with_connection([](sqlite3* db) -> DbResult<std::vector<ActivityEntry>> {
            auto stmt = Statement::prepare(db, kRecentActivitySql);
            if (!stmt) return std::unexpected(stmt.error());
            stmt->bind(1, 1000);
            return read_activity_rows(*stmt);
        });
        EXPECT_TRUE(rows);
        return rows.value_or(std::vector<ActivityEntry>{});
    }

    ScanHashes scan_hashes() {
        return engine_.scan_hashes.read([](const ScanHashes& h) { return h; });
    }

    testing::TempDir temp_;
    fs::path root_ = temp_ / "racine";
    fs::path outside_ = temp_ / "dehors";
    SyncEngine engine_;
    std::vector<ProgressEvent> events_;
    std::function<void(const ProgressEvent&)> on_event_;
    bool walk_ahead_ = false;
    WorkerPool ahead_pool_{1};
};

// ---- The walk ----

TEST_F(LocalScanTest, ReadDirEntriesListsOneFolderAndStopsOnRequest) {
    folder("d");
    file("d/a", "aa");
    folder("d/e");
    const SyncRoot& root = **sync_root_dir(engine_);

    auto listed = read_dir_entries(root, "d", nullptr);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    for (const DirEntry& entry : *listed) {
        EXPECT_EQ(entry.metadata.kind, entry.name == "a" ? FileKind::File : FileKind::Folder);
    }

    const auto flag = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(read_dir_entries(root, "d", flag).error(), IoError::of_kind(IoErrorKind::Interrupted, "SYNC_CANCELLED"));
    EXPECT_TRUE(read_dir_entries(root, "d/e", flag).has_value());  // no entry, nothing to check
    EXPECT_EQ(read_dir_entries(root, "../dehors", nullptr).error().text, "chemin de synchronisation invalide");
    EXPECT_TRUE(read_dir_entries(root, "absent", nullptr).error().is_not_found());
}

TEST_F(LocalScanTest, WalkRecordsFilesAndFoldersWithSizeAndTime) {
    folder("d/e");
    file("d/a.txt", "12345");
    file("old.txt", "o");
    file("precise.txt", "p");
    set_mtime(root_ / "old.txt", -86400, 5);                   // before 1970
    set_mtime(root_ / "precise.txt", 1'700'000'000, 123'456'789);  // kept in steps of 100 ns
    set_mtime(root_ / "d/e", 1'600'000'000, 0);

    LocalMap map;
    ASSERT_TRUE(scan_tree_blocking(**sync_root_dir(engine_), "", map, nullptr));
    const LocalMap expected = {
        {"d", LocalItem{0, mtime_ns_of("d"), true, std::nullopt}},
        {"d/a.txt", LocalItem{5, mtime_ns_of("d/a.txt"), false, std::nullopt}},
        {"d/e", LocalItem{0, 1'600'000'000'000'000'000, true, std::nullopt}},
        {"old.txt", LocalItem{1, 0, false, std::nullopt}},
        {"precise.txt", LocalItem{1, 1'700'000'000'123'456'700, false, std::nullopt}},
    };
    EXPECT_EQ(map, expected);

    LocalMap below;
    ASSERT_TRUE(scan_tree_blocking(**sync_root_dir(engine_), "d", below, nullptr));
    EXPECT_EQ(keys_of(below), (std::vector<std::string>{"d/a.txt", "d/e"}));
}

TEST_F(LocalScanTest, NameThatIsNotUtf8FailsTheWalkWhateverTheEntry) {
    struct Case {
        const char* label;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"plain file", [&] { file("\xFF.txt"); }},
        {"in a subfolder", [&] { folder("a/b"); file("a/b/bad\xC3("); }},
        {"ignored name", [&] { file("brouillon\xFF.tmp"); }},
        {"link", [&] { link("lien\xFE", outside_); }},
        {"folder", [&] { folder("dossier\xED\xA0\x80"); }},  // an encoded surrogate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(root_);
        fs::create_directory(root_);
        engine_.open_root(root_.string());
        file("bon.txt");
        c.arrange();
        LocalMap map;
        auto walked = scan_tree_blocking(**sync_root_dir(engine_), "", map, nullptr);
        ASSERT_FALSE(walked);
        EXPECT_EQ(walked.error(), IoError::other("nom non-UTF8 dans le miroir"));
        EXPECT_EQ(scan().error(), "scan: nom non-UTF8 dans le miroir");
    }
}

// The walk lists folders on several threads at once: over a tree wide and deep enough to keep
// them all busy, it finds what the walk depth first finds, and fails as that walk fails.
TEST_F(LocalScanTest, AWalkOnSeveralThreadsFindsWhatTheWalkDepthFirstFinds) {
    for (int top = 0; top < 12; ++top) {
        const std::string t = "dossier " + std::to_string(top);
        for (int sub = 0; sub < 4; ++sub) {
            const std::string s = t + "/sous " + std::to_string(sub);
            folder(s + "/vide");
            for (int f = 0; f < 5; ++f) file(s + "/f" + std::to_string(f) + ".txt", std::string(f, 'x'));
        }
        file(t + "/brouillon.tmp");
        folder(t + "/cache.part/dedans");
    }
    link("dossier 3/lien", outside_);
    const auto depth_first = [&] {
        LocalMap map;
        const auto walked = scan_tree_blocking(**sync_root_dir(engine_), "", map, nullptr);
        return walked ? std::expected<LocalMap, IoError>(std::move(map)) : std::unexpected(walked.error());
    };
    auto expected = depth_first();
    ASSERT_TRUE(expected);
    EXPECT_EQ(expected->size(), 12u * (1 + 4 * (2 + 5)));
    EXPECT_EQ(LocalWalk::start(engine_, ahead_pool_).take(), *expected);

    // Failures deep in several subtrees at once.
    file("dossier 11/sous 3/vide/\xFF.txt");
    file("dossier 2/sous 0/\xFE");
    ASSERT_FALSE(depth_first());
    EXPECT_EQ(LocalWalk::start(engine_, ahead_pool_).take().error(), "scan: " + depth_first().error().text);
}

// ---- The scan ----

// Plain files, a nested folder, forbidden endings in mixed case, ignored names, ".zorvik"
// content, links out of the root and a name that is not UTF-8 where the walk never goes.
class FixtureTreeTest : public LocalScanTest {
  protected:
    void SetUp() override {
        LocalScanTest::SetUp();
        file("a.txt", "alpha");
        folder("docs/sub");
        file("docs/note.txt", "note");
        file("docs/sub/deep.txt", "deep");
        file("notes.sh.txt", "pas un script");
        file("back\\slash:colon.txt", "nom ordinaire ici");
        file(kNfdEteTxt, "été");
        folder("outils.exe");
        file("outils.exe/lisezmoi.txt", "lire");
        // Forbidden types, in any case, at any depth.
        file("Setup.EXE", "MZ");
        file("Script.sH", "#!/bin/sh");
        file(".exe", "MZ");
        file("docs/lib.So", "ELF");
        // Ignored names; an ignored folder is not entered.
        file("~$rapport.docx");
        file("brouillon.tmp");
        file(".DS_Store");
        file("copie~");
        file("Thumbs.db");
        folder("cache.part");
        file("cache.part/dedans.txt");
        folder(".zorvik/tmp");
        file(".zorvik/owner", "propriétaire");
        file(".zorvik/tmp/\xFF.part");
        folder("docs/.zorvik");
        file("docs/.zorvik/x.txt");
        // Links are neither recorded nor followed, pipes not recorded.
        testing::write_file(outside_ / "secret.txt", "secret");
        testing::write_file(outside_ / "\xFE-pas-utf8", "");
        link("vers-dehors", outside_);
        link("lien-fichier.txt", "a.txt");
        link("cassé", "nulle-part");
        fifo("tube");
    }
};

TEST_F(FixtureTreeTest, MapKeysEventsAndBlockedRows) {
    enum Kind { Blocked, Folder, File };
    struct Expected {
        std::string path;
        Kind kind;
    };
    // Every walked item in byte order of its path: the order of the events.
    const std::vector<Expected> walked = {
        {".exe", Blocked},
        {"Script.sH", Blocked},
        {"Setup.EXE", Blocked},
        {"a.txt", File},
        {"back\\slash:colon.txt", File},
        {"docs", Folder},
        {"docs/lib.So", Blocked},
        {"docs/note.txt", File},
        {"docs/sub", Folder},
        {"docs/sub/deep.txt", File},
        {kNfdEteTxt, File},
        {"notes.sh.txt", File},
        {"outils.exe", Folder},
        {"outils.exe/lisezmoi.txt", File},
    };
    std::vector<ProgressEvent> expected_events = {{"scan", 0, 0, std::nullopt}};
    std::vector<std::string> expected_keys;
    std::vector<std::string> blocked;
    for (std::uint64_t i = 0; i < walked.size(); ++i) {
        const Expected& e = walked[i];
        expected_events.push_back({"scan", i, walked.size(), e.path});
        if (e.kind == File) expected_events.push_back({"hash", i, walked.size(), e.path});
        if (e.kind != Blocked) expected_keys.push_back(e.path);
        if (e.kind == Blocked) blocked.push_back(e.path);
    }

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "first scan" : "second scan");
        auto map = scan();
        ASSERT_TRUE(map) << map.error();
        EXPECT_EQ(keys_of(*map), expected_keys);
        EXPECT_EQ(events_, expected_events);
        EXPECT_EQ(map->at("a.txt").hash, kHashAlpha);
        EXPECT_EQ(map->at("a.txt").size, 5u);
        EXPECT_EQ(map->at("docs"), (LocalItem{0, mtime_ns_of("docs"), true, std::nullopt}));
        EXPECT_EQ(std::ranges::count_if(*map, [](const auto& item) { return item.second.hash.has_value(); }), 7);
        EXPECT_TRUE(scan_hashes().empty()) << "the pass keeps the hashes of the files it sends, not the scan";

        // One row per blocked file, still one after the second scan.
        const std::vector<ActivityEntry> rows = activity();
        ASSERT_EQ(rows.size(), blocked.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const ActivityEntry& row = rows[rows.size() - 1 - i];  // newest first
            EXPECT_EQ(row.action, "blocked");
            EXPECT_EQ(row.rel_path, blocked[i]);
            EXPECT_EQ(row.direction, "up");
            EXPECT_EQ(row.detail, "type de fichier interdit");
        }
    }

    // The walk itself reports the blocked files too; nothing else differs.
    LocalMap raw;
    ASSERT_TRUE(scan_tree_blocking(**sync_root_dir(engine_), "", raw, nullptr));
    std::vector<std::string> all;
    for (const Expected& e : walked) all.push_back(e.path);
    EXPECT_EQ(keys_of(raw), all);
}

// A walk started ahead of the scan gives the scan what its own walk would have: the same map,
// events, hash records and journal rows, with tracked items unchanged, changed and put back.
TEST_F(FixtureTreeTest, AWalkStartedAheadGivesTheSameScan) {
    link("suivi-devenu-lien.txt", "a.txt");
    const std::vector<TrackedEntry> entries = {
        tracked_at("a.txt", false, 5, mtime_ns_of("a.txt"), kHashAlpha),
        tracked_at("docs", true, std::nullopt, std::nullopt),
        tracked_at("docs/note.txt", false, 4, 1, "ancienne"),
        tracked_at("suivi-devenu-lien.txt", false, 3, 300, "h-lien"),
        tracked_at("disparu.txt", false, 1, 100, "h-disparu"),
    };
    struct Outcome {
        LocalMap map;
        std::vector<ProgressEvent> events;
        std::size_t journal_rows = 0;
    };
    const auto run = [&](bool ahead) {
        walk_ahead_ = ahead;
        auto map = scan(entries);
        EXPECT_TRUE(map) << map.error();
        return Outcome{map.value_or(LocalMap{}), events_, activity().size()};
    };
    const Outcome own = run(false);
    const Outcome ahead = run(true);
    EXPECT_EQ(ahead.map, own.map);
    EXPECT_EQ(ahead.events, own.events);
    EXPECT_EQ(ahead.journal_rows, own.journal_rows);
    EXPECT_EQ(own.map.at("suivi-devenu-lien.txt"), (LocalItem{3, 300, false, "h-lien"}));
    EXPECT_FALSE(own.map.contains("disparu.txt"));
    EXPECT_FALSE(own.map.at("a.txt").hash.has_value());
    EXPECT_TRUE(own.map.at("docs/note.txt").hash.has_value());
}

TEST_F(FixtureTreeTest, TrackedFilesOfForbiddenTypeAreScannedLikeOthers) {
    auto map = scan({tracked_at("Setup.EXE", false, 2, std::nullopt), tracked_at("docs/lib.So", false, 3, mtime_ns_of("docs/lib.So"))});
    ASSERT_TRUE(map) << map.error();
    ASSERT_TRUE(map->contains("Setup.EXE"));
    EXPECT_TRUE(map->at("Setup.EXE").hash.has_value());   // no stored time: hashed
    EXPECT_EQ(map->at("docs/lib.So").hash, std::nullopt);  // unchanged: not hashed
    EXPECT_FALSE(map->contains("Script.sH"));
    EXPECT_EQ(activity().size(), 2u);
}

TEST(ForbiddenEndingTest, JudgesTheLowerCasedEndOfThePath) {
    const struct {
        const char* path;
        bool forbidden;
    } cases[] = {
        {"a.exe", true},          {"Setup.EXE", true},        {"dir/lib.SO", true},   {".exe", true},
        {"x.Ps1", true},          {"x.app", true},            {"x.dmg", true},        {"s.sh", true},
        {"notes.sh.txt", false},  {"exe", false},             {"a.exe/b.txt", false}, {"a.shx", false},
        {"a.e xe", false},        {"été.BAT", true},          {"ÉTÉ.Vbs", true},      {"x.\xC3\x89XE", false},
        {"dossier/ÉCRAN.SCR", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_forbidden_ending(c.path), c.forbidden) << c.path;
    }
}

TEST_F(LocalScanTest, EmptyRootGivesOneEventAndNothingElse) {
    auto map = scan();
    ASSERT_TRUE(map) << map.error();
    EXPECT_TRUE(map->empty());
    EXPECT_EQ(events_, (std::vector<ProgressEvent>{{"scan", 0, 0, std::nullopt}}));
    EXPECT_TRUE(activity().empty());
}

TEST_F(LocalScanTest, OnlyFilesWhoseStoredStateDiffersAreHashed) {
    file("a.txt", "alpha");
    file("b.txt", "bravo");
    set_mtime(root_ / "a.txt", 1'700'000'000, 0);
    set_mtime(root_ / "b.txt", 1'700'000'000, 0);
    auto first = scan();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->at("a.txt").hash, kHashAlpha);
    EXPECT_EQ(first->at("b.txt").hash, kHashBravo);
    const std::vector<TrackedEntry> synced = synced_from(*first);

    // Nothing changed: metadata only.
    auto unchanged = scan(synced);
    ASSERT_TRUE(unchanged) << unchanged.error();
    EXPECT_EQ(events_, (std::vector<ProgressEvent>{
                           {"scan", 0, 0, std::nullopt}, {"scan", 0, 2, "a.txt"}, {"scan", 1, 2, "b.txt"}}));
    EXPECT_EQ(unchanged->at("a.txt"), (LocalItem{5, 1'700'000'000'000'000'000, false, std::nullopt}));

    // Same size, new content and a new time: hashed again; the other file still is not.
    file("a.txt", "ALPHA");
    set_mtime(root_ / "a.txt", 1'700'000'001, 0);
    auto changed = scan(synced);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(events_, (std::vector<ProgressEvent>{{"scan", 0, 0, std::nullopt},
                                                   {"scan", 0, 2, "a.txt"},
                                                   {"hash", 0, 2, "a.txt"},
                                                   {"scan", 1, 2, "b.txt"}}));
    EXPECT_EQ(changed->at("a.txt"), (LocalItem{5, 1'700'000'001'000'000'000, false, kHashAlphaUpper}));
    EXPECT_EQ(changed->at("b.txt").hash, std::nullopt);
}

TEST_F(LocalScanTest, HashDecisionNeedsBothStoredValuesEqual) {
    file("a.txt", "alpha");
    file("vieux.txt", "alpha");
    set_mtime(root_ / "a.txt", 1'700'000'000, 0);
    set_mtime(root_ / "vieux.txt", -10, 0);  // before 1970: mtime 0
    const std::int64_t t = 1'700'000'000'000'000'000;
    const struct {
        const char* label;
        TrackedEntry entry;
        bool hashed;
    } cases[] = {
        {"equal", tracked_at("a.txt", false, 5, t), false},
        {"time absent", tracked_at("a.txt", false, 5, std::nullopt), true},
        {"size absent", tracked_at("a.txt", false, std::nullopt, t), true},
        {"other size", tracked_at("a.txt", false, 4, t), true},
        {"other time", tracked_at("a.txt", false, 5, t + 100), true},
        {"stored as a folder, same values", tracked_at("a.txt", true, 5, t), false},
        {"path differs in case", tracked_at("A.txt", false, 5, t), true},
        {"before 1970, stored 0", tracked_at("vieux.txt", false, 5, 0), false},
        {"before 1970, time absent", tracked_at("vieux.txt", false, 5, std::nullopt), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto map = scan({c.entry});
        ASSERT_TRUE(map) << map.error();
        const std::string path = map->contains(c.entry.rel_path) ? c.entry.rel_path : "a.txt";
        EXPECT_EQ(map->at(path).hash.has_value(), c.hashed);
    }
}

TEST_F(LocalScanTest, TrackedItemsTheWalkMissedArePutBackWhenTheyExist) {
    file("present.txt", "p");
    file("devenu-lien-cible.txt", "c");
    link("devenu-lien", "devenu-lien-cible.txt");
    link("dossier-lien", outside_);
    fifo("tube");
    file("Cafe\xCC\x81.txt", "nfd");  // on disk decomposed
    file("maj.txt", "m");
    file("fichier.txt", "f");

    const std::vector<TrackedEntry> entries = {
        tracked_at("parti.txt", false, 1, 1, "h-parti"),                  // deleted locally
        tracked_at("devenu-lien", false, 5, 123, "h-lien"),               // became a link
        tracked_at("dossier-lien", true, std::nullopt, std::nullopt),     // folder, became a link
        tracked_at("tube", false, 7, 700, std::nullopt),                  // became a pipe
        tracked_at("Caf\xC3\xA9.txt", false, 3, 1, "h-nfc"),              // other normal form
        tracked_at("MAJ.txt", false, 1, 1, "h-maj"),                      // other letter case
        tracked_at("fichier.txt/dessous", false, 1, 1, "h-dessous"),      // a file where a folder was
    };
    auto map = scan(entries);
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(keys_of(*map), (std::vector<std::string>{"Cafe\xCC\x81.txt", "devenu-lien", "devenu-lien-cible.txt",
                                                       "dossier-lien", "fichier.txt", "maj.txt", "present.txt",
                                                       "tube"}));
    EXPECT_EQ(map->at("devenu-lien"), (LocalItem{5, 123, false, "h-lien"}));
    EXPECT_EQ(map->at("dossier-lien"), (LocalItem{0, 0, true, std::nullopt}));
    EXPECT_EQ(map->at("tube"), (LocalItem{7, 700, false, std::nullopt}));
    EXPECT_TRUE(map->at("Cafe\xCC\x81.txt").hash.has_value());  // untracked under this name
}

// Whether another spelling of a tracked path counts as the tracked item depends on the disk:
// where it folds names, the walk shows the item under the disk's spelling; where it keeps them
// byte for byte, another spelling is another item and the tracked one, a link now, is put back.
TEST_F(LocalScanTest, AnotherSpellingCountsAsTheTrackedItemOnlyWhereTheDiskFoldsIt) {
    folder("Docs");
    file("Docs/a.txt", "autre");
    folder("docs");
    link("docs/a.txt", outside_);
    const std::vector<TrackedEntry> entries = {tracked_at("docs", true, std::nullopt, std::nullopt),
                                               tracked_at("docs/a.txt", false, 4, 400, "h-suivi")};
    const struct {
        const char* label;
        std::optional<NameFolding> folding;
        bool put_back;
    } cases[] = {
        {"nothing asked: folds both", std::nullopt, false},
        {"folds letter case", NameFolding{true, false}, false},
        {"folds normal form only", NameFolding{false, true}, true},
        {"byte for byte", kFoldsNothing, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        engine_.name_folding = c.folding;
        auto map = scan(entries);
        ASSERT_TRUE(map) << map.error();
        EXPECT_TRUE(map->contains("Docs/a.txt"));
        EXPECT_EQ(map->contains("docs/a.txt"), c.put_back);
        if (c.put_back) {
            EXPECT_EQ(map->at("docs/a.txt"), (LocalItem{4, 400, false, "h-suivi"}));
        }
    }
}

TEST_F(LocalScanTest, FailuresEndTheScanWithTheirText) {
    file("a.txt", "alpha");
    struct Case {
        const char* label;
        std::vector<TrackedEntry> entries;
        std::function<void()> arrange;
        std::string expected;
    };
    const Case cases[] = {
        {"tracked path that cannot be looked up", {tracked_at("../dehors", false, 1, 1)}, nullptr,
         "chemin suivi inaccessible ../dehors: chemin de synchronisation invalide"},
        {"file no longer regular when hashed", {}, [&] {
             on_event_ = [&](const ProgressEvent& e) {
                 if (e.phase == "hash") {
                     fs::remove(root_ / "a.txt");
                     fs::create_directory(root_ / "a.txt");
                 }
             };
         },
         "lecture a.txt: fichier ordinaire requis"},
        {"file gone when hashed", {}, [&] {
             on_event_ = [&](const ProgressEvent& e) {
                 if (e.phase == "hash") fs::remove_all(root_ / "a.txt");
             };
         },
         "lecture a.txt: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(root_ / "a.txt");
        file("a.txt", "alpha");
        on_event_ = nullptr;
        if (c.arrange) c.arrange();
        auto map = scan(c.entries);
        ASSERT_FALSE(map);
        EXPECT_EQ(map.error(), c.expected);
    }

    WorkerPool stopped(1);
    stopped.shutdown();
    EXPECT_EQ(scan_local_tree(engine_, BaseMap{}, RemoteInventory{}, stopped).error(),
              "tâche scan: pool de travail arrêté");
    EXPECT_EQ(scan_local_tree(engine_, BaseMap{}, RemoteInventory{}, LocalWalk::start(engine_, stopped)).error(),
              "tâche scan: pool de travail arrêté");

    SyncEngine unopened;
    unopened.open_root((temp_ / "absente").string());
    EXPECT_EQ(scan_local_tree(unopened, BaseMap{}, RemoteInventory{}).error(),
              "No such file or directory (os error 2)");
    EXPECT_EQ(scan_local_tree(unopened, BaseMap{}, RemoteInventory{}, LocalWalk::start(unopened)).error(),
              "No such file or directory (os error 2)");
}

// A walk the pass gives up (a step before the scan failed) is stopped and waited for: nothing
// of it runs once it is gone, and the pool is free again.
TEST_F(LocalScanTest, AWalkGivenUpIsWaitedFor) {
    for (int n = 0; n < 50; ++n) file(fmt::format("f{:02}.txt", n));
    std::promise<void> release;
    std::atomic<bool> released{false};
    auto blocker = ahead_pool_.submit([gate = release.get_future().share()] { gate.wait(); });
    std::optional<LocalWalk> walk(LocalWalk::start(engine_, ahead_pool_));  // queued behind the blocker
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        released = true;
        release.set_value();
    });
    walk.reset();
    EXPECT_TRUE(released);  // the walk's job ran, after the blocker, before the walk was gone
    opener.join();
    blocker.get();
    EXPECT_TRUE(ahead_pool_.submit([] { return true; }).get());
}

// A walk started for a pass that tracks nothing hashes every file while the pass waits on the
// service; the scan takes those hashes for files whose size and time are still those listed,
// and reads the others again.
TEST_F(LocalScanTest, HashesOfAWalkThatHashesEveryFileStandOnlyForFilesUnchangedSince) {
    folder("d");
    file("a.txt", "alpha");
    file("d/b.txt", "beta");
    file("d/c.txt", "gamma");
    for (const char* rel : {"a.txt", "d/b.txt", "d/c.txt"}) set_mtime(root_ / rel, 1'700'000'000, 0);
    LocalWalk walk = LocalWalk::start(engine_, ahead_pool_, LocalWalk::Hashing::EveryFile);
    ahead_pool_.submit([] {}).wait();  // the walk and its hashes are over
    file("d/b.txt", "beta, réécrit");
    file("d/c.txt", "GAMMA");  // same size, and the same time put back
    set_mtime(root_ / "d/c.txt", 1'700'000'000, 0);
    events_.clear();
    auto map = scan_local_tree(engine_, BaseMap{}, RemoteInventory{}, std::move(walk), ahead_pool_);
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(std::count_if(events_.begin(), events_.end(), [](const ProgressEvent& e) { return e.phase == "hash"; }), 3);
    EXPECT_EQ(std::ranges::count_if(*map, [](const auto& item) { return item.second.hash.has_value(); }), 3);

    const auto now = scan();  // its own walk: every file read as it is now
    ASSERT_TRUE(now);
    EXPECT_EQ(map->at("a.txt").hash, now->at("a.txt").hash);
    EXPECT_EQ(map->at("d/b.txt").hash, now->at("d/b.txt").hash) << "edited since the walk: read again";
    EXPECT_NE(map->at("d/c.txt").hash, now->at("d/c.txt").hash) << "same size and time: the walk's hash stands";
}

TEST_F(LocalScanTest, CancellationStopsWithTheTextOfWhereItWasSeen) {
    folder("d");
    file("d/a.txt", "alpha");
    const std::vector<TrackedEntry> folder_tracked = {tracked_at("d", true, std::nullopt, std::nullopt)};
    struct Case {
        const char* label;
        bool set_before;                // flag already set when the scan starts
        std::string_view set_on_phase;  // else set while handling the first event of this phase
        std::uint64_t set_on_total;     // ... whose total is this
        std::string expected;
        std::size_t events_seen;
    };
    const Case cases[] = {
        {"before the scan", true, "", 0, kCancelled, 0},
        {"during the walk", false, "scan", 0, "scan: SYNC_CANCELLED", 1},
        {"between items", false, "scan", 2, kCancelled, 2},
        {"during hashing", false, "hash", 2, kHashCancelledText, 4},
    };
    // A walk started ahead and already over when the scan begins answers as the scan's own:
    // a stop asked before the walk is taken is one the walk saw.
    for (const bool ahead : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            SCOPED_TRACE(ahead ? "walk started ahead" : "the scan's own walk");
            walk_ahead_ = ahead;
            // The records of an earlier pass are the pass's to replace: a scan leaves them.
            engine_.scan_hashes.write([](ScanHashes& h) { h = {{"ancien", ScanHash{1, 1, "h"}}}; });
            engine_.cancel_flag = std::make_shared<std::atomic<bool>>(c.set_before);
            on_event_ = [&, flag = engine_.cancel_flag](const ProgressEvent& e) {
                if (e.phase == c.set_on_phase && e.total == c.set_on_total) flag->store(true);
            };
            auto map = scan();
            ASSERT_FALSE(map);
            EXPECT_EQ(map.error(), c.expected);
            EXPECT_EQ(events_.size(), c.events_seen);
            EXPECT_TRUE(scan_hashes().contains("ancien"));
        }
    }
    engine_.cancel_flag->store(false);
    on_event_ = nullptr;
    EXPECT_TRUE(scan(folder_tracked));
}

}  // namespace
}  // namespace zorvik::sync
