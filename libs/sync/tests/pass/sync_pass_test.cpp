// Whole passes against the fake drive service: ownership checks, the change feed and its checks,
// the expired position, the fast path, refusals, access removal and the commit.

#include "sync/pass/sync_pass.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/authorized.hpp"
#include "api/digest.hpp"
#include "api/throttle.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"
#include "sync/pass/pass_steps.hpp"
#include "sync/plan/quarantine.hpp"
#include "sync/plan/transfers.hpp"
#include "sync/root/disk.hpp"
#include "sync/root/sync_root.hpp"
#include "sync/store/entries.hpp"
#include "sync/store/pending.hpp"
#include "sync/store/settings.hpp"
#include "sync/tests/test_values.hpp"

namespace zorvik::sync {
namespace {

using fixtures::kId1;
using fixtures::kId2;

namespace fs = std::filesystem;
using nlohmann::json;
using zorvik::testing::Fault;
using zorvik::testing::RecordedRequest;

// Used both to aim injected faults and to pick feed requests out of the recording. If it stopped
// matching the path the client asks for, faulted pages would no longer be served and
// feed_queries() would come back empty.
const std::string kFeedPath = "/api/v1/drive/sync/";
const std::string kCancelMarker = "SYNC_CANCELLED";

// A fault with status 200 is a scripted answer, not a failure: the drive returns this body in
// place of its own page. Tests inject one per page they expect to be asked for, and the pages are
// served in the order of injection.
Fault page_fault(json body) {
    Fault fault;
    fault.method = "GET";
    fault.path = kFeedPath;
    fault.status = 200;
    fault.body = body.dump();
    return fault;
}

// The cursor is a json value so that a test can pass nullptr, which ends the paging, or a string,
// which makes the client ask for another page with it.
json page(json items, bool full, json cursor, std::string anchor) {
    return {{"protocol", 2}, {"full_snapshot", full}, {"items", std::move(items)},
            {"next_cursor", std::move(cursor)}, {"sync_anchor", std::move(anchor)}};
}

// The hash and size are made up and belong to no content held by the fake drive, so items built
// here suit only tests that stop before the download step: a refused page, or pass steps called
// directly.
json feed_item_json(const std::string& id, const std::string& name, const std::string& role = "editor") {
    return {{"id", id},           {"type", "file"},          {"name", name},
            {"mime_type", nullptr}, {"size_bytes", 1},         {"content_hash", std::string(64, 'b')},
            {"parent_id", nullptr}, {"created_at", "2026-01-01T00:00:00Z"},
            {"updated_at", "2026-01-02T00:00:00Z"}, {"trashed_at", nullptr}, {"role", role}};
}

// A sync root and its store, an engine over them with the signed-in client of a fake drive
// service, and the progress events of the pass.
class SyncPassTest : public ::testing::Test {
  protected:
    // The root folder has to exist before open_root is called on it. Scanning is off so that a
    // pass with nothing new can take the fast path; a test that changes local files must set
    // scan_requested itself or rely on the feed or a retry to start a full pass. An assertion that
    // fails here keeps the test body from running.
    void SetUp() override {
        fs::create_directory(root_);
        auto opened = open_store(tmp_ / "sync.db");
        ASSERT_TRUE(opened);
        engine_.store = *opened;
        engine_.client = remote_.client();
        engine_.open_root(root_.string());
        engine_.scan_requested = false;
        engine_.upload_settle_delay = std::chrono::nanoseconds(0);
        // Tests that need to act in the middle of a pass replace this callback. A replacement has
        // to go on filling events_ itself, since saw_phase() reads nothing else.
        engine_.progress = [this](const ProgressEvent& e) { events_.push_back(e); };
    }

    zorvik::testing::FakeDrive& drive() { return remote_.drive(); }
    SyncStore& store() { return *engine_.store; }
    // A failed read throws from value(), so an empty result means that the key is absent and never
    // that the store could not be read.
    std::optional<std::string> config(const std::string& key) { return get_config(store(), key).value(); }
    // The assertion returns from this helper only. A failed write marks the test as failed, but
    // the test body goes on.
    void set(const std::string& key, const std::string& value) { ASSERT_TRUE(set_config(store(), key, value)); }

    // Events and recorded requests are cleared first, so saw_phase() and feed_queries() describe
    // the latest pass alone. Anything to be checked about an earlier pass has to be read before
    // the next call.
    std::expected<ApplyStats, std::string> pass() {
        events_.clear();
        drive().clear_requests();
        return sync_once(engine_);
    }
    // Runs a pass that must succeed.
    ApplyStats pass_ok() {
        // ASSERT macros cannot be used in a function that returns a value, so a failed pass is
        // recorded and all-zero stats come back. A later comparison with ApplyStats{} may then
        // hold, but the test is already marked as failed.
        auto stats = pass();
        EXPECT_TRUE(stats) << stats.error();
        return stats.value_or(ApplyStats{});
    }

    // Every download of the remote file `id` fails with a server error until the faults are cleared.
    void fail_downloads_of(const std::string& id) {
        Fault broken;
        broken.method = "GET";
        broken.path = "/api/v1/drive/files/" + id + "/stream/";
        broken.status = 500;
        // With -1 the fault is not used up, so attempts repeated within one pass fail too. The
        // tests that call this set retry_base_delay to zero so as not to wait between those
        // attempts.
        broken.times = -1;
        drive().inject_fault(broken);
    }

    // One query string per feed request, in the order sent. An empty list shows that the pass
    // ended before it asked for the feed at all.
    std::vector<std::string> feed_queries() const {
        std::vector<std::string> queries;
        for (const RecordedRequest& r : remote_.drive().requests()) {
            if (r.path == kFeedPath) queries.push_back(r.query);
        }
        return queries;
    }
    bool saw_phase(std::string_view phase) const {
        return std::any_of(events_.begin(), events_.end(), [&](const ProgressEvent& e) { return e.phase == phase; });
    }
    // Computed from the default client of the fake service, whatever client the engine currently
    // holds. The test that switches the engine to another space relies on that difference.
    std::string owner_key() { return owner_key_of(api::owner_identity(remote_.client()).value()); }
    // The owner marker that earlier passes left in the root, for tests that track items
    // without running those passes.
    void claim_root() { ASSERT_TRUE(claim_root_owner(*engine_.root, owner_key())); }

    // Sorted here so that comparisons do not depend on the order in which the store returns its
    // rows. The order is by bytes: a folder such as \"d\" comes before \"d/f.txt\".
    std::vector<std::string> entry_paths() {
        const auto entries = load_all_entries(store()).value();
        std::vector<std::string> paths;
        for (const auto& e : entries) paths.push_back(e.rel_path);
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    zorvik::testing::SignedInDrive remote_;
    zorvik::testing::TempDir tmp_;
    // Built from tmp_, so it must stay declared after it: members are initialised in declaration
    // order. The store's file lies beside this folder and not inside it, so passes never meet
    // their own database as an item to send.
    fs::path root_ = tmp_ / "racine";
    SyncEngine engine_;
    std::vector<ProgressEvent> events_;
};

// --- Ownership -------------------------------------------------------------------------------

TEST_F(SyncPassTest, FirstPassClaimsStoreAndRootThenCommitsTheFeedPosition) {
    // Claiming the store and the root is bookkeeping and counts for nothing in the stats: with
    // both sides empty they stay at zero.
    const ApplyStats stats = pass_ok();
    EXPECT_EQ(stats, ApplyStats{});
    EXPECT_EQ(config("sync_owner"), owner_key());
    EXPECT_EQ(config("sync_owner")->size(), 64u);
    EXPECT_EQ(zorvik::testing::read_file(root_ / ".zorvik/owner"), owner_key());
    EXPECT_TRUE(fs::is_directory(root_ / ".zorvik/tmp"));
    // No position is stored yet, so the request carries no modified_since, which is how the client
    // asks for everything.
    EXPECT_EQ(feed_queries(), (std::vector<std::string>{"protocol=2&limit=500"}));

    // A full snapshot goes the whole way, even with nothing to do.
    EXPECT_TRUE(saw_phase("scan"));
    const auto plan = std::find_if(events_.begin(), events_.end(), [](const auto& e) { return e.phase == "plan"; });
    // Has to be fatal: the two checks below dereference the iterator.
    ASSERT_NE(plan, events_.end());
    EXPECT_EQ(plan->total, 0u);
    EXPECT_FALSE(plan->current);
    EXPECT_TRUE(config("sync_anchor"));
    EXPECT_EQ(config("local_retry_pending"), "0");
    EXPECT_EQ(config("selective_sync_excluded_applied"), "[]");
    EXPECT_EQ(config("read_only_ids"), "[]");
}

// A first pass over a tree both sides already hold (a reinstall, a copied folder) adopts every
// file and folder; its store rows go in batches, not one transaction each.
TEST_F(SyncPassTest, AFirstPassOverATreeBothSidesHoldAdoptsItInAFewCommits) {
    // Three folders of twenty files give 60 files and 63 entries. The content is the folder letter
    // followed by the file name, for example \"af0.txt\", so both sides agree on each file while
    // no two files share a hash.
    for (const std::string folder : {"a", "b", "c"}) {
        const std::string id = drive().add_folder("", std::nullopt, folder);
        fs::create_directory(root_ / folder);
        for (int n = 0; n < 20; ++n) {
            const std::string name = "f" + std::to_string(n) + ".txt";
            drive().add_file("", id, name, folder + name);
            zorvik::testing::write_file(root_ / folder / name, folder + name);
        }
    }
    // Batches end by their size here, never by their age: a slow machine must not add commits.
    store().set_batch_limits(SyncStore::kBatchChanges, std::chrono::hours(1));
    // SQLite calls the hook before each commit, and the zero it returns lets the commit go on; any
    // other value would turn it into a rollback. The callback is a plain C function pointer, so
    // the lambda captures nothing and gets the counter through the void pointer.
    int commits = 0;
    const auto count_commits = [](void* counter) {
        ++*static_cast<int*>(counter);
        return 0;
    };
    ASSERT_TRUE(store().with_connection([&](sqlite3* db) -> DbResult<> {
        sqlite3_commit_hook(db, count_commits, &commits);
        return {};
    }));
    const ApplyStats stats = pass_ok();
    // Taken off before the closing pass, so that its commits are not counted and the connection
    // does not keep a pointer to a local variable.
    ASSERT_TRUE(store().with_connection([](sqlite3* db) -> DbResult<> {
        sqlite3_commit_hook(db, nullptr, nullptr);
        return {};
    }));
    EXPECT_EQ(stats.adopted, 60u);
    // The folders were already on disk, yet they count as created: the figure covers folders that
    // the pass starts to track, not only those it makes.
    EXPECT_EQ(stats.folders_created, 3u);
    EXPECT_EQ(stats.downloaded + stats.uploaded + stats.failed, 0u);
    EXPECT_EQ(entry_paths().size(), 63u);
    // The bound is loose on purpose: 63 rows written one transaction each would far exceed it,
    // while a change in how the batches fall does not break the test.
    EXPECT_LT(commits, 10) << "one transaction per row written";
    // The walk hashed every file; no upload needs one of those hashes.
    EXPECT_TRUE(engine_.scan_hashes.read([](const ScanHashes& hashes) { return hashes.empty(); }));
    EXPECT_EQ(pass_ok(), ApplyStats{});
}

// The upload step reuses the scan's hash of a file it sends while the file keeps the size and
// time the scan saw: the pass hands over those hashes, and only those.
TEST_F(SyncPassTest, TheUploadStepIsHandedTheScansHashOfEachFileItSendsAndNoOther) {
    // Three files, three outcomes. pareil.txt is the same on both sides and is adopted, so its
    // hash is dropped. double.txt differs and becomes a conflict, and local.txt exists only here;
    // the local version of each of these two is sent, so their hashes are handed over.
    drive().add_file_at("", "pareil.txt", "pareil");
    zorvik::testing::write_file(root_ / "pareil.txt", "pareil");
    drive().add_file_at("", "double.txt", "là-bas");
    zorvik::testing::write_file(root_ / "double.txt", "ici");
    zorvik::testing::write_file(root_ / "local.txt", "écrit ici");
    // Gives the file's time in nanoseconds cut down to a multiple of 100, the grain of the times
    // found in the scan's hashes: a part of 123456789 ns becomes 123456700. Without the cut, the
    // exact comparison below would fail on most file times.
    const auto seen_at = [&](const char* name) {
        struct stat st {};
        EXPECT_EQ(::stat((root_ / name).c_str(), &st), 0);
        return (static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec) / 100 * 100;
    };
    // Both times are read before the pass, because settling the conflict may itself touch
    // double.txt and what counts is the time the scan saw.
    const std::int64_t local_time = seen_at("local.txt");
    const std::int64_t double_time = seen_at("double.txt");
    // A leftover from an earlier pass. The final comparison is on the whole map, so it also proves
    // that a pass replaces the map instead of adding to it.
    engine_.scan_hashes.write([](ScanHashes& h) { h = {{"ancien.txt", ScanHash{1, 1, "h"}}}; });

    const ApplyStats stats = pass_ok();
    EXPECT_EQ(stats.uploaded, 1u);
    EXPECT_EQ(stats.adopted, 1u);
    EXPECT_EQ(stats.conflicts, 1u);
    // Sizes are in bytes, not characters: \"écrit ici\" has 9 letters and spaces but 10 bytes, as
    // é takes two in UTF-8.
    EXPECT_EQ(engine_.scan_hashes.read([](const ScanHashes& h) { return h; }),
              (ScanHashes{{"double.txt", ScanHash{3, double_time, api::sha256_hex("ici")}},
                          {"local.txt", ScanHash{10, local_time, api::sha256_hex("écrit ici")}}}));
}

// The recorded owner covers both the account and the space. The second case stores the right key
// for the default space and then signs the engine in to \"atelier\": same account, different
// space, same refusal.
TEST_F(SyncPassTest, AStoreOfAnotherAccountOrSpaceIsRefusedBeforeTheRootIsTouched) {
    drive().add_organisation("atelier", "Atelier");
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"another owner recorded", [&] { set("sync_owner", std::string(64, '0')); }},
        {"another space",
         [&] {
             set("sync_owner", owner_key());
             engine_.client = remote_.client_for("atelier");
         }},
    };
    for (const Case& c : cases) {
        // Put back on each turn, because the arrangement of the second case swaps the client and
        // would otherwise leak into any case added after it.
        engine_.client = remote_.client();
        c.arrange();
        auto result = pass();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), kStoreOwnedElsewhereText) << c.name;
        // No service folder shows that the refusal comes before the root is claimed, and the empty
        // query list that it comes before the feed is asked.
        EXPECT_FALSE(fs::exists(root_ / ".zorvik")) << c.name;
        EXPECT_TRUE(feed_queries().empty()) << c.name;
    }
}

TEST_F(SyncPassTest, RootFailuresEndThePassAfterTheStoreCheck) {
    // Each block clears the obstacle of the one before, so every pass gets one step further: the
    // root cannot be opened, the root belongs to someone else, the temporary folder cannot be
    // made, and last a link stands in its place.
    engine_.root = std::unexpected(std::string("miroir inaccessible: racine de volume interdite"));
    auto unopened = pass();
    ASSERT_FALSE(unopened);
    EXPECT_EQ(unopened.error(), "miroir inaccessible: racine de volume interdite");
    // The store was claimed although the root never opened: the check of the store comes first and
    // its result is kept.
    EXPECT_EQ(config("sync_owner"), owner_key());

    engine_.open_root(root_.string());
    fs::create_directories(root_ / ".zorvik");
    zorvik::testing::write_file(root_ / ".zorvik/owner", std::string(64, 'f'));
    auto claimed = pass();
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(), "ce dossier appartient à un autre compte ou espace Zorvik");

    // Without the marker the root can be claimed again, so the pass gets beyond the ownership
    // check and fails on the temporary folder instead.
    fs::remove(root_ / ".zorvik/owner");
    zorvik::testing::write_file(root_ / ".zorvik/tmp", "");  // a file where the folder goes
    auto tmp = pass();
    ASSERT_FALSE(tmp);
    EXPECT_TRUE(tmp.error().starts_with("tmp: ")) << tmp.error();

    // A link where the folder goes is never followed, and the sentence names it.
    fs::remove(root_ / ".zorvik/tmp");
    // The target is a real folder, so code that followed the link would find a usable directory
    // and succeed; only a check of the link itself can end this pass.
    fs::create_directories(root_.parent_path() / "ailleurs");
    fs::create_directory_symlink(root_.parent_path() / "ailleurs", root_ / ".zorvik/tmp");
    auto linked = pass();
    ASSERT_FALSE(linked);
    EXPECT_EQ(
        linked.error(),
        "tmp: .zorvik/tmp est un lien symbolique : il n’est jamais suivi, un dossier est attendu à sa place");
    EXPECT_TRUE(feed_queries().empty());
}

// A disk that is not there leaves its mount point empty, or no folder at all: a root without
// its owner marker while the store tracks items is refused, and neither claimed nor scanned.
TEST_F(SyncPassTest, ARootWithoutItsMarkerWhileItemsAreTrackedIsAnAbsentVolume) {
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) drive().add_file_at("", name, name);
    pass_ok();
    ASSERT_EQ(entry_paths().size(), 3u);
    const std::string anchor = config("sync_anchor").value();
    const fs::path unplugged = tmp_ / "disque";
    // The whole folder is renamed away, its .zorvik marker included, so bringing it back restores
    // the root exactly as the pass left it. Both paths lie in the same temporary folder, which
    // keeps this a plain rename.
    fs::rename(root_, unplugged);
    // Without this the pass could end on the fast path. With it, a pass that missed the absent
    // volume would walk an empty folder and take the three files for deleted.
    engine_.scan_requested = true;

    for (const bool mount_point_left : {true, false}) {
        SCOPED_TRACE(mount_point_left ? "empty mount point" : "no folder");
        if (mount_point_left) fs::create_directory(root_);
        // Opened again because the engine's root dates from before the rename; the pass has to see
        // what now stands at the path.
        engine_.open_root(root_.string());
        EXPECT_EQ(pass(), std::unexpected(std::string("Volume indisponible : le disque de ce dossier est absent ou "
                                                      "débranché.")));
        // The refused pass leaves the path as it found it: it does not make the missing folder,
        // and it does not remove the empty mount point.
        EXPECT_EQ(fs::exists(root_), mount_point_left);
        EXPECT_FALSE(fs::exists(root_ / ".zorvik"));
        EXPECT_EQ(entry_paths().size(), 3u);
        EXPECT_EQ(config("sync_anchor"), anchor);
        EXPECT_FALSE(config("pending_deletion_plan"));
        for (const auto& item : drive().items("")) EXPECT_FALSE(item.trashed_at) << item.name;
        // Clears the path for the next turn, whose case is a missing folder, and for the rename
        // that brings the disk back. It does nothing when the folder does not exist.
        fs::remove_all(root_);
    }

    // The disk is back: nothing to do.
    fs::rename(unplugged, root_);
    engine_.open_root(root_.string());
    EXPECT_EQ(pass_ok(), ApplyStats{});
}

// --- Change feed -----------------------------------------------------------------------------

TEST_F(SyncPassTest, NothingNewTakesTheFastPath) {
    pass_ok();
    const std::string anchor = config("sync_anchor").value();

    const ApplyStats stats = pass_ok();
    EXPECT_EQ(stats, ApplyStats{});
    // The position goes out as stored, so this comparison holds only while the fake drive's
    // anchors contain nothing that a query string has to escape; the expired-position test covers
    // the escaping.
    EXPECT_EQ(feed_queries(), (std::vector<std::string>{"protocol=2&limit=500&modified_since=" + anchor}));
    EXPECT_FALSE(saw_phase("scan"));
    EXPECT_FALSE(saw_phase("plan"));
    EXPECT_EQ(config("sync_anchor"), anchor);
}

TEST_F(SyncPassTest, FastPathIsSkippedWhenLocalWorkIsDue) {
    pass_ok();
    struct Case {
        const char* name;
        bool scan_requested;
        std::optional<std::string> retry_pending;
        bool full;
    };
    // Only the exact text \"1\" makes a retry due. Another value, such as \"oui\", is treated like
    // \"0\" or an absent key and leaves the fast path open.
    const Case cases[] = {
        {"retry pending", false, "1", true},
        {"scan requested", true, "0", true},
        {"retry flag other than 1", false, "oui", false},
        {"nothing due", false, std::nullopt, false},
    };
    for (const Case& c : cases) {
        engine_.scan_requested = c.scan_requested;
        // The pass before writes the flag back, so it is deleted first; otherwise the last case
        // would run with a stored value instead of none.
        ASSERT_TRUE(delete_config(store(), "local_retry_pending"));
        if (c.retry_pending) set("local_retry_pending", *c.retry_pending);
        EXPECT_EQ(pass_ok(), ApplyStats{}) << c.name;
        EXPECT_EQ(saw_phase("scan"), c.full) << c.name;
        EXPECT_EQ(saw_phase("plan"), c.full) << c.name;
    }
}

TEST_F(SyncPassTest, CancellationIsSeenOnlyAtCheckpoints) {
    pass_ok();
    const std::string anchor = config("sync_anchor").value();
    // The flag is raised before the pass starts, so any look at it, however early, would end the
    // pass.
    engine_.cancel_flag = std::make_shared<std::atomic<bool>>(true);

    // Paging does not look at the flag: the fast path still ends well.
    EXPECT_EQ(pass_ok(), ApplyStats{});

    // A full pass stops at its first checkpoint and commits nothing.
    drive().add_file("", std::nullopt, "nouveau.txt", "abc");
    // The new file on the feed rules out the fast path, and the full pass then meets a checkpoint
    // before it reports a plan. The stored position does not move, so the same file will be
    // offered again.
    auto cancelled = pass();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().starts_with(kCancelMarker)) << cancelled.error();
    EXPECT_FALSE(saw_phase("plan"));
    EXPECT_EQ(config("sync_anchor"), anchor);
    EXPECT_FALSE(fs::exists(root_ / "nouveau.txt"));
}

// The walk of the root runs while the pass loads its entries and builds its inputs. A step that
// fails meanwhile ends the pass with its own text; a stop asked as the scan begins is seen by the
// walk, however far it got; the next pass walks the whole tree.
TEST_F(SyncPassTest, TheWalkRunningAheadEndsWithThePass) {
    pass_ok();
    // Ten files that only exist here: the uploads counted at the end prove that neither the failed
    // pass nor the cancelled one lost any of them.
    for (int n = 0; n < 10; ++n) zorvik::testing::write_file(root_ / fmt::format("f{:02}.txt", n), "x");
    const auto sql = [this](const char* text) {
        ASSERT_TRUE(store().with_connection([text](sqlite3* db) { return exec_batch(db, text); }));
    };
    // The trigger makes each insert into pending_remote fail. The remote name with a colon cannot
    // exist on this side, so the pass has to record it there, and that write fails while the walk
    // is already under way.
    sql("CREATE TRIGGER refus BEFORE INSERT ON pending_remote BEGIN SELECT RAISE(ABORT, 'refusé'); END");
    drive().add_file("", std::nullopt, "a:b.txt", "abc");
    engine_.scan_requested = true;
    auto failed = pass();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("refusé"), std::string::npos) << failed.error();
    // The walk had started, but its progress was never reported: the pass failed before it came to
    // collect the result.
    EXPECT_FALSE(saw_phase("scan"));
    sql("DROP TRIGGER refus");

    engine_.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    // Raises the flag from inside the pass, at the scan event whose total is still 0, the one sent
    // as the scan begins. The flag starts out false so that earlier checkpoints let the pass
    // through.
    engine_.progress = [this](const ProgressEvent& e) {
        events_.push_back(e);
        if (e.phase == "scan" && e.total == 0) engine_.cancel_flag->store(true);
    };
    auto cancelled = pass();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "scan: SYNC_CANCELLED");
    EXPECT_FALSE(saw_phase("plan"));

    engine_.cancel_flag->store(false);
    engine_.progress = [this](const ProgressEvent& e) { events_.push_back(e); };
    const ApplyStats stats = pass_ok();
    EXPECT_EQ(stats.uploaded, 10u);
    // The two passes that ended early did not store a new position, so the refused item is still
    // there for this pass to count.
    EXPECT_EQ(stats.failed, 1u);  // the name that cannot exist here
}

TEST_F(SyncPassTest, ExpiredPositionIsDeletedAndTheNextPassEnumeratesEverything) {
    set("sync_anchor", "a b+c");
    // The service does not know this position and answers that it has expired. The client deletes
    // it and ends the pass; the full enumeration is left to the next one.
    auto expired = pass();
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), kFeedExpiredText);
    // Form encoding turns the space into + and the plus sign into %2B. Sent raw, the + would be
    // read back as a space and name another position.
    EXPECT_EQ(feed_queries(), (std::vector<std::string>{"protocol=2&limit=500&modified_since=a+b%2Bc"}));
    EXPECT_FALSE(config("sync_anchor"));

    pass_ok();
    EXPECT_EQ(feed_queries(), (std::vector<std::string>{"protocol=2&limit=500"}));
    const std::string anchor = config("sync_anchor").value();

    // The same path again with a genuine position that the service has since dropped, to show that
    // recovery does not depend on the anchor being malformed.
    drive().expire_anchors("");
    ASSERT_FALSE(pass());
    EXPECT_FALSE(config("sync_anchor"));
    pass_ok();
    EXPECT_NE(config("sync_anchor"), std::nullopt);
}

TEST_F(SyncPassTest, APageThatBreaksTheFeedRulesEndsThePassAndChangesNothing) {
    pass_ok();
    // The pass before stores a real position, so each case can check that a refused page leaves it
    // alone; the pages themselves carry \"A\" or \"B\".
    const std::string anchor = config("sync_anchor").value();
    json no_anchor = page(json::array(), false, nullptr, "A");
    // Removed altogether, which is not the same as null: the reader reports the field as missing.
    no_anchor.erase("sync_anchor");
    json old_protocol = page(json::array(), false, nullptr, "A");
    old_protocol["protocol"] = 1;

    struct Case {
        const char* name;
        std::vector<json> pages;
        std::string failure;
    };
    // The cursor loop needs three pages: the first leads to c1, that one to c2, and that one back
    // to c1, which has been followed already. In the last case the first page is valid and names a
    // reader item, so it shows that nothing from a good page survives a bad one after it.
    const Case cases[] = {
        {"unreadable", {no_anchor}, "page /sync/ invalide: missing field `sync_anchor`"},
        {"old protocol", {old_protocol}, kProtocolTooOldText},
        {"bad id", {page({feed_item_json("x", "a.txt")}, false, nullptr, "A")}, kBadFileIdText},
        {"bad role", {page({feed_item_json(kId1, "a.txt", "admin")}, false, nullptr, "A")}, kBadRoleText},
        {"anchor changes between pages",
         {page({feed_item_json(kId1, "a.txt")}, false, "c1", "A"), page(json::array(), false, nullptr, "B")},
         kInconsistentPagesText},
        {"snapshot flag changes between pages",
         {page(json::array(), true, "c1", "A"), page(json::array(), false, nullptr, "A")},
         kInconsistentPagesText},
        {"cursor loop",
         {page(json::array(), false, "c1", "A"), page(json::array(), false, "c2", "A"),
          page(json::array(), false, "c1", "A")},
         kCursorLoopText},
        {"later page unreadable",
         {page({feed_item_json(kId1, "a.txt", "reader")}, false, "c1", "A"),
          page({feed_item_json(kId2, "b.txt", "")}, false, nullptr, "A")},
         kBadRoleText},
    };
    for (const Case& c : cases) {
        for (const json& p : c.pages) drive().inject_fault(page_fault(p));
        auto result = pass();
        // Drops any page the pass did not ask for, which would otherwise be served to the next
        // case.
        drive().clear_faults();
        ASSERT_FALSE(result) << c.name;
        // Compared by its start, because a failure to read the page may go on with more detail
        // after the part given here.
        EXPECT_TRUE(result.error().starts_with(c.failure)) << c.name << ": " << result.error();
        // One request per page: the pass read up to the faulty page, then neither asked for
        // another nor tried again.
        EXPECT_EQ(feed_queries().size(), c.pages.size()) << c.name;
        EXPECT_EQ(config("sync_anchor"), anchor) << c.name;
        EXPECT_EQ(config("read_only_ids"), "[]") << c.name;
        EXPECT_TRUE(list_pending_remote(store()).value().empty()) << c.name;
    }
}

TEST_F(SyncPassTest, OtherFeedErrorsEndThePassWithTheirText) {
    pass_ok();
    const std::string anchor = config("sync_anchor").value();
    // A status that the feed code gives no special meaning. The pass fails with the status and the
    // body in its text and, unlike for an expired position, keeps the anchor.
    Fault unavailable;
    unavailable.method = "GET";
    unavailable.path = kFeedPath;
    unavailable.status = 503;
    unavailable.body = "en maintenance";
    drive().inject_fault(unavailable);
    auto result = pass();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "réponse inattendue du serveur (503): en maintenance");
    EXPECT_EQ(config("sync_anchor"), anchor);

    drive().revoke_tokens();
    auto expired = pass();
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), "session expirée, reconnexion requise");
}

TEST_F(SyncPassTest, PagesFollowTheCursorWithTheSamePosition) {
    set("sync_anchor", "P 1");
    drive().inject_fault(page_fault(page({feed_item_json(kId1, "a.txt", "reader")}, false, "c/1", "A2")));
    drive().inject_fault(page_fault(page({feed_item_json(kId1, "a.txt", "editor")}, false, "c2", "A2")));
    drive().inject_fault(page_fault(page({feed_item_json(kId2, "b.txt", "reader")}, false, nullptr, "A2")));

    // Calls the steps directly instead of sync_once, so that the merged state can be inspected
    // before any plan is made from it. read_feed_position must come first: it puts the stored
    // position into the state that paging then sends.
    PassState state;
    ASSERT_TRUE(read_feed_position(engine_, state));
    ASSERT_TRUE(page_through_feed(engine_, state));
    // The position is repeated unchanged on each page and only the cursor differs. The slash in
    // the first cursor is escaped as %2F, so cursors may hold any characters.
    EXPECT_EQ(feed_queries(), (std::vector<std::string>{"protocol=2&limit=500&modified_since=P+1",
                                                         "protocol=2&limit=500&modified_since=P+1&cursor=c%2F1",
                                                         "protocol=2&limit=500&modified_since=P+1&cursor=c2"}));
    // The later page's item replaces the earlier one, role included.
    EXPECT_EQ(state.read_only, (std::set<std::string>{kId2}));
    // The first page made this item a reader and the second an editor, so it also had to leave the
    // read-only set; only the item of the last page remains in it.
    EXPECT_EQ(state.merged.find(kId1)->role, "editor");
    EXPECT_EQ(state.merged.size(), 2u);
    EXPECT_FALSE(state.full_snapshot);
    EXPECT_EQ(state.position_to_store, "A2");
}

TEST_F(SyncPassTest, AFullSnapshotDropsReplayedChangesAndKnownRoles) {
    // Sets up what an earlier pass could have left: a stored change for kId2 and the same item
    // known as read-only. A complete listing that does not name kId2 must make both go.
    ASSERT_TRUE(upsert_pending_remote(store(), kId2, serialize_sync_item(read_sync_item(feed_item_json(kId2, "p.txt").dump()).value())));
    set("read_only_ids", json::array({kId2}).dump());
    drive().inject_fault(page_fault(page({feed_item_json(kId1, "a.txt")}, true, nullptr, "")));

    PassState state;
    // Filled in by hand, as read_feed_position is not called here. Both fields start equal so that
    // the last check can tell a kept position from a replaced one.
    state.request_position = "ancien";
    state.position_to_store = "ancien";
    ASSERT_TRUE(replay_pending_remote(engine_, state));
    ASSERT_TRUE(load_read_only_set(engine_, state));
    // Confirms that the stored change was really loaded, or its absence after paging would prove
    // nothing.
    ASSERT_EQ(state.merged.size(), 1u);
    ASSERT_TRUE(page_through_feed(engine_, state));
    EXPECT_TRUE(state.full_snapshot);
    EXPECT_EQ(state.merged.size(), 1u);
    EXPECT_TRUE(state.merged.contains(kId1));
    EXPECT_TRUE(state.read_only.empty());
    // An empty anchor leaves the position to store as it was.
    EXPECT_EQ(state.position_to_store, "ancien");
}

TEST_F(SyncPassTest, AFeedItemReplacesTheReplayedOne) {
    ASSERT_TRUE(upsert_pending_remote(store(), kId1,
                                      serialize_sync_item(read_sync_item(feed_item_json(kId1, "ancien.txt").dump()).value())));
    ASSERT_TRUE(upsert_pending_remote(store(), kId2,
                                      serialize_sync_item(read_sync_item(feed_item_json(kId2, "reste.txt").dump()).value())));
    drive().inject_fault(page_fault(page({feed_item_json(kId1, "nouveau.txt", "reader")}, false, nullptr, "A")));

    PassState state;
    // Replayed before the feed is read, so that the newer word of the service wins: kId1 ends with
    // the name from the page, while kId2, which the page does not mention, keeps its stored one.
    ASSERT_TRUE(replay_pending_remote(engine_, state));
    ASSERT_TRUE(page_through_feed(engine_, state));
    EXPECT_EQ(state.merged.find(kId1)->name, "nouveau.txt");
    EXPECT_EQ(state.merged.find(kId2)->name, "reste.txt");
    EXPECT_EQ(state.merged.size(), 2u);
    // Replayed items leave the read-only set alone.
    EXPECT_EQ(state.read_only, (std::set<std::string>{kId1}));
}

TEST_F(SyncPassTest, TheReadOnlySetIsStoredAndPublishedEvenOnTheFastPath) {
    pass_ok();
    set("read_only_ids", "pas du JSON");
    // A stale set in memory, next to a stored one that is not JSON. The pass treats the unreadable
    // setting as empty instead of failing, and writes both copies afresh although no item changed.
    engine_.read_only_ids.write([](auto& ids) { ids = {"ancien"}; });
    EXPECT_EQ(pass_ok(), ApplyStats{});
    EXPECT_FALSE(saw_phase("scan"));
    EXPECT_EQ(config("read_only_ids"), "[]");
    EXPECT_TRUE(engine_.read_only_ids.read([](const auto& ids) { return ids.empty(); }));
}

// --- Refusals and access removal ---------------------------------------------------------------

TEST_F(SyncPassTest, AnUntranslatableNameIsRetriedOnEveryPassUntilItGoes) {
    // The colon makes the name one that cannot be created here. The item counts as failed and is
    // kept in the store, and the retry flag makes later passes full ones even when the feed is
    // silent.
    const std::string id = drive().add_file("", std::nullopt, "a:b.txt", "abc");
    const ApplyStats first = pass_ok();
    EXPECT_EQ(first.failed, 1u);
    EXPECT_EQ(config("local_retry_pending"), "1");
    const auto rows = list_pending_remote(store()).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].remote_id, id);

    // Nothing new on the feed, but a retry is due: the replayed item is refused again.
    const ApplyStats second = pass_ok();
    EXPECT_EQ(second.failed, 1u);
    EXPECT_TRUE(saw_phase("scan"));
    EXPECT_EQ(list_pending_remote(store()).value().size(), 1u);

    // The trashing arrives as a new change for the same item and replaces the replayed one. With
    // nothing left to refuse, the row and the retry flag are both cleared.
    drive().trash(id);
    const ApplyStats third = pass_ok();
    EXPECT_EQ(third.failed, 0u);
    EXPECT_TRUE(list_pending_remote(store()).value().empty());
    EXPECT_EQ(config("local_retry_pending"), "0");
}

TEST_F(SyncPassTest, ACollisionIsReportedAndOfferedAgainWhileThePassCommits) {
    // A disk that folds letter case, stood in for: this one keeps names byte for byte.
    engine_.name_folding = kFoldsCaseAndForm;
    const std::string first = drive().add_file("", std::nullopt, "Rapport.txt", "un");
    const std::string second = drive().add_file("", std::nullopt, "rapport.txt", "deux");
    // Of two remote items that would share one file, the one with the greater id is refused. The
    // drive hands out the ids, so the test works out which one that is instead of assuming the
    // second.
    const std::string refused = std::max(first, second);

    const ApplyStats stats = pass_ok();
    EXPECT_EQ(stats.downloaded, 1u);
    EXPECT_EQ(stats.failed, 1u);
    EXPECT_TRUE(config("sync_anchor"));
    EXPECT_EQ(config("local_retry_pending"), "1");
    const auto rows = list_pending_remote(store()).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].remote_id, refused);
    // The file on disk is the one that was not refused, so both its name and its content depend on
    // which id was greater: if \"Rapport.txt\" was refused, \"rapport.txt\" must be there and hold
    // \"deux\".
    EXPECT_EQ(zorvik::testing::read_file(root_ / (refused == first ? "rapport.txt" : "Rapport.txt")),
              refused == first ? "deux" : "un");

    // Gone on the server: the next pass settles it.
    drive().trash(refused);
    const ApplyStats next = pass_ok();
    EXPECT_EQ(next.failed, 0u);
    EXPECT_TRUE(list_pending_remote(store()).value().empty());
    EXPECT_EQ(config("local_retry_pending"), "0");
}

TEST_F(SyncPassTest, AFullSnapshotTakesWithdrawnItemsOutOfTheRoot) {
    // The store tracks an item that the service has never held. With no stored position the first
    // pass gets a complete snapshot, and absence from it is what marks the item as withdrawn.
    TrackedEntry gone;
    gone.remote_id = kId1;
    gone.item_type = "file";
    gone.name = "retire.txt";
    gone.rel_path = "retire.txt";
    gone.remote_updated_at = "2026-01-02T00:00:00Z";
    gone.status = "synced";
    ASSERT_TRUE(upsert_entry(store(), gone));
    // Needed because the store already tracks an item: without its marker the root would be
    // refused as an absent volume.
    claim_root();
    zorvik::testing::write_file(root_ / "retire.txt", "gardé");

    // Taking a withdrawn item out of the root is not counted in any of the stats, so the effect
    // can only be seen in the entries and on disk.
    EXPECT_EQ(pass_ok(), ApplyStats{});
    EXPECT_TRUE(entry_paths().empty());
    EXPECT_FALSE(fs::exists(root_ / "retire.txt"));
    // The copy is looked up by listing the folder, since its name in the quarantine is not the
    // original one; the single file and its content identify it.
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(root_ / ".zorvik/trash")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(zorvik::testing::read_file(kept[0]), "gardé");
}

// Tracks a remote item as synchronised at its relative path.
TrackedEntry tracked_as(const zorvik::testing::FakeItem& remote, const std::string& rel_path) {
    TrackedEntry e;
    e.remote_id = remote.id;
    e.item_type = remote.is_folder ? "folder" : "file";
    e.parent_remote_id = remote.parent_id;
    e.name = remote.name;
    e.rel_path = rel_path;
    e.remote_updated_at = remote.updated_at;
    // Folders carry neither size nor hash. For a file, both sides get the same values, so the
    // entry reads as unchanged here and there. The local time is a placeholder: no test puts a
    // local file at the path of a file tracked this way.
    if (!remote.is_folder) {
        e.size_bytes = static_cast<std::int64_t>(remote.size);
        e.remote_hash = remote.content_hash;
        e.local_size = e.size_bytes;
        e.local_hash = remote.content_hash;
        e.local_mtime_ns = 1;
    }
    e.status = "synced";
    return e;
}

TEST_F(SyncPassTest, ChangesUnderAReadOnlyFolderStayLocal) {
    const std::string folder = drive().add_folder("", std::nullopt, "Lecture");
    // The last argument extends the role to what the folder contains.
    drive().set_role(folder, "reader", true);
    ASSERT_TRUE(upsert_entry(store(), tracked_as(drive().item(folder).value(), "Lecture")));
    claim_root();
    fs::create_directories(root_ / "Lecture");
    zorvik::testing::write_file(root_ / "Lecture/n.txt", "local");

    const ApplyStats stats = pass_ok();
    // The new file counts as failed and not as uploaded, and the retry flag checked below keeps
    // passes full, so it can go up should the rights change.
    EXPECT_EQ(stats.failed, 1u);
    EXPECT_EQ(stats.uploaded, 0u);
    EXPECT_EQ(config("read_only_ids"), json::array({folder}).dump());
    EXPECT_TRUE(engine_.read_only_ids.read([&](const auto& ids) { return ids.contains(folder); }));
    EXPECT_EQ(config("local_retry_pending"), "1");
    EXPECT_EQ(zorvik::testing::read_file(root_ / "Lecture/n.txt"), "local");
    EXPECT_FALSE(drive().find("", "Lecture/n.txt"));
    // Reads the latest activity through the store's own query, bound to at most ten rows. The one
    // row shows that the refusal is reported as \"blocked\", with the path of the file and not
    // that of the folder.
    const auto rows = [&] {
        return store()
            .with_connection([](sqlite3* db) -> DbResult<std::vector<ActivityEntry>> {
                auto stmt = Statement::prepare(db, kRecentActivitySql);
                if (!stmt) return std::unexpected(stmt.error());
                stmt->bind(1, 10);
                return read_activity_rows(*stmt);
            })
            .value();
    }();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, "blocked");
    EXPECT_EQ(rows[0].rel_path, "Lecture/n.txt");
}

TEST_F(SyncPassTest, AnExcludedFolderStaysOutOfThePassUntilReincluded) {
    // Both sides hold something the other lacks, so a pass that ignored the exclusion would show
    // up in the stats as a download or an upload.
    const std::string folder = drive().add_folder("", std::nullopt, "Projets");
    drive().add_file("", folder, "a.txt", "distant");
    fs::create_directories(root_ / "Projets");
    zorvik::testing::write_file(root_ / "Projets/local.txt", "local");
    set("selective_sync_excluded", json::array({folder}).dump());

    const ApplyStats stats = pass_ok();
    EXPECT_EQ(stats, ApplyStats{});
    EXPECT_FALSE(fs::exists(root_ / "Projets/a.txt"));
    EXPECT_FALSE(drive().find("", "Projets/local.txt"));
    // The folder's items are not kept for later either, while the stored position moves past them.
    // That is why taking the folder back in needs a complete enumeration: the feed would not
    // mention them again.
    EXPECT_TRUE(list_pending_remote(store()).value().empty());
    EXPECT_EQ(config("selective_sync_excluded_applied"), json::array({folder}).dump());
    const std::string anchor = config("sync_anchor").value();

    // Excluding more does not start a complete enumeration.
    set("selective_sync_excluded", json::array({folder, kId1}).dump());
    pass_ok();
    // A longer list only hides more, so the pass carries on from the stored position. The
    // comparison is with the list last applied, not with an empty one.
    EXPECT_EQ(feed_queries(), (std::vector<std::string>{"protocol=2&limit=500&modified_since=" + anchor}));

    // Taking the folder out of the list does.
    set("selective_sync_excluded", "[]");
    (void)pass();
    EXPECT_EQ(feed_queries(), (std::vector<std::string>{"protocol=2&limit=500"}));
}

// --- Mass-deletion gate ----------------------------------------------------------------------

// Remote files tracked as synchronised whose local copies are gone.
std::vector<std::string> track_vanished_files(zorvik::testing::FakeDrive& drive, SyncStore& store,
                                              const std::vector<std::string>& names) {
    // Returns the ids in the order of the names. Each entry copies the service's own update time
    // and hash, so the remote side looks unchanged and the missing local file can only be read as
    // a deletion made here.
    std::vector<std::string> ids;
    for (const std::string& name : names) {
        ids.push_back(drive.add_file("", std::nullopt, name, "x"));
        EXPECT_TRUE(upsert_entry(store, tracked_as(drive.item(ids.back()).value(), name)));
    }
    return ids;
}

TEST_F(SyncPassTest, EmptyingTheRootStopsThePassUntilConfirmed) {
    // Three tracked files out of three are missing, and nothing else is in the root. The gate
    // therefore stops the pass although three is far below the floor of 20 that holds when files
    // remain.
    const std::vector<std::string> ids = track_vanished_files(drive(), store(), {"a.txt", "b.txt", "c.txt"});
    claim_root();

    auto stopped = pass();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(),
              "suppression massive de 3 éléments sur 3 — synchronisation suspendue par sécurité. Confirmez les "
              "suppressions ou resynchronisez cet espace.");
    EXPECT_FALSE(config("sync_anchor"));
    EXPECT_FALSE(saw_phase("plan"));
    const auto pending = parse_id_list(config("pending_deletion_plan").value()).value();
    ASSERT_EQ(pending.size(), 3u);
    for (const std::string& id : ids) {
        // A planned deletion is recorded as the id, a colon and the update time. The confirmation
        // thus covers that version of the item and not whatever the id may hold later.
        const std::string key = id + ":" + drive().item(id)->updated_at;
        EXPECT_NE(std::find(pending.begin(), pending.end(), key), pending.end()) << key;
        EXPECT_FALSE(drive().item(id)->trashed_at);
    }

    // Stopped again, unchanged, until the user confirms.
    ASSERT_FALSE(pass());

    set("confirmed_deletion_plan", config("pending_deletion_plan").value());
    // Confirming is just copying the pending list under the other key: the pass compares the two,
    // runs the deletions and then removes both keys, so a confirmation serves once.
    const ApplyStats confirmed = pass_ok();
    EXPECT_EQ(confirmed.deleted, 3u);
    for (const std::string& id : ids) EXPECT_TRUE(drive().item(id)->trashed_at);
    EXPECT_FALSE(config("pending_deletion_plan"));
    EXPECT_FALSE(config("confirmed_deletion_plan"));
    EXPECT_TRUE(config("sync_anchor"));
}

// With files left in the root, the gate stops a plan that trashes 20 items or more when they are
// half the tree or more; 19 go through whatever share of the tree they are.
TEST_F(SyncPassTest, DeletingHalfTheTreeWithFilesLeftStopsThePassUntilConfirmed) {
    // Many requests: they go out without the program's pacing.
    engine_.client->throttle = std::make_shared<api::RequestThrottle>([] { return std::chrono::steady_clock::now(); },
                                                                      [](std::chrono::nanoseconds) {});
    // Zero-padded names f00.txt to f39.txt, so that an index range picks out a known group of
    // files to remove.
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back(fmt::format("f{:02}.txt", i));
    for (const std::string& name : names) drive().add_file_at("", name, "contenu " + name);
    ASSERT_EQ(pass_ok().downloaded, 40u);
    engine_.scan_requested = true;

    // 20 of 40 sits exactly on both limits, the floor of 20 items and half of the tree, which
    // shows that both are inclusive.
    for (int i = 0; i < 20; ++i) fs::remove(root_ / names[i]);
    auto stopped = pass();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(),
              "suppression massive de 20 éléments sur 40 — synchronisation suspendue par sécurité. Confirmez les "
              "suppressions ou resynchronisez cet espace.");
    EXPECT_FALSE(saw_phase("plan"));
    EXPECT_EQ(parse_id_list(config("pending_deletion_plan").value()).value().size(), 20u);
    for (const auto& item : drive().items("")) EXPECT_FALSE(item.trashed_at) << item.name;
    EXPECT_EQ(entry_paths().size(), 40u);

    set("confirmed_deletion_plan", config("pending_deletion_plan").value());
    EXPECT_EQ(pass_ok().deleted, 20u);
    EXPECT_EQ(drive().items("").size(), 20u);
    EXPECT_FALSE(config("pending_deletion_plan"));

    // 19 of the 20 left: below the floor of 20, the plan runs.
    for (int i = 20; i < 39; ++i) fs::remove(root_ / names[i]);
    // 19 of the 20 remaining files is 95% of the tree, yet one below the floor, so it runs
    // unconfirmed. f39.txt is left in place, otherwise the root would count as emptied and the
    // pass would stop.
    const ApplyStats few = pass_ok();
    EXPECT_EQ(few.deleted, 19u);
    EXPECT_EQ(drive().items("").size(), 1u);
    EXPECT_FALSE(config("pending_deletion_plan"));
}

TEST_F(SyncPassTest, FewDeletionsRunAndCancellingDuringExecutionCommitsNothing) {
    pass_ok();
    const std::string anchor = config("sync_anchor").value();
    // Two files gone from a root that holds nothing else still go through, whereas three out of
    // three are stopped in EmptyingTheRootStopsThePassUntilConfirmed.
    const std::vector<std::string> ids = track_vanished_files(drive(), store(), {"a.txt", "b.txt"});
    engine_.scan_requested = true;
    engine_.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    engine_.progress = [this](const ProgressEvent& e) {
        events_.push_back(e);
        // The first \"apply\" event comes while the first action is under way. The flag is looked
        // at between actions, so that one completes and the second is never begun.
        if (e.phase == "apply") engine_.cancel_flag->store(true);
    };

    // The first action runs, the second one sees the request to stop.
    auto cancelled = pass();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "SYNC_CANCELLED: synchronisation interrompue à la demande de l’utilisateur");
    // One deletion has already reached the service, but the position is stored only by a pass that
    // ends; the next one starts from the same point and must cope with the half-done work.
    EXPECT_EQ(config("sync_anchor"), anchor);
    EXPECT_FALSE(config("pending_deletion_plan"));
    const auto plan = std::find_if(events_.begin(), events_.end(), [](const auto& e) { return e.phase == "plan"; });
    ASSERT_NE(plan, events_.end());
    EXPECT_EQ(plan->total, 2u);

    engine_.cancel_flag->store(false);
    engine_.progress = [this](const ProgressEvent& e) { events_.push_back(e); };
    const ApplyStats stats = pass_ok();
    EXPECT_EQ(stats.failed, 0u);
    for (const std::string& id : ids) EXPECT_TRUE(drive().item(id)->trashed_at);
    // The pass that follows settles both files without a failure, including the one already
    // trashed before the stop, and only then does the position move on.
    EXPECT_TRUE(entry_paths().empty());
    EXPECT_NE(config("sync_anchor"), anchor);
}

TEST_F(SyncPassTest, AStopAskedAfterTheScanEndsThePassBeforeTheDeletionGate) {
    // Twenty tracked files gone and one new local folder: the gate would close and store a plan.
    std::vector<std::string> names;
    for (int n = 0; n < 20; ++n) names.push_back(fmt::format("f{:02}.txt", n));
    track_vanished_files(drive(), store(), names);
    claim_root();
    // The tracked files are gone from disk, so this folder is all that the walk finds, and its
    // name in a scan event marks the last report of the scan.
    fs::create_directory(root_ / "garde");
    engine_.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    // The scan's report of its last item comes after the walk: nothing of the scan looks again.
    engine_.progress = [this](const ProgressEvent& e) {
        events_.push_back(e);
        if (e.phase == "scan" && e.current == "garde") engine_.cancel_flag->store(true);
    };

    auto cancelled = pass();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), kPassCancelledText);
    // Had the gate run first, a cancelled pass would have left the user a deletion plan to
    // confirm.
    EXPECT_FALSE(config("pending_deletion_plan"));
    EXPECT_FALSE(saw_phase("plan"));

    engine_.cancel_flag->store(false);
    engine_.progress = [this](const ProgressEvent& e) { events_.push_back(e); };
    // The same tree without the stop, to prove that the gate would indeed have closed. The total
    // is 20 and not 21: the new folder is not tracked yet.
    auto stopped = pass();
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().starts_with("suppression massive de 20 éléments sur 20")) << stopped.error();
    EXPECT_TRUE(config("pending_deletion_plan"));
}

// --- Folders moved on the server ----------------------------------------------------------------

// The server moves folder d into e and makes a new folder d in the same feed, once with a file in
// it (d, e) and once empty (g, h): each old folder arrives in its new place with its content, the
// new one takes the old place, and the next pass has nothing to do.
TEST_F(SyncPassTest, AFolderMovedAwayAndANewOneInItsOldPlaceBothArrive) {
    const std::string d = drive().add_folder_at("", "d");
    drive().add_file_at("", "d/x.txt", "x");
    const std::string e = drive().add_folder_at("", "e");
    const std::string g = drive().add_folder_at("", "g");
    drive().add_file_at("", "g/y.txt", "y");
    const std::string h = drive().add_folder_at("", "h");
    pass_ok();

    // The moves come before the new folders are made, because each new folder takes the name that
    // its move sets free.
    drive().move(d, e);
    const std::string new_d = drive().add_folder("", std::nullopt, "d");
    drive().add_file("", new_d, "f.txt", "f");
    drive().move(g, h);
    const std::string new_g = drive().add_folder("", std::nullopt, "g");
    const ApplyStats moved = pass_ok();
    EXPECT_EQ(moved.failed, 0u);
    EXPECT_EQ(zorvik::testing::read_file(root_ / "e/d/x.txt"), "x");
    EXPECT_EQ(zorvik::testing::read_file(root_ / "d/f.txt"), "f");
    EXPECT_EQ(zorvik::testing::read_file(root_ / "h/g/y.txt"), "y");
    EXPECT_TRUE(fs::is_directory(root_ / "g"));
    EXPECT_TRUE(fs::is_empty(root_ / "g"));
    // Contents alone cannot tell an old folder from its replacement, least of all the empty one,
    // so each path is checked against the id it must stand for. Swapped ids would send later
    // changes to the wrong folder.
    EXPECT_EQ(get_entry_by_rel_path(store(), "d").value()->remote_id, new_d);
    EXPECT_EQ(get_entry_by_rel_path(store(), "e/d").value()->remote_id, d);
    EXPECT_EQ(get_entry_by_rel_path(store(), "g").value()->remote_id, new_g);
    EXPECT_EQ(get_entry_by_rel_path(store(), "h/g").value()->remote_id, g);
    EXPECT_EQ(entry_paths(), (std::vector<std::string>{"d", "d/f.txt", "e", "e/d", "e/d/x.txt", "g", "h", "h/g",
                                                       "h/g/y.txt"}));

    engine_.scan_requested = true;
    EXPECT_EQ(pass_ok(), ApplyStats{});
    // An entry tied to the wrong folder could make the full pass take a new folder for deleted and
    // trash it on the service, so both are checked after it.
    EXPECT_FALSE(drive().item(new_d)->trashed_at);
    EXPECT_FALSE(drive().item(new_g)->trashed_at);
}

// A file added locally to a folder that the server moved goes up in the same pass, from the
// folder's new place.
TEST_F(SyncPassTest, ALocalFileInAFolderMovedOnTheServerGoesUpInTheSamePass) {
    const std::string p = drive().add_folder_at("", "p");
    const std::string q = drive().add_folder_at("", "q");
    pass_ok();

    drive().move(p, q);
    // Written at the old path after the move on the service, so the pass meets a local addition
    // inside a folder it is about to relocate. The file must follow the folder and be sent under
    // q/p.
    zorvik::testing::write_file(root_ / "p/nouveau.txt", "écrit ici");
    engine_.scan_requested = true;
    const ApplyStats stats = pass_ok();
    EXPECT_EQ(stats.uploaded, 1u);
    EXPECT_EQ(stats.failed, 0u);
    const auto sent = drive().find("", "q/p/nouveau.txt");
    ASSERT_TRUE(sent);
    EXPECT_EQ(drive().content(*sent), "écrit ici");
    EXPECT_EQ(zorvik::testing::read_file(root_ / "q/p/nouveau.txt"), "écrit ici");
    EXPECT_FALSE(fs::exists(root_ / "p"));
    EXPECT_EQ(entry_paths(), (std::vector<std::string>{"q", "q/p", "q/p/nouveau.txt"}));
    EXPECT_EQ(config("local_retry_pending"), "0");
}

// A folder deleted here while the service moved a file out of it, with both trashes failing:
// the file's move stays to be read again, so the later pass trashes the file from where it
// stands on the service instead of letting the folder's trash drop its entry.
TEST_F(SyncPassTest, AFileMovedOutOfAFolderDeletedHereIsTrashedAfterBothTrashesFailed) {
    const std::string d = drive().add_folder_at("", "d");
    const std::string x = drive().add_file_at("", "d/x.txt", "x");
    // These files stay in the root so that it does not count as emptied. The two deletions are
    // then measured against the floor of 20 and run without being confirmed.
    for (const char* kept : {"k1.txt", "k2.txt", "k3.txt", "k4.txt"}) drive().add_file_at("", kept, kept);
    pass_ok();

    drive().move(x, std::nullopt);
    fs::remove_all(root_ / "d");
    Fault refused;
    refused.method = "DELETE";
    refused.path = "/api/v1/drive/**";
    refused.status = 500;
    // One failure for each of the two trashes, the folder's and the file's, whatever their order.
    refused.times = 2;
    drive().inject_fault(refused);
    engine_.scan_requested = true;
    EXPECT_EQ(pass_ok().failed, 2u);
    EXPECT_FALSE(drive().item(d)->trashed_at);
    EXPECT_FALSE(drive().item(x)->trashed_at);

    drive().clear_faults();
    engine_.scan_requested = true;
    const ApplyStats stats = pass_ok();
    EXPECT_EQ(stats.failed, 0u);
    EXPECT_TRUE(drive().item(d)->trashed_at);
    EXPECT_TRUE(drive().item(x)->trashed_at);
    EXPECT_EQ(entry_paths(), (std::vector<std::string>{"k1.txt", "k2.txt", "k3.txt", "k4.txt"}));
    // The file's move was kept as pending while its trash failed and is released once it succeeds.
    // Had the move been dropped, the entry would still place the file below d and it could outlive
    // the folder on the service.
    EXPECT_TRUE(list_pending_remote(store()).value().empty());
}

// A move here that read-only rights keep from the service while the service moved or renamed
// the item itself: the service's change stays to be read again, so that once the folder may be
// written the move goes from where the item stands on the service, instead of the entry keeping
// a place the service no longer has. Each case in a fresh root.
struct DroppedMoveCase {
    const char* label;
    // Paths relative to the root, before and after the rename made here. The first is also where
    // the service has the file at the start.
    std::string from, to;  // the move made here
    bool service_moves_it_out;
    // Also serves as the full path on the service: in both cases the file stands at the top level
    // by then, either moved out or there from the start.
    std::string renamed_on_service;
    bool role_to_children;
};

// GoogleTest calls this to show the parameter in its messages; without it the struct would be
// printed as raw bytes.
void PrintTo(const DroppedMoveCase& c, std::ostream* os) { *os << c.label; }

class DroppedMoveTest : public SyncPassTest, public ::testing::WithParamInterface<DroppedMoveCase> {};

TEST_P(DroppedMoveTest, GoesUpFromWhereTheServiceHasTheItemOnceTheFolderIsWritable) {
    const DroppedMoveCase& c = GetParam();
    const std::string folder = drive().add_folder_at("", "Lecture");
    const std::string file = drive().add_file_at("", c.from, "contenu");
    pass_ok();

    // The changes on the service are all made before the local rename, and no pass runs in
    // between, so a single pass meets the remote change, the loss of rights and the local move
    // together.
    if (c.service_moves_it_out) drive().move(file, std::nullopt);
    drive().rename(file, c.renamed_on_service);
    drive().set_role(folder, "reader", c.role_to_children);
    fs::rename(root_ / c.from, root_ / c.to);
    engine_.scan_requested = true;
    EXPECT_EQ(pass_ok().failed, 1u);
    EXPECT_EQ(drive().find("", c.renamed_on_service), file);
    // The entry keeps the old path, not the one the file has here now. The difference is what lets
    // the later pass see the local move again.
    EXPECT_EQ(entry_paths(), (std::vector<std::string>{"Lecture", c.from}));
    const auto pending = list_pending_remote(store()).value();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].remote_id, file);

    drive().set_role(folder, "editor", c.role_to_children);
    engine_.scan_requested = true;
    const ApplyStats stats = pass_ok();
    EXPECT_EQ(stats.moved, 1u);
    EXPECT_EQ(stats.failed, 0u);
    // The move starts from the place the service gave the file, so it ends at the local path under
    // the same id, with nothing left under the name the service had chosen.
    EXPECT_EQ(drive().find("", c.to), file);
    EXPECT_FALSE(drive().find("", c.renamed_on_service));
    EXPECT_EQ(zorvik::testing::read_file(root_ / c.to), "contenu");
    EXPECT_EQ(entry_paths(), (std::vector<std::string>{"Lecture", c.to}));
    EXPECT_TRUE(list_pending_remote(store()).value().empty());

    engine_.scan_requested = true;
    EXPECT_EQ(pass_ok(), ApplyStats{});
}

INSTANTIATE_TEST_SUITE_P(
    ReadOnlyFolder, DroppedMoveTest,
    ::testing::Values(
        DroppedMoveCase{"RenamedHereMovedOutAndRenamedThere", "Lecture/f.txt", "Lecture/h.txt", true, "g.txt", false},
        DroppedMoveCase{"MovedHereIntoTheFolderRenamedThere", "x.txt", "Lecture/x.txt", false, "y.txt", true}),
    [](const ::testing::TestParamInfo<DroppedMoveCase>& info) { return std::string(info.param.label); });

// --- Spelling variants -----------------------------------------------------------------------

// Two spellings of one path on the service, or a local file at the other spelling. On a disk
// that keeps names byte for byte (the probe's answer here) each is its own item and syncs both
// ways; on a disk that folds names (stood in for) one of them is refused and reported.
struct SpellingCase {
    const char* name;
    // Created in this order, so a folder has to stand before the files it holds. An absent content
    // means a folder, which differs from a file with empty content.
    std::vector<std::pair<std::string, std::optional<std::string>>> remote;  // path, content (none: folder)
    std::vector<std::pair<std::string, std::string>> local;                 // written before the pass
};

// The normal-form pair spells é in two ways: as one code point (bytes C3 A9) and as e with a
// combining accent (CC 81 after the e). The escapes keep an editor from quietly turning one into
// the other. The last case adds a local file whose content differs from the remote file of the
// same spelling.
const SpellingCase kSpellingCases[] = {
    {"case pair", {{"Note.txt", "un"}, {"note.txt", "deux"}}, {}},
    {"normal-form pair", {{"caf\xC3\xA9.txt", "un"}, {"cafe\xCC\x81.txt", "deux"}}, {}},
    {"folder pair with children",
     {{"Docs", std::nullopt}, {"Docs/a.txt", "un"}, {"docs", std::nullopt}, {"docs/b.txt", "deux"}},
     {}},
    {"local new file at the other spelling", {{"Note.txt", "un"}, {"note.txt", "deux"}}, {{"note.txt", "ici"}}},
};

class SpellingVariantsPass : public SyncPassTest,
                             public ::testing::WithParamInterface<std::tuple<SpellingCase, bool>> {
  protected:
    // Path -> content of every file below a folder, ".zorvik" left out.
    static std::map<std::string, std::string> files_under(const fs::path& dir) {
        std::map<std::string, std::string> files;
        for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == ".zorvik") {
                // Keeps the iterator from entering the service folder, whose temporary and
                // quarantined files belong to this side only and would spoil the comparison with
                // the service.
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file()) {
                files[fs::relative(it->path(), dir).string()] = zorvik::testing::read_file(it->path());
            }
        }
        return files;
    }
    std::map<std::string, std::string> service_files() {
        std::map<std::string, std::string> files;
        // Indexed by id first because an item may be listed before its parent. Each path is then
        // built from the file upwards: \"a.txt\" with parent \"Docs\" gives \"Docs/a.txt\". A
        // parent that is not listed makes at() throw.
        std::map<std::string, zorvik::testing::FakeItem> by_id;
        for (const auto& item : drive().items("")) by_id.emplace(item.id, item);
        for (const auto& [id, item] : by_id) {
            if (item.is_folder) continue;
            std::string path = item.name;
            for (auto parent = item.parent_id; parent; parent = by_id.at(*parent).parent_id) {
                path = by_id.at(*parent).name + "/" + path;
            }
            files[path] = drive().content(id).value_or("");
        }
        return files;
    }
    std::vector<ActivityEntry> collision_rows() {
        auto rows = store()
                        .with_connection([](sqlite3* db) -> DbResult<std::vector<ActivityEntry>> {
                            auto stmt = Statement::prepare(
                                db, "SELECT ts, action, rel_path, direction, detail FROM activity_log ORDER BY id");
                            if (!stmt) return std::unexpected(stmt.error());
                            return read_activity_rows(*stmt);
                        })
                        .value();
        // Ordinary downloads and uploads are logged too, so only the rows with the collision text
        // are kept.
        std::erase_if(rows, [](const ActivityEntry& r) { return r.detail != kCollisionDetail; });
        return rows;
    }
};

TEST_P(SpellingVariantsPass, SpellingsAreOneItemOnlyWhereTheDiskFoldsThem) {
    const auto& [c, folds] = GetParam();
    // Left unset in the other half of the tests, where the pass asks the disk itself. Those need a
    // temporary folder on a file system that tells both spellings apart, which is checked after
    // the pass.
    if (folds) engine_.name_folding = kFoldsCaseAndForm;
    for (const auto& [path, content] : c.remote) {
        if (content) {
            drive().add_file_at("", path, *content);
        } else {
            drive().add_folder_at("", path);
        }
    }
    for (const auto& [path, content] : c.local) zorvik::testing::write_file(root_ / path, content);

    const ApplyStats first = pass_ok();
    if (folds) {
        // At least one and not exactly one: a refused folder may bring its children down with it.
        // The log still has to name the collision once only.
        EXPECT_GE(first.failed, 1u);
        const auto rows = collision_rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].action, "error");
        EXPECT_EQ(rows[0].direction, "down");
        return;
    }

    EXPECT_EQ(engine_.name_folding, kFoldsNothing);
    EXPECT_EQ(first.failed, 0u);
    EXPECT_TRUE(collision_rows().empty());
    // Both sides hold the same files, the store tracks each, and no version is lost.
    const auto here = files_under(root_);
    const auto there = service_files();
    EXPECT_EQ(here, there);
    for (const auto& [path, content] : c.remote) {
        if (!content) {
            EXPECT_TRUE(fs::is_directory(root_ / path)) << path;
            continue;
        }
        // Where a local file was written at the same path, the two versions conflict and either
        // may end up under the name, so the content is not checked there. The search for lost
        // versions below covers that case.
        const bool overwritten_here =
            std::any_of(c.local.begin(), c.local.end(), [&](const auto& l) { return l.first == path; });
        if (!overwritten_here) {
            EXPECT_EQ(here.at(path), *content) << path;
        }
    }
    // Both remote and local contents have to be found somewhere in the root, under any name. In
    // the last case these are \"un\", \"deux\" and \"ici\", so a conflict may rename a version but
    // not drop it.
    std::vector<std::string> versions;
    for (const auto& [path, content] : c.remote) {
        if (content) versions.push_back(*content);
    }
    for (const auto& [path, content] : c.local) versions.push_back(content);
    for (const std::string& version : versions) {
        EXPECT_TRUE(std::any_of(here.begin(), here.end(), [&](const auto& f) { return f.second == version; }))
            << "version lost: " << version;
    }
    // Folders come from the remote list and the names of conflict copies, not known beforehand,
    // from the disk. Most files are in both lists, and std::unique drops only neighbours, so the
    // sort has to come first.
    std::vector<std::string> expected_entries;
    for (const auto& [path, content] : c.remote) expected_entries.push_back(path);
    for (const auto& [path, content] : here) expected_entries.push_back(path);
    std::sort(expected_entries.begin(), expected_entries.end());
    expected_entries.erase(std::unique(expected_entries.begin(), expected_entries.end()), expected_entries.end());
    EXPECT_EQ(entry_paths(), expected_entries);

    engine_.scan_requested = true;
    // Two full passes in a row: the first receives its own uploads back from the feed, and the
    // second shows that nothing keeps going back and forth.
    EXPECT_EQ(pass_ok(), ApplyStats{});
    EXPECT_EQ(pass_ok(), ApplyStats{});
}

INSTANTIATE_TEST_SUITE_P(FoldOrNot, SpellingVariantsPass,
                         ::testing::Combine(::testing::ValuesIn(kSpellingCases), ::testing::Bool()),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param).name;
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // \"case pair\" becomes \"case_pair_folding\" or
                             // \"case_pair_byte_exact\". The cast matters because isalnum is
                             // undefined for a negative char.
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name + (std::get<1>(info.param) ? "_folding" : "_byte_exact");
                         });

// A disk that cannot be asked (here: a link where the probe goes) counts as one that folds
// both kinds, so spellings that could share a file are refused rather than merged.
TEST_F(SyncPassTest, ADiskThatCannotBeAskedHowItComparesNamesCountsAsFolding) {
    fs::create_directories(root_ / ".zorvik");
    // The link points at a path that does not exist. A probe that followed it would create the
    // target, which the last check of this test rules out.
    fs::create_symlink(tmp_ / "ailleurs", root_ / ".zorvik" / std::string(kFoldingProbeName));
    drive().add_file("", std::nullopt, "Rapport.txt", "un");
    drive().add_file("", std::nullopt, "rapport.txt", "deux");
    const ApplyStats stats = pass_ok();
    // The answer stays empty instead of being recorded as folding, although the pass behaves as if
    // names folded: one of the two spellings arrives and the other is refused.
    EXPECT_FALSE(engine_.name_folding);
    EXPECT_EQ(stats.downloaded, 1u);
    EXPECT_EQ(stats.failed, 1u);
    EXPECT_FALSE(fs::exists(tmp_ / "ailleurs"));
}

// --- End to end ------------------------------------------------------------------------------

TEST_F(SyncPassTest, RemoteFilesArriveLocalFilesLeaveAndASecondPassDoesNothing) {
    // The folder Docs is not added separately: it comes with the path, and it accounts for the one
    // folder created and for its own entry.
    drive().add_file_at("", "Docs/rapport.txt", "rapport distant");
    drive().add_file_at("", "photo.jpg", "image");
    zorvik::testing::write_file(root_ / "local.txt", "écrit ici");

    const ApplyStats first = pass_ok();
    EXPECT_EQ(first.downloaded, 2u);
    EXPECT_EQ(first.uploaded, 1u);
    EXPECT_EQ(first.folders_created, 1u);
    EXPECT_EQ(first.failed, 0u);
    EXPECT_EQ(zorvik::testing::read_file(root_ / "Docs/rapport.txt"), "rapport distant");
    EXPECT_EQ(zorvik::testing::read_file(root_ / "photo.jpg"), "image");
    const auto uploaded = drive().find("", "local.txt");
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(drive().content(*uploaded), "écrit ici");
    EXPECT_EQ(entry_paths(), (std::vector<std::string>{"Docs", "Docs/rapport.txt", "local.txt", "photo.jpg"}));
    EXPECT_EQ(config("local_retry_pending"), "0");
    EXPECT_TRUE(list_pending_remote(store()).value().empty());

    // The upload itself comes back on the feed; nothing is left to do.
    engine_.scan_requested = true;
    // A full pass, so that the returned upload is compared with the file on disk and recognised as
    // the same. The pass after it is back on the fast path.
    EXPECT_EQ(pass_ok(), ApplyStats{});
    engine_.scan_requested = false;
    EXPECT_EQ(pass_ok(), ApplyStats{});
    EXPECT_FALSE(saw_phase("scan"));
}

// The user writes the file just after it lands from a download: the rename that puts it in place
// is followed by the edit.
class EditAfterLanding final : public Disk {
  public:
    explicit EditAfterLanding(std::string name) : name_(std::move(name)) {}
    int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
        const int renamed = system_disk().renameat2(from_dir, from, to_dir, to, flags);
        // Acts only once the rename has succeeded and only for the watched name. The comparison is
        // with the name inside the target folder, so a file of that name in any folder would
        // match.
        if (renamed == 0 && name_ == to) {
            // Opened for appending, so the edit follows the downloaded text and the result is
            // neither the version of the service nor a fresh file.
            const int fd = ::openat(to_dir, to, O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd >= 0) {
                const std::string_view edit = " et modifié ici";
                EXPECT_EQ(::write(fd, edit.data(), edit.size()), static_cast<ssize_t>(edit.size()));
                ::close(fd);
            }
        }
        return renamed;
    }

  private:
    std::string name_;
};

TEST_F(SyncPassTest, AnEditMadeWhileAFileIsAdoptedOrLandsIsSentByTheNextPass) {
    struct Case {
        const char* name;
        bool here_before;  // both sides hold the file before the first pass: it is adopted
    };
    const Case cases[] = {{"adopted", true}, {"downloaded", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".txt";
        const std::string id = drive().add_file("", std::nullopt, name, "même contenu");
        if (c.here_before) zorvik::testing::write_file(root_ / name, "même contenu");
        EditAfterLanding edit_after_download(name);
        std::optional<ScopedDisk> in_use;
        // Put in place for the first pass alone and taken off right after it, so that later
        // renames of this file do not append the text a second time.
        if (!c.here_before) in_use.emplace(edit_after_download);
        // The adoption of the file is reported just before its entry is written: the edit falls
        // between the scan that read the file and that entry.
        engine_.progress = [&](const ProgressEvent& e) {
            if (c.here_before && e.phase == "apply" && e.current == name) {
                zorvik::testing::write_file(root_ / name, "même contenu et modifié ici");
            }
        };
        engine_.scan_requested = true;
        const ApplyStats first = pass_ok();
        in_use.reset();
        EXPECT_EQ(first.adopted + first.downloaded, 1u);
        ASSERT_EQ(zorvik::testing::read_file(root_ / name), "même contenu et modifié ici");

        // The entry has to describe the bytes that were read or downloaded, not the file as it
        // stood when the entry was written. Recorded the other way, the edited file would look
        // synchronised and the edit would never be sent.
        const ApplyStats second = pass_ok();
        EXPECT_EQ(second.uploaded, 1u);
        EXPECT_EQ(drive().content(id), "même contenu et modifié ici");
        EXPECT_EQ(pass_ok(), ApplyStats{});
    }
}

TEST_F(SyncPassTest, AFailedDownloadKeepsItsFeedItemPendingWhileThePositionMoves) {
    // Failed downloads are tried again within the pass; without a delay the test does not spend
    // time waiting for them.
    engine_.retry_base_delay = std::chrono::nanoseconds(0);
    const std::string failing = drive().add_file("", std::nullopt, "a.txt", "aaa");
    drive().add_file("", std::nullopt, "b.txt", "bbb");
    fail_downloads_of(failing);

    // The first pass gets the item from the feed. The position then moves past it, so the second
    // can only know of it from the stored row, whose attempts count goes from 1 to 2.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const ApplyStats stats = pass_ok();
        EXPECT_EQ(stats.failed, 1u) << attempt;
        const auto rows = list_pending_remote(store()).value();
        ASSERT_EQ(rows.size(), 1u) << attempt;
        EXPECT_EQ(rows[0].remote_id, failing);
        const auto attempts = store().with_connection([](sqlite3* db) -> DbResult<std::int64_t> {
            auto stmt = Statement::prepare(db, "SELECT attempts FROM pending_remote");
            if (!stmt) return std::unexpected(stmt.error());
            if (auto row = stmt->step(); !row) return std::unexpected(row.error());
            return stmt->int64(0);
        });
        EXPECT_EQ(attempts.value(), attempt);
        EXPECT_EQ(config("local_retry_pending"), "1");
        EXPECT_TRUE(config("sync_anchor"));
    }
    EXPECT_EQ(zorvik::testing::read_file(root_ / "b.txt"), "bbb");
    EXPECT_FALSE(fs::exists(root_ / "a.txt"));

    drive().clear_faults();
    // The feed has nothing new to say about a.txt: the download succeeds from the stored item, and
    // only then do the row and the retry flag go.
    const ApplyStats stats = pass_ok();
    EXPECT_EQ(stats.downloaded, 1u);
    EXPECT_EQ(stats.failed, 0u);
    EXPECT_EQ(zorvik::testing::read_file(root_ / "a.txt"), "aaa");
    EXPECT_TRUE(list_pending_remote(store()).value().empty());
    EXPECT_EQ(config("local_retry_pending"), "0");
}

// --- The quarantine's bound -------------------------------------------------------------------

// A download that keeps the version it replaces trims the quarantine at the end of its pass; a
// pass that quarantines nothing leaves it alone until a day after the last trimming.
TEST_F(SyncPassTest, ADownloadThatKeepsTheReplacedVersionTrimsTheQuarantine) {
    const std::string id = drive().add_file("", std::nullopt, "rapport.txt", "version 1");
    engine_.quarantine_bound.disk_bytes = 1000;  // a ceiling of 100 bytes
    EXPECT_EQ(pass_ok().downloaded, 1u);

    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const fs::path trash = root_ / ".zorvik/trash";
    // The age is carried by the name, as the file itself is written now. 40 days make
    // 3,456,000,000 ms, more than a 32-bit int can hold, hence the LL on the first factor.
    const fs::path old = trash / quarantine_name("ancien.bin", now - 40LL * 24 * 60 * 60 * 1000, std::string(32, 'a'));
    fs::create_directories(trash);
    zorvik::testing::write_file(old, std::string(500, 'x'));

    engine_.scan_requested = true;
    // The old file is both past its age and, at 500 bytes, above the ceiling, yet it stays: this
    // pass quarantines nothing, and the last trimming is less than a day old.
    EXPECT_EQ(pass_ok(), ApplyStats{});
    EXPECT_TRUE(fs::exists(old));

    drive().edit_file(id, "version 2");
    EXPECT_EQ(pass_ok().downloaded, 1u);
    EXPECT_EQ(zorvik::testing::read_file(root_ / "rapport.txt"), "version 2");
    EXPECT_FALSE(fs::exists(old));
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(trash)) kept.push_back(zorvik::testing::read_file(e.path()));
    // The replaced version was quarantined and then survived the trimming at the end of the same
    // pass: it is new and, at 9 bytes, well under the ceiling of 100.
    EXPECT_EQ(kept, (std::vector<std::string>{"version 1"}));
}

// --- Partial downloads -------------------------------------------------------------------------

// At the end of a pass, a partial download that nothing wrote for a week goes once no action of
// the pass downloads its file: that of a removed remote file, and, once the file is removed, that
// of a download that kept failing. A younger one stays.
TEST_F(SyncPassTest, APartialThatNoDownloadWantsGoesAfterAWeek) {
    engine_.retry_base_delay = std::chrono::nanoseconds(0);
    const std::string failing = drive().add_file("", std::nullopt, "a.txt", "aaa");
    fail_downloads_of(failing);
    EXPECT_EQ(pass_ok().failed, 1u);

    const fs::path tmp = root_ / ".zorvik/tmp";
    fs::path wanted;
    // The name of a partial begins with a key made from the id of the remote file; the rest is not
    // known to the test, so the folder is searched by that prefix.
    for (const auto& e : fs::directory_iterator(tmp)) {
        if (e.path().filename().string().starts_with(download_file_key(failing))) wanted = e.path();
    }
    ASSERT_FALSE(wanted.empty());
    // Shaped like real partials but with keys that match no remote file, so no download of the
    // pass can claim them. Only their age tells the two apart.
    const fs::path removed_file = tmp / (std::string(64, 'c') + "." + std::string(16, 'd') + ".part");
    const fs::path young = tmp / (std::string(64, 'e') + "." + std::string(16, 'f') + ".part");
    zorvik::testing::write_file(removed_file, "partiel");
    zorvik::testing::write_file(young, "récent");
    const auto age = [](const fs::path& path, std::chrono::hours hours) {
        fs::last_write_time(path, fs::file_time_type::clock::now() - hours);
    };
    // Two files of eight days and one of six lie on either side of the one-week limit, so age and
    // demand are tested separately.
    age(wanted, std::chrono::hours(8 * 24));
    age(removed_file, std::chrono::hours(8 * 24));
    age(young, std::chrono::hours(6 * 24));

    EXPECT_EQ(pass_ok().failed, 1u);
    // As old as the one removed, but this pass still tried to download its file, and that protects
    // it.
    EXPECT_TRUE(fs::exists(wanted));
    EXPECT_FALSE(fs::exists(removed_file));
    EXPECT_TRUE(fs::exists(young));

    drive().trash(failing);
    // Aged again because the pass in between tried the download and may have written to the
    // partial. With its file trashed, no action asks for it any more and its age decides.
    age(wanted, std::chrono::hours(8 * 24));
    pass_ok();
    EXPECT_FALSE(fs::exists(wanted));
    EXPECT_TRUE(fs::exists(young));
}

}  // namespace
}  // namespace zorvik::sync
