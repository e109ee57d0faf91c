/*
 * Tests the plan steps that create local folders, adopt files already equal on both sides, and
 * commit rows for synced files. A test hands actions and a made-up inventory to mkdir or adopt,
 * which build a new PlanRun and run one phase on it. The checks then read the disk, the tracked
 * rows, the counters, the failed ids, the progress events and the log. Failures come in two kinds:
 * one tied to a single item is counted and the run goes on, while one returned as the phase result
 * ends it.
 */
#include "sync/plan/local_folders.hpp"

#include <gtest/gtest.h>

#include "plan_fixture.hpp"
#include "sync/tests/test_values.hpp"

namespace zorvik::sync {
namespace {

using fixtures::kCancelled;

using plan_testing::PlanFixture;
using plan_testing::RemoteSpec;
using plan_testing::TargetLog;
namespace fs = std::filesystem;

// Two different 64-character values, so that a row shows which side each stored hash was taken
// from.
const std::string kHashA = std::string(64, 'a');
const std::string kHashB = std::string(64, 'b');

class LocalFoldersTest : public PlanFixture {
  public:
    // Runs the phase over `actions` against an inventory of `remote`.
    PhaseResult mkdir(const std::vector<MkdirLocal>& actions, const std::vector<RemoteSpec>& remote) {
        // The inventory is filled before the run is built from it. Both are replaced on each call,
        // so a second call in one test starts with an empty set of failed ids.
        inventory = plan_testing::make_inventory(remote);
        // The number of actions becomes the total shown in the progress events, such as 1 of 2 and
        // 2 of 2.
        run = std::make_unique<PlanRun>(engine, inventory, stats, actions.size());
        return run_mkdir_local_phase(*run, actions);
    }
    PhaseResult adopt(const std::vector<AdoptConverged>& actions, const std::vector<RemoteSpec>& remote,
                      FailedIds failed = {}) {
        inventory = plan_testing::make_inventory(remote);
        run = std::make_unique<PlanRun>(engine, inventory, stats, actions.size());
        // Ids that failed before this phase are put in place before it starts, so that it can pass
        // over their actions.
        run->failed_ids = std::move(failed);
        return run_adopt_converged_phase(*run, actions);
    }
    // The stamp is fixed and must stay equal to the one in folder_row, because the phase copies it
    // from the inventory into the row. The empty fifth value is the content hash, which a folder
    // does not have.
    static RemoteSpec folder(std::string id, std::string name, std::optional<std::string> parent = std::nullopt) {
        return RemoteSpec{std::move(id), std::move(name), std::move(parent), "2025-02-02T10:00:00.000000Z",
                          std::nullopt, true};
    }
    // The expected row of a local folder created in sync.
    static TrackedEntry folder_row(std::string id, std::string rel, std::string name,
                                   std::optional<std::string> parent = std::nullopt) {
        // Sizes, hashes and local time are left unset. As whole entries are compared, a phase that
        // filled one of them for a folder would fail the test.
        TrackedEntry e;
        e.remote_id = std::move(id);
        e.item_type = "folder";
        e.parent_remote_id = std::move(parent);
        e.name = std::move(name);
        e.rel_path = std::move(rel);
        e.remote_updated_at = "2025-02-02T10:00:00.000000Z";
        e.status = "synced";
        return e;
    }

    TargetLog log;
    RemoteInventory inventory;
    // Neither mkdir nor adopt resets these counters, so a test that runs several phases and checks
    // them each time has to clear them in between.
    ApplyStats stats;
    // Declared after inventory and stats, so it is destroyed before the two objects it was built
    // from.
    std::unique_ptr<PlanRun> run;
};

TEST_F(LocalFoldersTest, CreatesParentsFirstAndRecordsEachFolderInSync) {
    // The child is listed before its parent on purpose. The events below show "a" as step 1 and
    // "a/b" as step 2, so the phase has to order the actions itself instead of relying on the
    // caller.
    ASSERT_TRUE(mkdir({{"f-b", "a/b"}, {"f-a", "a"}}, {folder("f-a", "a"), folder("f-b", "b", "f-a")}));
    EXPECT_TRUE(fs::is_directory(at("a/b")));
    EXPECT_EQ(by_id("f-a"), folder_row("f-a", "a", "a"));
    EXPECT_EQ(by_id("f-b"), folder_row("f-b", "a/b", "b", "f-a"));
    // Counters not named here are zero, so this also checks that nothing was counted as failed or
    // adopted.
    EXPECT_EQ(stats, (ApplyStats{.folders_created = 2}));
    EXPECT_TRUE(run->failed_ids.empty());
    EXPECT_EQ(events, (std::vector<ProgressEvent>{{"apply", 1, 2, "a"}, {"apply", 2, 2, "a/b"}}));
    EXPECT_TRUE(log.lines().empty());
}

// Each case puts something else at "d" and must end the same way: a real folder there, one row for
// f-d and one folder counted. What differs is whether the old item is moved to quarantine or kept
// in place as the folder.
TEST_F(LocalFoldersTest, WhatStandsAtThePath) {
    struct Case {
        std::string name;
        std::function<void(LocalFoldersTest&)> arrange;
        bool quarantined;  // the item at "d" goes into quarantine
    };
    // None of the old ids belongs to a live remote item: "gone" is in the inventory but marked
    // deleted, while "unknown" and "old-folder" are not in it. That is what lets the phase take
    // over the path. A live owner is covered by the next two tests.
    const Case cases[] = {
        {"untracked file", [](LocalFoldersTest& t) { t.write("d", "x"); }, true},
        {"file of a remote item deleted on the server",
         [](LocalFoldersTest& t) {
             t.write("d", "x");
             t.put(t.synced_file("gone", "d"));
         },
         true},
        {"file of a remote item missing from the inventory",
         [](LocalFoldersTest& t) {
             t.write("d", "x");
             t.put(t.synced_file("unknown", "d"));
         },
         true},
        {"own stale file entry",
         [](LocalFoldersTest& t) {
             // The row already has the id of the folder to be made but describes a file. Sharing
             // the id does not make the file disposable, so it still goes to quarantine.
             t.write("d", "x");
             t.put(t.synced_file("f-d", "d"));
         },
         true},
        {"link", [](LocalFoldersTest& t) { fs::create_symlink(t.tmp_.path(), t.at("d")); }, true},
        {"folder with content, tracked under another id",
         [](LocalFoldersTest& t) {
             // A real folder is reused with what it holds. Only the row changes hands, from
             // old-folder to f-d.
             t.write("d/garde.txt", "garde");
             t.put(entry("old-folder", "folder", "d"));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks below count per case, so disk, rows, events and counters all start afresh.
        // The root is opened again once the new folder exists, so that no case works on a root
        // opened before the removal.
        fs::remove_all(root());
        fs::create_directory(root());
        engine.open_root(root().string());
        exec("DELETE FROM entries");
        events.clear();
        stats = {};
        c.arrange(*this);

        ASSERT_TRUE(mkdir({{"f-d", "d"}}, {folder("f-d", "d"), RemoteSpec{.id = "gone", .name = "d", .deleted = true}}));
        // is_directory follows links, and the link case points at an existing folder. Without the
        // second test a link left in place would pass.
        EXPECT_TRUE(fs::is_directory(at("d")) && !fs::is_symlink(at("d")));
        EXPECT_EQ(quarantined().size(), c.quarantined ? 1u : 0u);
        if (!c.quarantined) {
            EXPECT_EQ(zorvik::testing::read_file(at("d/garde.txt")), "garde");
        }
        if (c.name == "link") {
            // The link itself was moved aside and not replaced by a copy of what it points to.
            EXPECT_TRUE(fs::is_symlink(quarantined_path("d")));
        }
        // Exactly one row may remain, so the old row is gone under whichever id it was stored.
        EXPECT_EQ(texts("SELECT remote_id FROM entries"), std::vector<std::string>{"f-d"});
        EXPECT_EQ(by_path("d"), folder_row("f-d", "d", "d"));
        EXPECT_EQ(stats, (ApplyStats{.folders_created = 1}));
    }
}

// The file at "d" belongs to an item the inventory holds as live, so the folder gives way: no
// quarantine, no change to the row, and f-d is counted as failed. This case leaves no log line,
// unlike the folder case in the next test.
TEST_F(LocalFoldersTest, TrackedFileOfAnotherLiveItemStaysUntouched) {
    write("d", "vivant");
    const TrackedEntry live = synced_file("live", "d");
    put(live);
    ASSERT_TRUE(mkdir({{"f-d", "d"}, {"f-e", "e"}},
                      {folder("f-d", "d"), folder("f-e", "e"), RemoteSpec{.id = "live", .name = "d"}}));
    EXPECT_EQ(zorvik::testing::read_file(at("d")), "vivant");
    EXPECT_TRUE(quarantined().empty());
    // f-e is the one created and f-d the one failed.
    EXPECT_EQ(stats, (ApplyStats{.folders_created = 1, .failed = 1}));
    EXPECT_EQ(run->failed_ids, (FailedIds{"f-d"}));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(by_path("d"), live);
    EXPECT_FALSE(by_id("f-d").has_value());
    EXPECT_TRUE(fs::is_directory(at("e")));  // the run goes on
}

// The folder at the path is another item the server still has (moved elsewhere, its local move
// still to come or failed): its row stays, and the new folder waits for a later pass.
TEST_F(LocalFoldersTest, FolderOfAnotherLiveItemKeepsItsRow) {
    write("d/garde.txt", "garde");
    put(entry("moving", "folder", "d"));
    // The inventory still has "moving", under the name "ailleurs". That is the difference from the
    // old-folder case above, whose id is absent from the inventory and whose row is therefore
    // replaced.
    ASSERT_TRUE(mkdir({{"f-d", "d"}}, {folder("f-d", "d"), folder("moving", "ailleurs")}));
    EXPECT_EQ(zorvik::testing::read_file(at("d/garde.txt")), "garde");
    EXPECT_EQ(by_path("d")->remote_id, "moving");
    EXPECT_FALSE(by_id("f-d").has_value());
    // A folder does stand at "d", yet it is not counted as created, because it was not taken over
    // for f-d.
    EXPECT_EQ(stats, (ApplyStats{.failed = 1}));
    EXPECT_EQ(run->failed_ids, (FailedIds{"f-d"}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "warning mkdir d: chemin occupé par un autre élément suivi — création reportée"});
}

// With an empty inventory there is no name, parent or stamp to fill a row with. The folder is made
// and counted all the same, and this is not a failure.
TEST_F(LocalFoldersTest, FolderWithoutRemoteItemIsMadeButNotRecorded) {
    ASSERT_TRUE(mkdir({{"f-x", "x"}}, {}));
    EXPECT_TRUE(fs::is_directory(at("x")));
    EXPECT_EQ(count("SELECT count(*) FROM entries"), 0);
    EXPECT_EQ(stats, (ApplyStats{.folders_created = 1}));
}

TEST_F(LocalFoldersTest, FailedCreationIsCountedAndTheRunGoesOn) {
    write("f", "fichier");  // a file where a parent folder would go
    ASSERT_TRUE(mkdir({{"f-s", "f/sous"}, {"f-y", "y"}}, {folder("f-s", "sous"), folder("f-y", "y")}));
    // Error 20 is ENOTDIR on Linux: "f" is a file, so nothing can be made beneath it. The obstacle
    // is a parent of the target and not the target itself, and it is left where it is instead of
    // going to quarantine.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning mkdir f/sous: Not a directory (os error 20)"});
    EXPECT_EQ(run->failed_ids, (FailedIds{"f-s"}));
    EXPECT_EQ(stats, (ApplyStats{.folders_created = 1, .failed = 1}));
    EXPECT_EQ(zorvik::testing::read_file(at("f")), "fichier");
    EXPECT_TRUE(fs::is_directory(at("y")));
}

TEST_F(LocalFoldersTest, CommittedFileRowTakesTheGivenLocalStateAndFallsBackBetweenHashes) {
    struct Case {
        std::optional<std::string> local_hash;
        std::optional<std::string> remote_hash;
        std::optional<std::string> want_remote;
        std::optional<std::string> want_local;
    };
    // Columns are the local and remote hash given, then the remote and local hash expected in the
    // row. Each side keeps its own hash when it has one and otherwise borrows the other's: A with
    // nothing gives A and A, nothing with B gives B and B, A with B stays apart, and nothing with
    // nothing stays empty.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {kHashA, std::nullopt, kHashA, kHashA},
        {std::nullopt, kHashB, kHashB, kHashB},
        {kHashA, kHashB, kHashB, kHashA},
    };
    // What stands at the path now is not looked at: it may be an edit made since the content was
    // found the same.
    write("Docs/f.txt", "modifié depuis");
    set_mtime("Docs/f.txt", 1'800'000'000);
    // The time is 1,700,000,000 seconds plus 123,456,700 nanoseconds, and the row must keep it to
    // the last digit. The text on disk is 15 bytes long, so a row built from a fresh look at the
    // file would not show size 5.
    const LocalFileMetadata seen{5, 1'700'000'000'123'456'700};
    for (const Case& c : cases) {
        // The row of the preceding case is still stored and gets overwritten. In the third case
        // the local hash A left by the second must give way to B.
        inventory = plan_testing::make_inventory(
            {RemoteSpec{"r-f", "f-distant.txt", "p-docs", "2025-03-03T03:03:03.000000Z", c.remote_hash}});
        // An empty result means success; a failure would come back as its text.
        ASSERT_EQ(commit_synced_file_entry(engine, "r-f", *inventory.find("r-f"), "Docs/f.txt", c.local_hash, seen),
                  std::nullopt);
        TrackedEntry want;
        want.remote_id = "r-f";
        want.item_type = "file";
        want.parent_remote_id = "p-docs";
        // Name and parent come from the remote item, while the path is the one passed in. The two
        // names differ here so that a mix-up shows.
        want.name = "f-distant.txt";
        want.rel_path = "Docs/f.txt";
        want.size_bytes = 5;
        want.remote_updated_at = "2025-03-03T03:03:03.000000Z";
        want.remote_hash = c.want_remote;
        want.local_mtime_ns = 1'700'000'000'123'456'700;
        want.local_size = 5;
        want.local_hash = c.want_local;
        want.status = "synced";
        EXPECT_EQ(by_id("r-f"), want);
    }
}

TEST_F(LocalFoldersTest, CommittedFileRowWithoutUsableTime) {
    inventory = plan_testing::make_inventory({RemoteSpec{.id = "r-old", .name = "vieux.txt"}});
    // No time (before 1970, say), but a size.
    write("vieux.txt", "abc");
    ASSERT_EQ(commit_synced_file_entry(engine, "r-old", *inventory.find("r-old"), "vieux.txt", std::nullopt,
                                       LocalFileMetadata{3, std::nullopt}),
              std::nullopt);
    EXPECT_EQ(by_id("r-old")->local_mtime_ns, std::nullopt);
    // The size is kept although the time is missing; one does not depend on the other.
    EXPECT_EQ(by_id("r-old")->local_size, 3);
    EXPECT_EQ(by_id("r-old")->size_bytes, 3);
    // Nothing known of the local file: neither size nor time, and no failure.
    ASSERT_EQ(commit_synced_file_entry(engine, "r-old", *inventory.find("r-old"), "vieux.txt", std::nullopt,
                                       std::nullopt),
              std::nullopt);
    // The row held 3 from the commit above. Missing metadata clears the stored values and does not
    // leave the old ones standing.
    EXPECT_EQ(by_id("r-old")->local_size, std::nullopt);
    EXPECT_EQ(by_id("r-old")->size_bytes, std::nullopt);
    EXPECT_EQ(by_id("r-old")->local_mtime_ns, std::nullopt);
}

// Committing r-a at a path held by another id removes that other row first. Eviction goes by the
// exact path, so an entry below it stays even though its parent row is gone.
TEST_F(LocalFoldersTest, CommitReplacesTheRowOfAnotherIdAtThePath) {
    write("a.txt", "a");
    put(synced_file("stale", "a.txt"));
    put(entry("child-of-stale", "file", "a.txt/sous", "stale"));  // rows below stay
    inventory = plan_testing::make_inventory({RemoteSpec{.id = "r-a", .name = "a.txt"}});
    ASSERT_EQ(commit_synced_file_entry(engine, "r-a", *inventory.find("r-a"), "a.txt", kHashA, std::nullopt), std::nullopt);
    EXPECT_EQ(texts("SELECT remote_id FROM entries WHERE rel_path = 'a.txt'"), std::vector<std::string>{"r-a"});
    EXPECT_FALSE(by_id("stale").has_value());
    EXPECT_TRUE(by_id("child-of-stale").has_value());
    // The own row at the path is rewritten, not evicted.
    ASSERT_EQ(evict_stale_entry_at_path(engine, "a.txt", "r-a"), std::nullopt);
    EXPECT_TRUE(by_id("r-a").has_value());
    // A path that no row holds is a success too.
    ASSERT_EQ(evict_stale_entry_at_path(engine, "libre.txt", "r-a"), std::nullopt);
}

TEST_F(LocalFoldersTest, CommitFailures) {
    inventory = plan_testing::make_inventory({RemoteSpec{.id = "r-a", .name = "a.txt"}});
    write("a.txt", "a");
    put(synced_file("stale", "a.txt"));
    // Refuses row deletion, so the commit stops at evicting "stale", before it writes r-a.
    fail_sql("BEFORE DELETE");
    EXPECT_EQ(commit_synced_file_entry(engine, "r-a", *inventory.find("r-a"), "a.txt", std::nullopt, std::nullopt), "sqlite: refus");
    // The trigger has to go so that the next call gets past the eviction and fails at the insert
    // instead.
    exec("DROP TRIGGER refus");
    fail_sql("BEFORE INSERT");
    // The eviction stays done when the row write fails.
    EXPECT_EQ(commit_synced_file_entry(engine, "r-a", *inventory.find("r-a"), "a.txt", std::nullopt, std::nullopt), "sqlite: refus");
    // "stale" is already deleted and r-a was refused, so the table is empty. Eviction and insert
    // are thus not undone together.
    EXPECT_EQ(count("SELECT count(*) FROM entries"), 0);
    exec("DROP TRIGGER refus");

    // The root is not needed: the file is not looked at.
    SyncEngine closed;
    closed.store = store_;
    closed.open_root((tmp_ / "absente").string());
    EXPECT_EQ(commit_synced_file_entry(closed, "r-a", *inventory.find("r-a"), "a.txt", std::nullopt, std::nullopt),
              std::nullopt);
    // Comes last because the poisoned store refuses both calls after it. Commit and eviction
    // report the same text.
    store_->poison();
    EXPECT_EQ(commit_synced_file_entry(engine, "r-a", *inventory.find("r-a"), "a.txt", std::nullopt, std::nullopt), "db verrouillée");
    EXPECT_EQ(evict_stale_entry_at_path(engine, "a.txt", "r-a"), "db verrouillée");
}

TEST_F(LocalFoldersTest, AdoptionRecordsTheRemoteHashOnBothSides) {
    write("x.txt", "x");
    write("y.txt", "y");
    // Four actions for four outcomes: r-x has a remote hash, r-skip failed earlier, r-none is not
    // in the inventory, and r-y has no hash. The total stays 4 although r-skip takes no step, so
    // progress ends at 3 of 4.
    ASSERT_TRUE(adopt({{"r-x", "x.txt", LocalFileMetadata{1, 1'600'000'000'000'000'000}},
                       {"r-skip", "s.txt", std::nullopt},
                       {"r-none", "n.txt", std::nullopt},
                       {"r-y", "y.txt", std::nullopt}},
                      {RemoteSpec{"r-x", "x.txt", std::nullopt, "v1", kHashA}, RemoteSpec{.id = "r-y", .name = "y.txt"}},
                      FailedIds{"r-skip"}));
    EXPECT_EQ(by_id("r-x")->remote_hash, kHashA);
    // The action carries no hash. Adoption means both sides hold the same content, so the remote
    // hash serves for the local side as well.
    EXPECT_EQ(by_id("r-x")->local_hash, kHashA);
    EXPECT_EQ(by_id("r-x")->remote_updated_at, "v1");
    // The size and time the scan saw the file at, when known.
    EXPECT_EQ(by_id("r-x")->local_size, 1);
    EXPECT_EQ(by_id("r-x")->local_mtime_ns, 1'600'000'000'000'000'000);
    EXPECT_EQ(by_id("r-y")->local_hash, std::nullopt);
    // y.txt does exist on disk, but its action came without metadata, and the phase does not
    // measure the file itself.
    EXPECT_EQ(by_id("r-y")->local_size, std::nullopt);
    EXPECT_EQ(by_id("r-y")->local_mtime_ns, std::nullopt);
    EXPECT_FALSE(by_id("r-none").has_value());
    EXPECT_EQ(stats, (ApplyStats{.adopted = 2}));
    // The earlier failure is skipped without a report; the item missing from the inventory
    // is reported but neither done nor counted.
    EXPECT_EQ(events, (std::vector<ProgressEvent>{{"apply", 1, 4, "x.txt"}, {"apply", 2, 4, "n.txt"},
                                                  {"apply", 3, 4, "y.txt"}}));
    EXPECT_TRUE(log.lines().empty());
}

// A refused row is counted and logged here and the next action still runs. In the folder phase the
// same refusal ends the phase, as the RowRefused case below shows.
TEST_F(LocalFoldersTest, FailedAdoptionIsCountedAndLogged) {
    write("x.txt", "x");
    fail_sql("BEFORE INSERT");
    ASSERT_TRUE(adopt({{"r-x", "x.txt", std::nullopt}, {"r-y", "y.txt", std::nullopt}},
                      {RemoteSpec{.id = "r-x", .name = "x.txt"}, RemoteSpec{.id = "r-y", .name = "y.txt"}}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning adoption x.txt: sqlite: refus",
                                                     "warning adoption y.txt: sqlite: refus"}));
    EXPECT_EQ(run->failed_ids, (FailedIds{"r-x", "r-y"}));
    EXPECT_EQ(stats, (ApplyStats{.failed = 2}));

    // Cancelling, unlike a refused row, is returned as the error of the phase.
    engine.cancel_flag = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(adopt({{"r-x", "x.txt", std::nullopt}}, {RemoteSpec{.id = "r-x", .name = "x.txt"}}), std::unexpected(kCancelled));
}

struct FatalCase {
    // Also used as the suffix of the test name, so it must be unique among the cases and contain
    // just letters, digits or underscores, as googletest requires.
    std::string name;
    std::function<void(LocalFoldersTest&)> arrange;
    std::string error;
    // googletest finds this by argument-dependent lookup and prints the name instead of the raw
    // bytes of the struct.
    friend void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }
};

// The fixture already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class MkdirLocalFatal : public LocalFoldersTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(MkdirLocalFatal, EndsThePhaseWithTheFailureText) {
    GetParam().arrange(*this);
    // The second folder has nothing in its way, so its absence afterwards shows that the phase
    // stopped at the first.
    auto result = mkdir({{"f-d", "d"}, {"f-e", "e"}}, {folder("f-d", "d"), folder("f-e", "e")});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GetParam().error);
    EXPECT_FALSE(fs::exists(at("e")));  // nothing runs after it
    // A fatal failure is passed on by the return value alone; it is neither counted nor logged.
    EXPECT_EQ(stats.failed, 0u);
    EXPECT_TRUE(log.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MkdirLocalFatal,
    ::testing::Values(
        FatalCase{"RootUnavailable",
                  [](LocalFoldersTest& t) { t.engine.open_root((t.tmp_ / "absente").string()); },
                  "No such file or directory (os error 2)"},
        FatalCase{"StoreUnreadableWhileAFileIsInTheWay",
                  [](LocalFoldersTest& t) {
                      // A file in the way makes the phase ask the store whose it is. When the
                      // store cannot answer, the phase ends and does not guess.
                      t.write("d", "x");
                      t.store_->poison();
                  },
                  "db verrouillée"},
        FatalCase{"EvictionRefused",
                  [](LocalFoldersTest& t) {
                      // Just a row and nothing on disk, so there is nothing to quarantine and the
                      // refusal comes from removing the old row.
                      t.put(PlanFixture::entry("old", "folder", "d"));
                      t.fail_sql("BEFORE DELETE");
                  },
                  "sqlite: refus"},
        FatalCase{"RowRefused", [](LocalFoldersTest& t) { t.fail_sql("BEFORE INSERT"); }, "sqlite: refus"},
        FatalCase{"QuarantineImpossible",
                  [](LocalFoldersTest& t) {
                      t.write("d", "x");
                      // A plain file takes the name of the folder needed for moving "d" aside. The
                      // text equals that of the failed creation of f/sous above, but there it
                      // counts against one item and here it ends the phase.
                      t.write(".zorvik", "pas un dossier");
                  },
                  "Not a directory (os error 20)"},
        FatalCase{"Cancelled",
                  [](LocalFoldersTest& t) { t.engine.cancel_flag = std::make_shared<std::atomic<bool>>(true); },
                  kCancelled}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zorvik::sync
