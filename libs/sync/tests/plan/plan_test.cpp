// The plan driver: phase order, ordering inside phases, progress and cancellation, counters
// and the ids whose remote change was not applied.

#include "sync/plan/plan.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "plan_fixture.hpp"
#include "support/signed_in.hpp"
#include "sync/tests/test_values.hpp"

namespace zorvik::sync {
namespace {

using fixtures::kCancelled;

using plan_testing::PlanFixture;
using plan_testing::RemoteSpec;
using plan_testing::TargetLog;
using zorvik::testing::kPersonalSpace;
namespace fs = std::filesystem;


// Slashes are counted as they stand, without normalising: "a//b/" has three. A folder's path has
// fewer than any path below it, which is what lets the phases order parents and children by this
// number alone.
TEST(PathDepthTest, CountsSlashes) {
    EXPECT_EQ(path_depth(""), 0u);
    EXPECT_EQ(path_depth("a"), 0u);
    EXPECT_EQ(path_depth("a/b"), 1u);
    EXPECT_EQ(path_depth("a/b/c.txt"), 2u);
    EXPECT_EQ(path_depth("a//b/"), 3u);
}

// The number attached to each path is its place in the input, which shows whether equal depths
// keep their order: c, a and b stay 1, 2, 4 and come before the two paths of depth 1.
TEST(PhaseOrderingTest, StableSortsOnDepthAlone) {
    struct Item {
        std::string path;
        int order;
    };
    const auto paths = [](const std::vector<Item>& items) {
        std::vector<std::string> out;
        for (const Item& i : items) out.push_back(i.path + "#" + std::to_string(i.order));
        return out;
    };
    const auto path_of = [](const Item& i) -> std::string_view { return i.path; };

    std::vector<Item> up{{"a/b", 0}, {"c", 1}, {"a", 2}, {"z/y", 3}, {"b", 4}};
    sort_shallowest_first(up, path_of);
    EXPECT_EQ(paths(up), (std::vector<std::string>{"c#1", "a#2", "b#4", "a/b#0", "z/y#3"}));

    // a/b is covered by a; a/bc is not; a path equal to another does not cover it.
    std::vector<Item> down{{"a/b", 0}, {"a", 1}, {"a/bc", 2}, {"x/y/z", 3}, {"x/y/z", 4}, {"ab", 5}, {"a/bc/d", 6}};
    // a/b, a/bc and a/bc/d all lie below a and are dropped. ab merely starts with the same letter
    // and stays, so cover has to be judged at a slash and not on a bare prefix. Both x/y/z stay,
    // and at depth 2 they come ahead of a and ab.
    prune_covered_deepest_first(down, path_of);
    EXPECT_EQ(paths(down), (std::vector<std::string>{"x/y/z#3", "x/y/z#4", "a#1", "ab#5"}));
}

// Runs whole plans through apply_plan. The log is captured from the fixture's construction on, so
// a test can check that a run said nothing as well as what it said.
class PlanTest : public PlanFixture {
  public:
    // A value holds the ids whose remote change was not applied; an error is the text that ended
    // the whole run. The fixture does not reset `stats` or `events` between calls, so a test that
    // runs several plans has to allow for that.
    std::expected<FailedIds, std::string> apply(std::vector<SyncAction> plan) {
        return apply_plan(engine, std::move(plan), inventory, stats);
    }
    // Drops the counts and keeps phase and path, for tests about order. The closing event has no
    // path and reads "done -".
    std::vector<std::string> currents() const {
        std::vector<std::string> out;
        for (const ProgressEvent& e : events) out.push_back(std::string(e.phase) + " " + e.current.value_or("-"));
        return out;
    }

    TargetLog log;
    RemoteInventory inventory;
    ApplyStats stats;
};

// Even without actions a run closes with a "done" event, here at 0 of 0, and leaves the counters
// at zero.
TEST_F(PlanTest, EmptyPlanOnlyReportsDone) {
    auto result = apply({});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->empty());
    EXPECT_EQ(events, (std::vector<ProgressEvent>{{"done", 0, 0, std::nullopt}}));
    EXPECT_EQ(stats, ApplyStats{});
}

// c and a have depth 0 and keep the plan's order; a/b has depth 1 and comes last although it was
// listed first, so its parent already exists.
TEST_F(PlanTest, MkdirLocalRunsParentsFirst) {
    ASSERT_TRUE(apply({MkdirLocal{"r-ab", "a/b"}, MkdirLocal{"r-c", "c"}, MkdirLocal{"r-a", "a"}}));
    EXPECT_EQ(events, (std::vector<ProgressEvent>{{"apply", 1, 3, "c"}, {"apply", 2, 3, "a"}, {"apply", 3, 3, "a/b"},
                                                  {"done", 3, 3, std::nullopt}}));
    EXPECT_TRUE(fs::is_directory(at("a/b")));
    EXPECT_EQ(stats, (ApplyStats{.folders_created = 3}));
}

// The server moved folder d into e and made a new d: the new folder, and anything to create
// below it, waits for the old one to leave.
TEST_F(PlanTest, FoldersToCreateWhereALocalMoveLeavesWaitForTheMove) {
    write("d/x.txt", "x");
    mkdir("e");
    put(entry("D", "folder", "d"));
    put(synced_file("X", "d/x.txt"));
    put(entry("E", "folder", "e"));
    // The remote state after the change: D sits in E, N has taken the name "d" at the top, S is in
    // N, and X is still in D.
    inventory = plan_testing::make_inventory({RemoteSpec{.id = "D", .name = "d", .parent_id = "E", .is_dir = true},
                                              RemoteSpec{.id = "N", .name = "d", .is_dir = true},
                                              RemoteSpec{.id = "S", .name = "s", .parent_id = "N", .is_dir = true},
                                              RemoteSpec{.id = "X", .name = "x.txt", .parent_id = "D"}});
    // S is listed before its parent N, so the run must also restore that order among the folders
    // it holds back.
    auto result = apply({MkdirLocal{"S", "d/s"}, MkdirLocal{"N", "d"}, MoveLocal{"D", "d", "e/d"},
                         MoveLocal{"X", "d/x.txt", "e/d/x.txt"}});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->empty());
    // Both creations touch "d", the source of a move, and so come after the two moves, parent
    // first. Created earlier, the new folder would have met the old one still under that name.
    EXPECT_EQ(currents(),
              (std::vector<std::string>{"apply e/d", "apply e/d/x.txt", "apply d", "apply d/s", "done -"}));
    // Renaming d carries x.txt along on disk, yet X's own move is still reported and counted.
    EXPECT_EQ(stats, (ApplyStats{.folders_created = 2, .moved = 2}));
    EXPECT_EQ(zorvik::testing::read_file(at("e/d/x.txt")), "x");
    EXPECT_TRUE(fs::is_directory(at("d/s")));
    // The store must follow: the path "d" now belongs to N, while D and X are recorded below e.
    EXPECT_EQ(texts("SELECT remote_id || '=' || rel_path FROM entries ORDER BY rel_path"),
              (std::vector<std::string>{"N=d", "S=d/s", "E=e", "D=e/d", "X=e/d/x.txt"}));
}

// a/b lies below a, so trashing a is enough. The covered action gets no event and no failure
// count, but the total stays 2 and the closing event reads 2 of 2.
TEST_F(PlanTest, TrashRemoteCoveredByItsFolderIsNeitherRunNorReported) {
    // No client: every trash fails, but what is run and reported does not depend on that.
    ASSERT_TRUE(apply({TrashRemote{"r-ab", "a/b"}, TrashRemote{"r-a", "a"}}));
    EXPECT_EQ(events, (std::vector<ProgressEvent>{{"apply", 1, 2, "a"}, {"done", 2, 2, std::nullopt}}));
    EXPECT_EQ(stats, (ApplyStats{.failed = 1}));

    events.clear();
    // No path here lies above another: a/d is beside a/b/c, not over it. All three run, the one of
    // depth 2 first and the other two in plan order.
    ASSERT_TRUE(apply({TrashRemote{"1", "a/b/c"}, TrashRemote{"2", "x/y"}, TrashRemote{"3", "a/d"}}));
    EXPECT_EQ(currents(), (std::vector<std::string>{"apply a/b/c", "apply x/y", "apply a/d", "done -"}));
}

TEST_F(PlanTest, AnIdThatFailedEarlierIsSkippedByLaterPhases) {
    // A regular file stands where "bloque/sous" needs a folder, which makes the creation fail with
    // "Not a directory".
    write("bloque", "un fichier où un dossier parent devrait être");
    inventory = plan_testing::make_inventory({RemoteSpec{.id = "r-x", .name = "x.txt"}, RemoteSpec{.id = "r-y", .name = "y.txt"}});
    write("y.txt", "y");
    // The folder comes after both adoptions in the list but belongs to an earlier phase, so its
    // failure is known when the adoption with the same id has its turn.
    auto result = apply({AdoptConverged{"r-x", "bloque/x.txt", std::nullopt}, AdoptConverged{"r-y", "y.txt", std::nullopt},
                         MkdirLocal{"r-x", "bloque/sous"}, ForgetEntry{"r-z"}});
    ASSERT_TRUE(result.has_value()) << result.error();
    // The folder failed: its id skips the adoption without a report; the total stays 4.
    EXPECT_EQ(*result, FailedIds{"r-x"});
    // Skipping r-x does not advance the count, so y.txt is number 2. Forgetting an entry has no
    // event of its own either, and the closing event jumps to 4.
    EXPECT_EQ(events, (std::vector<ProgressEvent>{{"apply", 1, 4, "bloque/sous"}, {"apply", 2, 4, "y.txt"},
                                                  {"done", 4, 4, std::nullopt}}));
    EXPECT_EQ(stats, (ApplyStats{.adopted = 1, .failed = 1}));
    // A single line: had the skipped adoption been tried, its path through the same blocked folder
    // could have added another.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning mkdir bloque/sous: Not a directory (os error 20)"});
}

TEST_F(PlanTest, TransfersKeepPlanOrderAcrossTheirTwoKinds) {
    // No client: every transfer fails, which leaves the order and the skips to be seen.
    write("bloque", "un fichier où un dossier parent devrait être");
    for (const char* f : {"u1.txt", "u2.txt", "u3.txt"}) write(f, f);
    // New files and edits are interleaved on purpose. Downloads go first as x, y, z and uploads
    // follow as u2, u1, u3, u, each group in plan order whichever kind an action is.
    auto result = apply({UploadEdit{"r-u2", "u2.txt", "v1"}, DownloadEdit{"r-x", "x.txt", std::nullopt},
                         UploadNew{"u1.txt"}, DownloadNew{"r-y", "y.txt", std::nullopt},
                         DownloadEdit{"r-z", "z.txt", std::nullopt}, UploadNew{"u3.txt"},
                         MkdirLocal{"r-z", "bloque/z"}, UploadEdit{"r-z", "bloque/z/u.txt", "v1"}});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(currents(), (std::vector<std::string>{"apply bloque/z", "apply x.txt", "apply y.txt", "apply z.txt",
                                                    "apply u2.txt", "apply u1.txt", "apply u3.txt",
                                                    "apply bloque/z/u.txt", "done -"}));
    // The id whose folder failed is reported in both transfer phases and skipped there.
    EXPECT_EQ(*result, (FailedIds{"r-x", "r-y", "r-z"}));
    // One folder, two downloads and three uploads. The two transfers of r-z are skipped and add
    // nothing. The set above also lacks r-u2: a failed upload counts here without putting its id
    // there.
    EXPECT_EQ(stats.failed, 1u + 2u + 3u);
    EXPECT_EQ(stats.downloaded + stats.uploaded, 0u);
}

// The move is listed last but runs in an earlier phase than the other three actions, which share
// its id.
TEST_F(PlanTest, AFailedLocalMoveHoldsItsIdBackFromLaterPhases) {
    // The destination belongs to another tracked item that is still live: the move is suspended.
    write("a.txt", "a");
    put(synced_file("r-a", "a.txt"));
    write("b.txt", "b");
    put(synced_file("r-b", "b.txt"));
    // Both ids claim the name b.txt and r-b is not deleted, so its file on disk may not be
    // displaced to make room for r-a.
    inventory = plan_testing::make_inventory({RemoteSpec{.id = "r-a", .name = "b.txt"}, RemoteSpec{.id = "r-b", .name = "b.txt"}});
    auto result = apply({DownloadEdit{"r-a", "b.txt", std::nullopt}, Conflict{"r-a", "b.txt", std::nullopt},
                         AdoptConverged{"r-a", "b.txt", std::nullopt}, MoveLocal{"r-a", "a.txt", "b.txt"}});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, FailedIds{"r-a"});
    // Reported by the move and by the download, which is then skipped; the adoption and the
    // conflict are skipped without a report. Only the move counts.
    EXPECT_EQ(currents(), (std::vector<std::string>{"apply b.txt", "apply b.txt", "done -"}));
    EXPECT_EQ(stats, (ApplyStats{.failed = 1}));
    // One warning in all: the actions skipped because of the move are silent in the log.
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "warning move local a.txt → b.txt: destination occupée par un autre fichier suivi — "
                               "déplacement suspendu"});
    // A suspended move must leave both files as they were, contents included.
    EXPECT_EQ(zorvik::testing::read_file(at("a.txt")), "a");
    EXPECT_EQ(zorvik::testing::read_file(at("b.txt")), "b");
}

// The flag is read when an action is about to be reported and once more at the end of the run, so
// what happens under a set flag depends on whether the actions report.
TEST_F(PlanTest, CancellationBeforeTheRunStopsAtTheFirstReport) {
    engine.cancel_flag = std::make_shared<std::atomic<bool>>(true);
    zorvik::testing::SignedInDrive remote;
    engine.client = remote.client();
    // Drops whatever was recorded before the run, so that the check for no requests below speaks
    // of the plan alone.
    remote.drive().clear_requests();

    EXPECT_EQ(apply({MkdirLocal{"r-a", "a"}}), std::unexpected(kCancelled));
    EXPECT_FALSE(exists("a"));
    EXPECT_EQ(apply({MkdirRemote{"b"}}), std::unexpected(kCancelled));
    EXPECT_TRUE(remote.drive().requests().empty());
    // The report at which the run stops is not delivered either.
    EXPECT_TRUE(events.empty());

    // Actions without a report all run; the final check still stops the run.
    put(entry("r-1", "file", "un.txt"));
    EXPECT_EQ(apply({ForgetEntry{"r-1"}}), std::unexpected(kCancelled));
    EXPECT_FALSE(by_id("r-1").has_value());
    // An empty plan reaches the final check too and gives the cancelled error instead of a "done"
    // event.
    EXPECT_EQ(apply({}), std::unexpected(kCancelled));
    EXPECT_TRUE(events.empty());
}

TEST_F(PlanTest, CancellationDuringTheLastActionEndsTheRunAfterIt) {
    engine.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    // Replaces the fixture's callback, hence the push into `events`. The flag is set during the
    // report of b, after that report's own check has passed, so b is still created.
    engine.progress = [this](const ProgressEvent& e) {
        events.push_back(e);
        if (e.current == "b") engine.cancel_flag->store(true);
    };
    // No further report follows b, so it is the final check that turns this into a cancelled run,
    // without a "done" event.
    EXPECT_EQ(apply({MkdirLocal{"r-a", "a"}, MkdirLocal{"r-b", "b"}}), std::unexpected(kCancelled));
    EXPECT_TRUE(fs::is_directory(at("b")));
    // The counters are filled as the run goes and remain usable although the result is an error.
    EXPECT_EQ(stats, (ApplyStats{.folders_created = 2}));
    EXPECT_EQ(currents(), (std::vector<std::string>{"apply a", "apply b"}));
}

TEST_F(PlanTest, FatalPhaseFailureEndsTheRunAndKeepsTheCounters) {
    // A file occupies the name of a folder to create and would have to go to the quarantine, whose
    // own parent is made a file on the next line.
    write("d", "x");
    write(".zorvik", "pas un dossier");  // the quarantine cannot be made
    auto result = apply({MkdirLocal{"r-c", "c"}, MkdirLocal{"r-d", "d"}, ForgetEntry{"r-z"}, MkdirRemote{"e"}});
    // Unlike a folder that merely cannot be created, which puts its id in the result, a quarantine
    // that cannot be made ends the run with the system's text.
    EXPECT_EQ(result, std::unexpected(std::string("Not a directory (os error 20)")));
    // c was created before the stop and stays counted. d is not added as a failure, since the
    // error itself reports it.
    EXPECT_EQ(stats, (ApplyStats{.folders_created = 1}));
    // d was reported before it was tried. e belongs to a later phase and does not appear, and
    // there is no closing event.
    EXPECT_EQ(currents(), (std::vector<std::string>{"apply c", "apply d"}));
}

TEST_F(PlanTest, PhasesRunInTheirFixedOrderAgainstTheServer) {
    zorvik::testing::SignedInDrive remote;
    engine.client = remote.client();
    auto& drive = remote.drive();

    // A tracked folder to rename, a tracked file to trash, a file to forget, one to delete
    // locally, one to adopt, a remote folder to create locally and a local one to create remotely.
    const std::string moved = drive.add_folder(kPersonalSpace, std::nullopt, "ancien");
    put(entry(moved, "folder", "ancien"));
    const std::string trashed = drive.add_file(kPersonalSpace, std::nullopt, "corbeille.txt", "c");
    put(entry(trashed, "file", "corbeille.txt"));
    put(entry("r-forget", "file", "oublie.txt"));
    write("local.txt", "l");
    put(synced_file("r-local", "local.txt"));
    write("pareil.txt", "p");
    inventory = plan_testing::make_inventory({RemoteSpec{.id = "r-pareil", .name = "pareil.txt"},
                                         RemoteSpec{.id = "r-dl", .name = "dl", .is_dir = true}});
    drive.clear_requests();

    // Listed in the reverse of the order in which the phases run, so that the order seen below
    // cannot come from the list.
    auto result = apply({ForgetEntry{"r-forget"}, DeleteLocal{"r-local", "local.txt"},
                         TrashRemote{trashed, "corbeille.txt"}, AdoptConverged{"r-pareil", "pareil.txt", std::nullopt},
                         MoveRemote{moved, "ancien", "nouveau"}, MkdirRemote{"distant"}, MkdirLocal{"r-dl", "dl"}});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->empty());
    // Folders are created first, here and then on the server; renames and adoptions follow;
    // removals come last, the server's trash before local deletion.
    EXPECT_EQ(currents(), (std::vector<std::string>{"apply dl", "apply distant", "apply nouveau", "apply pareil.txt",
                                                    "apply corbeille.txt", "apply local.txt", "done -"}));
    // Six actions were reported and the forgotten entry was not, yet the closing count covers all
    // seven.
    EXPECT_EQ(events.back(), (ProgressEvent{"done", 7, 7, std::nullopt}));
    // Counters do not tell the two sides apart: `deleted` takes the server's trash and the local
    // deletion together, and `folders_created` one folder from each side. Forgetting an entry
    // counts nowhere.
    EXPECT_EQ(stats, (ApplyStats{.folders_created = 2, .moved = 1, .deleted = 2, .adopted = 1}));
    EXPECT_TRUE(log.lines().empty());

    EXPECT_TRUE(fs::is_directory(at("dl")));
    EXPECT_TRUE(drive.find(kPersonalSpace, "distant").has_value());
    EXPECT_EQ(drive.item(moved)->name, "nouveau");
    EXPECT_TRUE(drive.item(trashed)->trashed_at.has_value());
    // A local deletion moves the file to the quarantine rather than erasing it.
    EXPECT_EQ(quarantined(), std::multiset<std::string>{"local.txt"});
    // Entries exist for the two new folders, the renamed one and the adopted file. The trashed,
    // deleted and forgotten ones have left the store.
    EXPECT_EQ(texts("SELECT rel_path FROM entries ORDER BY rel_path"),
              (std::vector<std::string>{"distant", "dl", "nouveau", "pareil.txt"}));
}

// One plan holding every kind of action, handed over in no particular order: the phases run in
// their fixed order, each reporting its actions, and everything succeeds against the server.
TEST_F(PlanTest, EveryKindOfActionRunsInItsPhase) {
    zorvik::testing::SignedInDrive remote;
    engine.client = remote.client();
    // The files to upload are written moments before the run, so no settling time is asked of
    // them.
    engine.upload_settle_delay = std::chrono::nanoseconds(0);
    auto& drive = remote.drive();
    // A deque keeps its elements in place when it grows at the end. In a vector, growth would move
    // the strings and leave earlier views dangling.
    std::deque<std::string> texts;  // the inventory's views point into these
    RemoteInventory::Builder items;
    // Copies the item as the drive holds it at the time of the call, so it has to come after any
    // edit that the inventory should show.
    const auto add_remote = [&](const std::string& id, bool deleted = false) {
        const auto item = drive.item(id).value();
        RemoteItem r;
        r.is_dir = item.is_folder;
        r.name = texts.emplace_back(item.name);
        if (item.parent_id) r.parent_id = std::string_view(texts.emplace_back(*item.parent_id));
        r.updated_at = texts.emplace_back(item.updated_at);
        // Size and hash are given for files alone; a folder's stay unset.
        if (!item.is_folder) {
            r.size = item.size;
            r.hash = std::string_view(texts.emplace_back(item.content_hash));
        }
        r.deleted = deleted;
        items.add(id, r);
    };
    // Records file and server as in agreement at this moment. Local or remote edits must come
    // after the call to look like changes. An id unknown to the drive, such as "r-gone", keeps the
    // default time of entry().
    const auto tracked_file = [&](const std::string& rel, const std::string& content, const std::string& id) {
        write(rel, content);
        TrackedEntry e = synced_file(id, rel);
        if (auto item = drive.item(id)) e.remote_updated_at = item->updated_at;
        put(e);
    };

    mkdir(".zorvik/tmp");  // the pass makes it before any plan runs
    const std::string mkdir_local = drive.add_folder("", std::nullopt, "dossier-distant");
    add_remote(mkdir_local);
    mkdir("dossier-local");
    // The server already uses the new name while disk and store still have the old one, which is
    // the starting point of a local move.
    const std::string moved_here = drive.add_file("", std::nullopt, "ml-b.txt", "déplacé ailleurs");
    tracked_file("ml-a.txt", "déplacé ailleurs", moved_here);
    add_remote(moved_here);
    const std::string moved_there = drive.add_file("", std::nullopt, "mr-a.txt", "déplacé ici");
    tracked_file("mr-a.txt", "déplacé ici", moved_there);
    // The mirror case: the disk has the new name, the store and the server the old one.
    fs::rename(at("mr-a.txt"), at("mr-b.txt"));
    const std::string same = drive.add_file("", std::nullopt, "pareil.txt", "pareil");
    write("pareil.txt", "pareil");
    add_remote(same);
    const std::string fresh = drive.add_file("", std::nullopt, "dl-new.txt", "nouveau distant");
    add_remote(fresh);
    const std::string edited = drive.add_file("", std::nullopt, "dl-edit.txt", "ancien");
    tracked_file("dl-edit.txt", "ancien", edited);
    // Edited between the tracking and add_remote, so the entry holds the old state and the
    // inventory the new one.
    drive.edit_file(edited, "modifié à distance");
    add_remote(edited);
    write("up-new.txt", "nouveau local");
    const std::string sent = drive.add_file("", std::nullopt, "up-edit.txt", "avant");
    tracked_file("up-edit.txt", "avant", sent);
    // Written after the entry was recorded, so this file has changed on the local side alone.
    write("up-edit.txt", "modifié ici");
    const std::string both = drive.add_file("", std::nullopt, "conflit.txt", "commun");
    tracked_file("conflit.txt", "commun", both);
    // Changed here and, on the next line, on the server too, from the same starting content: a
    // conflict.
    write("conflit.txt", "version locale");
    drive.edit_file(both, "version distante");
    add_remote(both);
    const std::string trashed = drive.add_file("", std::nullopt, "corbeille.txt", "à jeter");
    tracked_file("corbeille.txt", "à jeter", trashed);
    fs::remove(at("corbeille.txt"));
    tracked_file("supprime.txt", "supprimé à distance", "r-gone");
    put(entry("r-forget", "file", "oublie.txt"));
    inventory = std::move(items).build();
    drive.clear_requests();

    // Hashes and times are read from the drive at this point, after the edits above, so they
    // describe what the server will hand out during the run.
    auto result = apply({
        ForgetEntry{"r-forget"},
        DeleteLocal{"r-gone", "supprime.txt"},
        TrashRemote{trashed, "corbeille.txt"},
        Conflict{both, "conflit.txt", drive.item(both)->content_hash},
        UploadEdit{sent, "up-edit.txt", drive.item(sent)->updated_at},
        DownloadEdit{edited, "dl-edit.txt", drive.item(edited)->content_hash},
        UploadNew{"up-new.txt"},
        DownloadNew{fresh, "dl-new.txt", drive.item(fresh)->content_hash},
        AdoptConverged{same, "pareil.txt", std::nullopt},
        MoveRemote{moved_there, "mr-a.txt", "mr-b.txt"},
        MoveLocal{moved_here, "ml-a.txt", "ml-b.txt"},
        MkdirRemote{"dossier-local"},
        MkdirLocal{mkdir_local, "dossier-distant"},
    });
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->empty());
    // Conflicts come after both kinds of transfer and before the removals. dl-edit precedes
    // dl-new, and up-edit precedes up-new, because the plan lists them so.
    EXPECT_EQ(currents(), (std::vector<std::string>{
                              "apply dossier-distant", "apply dossier-local", "apply ml-b.txt", "apply mr-b.txt",
                              "apply pareil.txt", "apply dl-edit.txt", "apply dl-new.txt", "apply up-edit.txt",
                              "apply up-new.txt", "apply conflit.txt", "apply corbeille.txt",
                              "apply supprime.txt", "done -"}));
    // Thirteen actions but twelve reports before this event; the forgotten entry makes the
    // difference.
    EXPECT_EQ(events.back(), (ProgressEvent{"done", 13, 13, std::nullopt}));
    // The conflict has its own counter and is not added to the downloads, although the server's
    // version ends up on disk.
    EXPECT_EQ(stats, (ApplyStats{.downloaded = 2, .uploaded = 2, .folders_created = 2, .moved = 2, .deleted = 2,
                                 .conflicts = 1, .adopted = 1}));
    // The message is evaluated on failure alone, so front() is not called on an empty list.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();

    EXPECT_EQ(zorvik::testing::read_file(at("dl-new.txt")), "nouveau distant");
    EXPECT_EQ(zorvik::testing::read_file(at("dl-edit.txt")), "modifié à distance");
    EXPECT_EQ(zorvik::testing::read_file(at("conflit.txt")), "version distante");
    // The edit went into the existing item, under the id it had before, not into a new one.
    EXPECT_EQ(drive.content(sent), "modifié ici");
    EXPECT_EQ(drive.content(drive.find("", "up-new.txt").value()), "nouveau local");
    EXPECT_EQ(drive.item(moved_there)->name, "mr-b.txt");
    EXPECT_TRUE(drive.item(trashed)->trashed_at.has_value());
    EXPECT_TRUE(drive.find("", "dossier-local").has_value());
    EXPECT_TRUE(fs::is_directory(at("dossier-distant")));
    EXPECT_EQ(zorvik::testing::read_file(at("ml-b.txt")), "déplacé ailleurs");
    // The content that a download replaced is kept here like a deleted file. The exact comparison
    // also shows that the local side of the conflict is not put here.
    EXPECT_EQ(quarantined(), (std::multiset<std::string>{"dl-edit.txt", "supprime.txt"}));
    EXPECT_FALSE(by_id("r-forget").has_value());
}

TEST_F(PlanTest, FailedRemoteRenameIsCountedAndHoldsTheIdBack) {
    zorvik::testing::SignedInDrive remote;
    engine.client = remote.client();
    const std::string f = remote.drive().add_file(kPersonalSpace, std::nullopt, "f.txt", "f");
    put(entry(f, "file", "f.txt"));
    zorvik::testing::Fault fault;
    // The rename is the PATCH request; the wildcard stands for the file's id, so the fault applies
    // to whichever file is renamed.
    fault.method = "PATCH";
    fault.path = "/api/v1/drive/files/*/";
    fault.status = 500;
    fault.body = "panne";
    remote.drive().inject_fault(fault);
    put(entry("r-2", "file", "deux.txt"));

    // A server error on one rename is a failure of that action, not of the run: the later phase
    // still forgets r-2, as checked at the end.
    auto result = apply({MoveRemote{f, "f.txt", "g.txt"}, ForgetEntry{"r-2"}});
    ASSERT_TRUE(result.has_value()) << result.error();
    // The service may have renamed it too: its change is read again at the next pass.
    EXPECT_EQ(*result, FailedIds{f});
    EXPECT_EQ(stats, (ApplyStats{.failed = 1}));
    // The warning carries both paths, the status and the body of the answer.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"warning move distant f.txt → g.txt: réponse inattendue du serveur (500): panne"});
    EXPECT_FALSE(by_id("r-2").has_value());
}

}  // namespace
}  // namespace zorvik::sync
