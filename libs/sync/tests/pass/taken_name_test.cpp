// A file that a user saves at the name a pass is about to rename something to, in the instant
// between the pass's look at that name and its rename: a new remote file's download, a download
// over a tracked file, a remote rename or move (carried out directly or through the move
// journal), a conflict copy. Whether renameat2 takes its flags or refuses them (NFS), the user's
// file stays at its name with its content, the pass does not count that item done, and the next
// passes, with the user's file still there, end with every version kept somewhere and both sides
// agreeing; what was downloaded is used again rather than fetched anew.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "api/digest.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"
#include "sync/pass/sync_pass.hpp"
#include "sync/root/disk.hpp"
#include "sync/store/store.hpp"
#include "sync_support/failing_disk.hpp"
#include "sync_support/ledger.hpp"
#include "sync_support/test_engine.hpp"

namespace zorvik::sync {
namespace {

namespace fs = std::filesystem;
using zorvik::testing::NoRenameFlags;
using zorvik::testing::TakenBeforeRename;

constexpr int kMaxQuietPasses = 6;
constexpr const char* kUsersSave = "enregistré par l'utilisateur à l'instant";

// A sync root, its store and an engine signed in to a fake drive service.
class SignedInRoot {
  public:
    SignedInRoot() {
        fs::create_directories(root_);
        auto opened = open_store(store_path_);
        if (!opened) throw std::runtime_error(format_db_error(opened.error()));
        zorvik::testing::prepare_test_engine(engine_, *opened, remote_.client(), root_);
    }

    zorvik::testing::FakeDrive& drive() { return remote_.drive(); }
    SyncEngine& engine() { return engine_; }
    const fs::path& root() const { return root_; }
    const fs::path& store_path() const { return store_path_; }

    std::expected<ApplyStats, std::string> pass() {
        engine_.scan_requested = true;
        return sync_once(engine_);
    }
    ApplyStats pass_ok() {
        auto stats = pass();
        EXPECT_TRUE(stats) << stats.error();
        return stats.value_or(ApplyStats{});
    }
    void write(const std::string& rel, const std::string& content) const {
        zorvik::testing::write_file(root_ / rel, content);
    }
    // The requests for a file's content since the request log was last cleared.
    std::size_t content_requests() const {
        const auto requests = remote_.drive().requests();
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const auto& r) {
            return r.path.starts_with("/api/v1/drive/files/") && r.path.ends_with("/stream/");
        }));
    }

  private:
    zorvik::testing::SignedInDrive remote_;
    zorvik::testing::TempDir tmp_;
    fs::path root_ = tmp_ / "racine";
    fs::path store_path_ = tmp_ / "sync.db";
    SyncEngine engine_;
};

// One kind of rename whose destination gets taken.
struct TakenCase {
    const char* name;
    // Brings both sides to the state before the pass under test (earlier passes included).
    std::function<void(SignedInRoot&)> prepare;
    // The destination whose name the user takes (as a fault's name: a last name, "*" at the end
    // for a beginning, a "/" for the end of a path).
    std::string taken;
    // What the pass under test counts; none when it ends with an error (the move journal's).
    std::optional<ApplyStats> first;
    // The versions that must still be somewhere once the passes are quiet, the user's save besides.
    std::vector<std::string> kept;
    // Whether the pass under test downloaded the content, which the next passes then use again.
    bool downloaded;
};

// rapport.txt synchronised, then edited on the service.
void edited_there(SignedInRoot& w) {
    const std::string id = w.drive().add_file("", std::nullopt, "rapport.txt", "rapport v1");
    w.pass_ok();
    w.drive().edit_file(id, "rapport v2 du service");
}

// conflit.txt synchronised, then edited on both sides.
void edited_on_both_sides(SignedInRoot& w) {
    const std::string id = w.drive().add_file("", std::nullopt, "conflit.txt", "conflit v1");
    w.pass_ok();
    w.write("conflit.txt", "édité ici");
    w.drive().edit_file(id, "édité là-bas");
}

const TakenCase kTakenCases[] = {
    {"new remote file",
     [](SignedInRoot& w) {
         w.pass_ok();
         w.drive().add_file("", std::nullopt, "nouveau.txt", "nouveau du service");
     },
     "nouveau.txt", ApplyStats{.failed = 1}, {"nouveau du service"}, true},
    {"download over a tracked file", edited_there, "rapport.txt", ApplyStats{.failed = 1},
     {"rapport v1", "rapport v2 du service"}, true},
    {"download over a file edited while the pass runs: its conflict copy's name",
     [](SignedInRoot& w) {
         edited_there(w);
         // Edited after the scan, just before its download, once.
         w.engine().progress = [&w, edited = false](const ProgressEvent& e) mutable {
             if (edited || e.phase != "apply" || e.current != "rapport.txt") return;
             w.write("rapport.txt", "rapport édité ici");
             edited = true;
         };
     },
     "rapport (conflit de PC-1 *", ApplyStats{.failed = 1}, {"rapport v2 du service", "rapport édité ici"}, true},
    {"remote rename",
     [](SignedInRoot& w) {
         const std::string id = w.drive().add_file("", std::nullopt, "ancien.txt", "renommé là-bas");
         w.pass_ok();
         w.drive().rename(id, "nouveau nom.txt");
     },
     "nouveau nom.txt", ApplyStats{.failed = 1}, {"renommé là-bas"}, false},
    {"remote move into a folder",
     [](SignedInRoot& w) {
         const std::string folder = w.drive().add_folder("", std::nullopt, "Dossier");
         const std::string id = w.drive().add_file("", std::nullopt, "deplace.txt", "déplacé là-bas");
         w.pass_ok();
         w.drive().move(id, folder);
     },
     "Dossier/deplace.txt", ApplyStats{.failed = 1}, {"déplacé là-bas"}, false},
    {"journalled swap",
     [](SignedInRoot& w) {
         const std::string a = w.drive().add_file("", std::nullopt, "a.txt", "contenu a");
         const std::string b = w.drive().add_file("", std::nullopt, "b.txt", "contenu b");
         w.pass_ok();
         w.drive().rename(a, "x.txt");
         w.drive().rename(b, "a.txt");
         w.drive().rename(a, "b.txt");
     },
     // Both parked first; b.txt's place is then taken before its item is put there. The next
     // pass's replay keeps that file in the quarantine and puts the item in its place.
     "b.txt", std::nullopt, {"contenu a", "contenu b"}, false},
    {"conflict: the copy's name", edited_on_both_sides, "conflit (conflit de PC-1 *", ApplyStats{.failed = 1},
     {"édité ici", "édité là-bas"}, false},
    {"conflict: the server's version lands", edited_on_both_sides, "conflit.txt", ApplyStats{.failed = 1},
     {"édité ici", "édité là-bas"}, true},
};

void PrintTo(const TakenCase& c, std::ostream* out) { *out << c.name; }

class TakenNamePass : public ::testing::TestWithParam<std::tuple<TakenCase, bool>> {};

TEST_P(TakenNamePass, TheUsersFileStaysAndTheNextPassesKeepBothVersions) {
    const auto& [c, flags] = GetParam();
    SignedInRoot w;
    // Where renameat2's flags are refused, they are in every pass (the root is on NFS, say).
    NoRenameFlags nfs;
    std::optional<ScopedDisk> on_nfs;
    if (!flags) on_nfs.emplace(nfs);
    c.prepare(w);

    // The user's save lands just before the rename's own call: the rename where the flags are
    // taken, the link where they are refused (the flags' refusal comes first).
    TakenBeforeRename user(c.taken, kUsersSave);
    NoRenameFlags nfs_then_user(EINVAL, user);
    std::optional<ScopedDisk> saving(std::in_place, flags ? static_cast<Disk&>(user) : nfs_then_user);
    w.drive().clear_requests();
    const auto first = w.pass();
    saving.reset();
    ASSERT_TRUE(user.made()) << "no rename to " << c.taken;
    const fs::path saved = user.made_at();
    EXPECT_EQ(zorvik::testing::read_file(saved), kUsersSave);
    if (c.first) {
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(*first, *c.first);
    } else {
        ASSERT_FALSE(first);
        EXPECT_TRUE(first.error().find("File exists") != std::string::npos) << first.error();
        EXPECT_FALSE(first.error().starts_with("RECOVERY_REQUIRED")) << first.error();
    }

    w.drive().clear_requests();
    int passes = 0;
    for (; passes < kMaxQuietPasses; ++passes) {
        const auto next = w.pass();
        ASSERT_TRUE(next) << next.error();
        if (*next == ApplyStats{}) break;
        EXPECT_EQ(next->failed, 0u) << "pass " << passes + 2;
    }
    EXPECT_LT(passes, kMaxQuietPasses) << "the passes never went quiet";
    if (c.downloaded) {
        EXPECT_EQ(w.content_requests(), 0u) << "the download was fetched again";
    }

    zorvik::testing::VersionLedger ledger;
    ledger.record(api::sha256_hex(kUsersSave), "the user's save");
    for (const std::string& content : c.kept) ledger.record(api::sha256_hex(content), content);
    EXPECT_EQ(zorvik::testing::check_converged(ledger, zorvik::testing::read_local_side(w.root()),
                                               zorvik::testing::remote_side(w.drive().items("", true)),
                                               w.store_path()),
              std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EachRename, TakenNamePass,
                         ::testing::Combine(::testing::ValuesIn(kTakenCases), ::testing::Bool()),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param).name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name + (std::get<1>(info.param) ? "_with_flags" : "_without_flags");
                         });

// Two names of one file are two files. A file synchronised, then another name made for it (a hard
// link of the user's) and synchronised as a second file; on the service the second is trashed and
// the first renamed to the second's name. The passes then end with both sides agreeing on one name,
// every pass without error. A file that the user's editor saves at that name in the instant before
// the occupant goes or before the move's rename is never replaced: it stays, as a conflict copy or
// at its name. Whether renameat2 takes its flags or refuses them (NFS).
enum class LinkSave { none, before_the_occupant_goes, before_the_move };
constexpr const char* kLinkSaveNames[] = {"no_save", "saved_before_the_occupant_goes",
                                          "saved_before_the_move"};

class HardLinkPass : public ::testing::TestWithParam<std::tuple<LinkSave, bool>> {};

TEST_P(HardLinkPass, AFileRenamedOntoItsOtherNameEndsUnderThatName) {
    constexpr const char* kLinked = "contenu de a, lié sous b";
    const auto& [save, flags] = GetParam();
    SignedInRoot w;
    NoRenameFlags nfs;
    std::optional<ScopedDisk> on_nfs;
    if (!flags) on_nfs.emplace(nfs);
    const std::string folder = w.drive().add_folder("", std::nullopt, "sub");
    const std::string a = w.drive().add_file("", folder, "a.txt", kLinked);
    w.pass_ok();
    fs::create_hard_link(w.root() / "sub/a.txt", w.root() / "sub/b.txt");
    w.pass_ok();
    const auto b = w.drive().find("", "sub/b.txt");
    ASSERT_TRUE(b) << "the other name was not sent as a file of its own";
    ASSERT_NE(*b, a);
    w.drive().trash(*b);
    w.drive().rename(a, "b.txt");

    // The editor's save: a new file written aside, then renamed over the name.
    bool saved = false;
    const auto editor_save = [&] {
        w.write("sub/b.txt.enregistrement", kUsersSave);
        fs::rename(w.root() / "sub/b.txt.enregistrement", w.root() / "sub/b.txt");
        saved = true;
    };
    // The first rename that names sub/b.txt: the occupant's going (where the flags are refused, its
    // link comes first, and this is the instant its old name goes aside).
    zorvik::testing::FailingDisk at_occupant(
        {.call = zorvik::testing::DiskCall::Rename, .name = "sub/b.txt", .before = editor_save});
    // Made only where nothing stands: the instant before the move's own rename (or link).
    TakenBeforeRename at_move("sub/b.txt", kUsersSave);
    Disk& saving = save == LinkSave::before_the_occupant_goes ? static_cast<Disk&>(at_occupant)
                   : save == LinkSave::before_the_move        ? static_cast<Disk&>(at_move)
                                                              : system_disk();
    NoRenameFlags nfs_then_saving(EINVAL, saving);
    std::optional<ScopedDisk> in_use(std::in_place, flags ? saving : nfs_then_saving);
    w.pass_ok();
    in_use.reset();
    if (save == LinkSave::before_the_occupant_goes) {
        ASSERT_TRUE(saved);
    }
    if (save == LinkSave::before_the_move) {
        ASSERT_TRUE(at_move.made());
    }

    int passes = 0;
    for (; passes < kMaxQuietPasses; ++passes) {
        const ApplyStats next = w.pass_ok();
        if (next == ApplyStats{}) break;
        EXPECT_EQ(next.failed, 0u) << "pass " << passes + 2;
    }
    EXPECT_LT(passes, kMaxQuietPasses) << "the passes never went quiet";

    zorvik::testing::VersionLedger ledger;
    ledger.record(api::sha256_hex(kLinked), "the file");
    if (save != LinkSave::none) ledger.record(api::sha256_hex(kUsersSave), "the user's save");
    const auto local = zorvik::testing::read_local_side(w.root());
    EXPECT_EQ(zorvik::testing::check_converged(
                  ledger, local, zorvik::testing::remote_side(w.drive().items("", true)), w.store_path()),
              std::vector<std::string>{});
    EXPECT_EQ(w.drive().find("", "sub/a.txt"), std::nullopt);
    EXPECT_EQ(w.drive().find("", "sub/b.txt"), a);
    ASSERT_TRUE(local.tree.files.contains("sub/b.txt"));
    EXPECT_EQ(local.tree.files.at("sub/b.txt"), api::sha256_hex(kLinked));
    std::multiset<std::string> files;
    for (const auto& [path, hash] : local.tree.files) files.insert(hash);
    std::multiset<std::string> expected{api::sha256_hex(kLinked)};
    if (save != LinkSave::none) expected.insert(api::sha256_hex(kUsersSave));
    EXPECT_EQ(files, expected) << "the save is not in the folder, or a name too many is";
}

INSTANTIATE_TEST_SUITE_P(EachSave, HardLinkPass,
                         ::testing::Combine(::testing::Values(LinkSave::none,
                                                              LinkSave::before_the_occupant_goes,
                                                              LinkSave::before_the_move),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(kLinkSaveNames[static_cast<int>(std::get<0>(info.param))]) +
                                    (std::get<1>(info.param) ? "_with_flags" : "_without_flags");
                         });

}  // namespace
}  // namespace zorvik::sync
