#include "sync/plan/moves.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "moves_fixture.hpp"
#include "sync/plan/move_journal.hpp"
#include "sync/root/disk.hpp"
#include "sync/tests/model/reconcile_world.hpp"
#include "sync/tests/test_values.hpp"
#include "sync_support/failing_disk.hpp"

namespace zorvik::sync {
namespace {

using fixtures::kCancelled;

namespace fs = std::filesystem;
using plan_testing::make_inventory;
using plan_testing::MovesFixture;
using plan_testing::RemoteSpec;
using plan_testing::row;
using plan_testing::TargetLog;


TEST(LocalMoveChain, IsADestinationThatIsAlsoASource) {
    struct Case {
        const char* what;
        std::vector<MoveLocal> actions;
        bool chain;
    };
    const Case cases[] = {
        {"no moves", {}, false},
        {"one move to a free place", {{"A", "a", "b"}}, false},
        {"independent moves", {{"A", "a", "b"}, {"C", "c", "d"}}, false},
        {"a folder and its child", {{"A", "a", "b"}, {"X", "a/x", "b/x"}}, false},
        {"destination below another source", {{"A", "a", "b/x"}, {"B", "b", "c"}}, false},
        {"paths differing only in case", {{"A", "a", "B"}, {"B", "b", "c"}}, false},
        {"a move onto its own source", {{"A", "a", "a"}}, true},
        {"a swap", {{"A", "a", "b"}, {"B", "b", "a"}}, true},
        {"an item moving into a place another leaves", {{"A", "a", "b"}, {"B", "b", "c"}}, true},
        {"the same in the other plan order", {{"B", "b", "c"}, {"A", "a", "b"}}, true},
        {"a rotation of three", {{"A", "a", "b"}, {"B", "b", "c"}, {"C", "c", "a"}}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(local_moves_form_chain(c.actions), c.chain) << c.what;
}

TEST(LocalMoveJournal, ChainsAndItemsLeavingAMovingFolderAreJournalled) {
    struct Case {
        const char* what;
        std::vector<MoveLocal> actions;
        bool journal;
    };
    const Case cases[] = {
        {"no moves", {}, false},
        {"a folder and its child carried along", {{"A", "a", "b"}, {"X", "a/x", "b/x"}}, false},
        {"a child two levels down carried along", {{"A", "a", "b"}, {"X", "a/s/x", "b/s/x"}}, false},
        {"a swap", {{"A", "a", "b"}, {"B", "b", "a"}}, true},
        {"a child leaving its moving folder", {{"A", "a", "b"}, {"X", "a/x", "c/x"}}, true},
        {"a child renamed inside its moving folder", {{"A", "a", "b"}, {"X", "a/x", "b/y"}}, true},
        {"a folder leaving a moving folder with its own child",
         {{"A", "a", "b"}, {"S", "a/s", "c/s"}, {"X", "a/s/x", "c/s/x"}},
         true},
        {"a moving folder inside one that stays", {{"S", "a/s", "c/s"}, {"X", "a/s/x", "c/s/x"}}, false},
        {"paths that only start alike", {{"A", "a", "b"}, {"X", "ab/x", "c/x"}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(local_moves_need_journal(c.actions), c.journal) << c.what;
}

class LocalMoves : public MovesFixture {
protected:
    PhaseResult run_phase(std::vector<MoveLocal> actions, const RemoteInventory& remote, std::uint64_t total = 0) {
        run_.emplace(engine, remote, stats, total ? total : actions.size());
        return run_move_local_phase(*run_, std::move(actions));
    }
    const FailedIds& failed_ids() const { return run_->failed_ids; }
    // An empty root and store, for the next case of a table.
    void start_afresh() {
        fs::remove_all(root());
        fs::create_directory(root());
        engine.open_root(root().string());
        exec("DELETE FROM entries; DELETE FROM activity_log;");
        stats = {};
    }
    std::uint64_t done() const { return run_->done; }

    // The file of the folder `rel` whose name matches a conflict copy of `name` (stem, extension).
    std::vector<std::string> conflict_copies(const std::string& rel, const std::string& stem, const std::string& ext) {
        const std::regex form(std::regex_replace(stem, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                              R"( \(conflit de PC-1 \d{4}-\d{2}-\d{2} \d{2}h\d{2} [0-9a-f]{32}\))" + ext);
        std::vector<std::string> out;
        for (const auto& [name, content] : listing(rel)) {
            if (std::regex_match(name, form)) out.push_back(name);
        }
        return out;
    }

    ApplyStats stats;
    std::optional<PlanRun> run_;
};

TEST_F(LocalMoves, FolderMovedToAFreePlaceTakesItsTrackedContentAlong) {
    mkdir("a/sub");
    write("a/x.txt", "x");
    write("a/sub/y.txt", "y");
    track("A", "a");
    track("X", "a/x.txt");
    track("Y", "a/sub/y.txt");
    put(entry("O", "file", "ab"));  // a path that only starts like the folder's
    const RemoteInventory remote = make_inventory({remote_item("A", "b", "P", "u9")});

    TargetLog log;
    ASSERT_TRUE(run_phase({{"A", "a", "b"}}, remote));
    EXPECT_EQ(read("b/x.txt"), "x");
    EXPECT_EQ(read("b/sub/y.txt"), "y");
    EXPECT_FALSE(exists("a"));
    EXPECT_EQ(tracked(), (std::vector<std::string>{"A=b", "O=ab", "X=b/x.txt", "Y=b/sub/y.txt"}));
    const TrackedEntry moved = by_id("A").value();
    EXPECT_EQ(moved.name, "b");
    EXPECT_EQ(moved.parent_remote_id, "P");
    EXPECT_EQ(moved.remote_updated_at, "u9");
    EXPECT_EQ(moved.item_type, "folder");
    EXPECT_EQ(activity(), (std::vector<ActivityEntry>{row("move", "b", "down", "a")}));
    EXPECT_EQ(stats, (ApplyStats{.moved = 1}));
    EXPECT_EQ(events, (std::vector<ProgressEvent>{{"apply", 1, 1, "b"}}));
    EXPECT_TRUE(failed_ids().empty());
    EXPECT_TRUE(log.lines().empty());
    // A single move whose destination is free never touches the journal.
    EXPECT_FALSE(exists(".zorvik/moves"));
    EXPECT_EQ(config(kLocalMoveJournalKey), std::nullopt);
}

TEST_F(LocalMoves, MissingSourceCountsAsMovedAndOnlyTheStoreFollows) {
    put(entry("A", "folder", "a"));
    put(entry("X", "file", "a/x.txt"));
    // The remote inventory does not hold the item: only the paths below it move.
    ASSERT_TRUE(run_phase({{"A", "a", "b"}}, make_inventory({})));
    EXPECT_FALSE(exists("b"));
    EXPECT_EQ(tracked(), (std::vector<std::string>{"A=a", "X=b/x.txt"}));
    EXPECT_EQ(activity(), (std::vector<ActivityEntry>{row("move", "b", "down", "a")}));
    EXPECT_EQ(stats.moved, 1u);
}

TEST_F(LocalMoves, FoldersMoveBeforeTheirDescendants) {
    write("a/x.txt", "x");
    track("A", "a");
    track("X", "a/x.txt");
    const RemoteInventory remote =
        make_inventory({remote_item("A", "b", std::nullopt, "uA"), remote_item("X", "x.txt", "A", "uX")});
    ASSERT_TRUE(run_phase({{"X", "a/x.txt", "b/x.txt"}, {"A", "a", "b"}}, remote));
    EXPECT_EQ(read("b/x.txt"), "x");
    EXPECT_EQ(tracked(), (std::vector<std::string>{"A=b", "X=b/x.txt"}));
    EXPECT_EQ(by_id("X")->parent_remote_id, "A");
    EXPECT_EQ(events, (std::vector<ProgressEvent>{{"apply", 1, 2, "b"}, {"apply", 2, 2, "b/x.txt"}}));
    EXPECT_EQ(stats.moved, 2u);
}

// A file moves into a folder that itself arrives from deeper down: the folder is put in place
// first, so the file lands inside it rather than in a folder made in its way.
TEST_F(LocalMoves, AnItemMovingIntoAnArrivingFolderLandsInsideIt) {
    write("p/q/garde.txt", "garde");
    write("z.txt", "z");
    track("Q", "p/q");
    track("K", "p/q/garde.txt");
    track("Z", "z.txt");
    const RemoteInventory remote = make_inventory(
        {remote_item("Q", "r"), remote_item("K", "garde.txt", "Q"), remote_item("Z", "z.txt", "Q")});
    ASSERT_TRUE(run_phase({{"Z", "z.txt", "r/z.txt"}, {"K", "p/q/garde.txt", "r/garde.txt"}, {"Q", "p/q", "r"}},
                          remote));
    EXPECT_EQ(listing("r"), (std::map<std::string, std::string>{{"garde.txt", "garde"}, {"z.txt", "z"}}));
    EXPECT_EQ(listing(""), (std::map<std::string, std::string>{{"p", "<dir>"}, {"r", "<dir>"}}));
    EXPECT_EQ(tracked(), (std::vector<std::string>{"K=r/garde.txt", "Q=r", "Z=r/z.txt"}));
    EXPECT_EQ(stats, (ApplyStats{.moved = 3}));
}

TEST_F(LocalMoves, UntrackedDestinationIsKeptAsAConflictCopy) {
    write("a.txt", "contenu suivi");
    write("d/b.txt", "contenu local jamais synchronisé");
    track("A", "a.txt");
    ASSERT_TRUE(run_phase({{"A", "a.txt", "d/b.txt"}}, make_inventory({remote_item("A", "b.txt")})));

    EXPECT_EQ(read("d/b.txt"), "contenu suivi");
    const auto copies = conflict_copies("d", "b", ".txt");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read("d/" + copies[0]), "contenu local jamais synchronisé");
    EXPECT_EQ(activity(), (std::vector<ActivityEntry>{row("conflict", "d/b.txt", std::nullopt, "d/" + copies[0]),
                                                      row("move", "d/b.txt", "down", "a.txt")}));
    EXPECT_EQ(tracked(), (std::vector<std::string>{"A=d/b.txt"}));
    EXPECT_EQ(stats.moved, 1u);
}

TEST_F(LocalMoves, DestinationHeldByAnotherTrackedItemSuspendsTheMove) {
    for (const bool server_knows_it : {true, false}) {
        exec("DELETE FROM entries; DELETE FROM activity_log;");
        write("a", "a");
        write("b", "b");
        track("A", "a");
        track("B", "b");
        std::vector<RemoteSpec> items = {remote_item("A", "b")};
        if (server_knows_it) items.push_back(remote_item("B", "b"));
        stats = {};
        TargetLog log;
        ASSERT_TRUE(run_phase({{"A", "a", "b"}, {"C", "c", "e"}}, make_inventory(items)));
        EXPECT_EQ(read("a"), "a");
        EXPECT_EQ(read("b"), "b");
        EXPECT_EQ(tracked(), (std::vector<std::string>{"A=a", "B=b"}));
        EXPECT_EQ(failed_ids(), (FailedIds{"A"}));
        EXPECT_EQ(stats, (ApplyStats{.moved = 1, .failed = 1}));  // the other move went on
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "warning move local a → b: " + std::string(kDestinationTrackedText)}));
        EXPECT_EQ(activity(), (std::vector<ActivityEntry>{row("move", "e", "down", "c")}));
    }
}

// The store gives a path to one item only. A move whose destination would keep, once the
// phase's moves have carried the rows along, the row of another item that none of them takes
// away (moved, renamed or deleted here, its own action still to come) waits for a later pass;
// a journalled batch could not record it, and would stop every later pass on that row.
TEST_F(LocalMoves, ADestinationWhoseRowAnotherItemKeepsWaitsForALaterPass) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // path, content ("" for a folder)
        std::vector<std::pair<std::string, std::string>> rows;   // id, path (a file gone from it when absent above)
        std::vector<MoveLocal> actions;
        std::vector<RemoteSpec> remote;
        std::map<std::string, std::string> after;  // path, content
        std::vector<std::string> tracked;
        std::vector<std::string> warnings;
        ApplyStats stats;
    };
    const std::string held = std::string(kDestinationTrackedText);
    const Case cases[] = {
        {"journalled, the subfolder's move carries the row of a file renamed here onto the destination",
         {{"d", ""}, {"d/s", ""}, {"d/a", "a"}, {"d/s/B", "b renommé"}},
         {{"D", "d"}, {"S", "d/s"}, {"X", "d/a"}, {"Y", "d/s/b"}},
         {{"D", "d", "e"}, {"S", "d/s", "e/s"}, {"X", "d/a", "e/s/b"}},
         {remote_item("D", "e"), remote_item("S", "s", "D"), remote_item("X", "b", "S"), remote_item("Y", "b", "D")},
         {{"e/a", "a"}, {"e/s/B", "b renommé"}},
         {"D=e", "S=e/s", "X=e/a", "Y=e/s/b"},
         {"warning move local d/a → e/s/b: " + held},
         {.moved = 2, .failed = 1}},
        {"journalled, the same row of an item gone from the server",
         {{"d", ""}, {"d/s", ""}, {"d/a", "a"}},
         {{"D", "d"}, {"S", "d/s"}, {"X", "d/a"}, {"Y", "d/s/b"}},
         {{"D", "d", "e"}, {"S", "d/s", "e/s"}, {"X", "d/a", "e/s/b"}},
         {remote_item("D", "e"), remote_item("S", "s", "D"), remote_item("X", "b", "S"),
          remote_item("Y", "b", "D", "u2", true)},
         {{"e/a", "a"}},
         {"D=e", "S=e/s", "X=e/a", "Y=e/s/b"},
         {"warning move local d/a → e/s/b: " + held},
         {.moved = 2, .failed = 1}},
        {"on its own, nothing on disk at the destination",
         {{"a", "a"}, {"c", "b renommé"}},
         {{"X", "a"}, {"Y", "b"}},
         {{"X", "a", "b"}},
         {remote_item("X", "b"), remote_item("Y", "y")},
         {{"a", "a"}, {"c", "b renommé"}},
         {"X=a", "Y=b"},
         {"warning move local a → b: " + held},
         {.failed = 1}},
        {"a row that its folder's move carries away leaves the destination free",
         {{"d", ""}, {"d/b", "z"}, {"x", "x"}},
         {{"D", "d"}, {"Z", "d/b"}, {"X", "x"}},
         {{"D", "d", "e"}, {"X", "x", "d/b"}},
         {remote_item("D", "e"), remote_item("Z", "b", "D"), remote_item("X", "b")},
         {{"e/b", "z"}, {"d/b", "x"}},
         {"D=e", "X=d/b", "Z=e/b"},
         {},
         {.moved = 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_afresh();
        for (const auto& [path, content] : c.files) {
            if (content.empty()) {
                mkdir(path);
            } else {
                write(path, content);
            }
        }
        for (const auto& [id, path] : c.rows) {
            if (exists(path)) {
                track(id, path);
            } else {
                put(entry(id, "file", path));
            }
        }
        TargetLog log;
        const auto ran = run_phase(c.actions, make_inventory(c.remote));
        if (!ran) {
            ADD_FAILURE() << ran.error();
            continue;
        }
        for (const auto& [path, content] : c.after) EXPECT_EQ(read(path), content) << path;
        EXPECT_EQ(tracked(), c.tracked);
        EXPECT_EQ(log.lines(), c.warnings);
        EXPECT_EQ(stats, c.stats);
        FailedIds failed;
        if (c.stats.failed > 0) failed.insert("X");
        EXPECT_EQ(failed_ids(), failed);
        EXPECT_EQ(config(kLocalMoveJournalKey), std::nullopt);
    }
}

TEST_F(LocalMoves, DestinationOfAnItemGoneFromTheServerIsQuarantinedOrKept) {
    struct Case {
        const char* what;
        bool edited;  // the occupant changed since its last sync
    };
    for (const Case c : {Case{"unchanged occupant", false}, Case{"edited occupant", true}}) {
        exec("DELETE FROM entries; DELETE FROM activity_log;");
        fs::remove_all(root() / ".zorvik");
        write("a", "a");
        write("b", "ancien b");
        track("A", "a");
        track("B", "b");
        if (c.edited) write("b", "ancien b modifié");
        ASSERT_TRUE(run_phase({{"A", "a", "b"}},
                              make_inventory({remote_item("A", "b"), remote_item("B", "b", std::nullopt, "u2", true)})));
        EXPECT_EQ(read("b"), "a") << c.what;
        EXPECT_EQ(tracked(), (std::vector<std::string>{"A=b"})) << c.what;
        if (c.edited) {
            const auto copies = conflict_copies("", "b", "");
            ASSERT_EQ(copies.size(), 1u) << c.what;
            EXPECT_EQ(read(copies[0]), "ancien b modifié");
            EXPECT_EQ(quarantined(), std::multiset<std::string>{}) << c.what;
        } else {
            EXPECT_EQ(quarantined(), std::multiset<std::string>{"b"}) << c.what;
            EXPECT_EQ(zorvik::testing::read_file(quarantined_path("b")), "ancien b") << c.what;
            EXPECT_EQ(activity(), (std::vector<ActivityEntry>{row("move", "b", "down", "a")})) << c.what;
        }
    }
}

TEST_F(LocalMoves, DestinationTrackedUnderTheMovedItemsOwnIdIsKeptAsAConflictCopy) {
    write("a", "source");
    write("b", "déjà là");
    put(entry("A", "file", "b"));
    ASSERT_TRUE(run_phase({{"A", "a", "b"}}, make_inventory({remote_item("A", "b")})));
    EXPECT_EQ(read("b"), "source");
    const auto copies = conflict_copies("", "b", "");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read(copies[0]), "déjà là");
    // The item lives on the server and now stands at b: its row stays and says so.
    EXPECT_EQ(tracked(), std::vector<std::string>{"A=b"});
    EXPECT_EQ(stats.moved, 1u);
}

// On a file system that folds letter case, "A.txt" and "a.txt" name one file; a second hard
// link to the source stands for that alias here.
TEST_F(LocalMoves, AnOccupantThatIsTheSourceItselfIsNoOccupant) {
    write("a.txt", "contenu");
    track("A", "a.txt");
    ASSERT_EQ(::link(at("a.txt").c_str(), at("A.txt").c_str()), 0);
    ASSERT_TRUE(run_phase({{"A", "a.txt", "A.txt"}}, make_inventory({remote_item("A", "A.txt")})));
    EXPECT_EQ(read("A.txt"), "contenu");
    EXPECT_TRUE(conflict_copies("", "A", ".txt").empty());
    EXPECT_TRUE(conflict_copies("", "a", ".txt").empty());
    EXPECT_EQ(tracked(), std::vector<std::string>{"A=A.txt"});
    EXPECT_EQ(activity(), (std::vector<ActivityEntry>{row("move", "A.txt", "down", "a.txt")}));
    EXPECT_EQ(stats, (ApplyStats{.moved = 1}));
}

// Two names of one file that the disk keeps apart (a hard link of the user's) are two files: the
// other name, standing at the destination, is dealt with as any other file standing there, and
// the move then takes the source's name away. Only where the disk folds the two names to one is
// it the source itself.
TEST_F(LocalMoves, AnotherNameOfTheSourcesFileIsAnotherFile) {
    struct Case {
        const char* what;
        NameFolding folding;
        std::string other;                // the other name of the source's file, at the move's destination
        bool tracked_and_gone;            // tracked as B, an item that the service deleted
        std::vector<std::string> copies;  // conflict copies beside the destination
        std::multiset<std::string> quarantined;
    };
    const Case cases[] = {
        {"an untracked hard link", kFoldsNothing, "b.txt", false, {"b"}, {}},
        {"an untracked hard link spelt as the source in capitals", kFoldsNothing, "A.txt", false, {"A"}, {}},
        {"a hard link tracked as an item the service deleted", kFoldsNothing, "b.txt", true, {}, {"b.txt"}},
        {"the source's name in capitals, on a disk that folds case",
         NameFolding{.letter_case = true},
         "A.txt",
         false,
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_afresh();
        engine.name_folding = c.folding;
        write("a.txt", "contenu");
        track("A", "a.txt");
        ASSERT_EQ(::link(at("a.txt").c_str(), at(c.other).c_str()), 0);
        std::vector<RemoteSpec> remote{remote_item("A", c.other)};
        if (c.tracked_and_gone) {
            track("B", c.other);
            remote.push_back(remote_item("B", c.other, std::nullopt, "u2", true));
        }
        ASSERT_TRUE(run_phase({{"A", "a.txt", c.other}}, make_inventory(remote)));
        EXPECT_EQ(read(c.other), "contenu");
        const std::string stem = c.other.substr(0, c.other.size() - 4);
        const auto copies = conflict_copies("", stem, ".txt");
        ASSERT_EQ(copies.size(), c.copies.size());
        for (const std::string& copy : copies) EXPECT_EQ(read(copy), "contenu");
        EXPECT_EQ(quarantined(), c.quarantined);
        // A hard link stands for the folded spelling: there both names stay, as one file would.
        if (!c.folding.any()) {
            EXPECT_FALSE(exists("a.txt"));
        }
        EXPECT_EQ(tracked(), std::vector<std::string>{"A=" + c.other});
        EXPECT_EQ(stats, (ApplyStats{.moved = 1}));
    }
    engine.name_folding.reset();
}

// A file saved at the destination of a move while its occupant, unchanged and gone from the
// server, goes into quarantine: that save stays at its place and the move waits for the next pass.
// Saved before the occupant's own call (its rename, or where the flags are refused its link), it
// goes back from the quarantine; saved while the occupant's old name goes (no flags), it stays.
TEST_F(LocalMoves, ASaveAtTheDestinationWhileItsOccupantGoesIntoQuarantineStays) {
    using zorvik::testing::DiskCall;
    struct Case {
        const char* what;
        bool flags;
        DiskCall call;  // the occupant's call just before which the file is saved
        std::multiset<std::string> quarantined;
        std::vector<std::string> tracked;
    };
    const Case cases[] = {
        {"renameat2's flags: its rename", true, DiskCall::Rename, {}, {"A=a", "B=b"}},
        {"no flags: its link", false, DiskCall::Link, {}, {"A=a", "B=b"}},
        {"no flags: its old name's going", false, DiskCall::Rename, {"b"}, {"A=a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_afresh();
        write("a", "a");
        write("b", "ancien b");
        track("A", "a");
        track("B", "b");
        // The editor's save: a new file renamed over the name.
        zorvik::testing::FailingDisk save({.call = c.call, .name = "b", .before = [&] {
                                               write("b.enregistrement", "enregistré");
                                               fs::rename(at("b.enregistrement"), at("b"));
                                           }});
        zorvik::testing::NoRenameFlags no_flags(EINVAL, save);
        {
            const ScopedDisk in_use(c.flags ? static_cast<Disk&>(save) : no_flags);
            ASSERT_TRUE(run_phase(
                {{"A", "a", "b"}},
                make_inventory({remote_item("A", "b"), remote_item("B", "b", std::nullopt, "u2", true)})));
        }
        EXPECT_EQ(read("a"), "a");
        EXPECT_EQ(read("b"), "enregistré");
        EXPECT_EQ(quarantined(), c.quarantined);
        if (!c.quarantined.empty()) {
            EXPECT_EQ(zorvik::testing::read_file(quarantined_path("b")), "ancien b");
        }
        EXPECT_EQ(tracked(), c.tracked);
        EXPECT_EQ(stats, (ApplyStats{.failed = 1}));
        EXPECT_EQ(failed_ids(), (FailedIds{"A"}));
    }
}

// In a batch that goes through the journal, another name of a source's file standing at that
// source's destination (a hard link of the user's) is another file: it is kept as a conflict copy,
// as a move of its own keeps it, never taken for the item once it is parked.
TEST_F(LocalMoves, AnotherNameOfASourcesFileAtAJournalledDestinationIsKept) {
    engine.name_folding = kFoldsNothing;
    write("a", "contenu a");
    write("d", "contenu d");
    track("A", "a");
    track("D", "d");
    ASSERT_EQ(::link(at("a").c_str(), at("c").c_str()), 0);
    ASSERT_TRUE(run_phase({{"A", "a", "c"}, {"D", "d", "a"}},
                          make_inventory({remote_item("A", "c"), remote_item("D", "a")})));
    EXPECT_EQ(read("c"), "contenu a");
    EXPECT_EQ(read("a"), "contenu d");
    EXPECT_FALSE(exists("d"));
    const auto copies = conflict_copies("", "c", "");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read(copies[0]), "contenu a");
    EXPECT_EQ(tracked(), (std::vector<std::string>{"A=c", "D=a"}));
    EXPECT_EQ(stats, (ApplyStats{.moved = 2}));
    EXPECT_TRUE(listing(".zorvik/moves").empty());
    engine.name_folding.reset();
}

// Another device moved folder a to b, and a file of a elsewhere (or to another name in it): the
// file ends where the server put it, not where its folder's move would carry it.
TEST_F(LocalMoves, AFileMovedOutOfAMovingFolderEndsWhereTheServerPutIt) {
    struct Case {
        const char* shape;
        std::string file_to;
        std::vector<std::string> tracked;
    };
    const Case cases[] = {
        {"moved to another folder", "c/x.txt", {"A=b", "K=b/garde.txt", "X=c/x.txt"}},
        {"renamed inside the moved folder", "b/y.txt", {"A=b", "K=b/garde.txt", "X=b/y.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        start_afresh();
        write("a/x.txt", "x");
        write("a/garde.txt", "reste");
        track("A", "a");
        track("X", "a/x.txt");
        track("K", "a/garde.txt");
        const RemoteInventory remote = make_inventory({remote_item("A", "b"), remote_item("K", "garde.txt", "A"),
                                                       remote_item("X", fs::path(c.file_to).filename().string())});
        ASSERT_TRUE(run_phase({{"X", "a/x.txt", c.file_to}, {"K", "a/garde.txt", "b/garde.txt"}, {"A", "a", "b"}},
                              remote));
        EXPECT_EQ(read(c.file_to), "x");
        EXPECT_EQ(read("b/garde.txt"), "reste");
        EXPECT_FALSE(exists("a"));
        EXPECT_FALSE(exists("b/x.txt"));
        EXPECT_EQ(tracked(), c.tracked);
        EXPECT_EQ(stats, (ApplyStats{.moved = 3}));
        EXPECT_TRUE(failed_ids().empty());
    }
}

TEST_F(LocalMoves, ANormalisationOnlyRenameNeverOverwritesAnotherItem) {
    const std::string decomposed = "cafe\xcc\x81.txt";  // e + combining acute accent
    const std::string composed = "caf\xc3\xa9.txt";

    write(decomposed, "nfd");
    track("A", decomposed);
    ASSERT_TRUE(run_phase({{"A", decomposed, composed}}, make_inventory({remote_item("A", composed)})));
    EXPECT_EQ(read(composed), "nfd");
    EXPECT_FALSE(exists(decomposed));
    EXPECT_EQ(tracked(), (std::vector<std::string>{"A=" + composed}));

    // Where the file system keeps both forms apart, the other one is a different file.
    exec("DELETE FROM entries; DELETE FROM activity_log;");
    write(decomposed, "nfd");
    write(composed, "nfc, jamais synchronisé");
    track("A", decomposed);
    ASSERT_TRUE(run_phase({{"A", decomposed, composed}}, make_inventory({remote_item("A", composed)})));
    EXPECT_EQ(read(composed), "nfd");
    const auto copies = conflict_copies("", "caf\xc3\xa9", ".txt");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read(copies[0]), "nfc, jamais synchronisé");
}

TEST_F(LocalMoves, FailuresStayInsideTheirMove) {
    write("a", "a");
    write("f", "un fichier");
    write("c", "c");
    track("A", "a");
    track("C", "c");
    TargetLog log;
    // The first destination needs a folder where a file stands.
    ASSERT_TRUE(run_phase({{"A", "a", "f/a"}, {"C", "c", "d"}}, make_inventory({})));
    EXPECT_EQ(read("a"), "a");
    EXPECT_EQ(read("d"), "c");
    EXPECT_EQ(stats, (ApplyStats{.moved = 1, .failed = 1}));
    EXPECT_EQ(failed_ids(), (FailedIds{"A"}));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("warning move local a → f/a: ")) << log.lines()[0];

    // Without a sync root every move fails with the root's text.
    SyncEngine rootless;
    rootless.store = store_;
    stats = {};
    const RemoteInventory none = make_inventory({});
    PlanRun run(rootless, none, stats, 1);
    ASSERT_TRUE(run_move_local_phase(run, {{"C", "d", "e"}}));
    EXPECT_EQ(stats.failed, 1u);
}

TEST_F(LocalMoves, CancellationEndsThePhaseBeforeTheNextMove) {
    write("a", "a");
    track("A", "a");
    engine.cancel_flag = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(run_phase({{"A", "a", "b"}}, make_inventory({})), std::unexpected(kCancelled));
    EXPECT_EQ(read("a"), "a");
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(stats, ApplyStats{});
}

TEST_F(LocalMoves, SwappedFilesGoThroughTheJournal) {
    write("a", "contenu a");
    write("b", "contenu b");
    track("A", "a");
    track("B", "b");
    ASSERT_TRUE(run_phase({{"A", "a", "b"}, {"B", "b", "a"}}, make_inventory({remote_item("A", "b")}), 5));
    EXPECT_EQ(read("a"), "contenu b");
    EXPECT_EQ(read("b"), "contenu a");
    EXPECT_EQ(tracked(), (std::vector<std::string>{"A=b", "B=a"}));
    EXPECT_EQ(stats, (ApplyStats{.moved = 2}));
    EXPECT_EQ(done(), 2u);
    EXPECT_TRUE(events.empty());  // a journalled batch reports no progress of its own
    EXPECT_EQ(config(kLocalMoveJournalKey), std::nullopt);
    EXPECT_TRUE(listing(".zorvik/moves").empty());
}

TEST_F(LocalMoves, AnAbandonedBatchCountsEveryMoveAsFailed) {
    // A named pipe is hashed by nobody; when the replay checks it, it cannot be moved safely.
    ASSERT_EQ(::mkfifo(at("a").c_str(), 0600), 0);
    write("b", "contenu b");
    put(entry("A", "file", "a"));
    track("B", "b");
    ASSERT_TRUE(run_phase({{"A", "a", "b"}, {"B", "b", "a"}}, make_inventory({})));
    EXPECT_EQ(read("b"), "contenu b");
    EXPECT_EQ(stats, (ApplyStats{.failed = 2}));
    EXPECT_EQ(failed_ids(), (FailedIds{"A", "B"}));
    EXPECT_EQ(done(), 2u);
    EXPECT_EQ(config(kLocalRetryPendingKey), "1");
    EXPECT_EQ(config(kLocalMoveJournalKey), std::nullopt);
}

// The same move made here and on the service, in a batch that needs the journal (a file leaves
// its moving folder, or two files swap): the item already stands at its destination and only its
// row follows; the batch does not take its empty source for a vanished one.
TEST_F(LocalMoves, AMoveAlreadyMadeHereLeavesAJournalledBatch) {
    struct Case {
        const char* shape;
        std::map<std::string, std::string> disk;  // before the phase
        std::vector<MoveLocal> actions;
        std::map<std::string, std::string> files;  // after it
        std::vector<std::string> tracked;
    };
    const Case cases[] = {
        {"a file renamed in letter case beside a file leaving its moving folder",
         {{"d/s/x.txt", "x"}, {"N.txt", "notes"}, {"e", "e"}, {"f", "f"}},
         {{"S", "d/s", "d/t"}, {"X", "d/s/x.txt", "x.txt"}, {"N", "n.txt", "N.txt"}},
         {{"N.txt", "notes"}, {"x.txt", "x"}, {"e", "e"}, {"f", "f"}},
         {"D=d", "E=e", "F=f", "N=N.txt", "S=d/t", "X=x.txt"}},
        {"a folder renamed in letter case whose file leaves it, beside a swap",
         {{"d/S/x.txt", "x"}, {"n.txt", "notes"}, {"e", "e"}, {"f", "f"}},
         {{"S", "d/s", "d/S"}, {"X", "d/s/x.txt", "x.txt"}, {"E", "e", "f"}, {"F", "f", "e"}},
         {{"n.txt", "notes"}, {"x.txt", "x"}, {"e", "f"}, {"f", "e"}},
         {"D=d", "E=f", "F=e", "N=n.txt", "S=d/S", "X=x.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        start_afresh();
        for (const auto& [rel, content] : c.disk) write(rel, content);
        for (const auto& [id, type, rel] : {std::tuple{"D", "folder", "d"}, {"S", "folder", "d/s"},
                                             {"X", "file", "d/s/x.txt"}, {"N", "file", "n.txt"},
                                             {"E", "file", "e"}, {"F", "file", "f"}}) {
            put(entry(id, type, rel));
        }
        std::vector<RemoteSpec> items;
        for (const MoveLocal& move : c.actions) {
            items.push_back(remote_item(move.remote_id, fs::path(move.to_rel).filename().string()));
        }
        ASSERT_TRUE(run_phase(c.actions, make_inventory(items)));
        for (const auto& [rel, content] : c.files) EXPECT_EQ(read(rel), content) << rel;
        EXPECT_FALSE(exists("d/s"));
        EXPECT_EQ(tracked(), c.tracked);
        EXPECT_EQ(stats, (ApplyStats{.moved = c.actions.size()}));
        EXPECT_TRUE(failed_ids().empty());
        EXPECT_EQ(config(kLocalMoveJournalKey), std::nullopt);
        EXPECT_EQ(config(kLocalRetryPendingKey), std::nullopt);
    }
}

TEST_F(LocalMoves, AJournalThatCannotBePreparedEndsTheRun) {
    write("b", "contenu b");
    track("B", "b");
    put(entry("A", "file", "a"));  // its file is gone
    EXPECT_EQ(run_phase({{"A", "a", "b"}, {"B", "b", "a"}}, make_inventory({})),
              std::unexpected(std::string("No such file or directory (os error 2)")));
    EXPECT_EQ(read("b"), "contenu b");
    EXPECT_EQ(config(kLocalMoveJournalKey), std::nullopt);
    EXPECT_EQ(stats, ApplyStats{});
}

// The reconciler plans a.txt -> b.txt for a file moved on the server while an untracked local
// file with other content stands at b.txt: after the plan runs, that content is still there.
TEST_F(LocalMoves, RemoteMoveOntoAnUntrackedLocalFileKeepsItsContent) {
    const fixtures::World world = fixtures::remote_move_onto_untracked_local_file();
    write("a.txt", "contenu suivi");
    write("b.txt", "contenu local non suivi");
    track("A", "a.txt");
    const RemoteInventory remote = world.remote();
    auto failed = apply_plan(engine, world.plan(), remote, stats);
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_TRUE(failed->empty());

    EXPECT_EQ(read("b.txt"), "contenu suivi");
    EXPECT_FALSE(exists("a.txt"));
    std::vector<std::string> kept;
    for (const auto& item : fs::recursive_directory_iterator(root())) {
        if (item.is_regular_file() && zorvik::testing::read_file(item.path()) == "contenu local non suivi") {
            kept.push_back(fs::relative(item.path(), root()).string());
        }
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(kept[0], "b.txt");
    EXPECT_EQ(tracked(), std::vector<std::string>{"A=b.txt"});
    EXPECT_EQ(stats, (ApplyStats{.moved = 1}));
}

}  // namespace
}  // namespace zorvik::sync
