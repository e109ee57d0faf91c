/*
 * Tests the plan that reconcile derives from three states of a sync root: the base recorded at the
 * last sync, the local scan and the remote inventory. The tables fill a fresh World per row
 * through chained calls, ask it for its plan and compare that with an expected list of actions,
 * where order counts as much as content. The expected lists show the order in which a plan is
 * built: items of the base first, then new remote items, then untracked local ones, and last the
 * remote trashing of tracked files that vanished locally and found no match. Later tests combine
 * several items in one World, and the last one calls reconcile directly to check that it leaves
 * its inputs alone.
 */
#include "sync/model/reconciler.hpp"

#include "reconcile_world.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zorvik::sync {
namespace {

using fixtures::Synced;
using fixtures::World;

// Plans are compared as text, so a failed row prints readable actions and a difference in order or
// count fails as well. The comparison sees no more than render_action writes out; the size and
// time carried by AdoptConverged have a test of their own below, which reads the field itself.
std::vector<std::string> rendered(const std::vector<SyncAction>& actions) {
    std::vector<std::string> out;
    for (const SyncAction& a : actions) out.push_back(render_action(a));
    return out;
}

// One situation of a table. The setup receives an empty World, the expected actions stand in plan
// order, and an empty list means that the plan must hold no action at all. The name is what
// identifies the row when it fails.
struct Row {
    const char* name;
    std::function<void(World&)> setup;
    std::vector<SyncAction> expected;
};

// Builds a new World for each row, so nothing set up by one row reaches the next. EXPECT_EQ
// instead of ASSERT_EQ lets the remaining rows run after a failure.
void check(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        World world;
        row.setup(world);
        EXPECT_EQ(rendered(world.plan()), rendered(row.expected)) << row.name;
    }
}

// Remote changes used below: "h2" is new remote content, "b.txt" / "B" a remote move target.

TEST(ReconcileFolderTable, OneRowPerSituation) {
    // For a tracked folder the first question is whether a folder still stands at its base path; a
    // file there counts as no folder. Remote absence and remote trash lead to the same result, and
    // a new stamp alone ("u2") is no change for a folder. With the folder gone locally, a remote
    // move is followed only if an untracked local folder already stands at the new path. Otherwise
    // the remote folder is trashed, and the action names the base path "A" even where the remote
    // one is at "B".
    check({
        {"local folder, remote absent",
         [](World& w) { w.base_folder("f", "A").local_folder("A"); },
         {DeleteLocal{"f", "A"}}},
        {"local folder, remote in trash",
         [](World& w) { w.base_folder("f", "A").local_folder("A").remote_deleted("f", true); },
         {DeleteLocal{"f", "A"}}},
        {"local folder, remote moved",
         [](World& w) { w.base_folder("f", "A").local_folder("A").remote_folder("f", "B"); },
         {MoveLocal{"f", "A", "B"}}},
        {"local folder, remote present not moved (stamp changed)",
         [](World& w) { w.base_folder("f", "A").local_folder("A").remote_folder("f", "A", "u2"); },
         {}},
        {"no local item, remote gone",
         [](World& w) { w.base_folder("f", "A"); },
         {ForgetEntry{"f"}}},
        {"local file instead, remote gone",
         [](World& w) { w.base_folder("f", "A").local_file("A"); },
         {ForgetEntry{"f"}}},
        {"no local item, remote present not moved",
         [](World& w) { w.base_folder("f", "A").remote_folder("f", "A"); },
         {TrashRemote{"f", "A"}}},
        {"local file instead, remote present not moved (the file is not uploaded)",
         [](World& w) { w.base_folder("f", "A").local_file("A").remote_folder("f", "A"); },
         {TrashRemote{"f", "A"}}},
        {"no local item, remote without a path",
         [](World& w) { w.base_folder("f", "A").remote_folder("f", std::nullopt); },
         {TrashRemote{"f", "A"}}},
        {"no local item, remote moved, local folder at the new path, untracked there",
         [](World& w) { w.base_folder("f", "A").local_folder("B").remote_folder("f", "B"); },
         {MoveLocal{"f", "A", "B"}}},
        {"no local item, remote moved, nothing at the new path",
         [](World& w) { w.base_folder("f", "A").remote_folder("f", "B"); },
         {TrashRemote{"f", "A"}}},
        {"no local item, remote moved, local file at the new path",
         [](World& w) { w.base_folder("f", "A").local_file("B").remote_folder("f", "B"); },
         {TrashRemote{"f", "A"}}},
        {"no local item, remote moved, local folder at the new path that is tracked",
         [](World& w) {
             // The local folder "B" belongs to g, so it is no evidence that f was moved here as
             // well. Taking it for f would tie two tracked items to one local folder. f is
             // trashed, and g, unchanged on both sides, adds no action.
             w.base_folder("f", "A").base_folder("g", "B").local_folder("B").remote_folder("f", "B").remote_folder("g", "B");
         },
         {TrashRemote{"f", "A"}}},
    });
}

// Crosses the local state with the remote one while the file still stands at its base path. A
// plain local_file has the recorded size 10 and time 1000; 11, 2000 and "h3" make it a local edit,
// "h2" and "u2" a remote one. A local edit outlives a remote deletion: the old entry is forgotten
// and the file goes up as a new item. When the remote item also moved, MoveLocal comes first and
// the action on the content names the new path, so the two must keep their order.
TEST(ReconcileFileTable, LocalFileAtTheBasePath) {
    check({
        // Unchanged locally.
        {"unchanged, remote absent",
         [](World& w) { w.base_file("r", "a.txt").local_file("a.txt"); },
         {DeleteLocal{"r", "a.txt"}}},
        {"unchanged, remote in trash",
         [](World& w) { w.base_file("r", "a.txt").local_file("a.txt").remote_deleted("r"); },
         {DeleteLocal{"r", "a.txt"}}},
        {"unchanged, remote unchanged",
         [](World& w) { w.base_file("r", "a.txt").local_file("a.txt").remote_file("r", "a.txt"); },
         {}},
        {"unchanged, remote moved",
         [](World& w) { w.base_file("r", "a.txt").local_file("a.txt").remote_file("r", "b.txt"); },
         {MoveLocal{"r", "a.txt", "b.txt"}}},
        {"unchanged, remote changed",
         [](World& w) { w.base_file("r", "a.txt").local_file("a.txt").remote_file("r", "a.txt", "h2", "u2"); },
         {DownloadEdit{"r", "a.txt", "h2"}}},
        {"unchanged, remote changed and moved",
         [](World& w) { w.base_file("r", "a.txt").local_file("a.txt").remote_file("r", "b.txt", "h2", "u2"); },
         {MoveLocal{"r", "a.txt", "b.txt"}, DownloadEdit{"r", "b.txt", "h2"}}},
        // Changed locally.
        {"changed, remote absent",
         [](World& w) { w.base_file("r", "a.txt").local_file("a.txt", 11, 2000, "h3"); },
         {ForgetEntry{"r"}, UploadNew{"a.txt"}}},
        {"changed, remote in trash",
         [](World& w) { w.base_file("r", "a.txt").local_file("a.txt", 11, 2000, "h3").remote_deleted("r"); },
         {ForgetEntry{"r"}, UploadNew{"a.txt"}}},
        {"changed, remote unchanged",
         [](World& w) { w.base_file("r", "a.txt").local_file("a.txt", 11, 2000, "h3").remote_file("r", "a.txt"); },
         {UploadEdit{"r", "a.txt", "u1"}}},
        {"changed, remote moved",
         [](World& w) { w.base_file("r", "a.txt").local_file("a.txt", 11, 2000, "h3").remote_file("r", "b.txt"); },
         {MoveLocal{"r", "a.txt", "b.txt"}, UploadEdit{"r", "b.txt", "u1"}}},
        {"changed, remote changed to the same content",
         [](World& w) {
             // Both sides left "h1" and arrived at "h2". Equal hashes prove the contents equal, so
             // nothing is transferred and only the record has to catch up.
             w.base_file("r", "a.txt").local_file("a.txt", 11, 2000, "h2").remote_file("r", "a.txt", "h2", "u2");
         },
         {AdoptConverged{"r", "a.txt", std::nullopt}}},
        {"changed, remote changed to other content",
         [](World& w) {
             // Local "h3" and remote "h2" both differ from the recorded "h1", so neither side may
             // overwrite the other. The Conflict carries the remote hash, not the local one.
             w.base_file("r", "a.txt").local_file("a.txt", 11, 2000, "h3").remote_file("r", "a.txt", "h2", "u2");
         },
         {Conflict{"r", "a.txt", "h2"}}},
        {"changed, remote changed without a hash",
         [](World& w) {
             // Without a remote hash the change is seen by the stamp, "u2" against "u1". Nothing
             // can then prove the two contents equal, so the result is a conflict with no hash to
             // carry.
             w.base_file("r", "a.txt").local_file("a.txt", 11, 2000, "h3").remote_file("r", "a.txt", std::nullopt, "u2");
         },
         {Conflict{"r", "a.txt", std::nullopt}}},
        {"changed without a local hash, remote changed",
         [](World& w) {
             // Size 11 against the recorded 10 is enough to see the local edit. With no local hash
             // to hold against "h2", equality stays unproven and the case falls to Conflict, not
             // to AdoptConverged.
             w.base_file("r", "a.txt").local_file("a.txt", 11, 2000).remote_file("r", "a.txt", "h2", "u2");
         },
         {Conflict{"r", "a.txt", "h2"}}},
        {"changed, remote changed and moved, same content",
         [](World& w) {
             // The path and the content are settled apart: the move to b.txt is planned first,
             // then the equal hashes "h2" lead to an adoption at b.txt, not at a.txt.
             w.base_file("r", "a.txt").local_file("a.txt", 11, 2000, "h2").remote_file("r", "b.txt", "h2", "u2");
         },
         {MoveLocal{"r", "a.txt", "b.txt"}, AdoptConverged{"r", "b.txt", std::nullopt}}},
        {"changed, remote changed and moved, other content",
         [](World& w) {
             // Same two steps as for equal contents, but "h3" against "h2" ends in a conflict,
             // which is raised at the path the file has after the move.
             w.base_file("r", "a.txt").local_file("a.txt", 11, 2000, "h3").remote_file("r", "b.txt", "h2", "u2");
         },
         {MoveLocal{"r", "a.txt", "b.txt"}, Conflict{"r", "b.txt", "h2"}}},
    });
}

TEST(ReconcileFileTable, NoLocalFileAtTheBasePath) {
    check({
        {"nothing, remote absent", [](World& w) { w.base_file("r", "a.txt"); }, {ForgetEntry{"r"}}},
        {"local folder, remote in trash",
         [](World& w) { w.base_file("r", "a.txt").local_folder("a.txt").remote_deleted("r"); },
         {ForgetEntry{"r"}}},
        {"remote moved onto an untracked local file (the same move made here)",
         [](World& w) { w.base_file("r", "a.txt").local_file("b.txt").remote_file("r", "b.txt"); },
         {MoveLocal{"r", "a.txt", "b.txt"}}},
        {"remote moved and changed onto an untracked local file (the same move made here)",
         [](World& w) { w.base_file("r", "a.txt").local_file("b.txt").remote_file("r", "b.txt", "h2", "u2"); },
         {MoveLocal{"r", "a.txt", "b.txt"}, DownloadEdit{"r", "b.txt", "h2"}}},
        // Deleted here, moved there, and a new local file written at the new path: the new file is
        // not the tracked one, whose version must survive (server's trash, or a conflict).
        {"remote moved onto a new local file",
         [](World& w) { w.base_file("r", "a.txt").local_file("b.txt", 33, 3000, "hN").remote_file("r", "b.txt"); },
         {TrashRemote{"r", "a.txt"}}},
        {"remote moved and changed onto a new local file",
         [](World& w) { w.base_file("r", "a.txt").local_file("b.txt", 33, 3000, "hN").remote_file("r", "b.txt", "h2", "u2"); },
         {DownloadNew{"r", "b.txt", "h2"}}},
        {"remote moved onto a local file that is tracked",
         [](World& w) {
             // b.txt is the local file of s, so it cannot be r moved by hand, although its size
             // and time would fit. The remote edit of r must still reach this side and is planned
             // as a new download; s is unchanged and adds nothing.
             w.base_file("r", "a.txt").base_file("s", "b.txt").local_file("b.txt").remote_file("r", "b.txt", "h2", "u2")
                 .remote_file("s", "b.txt");
         },
         {DownloadNew{"r", "b.txt", "h2"}}},
        {"remote changed (the remote edit wins over the local deletion)",
         [](World& w) { w.base_file("r", "a.txt").remote_file("r", "a.txt", "h2", "u2"); },
         {DownloadNew{"r", "a.txt", "h2"}}},
        {"remote changed and moved, nothing at the new path",
         [](World& w) { w.base_file("r", "a.txt").remote_file("r", "b.txt", "h2", "u2"); },
         {DownloadNew{"r", "b.txt", "h2"}}},
        {"remote unchanged: vanished, then trashed",
         [](World& w) { w.base_file("r", "a.txt").remote_file("r", "a.txt"); },
         {TrashRemote{"r", "a.txt"}}},
        {"remote moved, unchanged, nothing at the new path: vanished",
         [](World& w) { w.base_file("r", "a.txt").remote_file("r", "b.txt"); },
         {TrashRemote{"r", "a.txt"}}},
        {"replaced by a local folder, remote unchanged: vanished; the folder waits",
         [](World& w) { w.base_file("r", "a.txt").local_folder("a.txt").remote_file("r", "a.txt"); },
         {TrashRemote{"r", "a.txt"}}},
    });
}

// Fixes the two tests for a change. Locally, equal size and time settle it without a look at the
// hash, which is why "hX" goes unnoticed; if they don't agree, an equal hash still means
// unchanged, and a missing hash means changed. Remotely, equal hashes outweigh a different stamp,
// and the stamp decides when one of the two hashes is missing.
TEST(ReconcileFacts, WhatCountsAsAChange) {
    check({
        {"same size and time, other hash: not changed locally",
         [](World& w) { w.base_file("r", "a.txt").local_file("a.txt", 10, 1000, "hX").remote_file("r", "a.txt"); },
         {}},
        {"other time, same hash: not changed locally",
         [](World& w) { w.base_file("r", "a.txt").local_file("a.txt", 10, 5000, "h1").remote_file("r", "a.txt"); },
         {}},
        {"other time, no hash: changed locally",
         [](World& w) { w.base_file("r", "a.txt").local_file("a.txt", 10, 5000).remote_file("r", "a.txt"); },
         {UploadEdit{"r", "a.txt", "u1"}}},
        {"no recorded size, same hash: not changed locally",
         [](World& w) {
             // Size -1 stands for no recorded size, so the size and time check cannot succeed even
             // though the time 1000 agrees. The hash decides instead: "h1" against "h1",
             // unchanged.
             w.base_file("r", "a.txt", Synced{.size = -1}).local_file("a.txt", 10, 1000, "h1").remote_file("r", "a.txt");
         },
         {}},
        {"both hashes equal, stamp differs: not changed remotely",
         [](World& w) { w.base_file("r", "a.txt").local_file("a.txt").remote_file("r", "a.txt", "h1", "u2"); },
         {}},
        {"no remote hash, stamp differs: changed remotely",
         [](World& w) { w.base_file("r", "a.txt").local_file("a.txt").remote_file("r", "a.txt", std::nullopt, "u2"); },
         {DownloadEdit{"r", "a.txt", std::nullopt}}},
        {"no remote hash, same stamp: not changed remotely",
         [](World& w) { w.base_file("r", "a.txt").local_file("a.txt").remote_file("r", "a.txt", std::nullopt, "u1"); },
         {}},
        {"no recorded remote hash, stamp differs: changed remotely",
         [](World& w) {
             // The remote "h1" has no recorded remote hash to be compared with, and the recorded
             // local hash is not used in its place. The stamps decide, "u1" against "u2", so the
             // file is downloaded although its content may be the same.
             w.base_file("r", "a.txt", Synced{.remote_hash = std::nullopt}).local_file("a.txt").remote_file("r", "a.txt",
                                                                                                            "h1", "u2");
         },
         {DownloadEdit{"r", "a.txt", "h1"}}},
        {"remote item without a path, unchanged: left alone",
         [](World& w) { w.base_file("r", "a.txt").local_file("a.txt").remote_file("r", std::nullopt); },
         {}},
        {"remote item without a path, changed: downloaded at the base path",
         [](World& w) { w.base_file("r", "a.txt").local_file("a.txt").remote_file("r", std::nullopt, "h2", "u2"); },
         {DownloadEdit{"r", "a.txt", "h2"}}},
    });
}

// When a tracked item is gone remotely but another live remote item sits on its path, the entry is
// forgotten without a DeleteLocal, since what stands there locally is now measured against the
// newcomer. A file that still agrees with the base can be replaced by a DownloadEdit; an edited
// one becomes a Conflict. If the kinds don't fit, the newcomer gets no action in this plan. The
// last row is the contrast: a trashed item holds no path, so the plain deletion stands.
TEST(ReconcileOccupiedPath, GoneItemWhosePathAnotherLiveItemTook) {
    check({
        {"the other item is tracked elsewhere",
         [](World& w) {
             // x has a local file of its own at old.txt, so its arrival on a.txt is a move and
             // needs no download. The file left by r still stands at the destination, and no
             // action in this plan removes it beforehand.
             w.base_file("r", "a.txt").base_file("x", "old.txt").local_file("a.txt").local_file("old.txt")
                 .remote_file("x", "a.txt");
         },
         {ForgetEntry{"r"}, MoveLocal{"x", "old.txt", "a.txt"}}},
        {"untracked other item, nothing local",
         [](World& w) { w.base_file("r", "a.txt").remote_file("x", "a.txt", "hx"); },
         {ForgetEntry{"r"}, DownloadNew{"x", "a.txt", "hx"}}},
        {"untracked other folder over a local folder",
         [](World& w) { w.base_folder("r", "A").local_folder("A").remote_folder("x", "A"); },
         {ForgetEntry{"r"}, MkdirLocal{"x", "A"}}},
        {"untracked other file over an unchanged local file",
         [](World& w) { w.base_file("r", "a.txt").local_file("a.txt").remote_file("x", "a.txt", "hx"); },
         {ForgetEntry{"r"}, DownloadEdit{"x", "a.txt", "hx"}}},
        {"untracked other file over a changed local file",
         [](World& w) { w.base_file("r", "a.txt").local_file("a.txt", 11, 2000, "h3").remote_file("x", "a.txt", "hx"); },
         {ForgetEntry{"r"}, Conflict{"x", "a.txt", "hx"}}},
        {"local kind differs from the tracked kind",
         [](World& w) { w.base_file("r", "a.txt").local_folder("a.txt").remote_file("x", "a.txt", "hx"); },
         {ForgetEntry{"r"}}},
        {"both folders but the other item is a file",
         [](World& w) { w.base_folder("r", "A").local_folder("A").remote_file("x", "A", "hx"); },
         {ForgetEntry{"r"}}},
        {"two live items on the path: the greater id takes it",
         [](World& w) {
             // x2 takes over the place of r and may replace the unchanged file. x1 is then handled
             // like any new remote file that meets a local one: the scanned file has no hash, so
             // the "h1" of x1 cannot be proven equal and a Conflict follows.
             w.base_file("r", "a.txt").local_file("a.txt").remote_file("x1", "a.txt", "h1").remote_file("x2", "a.txt", "hx");
         },
         {ForgetEntry{"r"}, DownloadEdit{"x2", "a.txt", "hx"}, Conflict{"x1", "a.txt", "h1"}}},
        {"remote item in trash does not take a path",
         [](World& w) { w.base_file("r", "a.txt").local_file("a.txt").remote_deleted("x"); },
         {DeleteLocal{"r", "a.txt"}}},
    });
}

// None of these items is in the base. A folder gives MkdirLocal whatever stands at its path. For a
// file, the local side decides: nothing there means a download, an equal hash an adoption, another
// or a missing hash a conflict. A local item that shares its path with a new remote one is not
// sent up as well, which is why the file over a local folder leaves an empty plan.
TEST(ReconcileRemoteWalk, NewRemoteItems) {
    check({
        {"folder", [](World& w) { w.remote_folder("n", "N"); }, {MkdirLocal{"n", "N"}}},
        {"folder over an existing local folder",
         [](World& w) { w.remote_folder("n", "N").local_folder("N"); },
         {MkdirLocal{"n", "N"}}},
        {"folder over an existing local file",
         [](World& w) { w.remote_folder("n", "N").local_file("N"); },
         {MkdirLocal{"n", "N"}}},
        {"file, nothing local", [](World& w) { w.remote_file("n", "n.txt", "hn"); }, {DownloadNew{"n", "n.txt", "hn"}}},
        {"file without a hash", [](World& w) { w.remote_file("n", "n.txt", std::nullopt); },
         {DownloadNew{"n", "n.txt", std::nullopt}}},
        {"file over a new local folder: nothing at all",
         [](World& w) { w.remote_file("n", "N", "hn").local_folder("N"); },
         {}},
        {"file over a local file with the same hash",
         [](World& w) { w.remote_file("n", "n.txt", "hn").local_file("n.txt", 3, 1, "hn"); },
         {AdoptConverged{"n", "n.txt", std::nullopt}}},
        {"file over a local file with another hash",
         [](World& w) { w.remote_file("n", "n.txt", "hn").local_file("n.txt", 3, 1, "hz"); },
         {Conflict{"n", "n.txt", "hn"}}},
        {"file over an unhashed local file",
         [](World& w) { w.remote_file("n", "n.txt", "hn").local_file("n.txt"); },
         {Conflict{"n", "n.txt", "hn"}}},
        {"item in trash", [](World& w) { w.remote_deleted("n"); }, {}},
        {"item without a path", [](World& w) { w.remote_file("n", std::nullopt); }, {}},
    });
}

TEST(ReconcileRemoteWalk, AnAdoptionCarriesTheSizeAndTimeTheScanSawTheFileAt) {
    // The time the scan reports, and the time the adoption must carry for it. A nullopt says that
    // the size is recorded without a time.
    struct Case {
        const char* name;
        std::int64_t scanned_mtime;
        std::optional<std::int64_t> recorded_mtime;
    };
    // The scan counts any time up to 1970 as 0 and any after 2262 as its largest count: such a
    // count is no time to record.
    const Case cases[] = {
        {"time since 1970", 1'700'000'000'000'000'000, 1'700'000'000'000'000'000},
        {"time up to 1970", 0, std::nullopt},
        {"time after 2262", kLatestMtimeNs, std::nullopt},
    };
    for (const Case& c : cases) {
        // Adoption is reached in two ways. Untracked, a new remote file meets a local one with the
        // same hash "hn". Tracked, both sides have left the base, locally from size 10 to 3 and
        // remotely from "u1" to "u2", and agree on "hn". Both must carry the same size and time.
        for (const bool tracked : {false, true}) {
            World w;
            if (tracked) w.base_file("n", "n.txt");
            w.remote_file("n", "n.txt", "hn", "u2").local_file("n.txt", 3, c.scanned_mtime, "hn");
            const std::vector<SyncAction> plan = w.plan();
            // Has to stop the test on failure, because front() on an empty plan is undefined
            // behaviour. The same holds for the pointer below: get_if returns null when the action
            // is of another kind.
            ASSERT_EQ(plan.size(), 1u) << c.name;
            const auto* adopt = std::get_if<AdoptConverged>(&plan.front());
            ASSERT_NE(adopt, nullptr) << c.name;
            // The size 3 is expected in all three cases, even where the time is dropped.
            EXPECT_EQ(adopt->seen, (LocalFileMetadata{3, c.recorded_mtime})) << c.name << (tracked ? " tracked" : "");
        }
    }
}

// An untracked local file is first compared with the tracked files that vanished locally while
// their remote item stayed unchanged. The sizes must agree, then the hashes, or the times if the
// scan gave no hash: c.txt with size 10 and "h1" fits r in spite of its time 7777. A match becomes
// MoveRemote and saves the upload. Vanished files without a match are trashed after the uploads,
// and a folder is planned before the file in it.
TEST(ReconcileLocalWalk, UntrackedLocalItemsAndLocalMoves) {
    check({
        {"folder and file", [](World& w) { w.local_folder("D").local_file("D/x.txt", 3, 1, "hx"); },
         {MkdirRemote{"D"}, UploadNew{"D/x.txt"}}},
        {"renamed file, matched by hash",
         [](World& w) { w.base_file("r", "a.txt").local_file("c.txt", 10, 7777, "h1").remote_file("r", "a.txt"); },
         {MoveRemote{"r", "a.txt", "c.txt"}}},
        {"renamed file without a hash, matched by time",
         [](World& w) { w.base_file("r", "a.txt").local_file("c.txt", 10, 1000).remote_file("r", "a.txt"); },
         {MoveRemote{"r", "a.txt", "c.txt"}}},
        {"no match by time when the recorded hash is missing",
         [](World& w) {
             // Size 10 and time 1000 both agree, yet without a recorded hash the time is not
             // accepted as proof. Upload and trash cost a transfer but cannot tie r to a file that
             // merely resembles it.
             w.base_file("r", "a.txt", Synced{.local_hash = std::nullopt}).local_file("c.txt", 10, 1000).remote_file("r",
                                                                                                                   "a.txt");
         },
         {UploadNew{"c.txt"}, TrashRemote{"r", "a.txt"}}},
        {"other size: upload and trash",
         [](World& w) { w.base_file("r", "a.txt").local_file("c.txt", 11, 1000, "h1").remote_file("r", "a.txt"); },
         {UploadNew{"c.txt"}, TrashRemote{"r", "a.txt"}}},
        {"two new files match one vanished file: the first by path wins",
         [](World& w) {
             // c.txt is added to the World first, but local files are tried in path order, so
             // b.txt takes r. A vanished file can be matched once, which leaves c.txt to be
             // uploaded.
             w.base_file("r", "a.txt").local_file("c.txt", 10, 1, "h1").local_file("b.txt", 10, 1, "h1").remote_file("r",
                                                                                                                    "a.txt");
         },
         {MoveRemote{"r", "a.txt", "b.txt"}, UploadNew{"c.txt"}}},
        {"vanished files are matched in base order",
         [](World& w) {
             // Both vanished files have size 10 and "h1" and would fit y.txt. r1 comes first in
             // the base and uses the local file up; r2 is left over and trashed.
             w.base_file("r1", "x/1.txt").base_file("r2", "x/2.txt").local_file("y.txt", 10, 1, "h1")
                 .remote_file("r1", "x/1.txt").remote_file("r2", "x/2.txt");
         },
         {MoveRemote{"r1", "x/1.txt", "y.txt"}, TrashRemote{"r2", "x/2.txt"}}},
    });
}

TEST(ReconcileEdgeCases, WholeInputs) {
    // With all three states empty there is nothing to compare, and the plan must be empty too.
    EXPECT_TRUE(World().plan().empty());

    // First synchronisation: empty base.
    World first;
    // With no base, each item is judged by the two sides alone: D and f exist only remotely, L and
    // l.txt only locally, and g.txt and h.txt on both sides.
    first.remote_folder("d", "D").remote_file("f", "D/f.txt", "hf").remote_file("g", "g.txt", "hg")
        .remote_file("h", "h.txt", "hh").local_file("g.txt", 1, 1, "hg").local_file("h.txt", 1, 1, "hz")
        .local_folder("L").local_file("L/l.txt", 1, 1, "hl");
    // g.txt agrees on "hg" and is adopted without a transfer, while h.txt has "hh" against "hz"
    // and becomes a conflict. Remote items come before local ones, and each folder before its
    // content.
    EXPECT_EQ(rendered(first.plan()), rendered({MkdirLocal{"d", "D"}, DownloadNew{"f", "D/f.txt", "hf"},
                                                AdoptConverged{"g", "g.txt", std::nullopt}, Conflict{"h", "h.txt", "hh"},
                                                MkdirRemote{"L"}, UploadNew{"L/l.txt"}}));

    // Empty remote inventory with a non-empty base.
    World empty_remote;
    // An item missing from the inventory reads as deleted remotely, even if the whole inventory is
    // empty. Whoever calls reconcile must therefore pass a complete listing: here the unchanged D
    // and D/a.txt are planned for local deletion.
    empty_remote.base_folder("d", "D").local_folder("D").base_file("a", "D/a.txt").local_file("D/a.txt")
        .base_file("b", "b.txt").base_file("c", "c.txt").local_file("c.txt", 11, 9, "h9").local_file("new.txt", 1, 1, "hn");
    // The edited c.txt, size 11 against 10, survives: its entry is forgotten with the base items,
    // and the file is met again as untracked and uploaded, after the last base item and not next
    // to its ForgetEntry.
    EXPECT_EQ(rendered(empty_remote.plan()),
              rendered({DeleteLocal{"d", "D"}, DeleteLocal{"a", "D/a.txt"}, ForgetEntry{"b"}, ForgetEntry{"c"},
                        UploadNew{"c.txt"}, UploadNew{"new.txt"}}));
}

// ---- Situations of several items ----

TEST(ReconcileScenarios, FolderRenamedRemotelyWhileAFileInItIsEditedLocally) {
    // Each tracked item gets a MoveLocal of its own, the folder ahead of its file. The source in
    // the file's move is its base path, not one rewritten after the folder's move. Remotely f has
    // only moved, so its local edit, "h3" against "h1", can go up with the known stamp "u1".
    World w;
    w.base_folder("d", "Docs").base_file("f", "Docs/a.txt").local_folder("Docs")
        .local_file("Docs/a.txt", 11, 2000, "h3").remote_folder("d", "Documents").remote_file("f", "Documents/a.txt");
    // The local edit follows the folder and is uploaded at the new place.
    EXPECT_EQ(rendered(w.plan()), rendered({MoveLocal{"d", "Docs", "Documents"}, MoveLocal{"f", "Docs/a.txt", "Documents/a.txt"},
                                            UploadEdit{"f", "Documents/a.txt", "u1"}}));
}

// Both local files match their old entries by size and hash, but only g can be moved remotely. f
// changed remotely to "h2", so it is downloaded again and is no longer open to a match;
// Documents/a.txt goes up as a new item. Size 20 and "hb" keep g from being mistaken for f.
TEST(ReconcileScenarios, FolderRenamedLocallyWhileAFileInItIsEditedRemotely) {
    World w;
    // New local files are always hashed by the scan.
    w.base_folder("d", "Docs").base_file("f", "Docs/a.txt")
        .base_file("g", "Docs/b.txt", Synced{.size = 20, .local_hash = "hb", .remote_hash = "hb"})
        .local_folder("Documents").local_file("Documents/a.txt", 10, 1000, "h1")
        .local_file("Documents/b.txt", 20, 1000, "hb").remote_folder("d", "Docs")
        .remote_file("f", "Docs/a.txt", "h2", "u2").remote_file("g", "Docs/b.txt", "hb");
    // A local folder move is not recognised as such: the old folder goes to the server's trash, the
    // remote edit is downloaded, the new folder is created and its unchanged file follows by MoveRemote.
    EXPECT_EQ(rendered(w.plan()),
              rendered({TrashRemote{"d", "Docs"}, DownloadNew{"f", "Docs/a.txt", "h2"}, MkdirRemote{"Documents"},
                        UploadNew{"Documents/a.txt"}, MoveRemote{"g", "Docs/b.txt", "Documents/b.txt"}}));
}

// The same outcome for the user is reached in three ways, and the plan depends on which side did
// it. Local files are compared with the base at their path, so a local swap shows up as two edits,
// while remote items keep their ids and a remote swap shows up as two moves.
TEST(ReconcileScenarios, TwoFilesSwapped) {
    // Swapped locally: both contents changed in place.
    World local_swap;
    // B has its own size, hash and stamp, so the expected uploads also show that each edit carries
    // the stamp of its own item: "u1" for A, "uB" for B.
    local_swap.base_file("A", "a.txt").base_file("B", "b.txt", Synced{.size = 20, .local_hash = "hB", .remote_hash = "hB", .updated_at = "uB"})
        .local_file("a.txt", 20, 3000, "hB").local_file("b.txt", 10, 3000, "h1")
        .remote_file("A", "a.txt").remote_file("B", "b.txt", "hB", "uB");
    EXPECT_EQ(rendered(local_swap.plan()), rendered({UploadEdit{"A", "a.txt", "u1"}, UploadEdit{"B", "b.txt", "uB"}}));

    // Swapped on the server by two moves: two local moves that form a cycle.
    World remote_swap;
    // The plan lists both moves as they are, without a temporary name. Whichever is run first
    // finds the other file still standing at its destination, so the two cannot simply be carried
    // out one after the other.
    remote_swap.base_file("A", "a.txt").base_file("B", "b.txt").local_file("a.txt").local_file("b.txt")
        .remote_file("A", "b.txt").remote_file("B", "a.txt");
    EXPECT_EQ(rendered(remote_swap.plan()), rendered({MoveLocal{"A", "a.txt", "b.txt"}, MoveLocal{"B", "b.txt", "a.txt"}}));

    // Swapped locally by renames, contents unchanged.
    World rename_swap;
    // The times stay at 1000, as renames keep them, so the sizes give the swap away: 20 against 10
    // at a.txt, 10 against 20 at b.txt. No MoveRemote results, because neither base path is empty
    // and so neither file counts as vanished.
    rename_swap.base_file("A", "a.txt").base_file("B", "b.txt", Synced{.size = 20, .local_hash = "hB", .remote_hash = "hB"})
        .local_file("a.txt", 20, 1000, "hB").local_file("b.txt", 10, 1000, "h1")
        .remote_file("A", "a.txt").remote_file("B", "b.txt", "hB");
    EXPECT_EQ(rendered(rename_swap.plan()), rendered({UploadEdit{"A", "a.txt", "u1"}, UploadEdit{"B", "b.txt", "u1"}}));
}

// x is missing locally as well and waits as vanished until the local files have been tried, which
// is why its TrashRemote comes last, behind the download. The folder does not wait and is trashed
// first.
TEST(ReconcileScenarios, FolderDeletedLocallyWhileANewFileWasAddedToItRemotely) {
    World w;
    w.base_folder("d", "D").base_file("x", "D/x.txt").remote_folder("d", "D").remote_file("x", "D/x.txt")
        .remote_file("n", "D/new.txt", "hn");
    // The new remote file is downloaded, not lost with the folder.
    EXPECT_EQ(rendered(w.plan()),
              rendered({TrashRemote{"d", "D"}, DownloadNew{"n", "D/new.txt", "hn"}, TrashRemote{"x", "D/x.txt"}}));
}

// Paths that differ only in case are different paths to the plan, so such a rename is an ordinary
// move in either direction and not a change to be ignored.
TEST(ReconcileScenarios, CaseOnlyRenames) {
    World remote_rename;
    remote_rename.base_file("r", "Rapport.pdf").local_file("Rapport.pdf").remote_file("r", "rapport.pdf");
    EXPECT_EQ(rendered(remote_rename.plan()), rendered({MoveLocal{"r", "Rapport.pdf", "rapport.pdf"}}));

    World local_rename;
    // Nothing stands at "Rapport.pdf" in the scan, so r has vanished, and the unhashed
    // "rapport.pdf" matches it by size 10 and time 1000.
    local_rename.base_file("r", "Rapport.pdf").local_file("rapport.pdf").remote_file("r", "Rapport.pdf");
    EXPECT_EQ(rendered(local_rename.plan()), rendered({MoveRemote{"r", "Rapport.pdf", "rapport.pdf"}}));

    World folder_rename;
    // The file's own name is unchanged, but its path differs through the folder, so it gets a move
    // beside that of the folder.
    folder_rename.base_folder("d", "Docs").base_file("f", "Docs/a.txt").local_folder("Docs").local_file("Docs/a.txt")
        .remote_folder("d", "docs").remote_file("f", "docs/a.txt");
    EXPECT_EQ(rendered(folder_rename.plan()),
              rendered({MoveLocal{"d", "Docs", "docs"}, MoveLocal{"f", "Docs/a.txt", "docs/a.txt"}}));
}

TEST(ReconcileScenarios, LocalMoveOntoAPathThatIsNewRemotely) {
    World w;
    // b.txt has the size and hash of A and would match it as a rename. The new remote item N is
    // handled earlier and claims the path, "hN" against "h1", so the file is no longer open to a
    // match and A ends as vanished.
    w.base_file("A", "a.txt").local_file("b.txt", 10, 1000, "h1").remote_file("A", "a.txt").remote_file("N", "b.txt", "hN");
    // Both contents survive: the remote newcomer meets the local file as a conflict, the old
    // remote item goes to the server's trash.
    EXPECT_EQ(rendered(w.plan()), rendered({Conflict{"N", "b.txt", "hN"}, TrashRemote{"A", "a.txt"}}));
}

TEST(ReconcileScenarios, RemoteMoveOntoAPathWhereAnUntrackedLocalFileStands) {
    const World w = fixtures::remote_move_onto_untracked_local_file();
    // The untracked file is neither uploaded nor touched by the plan: the MoveLocal meets it at
    // its destination, where plan execution keeps it as a conflict copy or in quarantine.
    EXPECT_EQ(rendered(w.plan()), rendered({MoveLocal{"A", "a.txt", "b.txt"}}));
}

TEST(ReconcileScenarios, FolderMovedRemotelyMovesEveryTrackedItemBelowIt) {
    World w;
    // B is new remotely while A moves into it. The moves belong to the base items and so precede
    // the MkdirLocal for B, which means that a move's target folder may not exist yet when its
    // turn comes. A/new.txt is untracked: it gets no MoveLocal and is uploaded under the path
    // where the scan found it.
    w.base_folder("d", "A").base_folder("s", "A/S").base_file("f", "A/S/f.txt").local_folder("A").local_folder("A/S")
        .local_file("A/S/f.txt").remote_folder("d", "B/A").remote_folder("s", "B/A/S").remote_file("f", "B/A/S/f.txt")
        .remote_folder("b", "B").local_file("A/new.txt", 1, 1, "hn");
    EXPECT_EQ(rendered(w.plan()),
              rendered({MoveLocal{"d", "A", "B/A"}, MoveLocal{"s", "A/S", "B/A/S"}, MoveLocal{"f", "A/S/f.txt", "B/A/S/f.txt"},
                        MkdirLocal{"b", "B"}, UploadNew{"A/new.txt"}}));
}

TEST(ReconcileScenarios, TrackedFolderGoneRemotelyWithNewLocalContent) {
    World w;
    // New content does not hold back the deletion of its folder. The upload of D/new.txt follows
    // DeleteLocal in the same plan, so code that carries out the deletion must not assume that the
    // folder holds tracked items only.
    w.base_folder("d", "D").local_folder("D").local_file("D/new.txt", 1, 1, "hn");
    EXPECT_EQ(rendered(w.plan()), rendered({DeleteLocal{"d", "D"}, UploadNew{"D/new.txt"}}));
}

TEST(ReconcileInputs, AreLeftUnchangedAndTheResultIsDeterministic) {
    World w;
    // The World mixes a file edited on both sides and moved remotely, a folder gone on both sides,
    // a new local folder and a new remote one, so that a single plan passes through many branches.
    w.base_file("r", "a.txt").base_folder("d", "D").local_file("a.txt", 11, 2, "h3").local_folder("E")
        .remote_file("r", "b.txt", "h2", "u2").remote_folder("n", "N");
    const BaseMap base = w.base();
    const RemoteInventory remote = w.remote();
    // A copy taken beforehand, since reconcile is given the World's own local map below and any
    // change to it would show against this copy.
    const LocalMap local_before = w.local();
    const auto first = rendered(reconcile(base, w.local(), remote));
    // A second run on the same inputs must give the same actions in the same order, so no state
    // may carry over from the first.
    EXPECT_EQ(rendered(reconcile(base, w.local(), remote)), first);
    EXPECT_EQ(w.local(), local_before);
    // The planned move to b.txt must not have altered the remote item it was read from.
    EXPECT_EQ(remote.find("r")->rel_path, "b.txt");
}

}  // namespace
}  // namespace zorvik::sync
