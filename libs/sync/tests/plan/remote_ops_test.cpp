// The plan phases that change the drive service, against the fake drive service.

#include "sync/plan/remote_ops.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "plan_fixture.hpp"
#include "support/signed_in.hpp"
#include "sync/tests/test_values.hpp"
#include "../transfer/transfer_fixture.hpp"

namespace zorvik::sync {
namespace {

using fixtures::kCancelled;

using plan_testing::PlanFixture;
using plan_testing::row;
using plan_testing::TargetLog;
using zorvik::testing::kPersonalSpace;
using transfer_testing::respond;



// Runs the mkdir, move, trash and forget phases of a plan against a fake drive service and
// compares what each leaves behind: the requests sent, the tracked entries, the activity rows, the
// counters and the logged warnings. A test first seeds the drive and the store, sets the inventory
// if the service has to differ from the store, then calls one of the phase helpers. Each helper
// call builds a new PlanRun, so failed_ids tells of the last call alone, whereas stats adds up
// until a test resets it.
class RemoteOpsTest : public PlanFixture {
  public:
    // The base fixture goes first, since it prepares the engine that is then pointed at the fake
    // service. Clearing the requests last makes a test start from an empty list, so exact
    // comparisons hold.
    void SetUp() override {
        PlanFixture::SetUp();
        engine.client = remote.client();
        drive().clear_requests();
    }
    zorvik::testing::FakeDrive& drive() { return remote.drive(); }

    // Action is deduced from the vector and Phase from the callable, so one helper serves each
    // kind of action. The PlanRun is kept in a member because tests read its failed_ids after the
    // phase has returned.
    template <class Action, class Phase>
    PhaseResult run_phase(Phase phase, std::vector<Action> actions, std::uint64_t total = 0) {
        // A total of 0 stands for the number of actions given, which has to be read before the
        // vector is moved away on the next line. Two trash actions therefore report progress out
        // of 2, even when one of them is dropped as covered by the other.
        run = std::make_unique<PlanRun>(engine, inventory, stats, total ? total : actions.size());
        return phase(*run, std::move(actions));
    }
    PhaseResult mkdir_remote(std::vector<MkdirRemote> a) { return run_phase(run_mkdir_remote_phase, std::move(a)); }
    PhaseResult move_remote(std::vector<MoveRemote> a) {
        // run_phase passes the vector on as an rvalue; the lambda gives it a name, so that the
        // phase receives an lvalue.
        return run_phase<MoveRemote>([](PlanRun& r, std::vector<MoveRemote> v) { return run_move_remote_phase(r, v); },
                                     std::move(a));
    }
    PhaseResult trash_remote(std::vector<TrashRemote> a) { return run_phase(run_trash_remote_phase, std::move(a)); }
    PhaseResult forget(std::vector<ForgetEntry> a) {
        return run_phase<ForgetEntry>([](PlanRun& r, std::vector<ForgetEntry> v) { return run_forget_entry_phase(r, v); },
                                      std::move(a));
    }

    // An empty store tracking fresh folders of the service (named after `tag`) as a and b, and
    // a/x.txt; `ids` maps a and b to their remote ids. Returns x.txt's id.
    std::string track_x_in_fresh_folders(const std::string& tag, std::map<std::string, std::string>& ids) {
        // Callers loop over cases that reuse the same local paths, so the rows of the previous
        // case have to go. The drive is not emptied, which is why the folder names there carry the
        // tag.
        exec("DELETE FROM entries");
        for (const std::string local : {"a", "b"}) {
            // The service's name differs from the local one, for instance "amove only" against
            // "a". Requests name folders by id, so the difference does not show in them.
            ids[local] = drive().add_folder(kPersonalSpace, std::nullopt, local + tag);
            put(entry(ids[local], "folder", local));
        }
        const std::string id = drive().add_file(kPersonalSpace, ids["a"], "x.txt", "x");
        put(entry(id, "file", "a/x.txt", ids["a"]));
        return id;
    }

    // "METHOD path" of every request since the last clear.
    std::vector<std::string> requests() const {
        // The start of the body follows the path as a third part. A request without a body thus
        // ends in a blank, which the expected DELETE lines have to include.
        std::vector<std::string> out;
        for (const auto& r : remote.drive().requests()) out.push_back(r.method + " " + r.path + " " + r.body_head);
        return out;
    }
    // The requests a move of file `id` sends: its rename to `new_name`, then its move to the
    // folder `parent_id` (the space's root when none), each when asked.
    static std::vector<std::string> move_requests(const std::string& id, bool rename, bool move,
                                                  const std::string& new_name,
                                                  const std::optional<std::string>& parent_id) {
        // The rename comes before the move when both are asked for. The addresses and the "folder"
        // key are those of files; a folder is moved through its own address with the key "parent".
        std::vector<std::string> want;
        if (rename) want.push_back("PATCH /api/v1/drive/files/" + id + "/ {\"name\":\"" + new_name + "\"}");
        if (move) {
            want.push_back("PATCH /api/v1/drive/files/" + id + "/move/ {\"folder\":" +
                           (parent_id ? "\"" + *parent_id + "\"" : std::string("null")) + "}");
        }
        return want;
    }
    // A remote folder with its tracked entry.
    std::string tracked_remote_folder(const std::string& rel, std::optional<std::string> parent = std::nullopt) {
        // The folder is placed on the drive directly, without adding to the recorded requests. The
        // parent only goes into the store's entry: left out, the entry reads as lying at the root,
        // whatever its path says.
        const std::string id = drive().add_folder_at(kPersonalSpace, rel);
        put(entry(id, "folder", rel, std::move(parent)));
        return id;
    }
    std::string tracked_remote_file(const std::string& rel, std::optional<std::string> parent = std::nullopt) {
        const std::string id = drive().add_file_at(kPersonalSpace, rel, "contenu");
        put(entry(id, "file", rel, std::move(parent)));
        return id;
    }

    zorvik::testing::SignedInDrive remote;
    TargetLog log;
    // Stays empty unless a test fills it, and must be filled before the phase helper is called, as
    // the PlanRun is built from it.
    RemoteInventory inventory;
    ApplyStats stats;
    // Declared last, so it is destroyed before the inventory and stats it was built with.
    std::unique_ptr<PlanRun> run;
};

// The lookup has three outcomes that callers must keep apart: the root, a known folder's id, and
// an error.
TEST_F(RemoteOpsTest, ParentRemoteId) {
    const std::string a = tracked_remote_folder("a");
    // A path without a slash lies at the root, which is a success holding no id. An untracked
    // parent is an error instead, and its message names the whole parent path, x/y for x/y/z.
    EXPECT_EQ(parent_remote_id(engine, "c"), std::nullopt);
    EXPECT_EQ(parent_remote_id(engine, "a/b"), a);
    EXPECT_EQ(parent_remote_id(engine, "x/y/z"), std::unexpected(std::string("dossier parent inconnu: x/y")));
    // The lookup that has just succeeded now fails with the store's own message: a store that
    // cannot be read must not pass for a root or an unknown parent.
    store_->poison();
    EXPECT_EQ(parent_remote_id(engine, "a/b"), std::unexpected(std::string("db verrouillée")));
}

// The child is given before its parent on purpose. The phase goes by depth and keeps the given
// order among equals, so a/b, c, a runs as c, a, a/b.
TEST_F(RemoteOpsTest, MkdirRemoteCreatesParentsFirstAndRecordsEachFolder) {
    ASSERT_TRUE(mkdir_remote({{"a/b"}, {"c"}, {"a"}}));
    const auto a = drive().find(kPersonalSpace, "a");
    const auto ab = drive().find(kPersonalSpace, "a/b");
    const auto c = drive().find(kPersonalSpace, "c");
    ASSERT_TRUE(a && ab && c);
    // The last request carries the id that the service gave to a, so a must have been created and
    // recorded before a/b is sent.
    EXPECT_EQ(requests(), (std::vector<std::string>{
                              R"(POST /api/v1/drive/folders/ {"name":"c","parent":null})",
                              R"(POST /api/v1/drive/folders/ {"name":"a","parent":null})",
                              "POST /api/v1/drive/folders/ {\"name\":\"b\",\"parent\":\"" + *a + "\"}"}));
    TrackedEntry want = entry(*ab, "folder", "a/b", *a);
    // The entry must hold the service's own timestamp, so the expected value is read back from the
    // drive.
    want.remote_updated_at = drive().item(*ab)->updated_at;
    EXPECT_EQ(by_path("a/b"), want);
    EXPECT_EQ(by_path("c")->parent_remote_id, std::nullopt);
    EXPECT_EQ(stats, (ApplyStats{.folders_created = 3}));
    EXPECT_EQ(activity(), (std::vector<ActivityEntry>{row("mkdir", "c", "up"), row("mkdir", "a", "up"),
                                                      row("mkdir", "a/b", "up")}));
    EXPECT_TRUE(log.lines().empty());
}

// The prepared reply names the folder "autre" and has no timestamp. The entry still says c, the
// name asked for, and stores an empty version instead of failing.
TEST_F(RemoteOpsTest, MkdirRemoteKeepsTheRequestedNameAndAMissingVersion) {
    drive().inject_fault(respond("POST", "/api/v1/drive/folders/", 201, R"({"id":"f-1","name":"autre"})"));
    ASSERT_TRUE(mkdir_remote({{"c"}}));
    TrackedEntry want = entry("f-1", "folder", "c");
    want.remote_updated_at = "";
    EXPECT_EQ(by_id("f-1"), want);
}

TEST_F(RemoteOpsTest, MkdirRemoteFailuresAreCountedWithoutHoldingTheIdBack) {
    drive().inject_fault(respond("POST", "/api/v1/drive/folders/", 201, R"({"name":"sans-id"})"));
    // The phase succeeds although both folders fail: single failures show in the counters and the
    // log, and do not end the run. The shallower sans-id goes first, hence the order of the
    // warnings.
    ASSERT_TRUE(mkdir_remote({{"a/b"}, {"sans-id"}}));
    // a/b: its parent is unknown and no request is sent; the reply without id writes nothing.
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(count("SELECT count(*) FROM entries"), 0);
    EXPECT_EQ(stats, (ApplyStats{.failed = 2}));
    // A folder that was never recorded has no known id to hold back.
    EXPECT_TRUE(run->failed_ids.empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning mkdir distant sans-id: réponse sans id",
                                                     "warning mkdir distant a/b: dossier parent inconnu: a"}));
    EXPECT_TRUE(activity().empty());

    // The folder exists on the server, but its row cannot be written.
    fail_sql("BEFORE INSERT");
    // The request is sent before the row is written, so a refused insert leaves the folder on the
    // service without an entry. It counts as a failure all the same, and the counter goes on from
    // the earlier 2 to 3.
    ASSERT_TRUE(mkdir_remote({{"d"}}));
    EXPECT_TRUE(drive().find(kPersonalSpace, "d").has_value());
    EXPECT_EQ(log.lines().back(), "warning mkdir distant d: sqlite: refus");
    EXPECT_EQ(stats.failed, 3u);
}

// One move with the requests it should cause. A rename is due when the last part of the path
// changes and a move when the folder changes, so a/x.txt to y.txt needs both.
struct MoveCase {
    std::string name;
    std::string from, to;
    bool rename, move;
    std::optional<std::string> new_parent;  // "a", "b" or the root
};

// The inventory is empty here, so what has changed is judged from the tracked entry and the target
// path.
TEST_F(RemoteOpsTest, MoveRemoteSendsOnlyWhatChanged) {
    const MoveCase cases[] = {
        {"move only", "a/x.txt", "b/x.txt", false, true, "b"},
        {"rename only", "a/x.txt", "a/y.txt", true, false, "a"},
        {"rename then move", "a/x.txt", "y.txt", true, true, std::nullopt},
        {"nothing", "a/x.txt", "a/x.txt", false, false, "a"},
    };
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case expects exactly one activity row, so those of the case before are removed.
        exec("DELETE FROM activity_log");
        std::map<std::string, std::string> ids;
        const std::string id = track_x_in_fresh_folders(c.name, ids);
        drive().clear_requests();
        stats = {};

        ASSERT_TRUE(move_remote({{id, c.from, c.to}}));
        // For a path without a slash rfind gives npos, and adding 1 wraps to 0, so "y.txt" is
        // taken whole.
        const std::string new_name = c.to.substr(c.to.rfind('/') + 1);
        const std::optional<std::string> parent_id =
            c.new_parent ? std::optional(ids[*c.new_parent]) : std::nullopt;
        EXPECT_EQ(requests(), move_requests(id, c.rename, c.move, new_name, parent_id));

        const auto moved = by_id(id);
        ASSERT_TRUE(moved.has_value());
        EXPECT_EQ(moved->rel_path, c.to);
        EXPECT_EQ(moved->name, new_name);
        EXPECT_EQ(moved->parent_remote_id, parent_id);
        EXPECT_EQ(drive().item(id)->name, new_name);
        EXPECT_EQ(drive().item(id)->parent_id, parent_id);
        // A move counts once however many requests it took, and the case that sends none still
        // counts and is logged.
        EXPECT_EQ(stats, (ApplyStats{.moved = 1}));
        EXPECT_EQ(activity(), std::vector<ActivityEntry>{row("move", c.to, "up", c.from)});
    }
    EXPECT_TRUE(log.lines().empty());
}

// An item that the service moved or renamed since the last pass while it was moved here as well
// goes from where the service has it to where it stands here.
TEST_F(RemoteOpsTest, MoveRemoteGoesFromWhereTheServiceHasTheItem) {
    // Here rename and move are the difference between on_service and to, not between the
    // synchronised a/x.txt and to.
    struct ServiceCase {
        std::string name;
        std::string on_service;  // "a/x.txt" was synchronised, the service has it here
        std::string to;
        bool rename, move;
    };
    // In the first case the store alone would suggest a move without a rename, from a/x.txt to
    // b/x.txt. The service already has the file as b/z.txt, so a rename without a move is right.
    // In the second, a/x.txt to a/y.txt looks like a mere rename, but the file has to come back
    // from b as well.
    const ServiceCase cases[] = {
        {"renamed there into the folder it reached here", "b/z.txt", "b/x.txt", true, false},
        {"moved there, renamed here", "b/x.txt", "a/y.txt", true, true},
        {"renamed there, moved here", "a/z.txt", "b/x.txt", true, true},
        {"moved there, moved here elsewhere", "b/x.txt", "x.txt", false, true},
    };
    for (const ServiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM entries");
        std::map<std::string, std::string> ids;
        for (const std::string local : {"a", "b"}) {
            ids[local] = drive().add_folder(kPersonalSpace, std::nullopt, local + c.name);
            put(entry(ids[local], "folder", local));
        }
        const std::string service_parent = c.on_service.substr(0, c.on_service.find('/'));
        const std::string service_name = c.on_service.substr(c.on_service.find('/') + 1);
        const std::string id = drive().add_file(kPersonalSpace, ids[service_parent], service_name, "x");
        // The entry deliberately disagrees with the drive: it keeps the last synchronised place,
        // while the file was added under its new parent and name.
        put(entry(id, "file", "a/x.txt", ids["a"]));
        // The inventory is what tells the phase where the service has the item now; it has to
        // match the file added above.
        inventory = plan_testing::make_inventory(
            {{.id = id, .name = service_name, .parent_id = ids[service_parent], .rel_path = c.on_service}});
        drive().clear_requests();
        stats = {};

        ASSERT_TRUE(move_remote({{id, "a/x.txt", c.to}}));
        const std::size_t slash = c.to.find('/');
        const std::string new_name = slash == std::string::npos ? c.to : c.to.substr(slash + 1);
        const std::optional<std::string> parent_id =
            slash == std::string::npos ? std::nullopt : std::optional(ids[c.to.substr(0, slash)]);
        EXPECT_EQ(requests(), move_requests(id, c.rename, c.move, new_name, parent_id));
        EXPECT_EQ(drive().item(id)->name, new_name);
        EXPECT_EQ(drive().item(id)->parent_id, parent_id);
        const auto moved = by_id(id);
        ASSERT_TRUE(moved.has_value());
        EXPECT_EQ(moved->rel_path, c.to);
        EXPECT_EQ(moved->name, new_name);
        EXPECT_EQ(moved->parent_remote_id, parent_id);
        EXPECT_EQ(stats, (ApplyStats{.moved = 1}));
    }
    EXPECT_TRUE(log.lines().empty());
}

// A file moved from a/x.txt to b/y.txt while other items of the service hold the names in the
// way: y.txt in a, x.txt in b, y.txt in b.
TEST_F(RemoteOpsTest, MoveRemoteGoesAroundTheNamesOtherItemsHold) {
    // Lists the names already held and the requests expected in order, refused ones included. done
    // tells whether the file reaches its full target.
    struct TakenCase {
        std::string name;
        std::vector<std::string> taken;
        std::vector<std::string> requests;  // "rename <name>" or "move"; "passing" for the passing name
        bool done;
    };
    // With y.txt held in a, the first rename is refused, the move goes through under the old name,
    // and the rename is tried again in b. With x.txt held in b too, that move is refused as well,
    // so the file takes a passing name that neither folder holds, moves, and then becomes y.txt.
    // When b itself holds y.txt, the last rename cannot succeed.
    const TakenCase cases[] = {
        {"new name taken in the old folder", {"a/y.txt"}, {"rename y.txt", "move", "rename y.txt"}, true},
        {"old name taken in the new folder", {"b/x.txt"}, {"rename y.txt", "move"}, true},
        {"both", {"a/y.txt", "b/x.txt"},
         {"rename y.txt", "move", "rename passing", "move", "rename y.txt"}, true},
        {"new name taken in the new folder", {"a/y.txt", "b/y.txt"}, {"rename y.txt", "move", "rename y.txt"}, false},
    };
    for (const TakenCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> ids;
        const std::string id = track_x_in_fresh_folders(c.name, ids);
        // Folder names are one letter long, so "b/x.txt" splits into the folder at position 0 and
        // the name from position 2.
        for (const std::string& path : c.taken) drive().add_file(kPersonalSpace, ids[path.substr(0, 1)], path.substr(2), "autre");
        drive().clear_requests();
        stats = {};
        run.reset();

        ASSERT_TRUE(move_remote({{id, "a/x.txt", "b/y.txt"}}));
        const std::string file = "PATCH /api/v1/drive/files/" + id + "/";
        // The passing name: the new one with a fresh random tag.
        const std::regex passing(file + R"re( \{"name":"y\.txt \([0-9a-f]{32}\)"\})re");
        const std::vector<std::string> sent = requests();
        // An assertion and not an expectation, because the loop below indexes both lists with the
        // same counter.
        ASSERT_EQ(sent.size(), c.requests.size()) << ::testing::PrintToString(sent);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            if (c.requests[i] == "move") {
                EXPECT_EQ(sent[i], file + "move/ {\"folder\":\"" + ids["b"] + "\"}");
            } else if (c.requests[i] == "rename passing") {
                EXPECT_TRUE(std::regex_match(sent[i], passing)) << sent[i];
            } else {
                // Position 7 is just past "rename ".
                EXPECT_EQ(sent[i], file + " {\"name\":\"" + c.requests[i].substr(7) + "\"}");
            }
        }
        // Holds for the failed case too: the move went through before the last rename was refused.
        EXPECT_EQ(drive().item(id)->parent_id, ids["b"]);
        const auto kept = by_id(id);
        ASSERT_TRUE(kept.has_value());
        if (c.done) {
            EXPECT_EQ(drive().item(id)->name, "y.txt");
            EXPECT_EQ(kept->rel_path, "b/y.txt");
            EXPECT_EQ(kept->parent_remote_id, ids["b"]);
            EXPECT_EQ(stats, (ApplyStats{.moved = 1}));
            EXPECT_TRUE(run->failed_ids.empty());
        } else {
            // The service keeps the item in the new folder under its old name; the entry stays
            // where it was, and the service's change is read again by the next pass.
            EXPECT_EQ(drive().item(id)->name, "x.txt");
            EXPECT_EQ(kept->rel_path, "a/x.txt");
            EXPECT_EQ(stats, (ApplyStats{.failed = 1}));
            EXPECT_EQ(run->failed_ids, FailedIds{id});
        }
    }
}

// The service moves a folder with all it holds in one request, so the store has to rewrite the
// paths below it by itself.
TEST_F(RemoteOpsTest, MoveRemoteOfAFolderRewritesItsSubtree) {
    const std::string a = tracked_remote_folder("a");
    const std::string e = tracked_remote_folder("e");
    const std::string d = tracked_remote_folder("a/d", a);
    const std::string f = tracked_remote_file("a/d/f.txt", d);
    const std::string s = tracked_remote_folder("a/d/s", d);
    tracked_remote_file("a/d/s/g.txt", s);
    tracked_remote_file("a/dx.txt", a);  // a sibling with the same prefix stays
    drive().clear_requests();

    ASSERT_TRUE(move_remote({{d, "a/d", "e/d"}}));
    EXPECT_EQ(requests(), std::vector<std::string>{"PATCH /api/v1/drive/folders/" + d + "/move/ {\"parent\":\"" + e + "\"}"});
    EXPECT_EQ(texts("SELECT rel_path FROM entries ORDER BY rel_path"),
              (std::vector<std::string>{"a", "a/dx.txt", "e", "e/d", "e/d/f.txt", "e/d/s", "e/d/s/g.txt"}));
    // Only the moved folder gets a new parent id. Its children still point to d, whose id has not
    // changed.
    EXPECT_EQ(by_id(d)->parent_remote_id, e);
    EXPECT_EQ(by_id(f)->parent_remote_id, d);
    EXPECT_EQ(drive().find(kPersonalSpace, "e/d/s/g.txt").has_value(), true);
}

// Three kinds of failure come before a good move: an id without entry, a refusal by the server and
// an untracked target folder. The last move must still be carried out.
TEST_F(RemoteOpsTest, MoveRemoteFailuresAreCountedAndTheRunGoesOn) {
    const std::string a = tracked_remote_folder("a");
    const std::string x = tracked_remote_file("a/x.txt", a);
    const std::string y = tracked_remote_file("a/y.txt", a);
    drive().clear_requests();
    // x.txt to x2.txt needs a rename and a move to the root. The error on the rename ends that
    // action, so its move is never sent.
    drive().inject_fault(respond("PATCH", "/api/v1/drive/files/" + x + "/", 500, "panne"));

    ASSERT_TRUE(move_remote({{"inconnu", "p.txt", "q.txt"}, {x, "a/x.txt", "x2.txt"}, {x, "a/x.txt", "b/x.txt"},
                             {y, "a/y.txt", "a/z.txt"}}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "warning move distant p.txt → q.txt: entrée inconnue",
                               "warning move distant a/x.txt → x2.txt: réponse inattendue du serveur (500): panne",
                               "warning move distant a/x.txt → b/x.txt: dossier parent inconnu: b"}));
    // Only the rename that failed and the last one reached the server.
    EXPECT_EQ(requests(), (std::vector<std::string>{"PATCH /api/v1/drive/files/" + x + "/ {\"name\":\"x2.txt\"}",
                                                    "PATCH /api/v1/drive/files/" + y + "/ {\"name\":\"z.txt\"}"}));
    EXPECT_EQ(by_id(x)->rel_path, "a/x.txt");
    EXPECT_EQ(by_id(y)->rel_path, "a/z.txt");
    EXPECT_EQ(stats, (ApplyStats{.moved = 1, .failed = 3}));
    // The service may have moved or renamed them as well: their changes are held back for the
    // next pass.
    EXPECT_EQ(run->failed_ids, (FailedIds{"inconnu", x}));
    // Progress is reported for each action, the failed ones included.
    EXPECT_EQ(events.size(), 4u);
}

// Trashing a folder takes its content along on the service, so an action below another one's path
// needs no request.
TEST_F(RemoteOpsTest, TrashRemoteDropsCoveredPathsAndRunsDeepestFirst) {
    const std::string a = tracked_remote_folder("a");
    const std::string ab = tracked_remote_file("a/b", a);
    ASSERT_TRUE(trash_remote({{ab, "a/b"}, {a, "a"}}));
    EXPECT_EQ(requests(), std::vector<std::string>{"DELETE /api/v1/drive/folders/" + a + "/ "});
    // The progress total stays at the two actions given, though only one is carried out.
    EXPECT_EQ(events, (std::vector<ProgressEvent>{{"apply", 1, 2, "a"}}));
    EXPECT_EQ(count("SELECT count(*) FROM entries"), 0);
    EXPECT_TRUE(drive().item(ab)->trashed_at.has_value());
    EXPECT_EQ(activity(), std::vector<ActivityEntry>{row("trash", "a", "up")});
    EXPECT_EQ(stats, (ApplyStats{.deleted = 1}));

    events.clear();
    const std::string abc = tracked_remote_file("a2/b/c");
    const std::string xy = tracked_remote_file("x/y");
    const std::string ad = tracked_remote_file("a2/d");
    // None of these paths covers another, so all three run: a2/b/c first, being deepest, then x/y
    // and a2/d in the order given.
    ASSERT_TRUE(trash_remote({{abc, "a2/b/c"}, {xy, "x/y"}, {ad, "a2/d"}}));
    EXPECT_EQ(events, (std::vector<ProgressEvent>{{"apply", 1, 3, "a2/b/c"}, {"apply", 2, 3, "x/y"},
                                                  {"apply", 3, 3, "a2/d"}}));
}

// A folder deleted here while the service moved a subfolder out of it: the folder's trash drops
// the subfolder's entry, and the subfolder, trashed on its own, must still go as a folder.
TEST_F(RemoteOpsTest, TrashRemoteOfASubfolderMovedOutOfATrashedFolderTrashesIt) {
    using plan_testing::RemoteSpec;
    const std::string a = tracked_remote_folder("a");
    const std::string ab = tracked_remote_folder("a/b", a);
    const std::string abc = tracked_remote_file("a/b/c.txt", ab);
    // Moves the subfolder on the drive only; its entry still says a/b.
    drive().move(ab, std::nullopt);
    drive().clear_requests();
    inventory = plan_testing::make_inventory({
        RemoteSpec{.id = a, .name = "a", .is_dir = true, .rel_path = "a"},
        RemoteSpec{.id = ab, .name = "b", .is_dir = true, .rel_path = "b"},
        RemoteSpec{.id = abc, .name = "c.txt", .parent_id = ab, .rel_path = "b/c.txt"},
    });
    // On the service a and b now lie side by side, so a does not cover b, while c.txt is still
    // covered by b. Three actions thus give two requests, and two deletions are counted.
    ASSERT_TRUE(trash_remote({{a, "a"}, {ab, "a/b"}, {abc, "a/b/c.txt"}}));
    EXPECT_EQ(requests(), (std::vector<std::string>{"DELETE /api/v1/drive/folders/" + a + "/ ",
                                                    "DELETE /api/v1/drive/folders/" + ab + "/ "}));
    for (const std::string& id : {a, ab, abc}) EXPECT_TRUE(drive().item(id)->trashed_at.has_value()) << id;
    EXPECT_EQ(count("SELECT count(*) FROM entries"), 0);
    EXPECT_EQ(stats, (ApplyStats{.deleted = 2}));
}

// A folder renamed here while the service moved items out of it: the old folder's trash takes
// along only what still lies in it on the service. A file and a subfolder moved out keep their
// entries, and the subfolder what lies in it, so that a later pass still brings them to their place.
TEST_F(RemoteOpsTest, TrashRemoteOfAFolderKeepsTheEntriesOfWhatTheServiceMovedOutOfIt) {
    using plan_testing::RemoteSpec;
    const std::string a = tracked_remote_folder("a");
    const std::string s = tracked_remote_folder("a/s", a);
    const std::string f = tracked_remote_file("a/s/f.txt", s);
    const std::string t = tracked_remote_folder("a/s/t", s);
    const std::string g = tracked_remote_file("a/s/t/g.txt", t);
    const std::string h = tracked_remote_file("a/s/h.txt", s);
    const std::string u = tracked_remote_folder("a/s/u", s);
    const std::string k = tracked_remote_file("a/s/u/k.txt", u);
    // After these two moves s still holds h.txt and u with k.txt. g.txt was not moved itself, but
    // left s along with t.
    drive().move(f, a);
    drive().move(t, std::nullopt);
    drive().clear_requests();
    inventory = plan_testing::make_inventory({
        RemoteSpec{.id = a, .name = "a", .is_dir = true, .rel_path = "a"},
        RemoteSpec{.id = s, .name = "s", .parent_id = a, .is_dir = true, .rel_path = "a/s"},
        RemoteSpec{.id = f, .name = "f.txt", .parent_id = a, .rel_path = "a/f.txt"},
        RemoteSpec{.id = t, .name = "t", .is_dir = true, .rel_path = "t"},
        RemoteSpec{.id = g, .name = "g.txt", .parent_id = t, .rel_path = "t/g.txt"},
        RemoteSpec{.id = h, .name = "h.txt", .parent_id = s, .rel_path = "a/s/h.txt"},
        RemoteSpec{.id = u, .name = "u", .parent_id = s, .is_dir = true, .rel_path = "a/s/u"},
        RemoteSpec{.id = k, .name = "k.txt", .parent_id = u, .rel_path = "a/s/u/k.txt"},
    });
    ASSERT_TRUE(trash_remote({{s, "a/s"}}));
    EXPECT_EQ(requests(), std::vector<std::string>{"DELETE /api/v1/drive/folders/" + s + "/ "});
    // Of the eight entries s, h, u and k go with the trashed folder; a, f, t and g remain.
    EXPECT_EQ(count("SELECT count(*) FROM entries"), 4);
    for (const std::string& id : {a, f, t, g}) EXPECT_TRUE(by_id(id).has_value()) << id;
    // Still where the store last saw them: their own actions start from there.
    EXPECT_EQ(by_id(f)->rel_path, "a/s/f.txt");
    EXPECT_EQ(by_id(g)->rel_path, "a/s/t/g.txt");
    EXPECT_EQ(stats, (ApplyStats{.deleted = 1}));

    // Without the folder on the service's listing, the trash takes every entry below it.
    const std::string b = tracked_remote_folder("b");
    tracked_remote_file("b/x.txt", b);
    // An empty inventory gives no sign that anything was moved out, so the stored paths decide.
    // Both b and b/x.txt go, and the count returns to the four entries kept above.
    inventory = plan_testing::make_inventory({});
    ASSERT_TRUE(trash_remote({{b, "b"}}));
    EXPECT_EQ(count("SELECT count(*) FROM entries"), 4);
}

// An item already gone from the service is in the state the trash was to bring about, so its
// entries are dropped, children included, and nothing is logged.
TEST_F(RemoteOpsTest, TrashRemoteOfAnItemTheServerNoLongerHasCountsAsDone) {
    for (const unsigned status : {404u, 410u}) {
        const std::string d = tracked_remote_folder("d" + std::to_string(status));
        tracked_remote_file("d" + std::to_string(status) + "/f.txt", d);
        drive().inject_fault(respond("DELETE", "/api/v1/drive/folders/" + d + "/", status, R"({"error":"introuvable"})"));
        stats = {};
        ASSERT_TRUE(trash_remote({{d, "d" + std::to_string(status)}}));
        EXPECT_EQ(count("SELECT count(*) FROM entries"), 0) << status;
        EXPECT_EQ(stats, (ApplyStats{.deleted = 1})) << status;
    }
    // No entry: the file request is sent.
    drive().clear_requests();
    // With neither an entry nor a line in the inventory, nothing says whether the item is a file
    // or a folder.
    const std::string lost = drive().add_file(kPersonalSpace, std::nullopt, "perdu.txt", "p");
    ASSERT_TRUE(trash_remote({{lost, "perdu.txt"}}));
    EXPECT_EQ(requests(), std::vector<std::string>{"DELETE /api/v1/drive/files/" + lost + "/ "});
    EXPECT_TRUE(log.lines().empty());
}

// A failed trash holds the item's change back: the service may have moved the item since the
// store last saw it, and the next pass must trash it from there.
TEST_F(RemoteOpsTest, TrashRemoteFailureKeepsTheEntryAndHoldsTheChangeBack) {
    const std::string f = tracked_remote_file("f.txt");
    const std::string g = tracked_remote_file("g.txt");
    // The reply's "error" text becomes the warning, unlike a plain body, which is logged with its
    // status.
    drive().inject_fault(respond("DELETE", "/api/v1/drive/files/" + f + "/", 403, R"({"error":"lecture seule"})"));
    ASSERT_TRUE(trash_remote({{f, "f.txt"}, {g, "g.txt"}}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning corbeille f.txt: lecture seule"});
    EXPECT_TRUE(by_id(f).has_value());
    EXPECT_FALSE(by_id(g).has_value());
    // One refusal does not stop the phase: g.txt is still trashed and both outcomes are counted.
    EXPECT_EQ(stats, (ApplyStats{.deleted = 1, .failed = 1}));
    EXPECT_EQ(run->failed_ids, FailedIds{f});
}

// Forgetting touches the store alone: no request, progress event, counter or warning comes of it.
// An id without a row is not a failure.
TEST_F(RemoteOpsTest, ForgetEntryDropsRowsQuietly) {
    put(entry("r-1", "file", "un.txt"));
    put(entry("r-2", "file", "deux.txt"));
    ASSERT_TRUE(forget({{"r-1"}, {"absent"}}));
    EXPECT_FALSE(by_id("r-1").has_value());
    EXPECT_TRUE(run->failed_ids.empty());

    fail_sql("BEFORE DELETE");
    // When the row cannot be deleted, the id in failed_ids is the only trace, as the phase still
    // succeeds and logs nothing.
    ASSERT_TRUE(forget({{"r-2"}}));
    EXPECT_EQ(run->failed_ids, FailedIds{"r-2"});
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(stats, ApplyStats{});
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(requests().empty());
}

// The flag is set before the phases start. Each must then return the cancellation as its error,
// unlike a failed item, which leaves the result a success.
TEST_F(RemoteOpsTest, CancellationStopsBeforeAnyRequest) {
    const std::string f = tracked_remote_file("f.txt");
    drive().clear_requests();
    engine.cancel_flag = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(mkdir_remote({{"c"}}), std::unexpected(kCancelled));
    EXPECT_EQ(move_remote({{f, "f.txt", "g.txt"}}), std::unexpected(kCancelled));
    EXPECT_EQ(trash_remote({{f, "f.txt"}}), std::unexpected(kCancelled));
    EXPECT_TRUE(requests().empty());
    // Actions not reached because of the cancellation do not count as failed.
    EXPECT_EQ(stats, ApplyStats{});
}

}  // namespace
}  // namespace zorvik::sync
