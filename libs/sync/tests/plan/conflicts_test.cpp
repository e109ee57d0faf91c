// The Conflict phase against the fake drive service: the server's version takes the path, the
// local version survives as an uploaded conflict copy or, for a read-only item, in quarantine.

#include "sync/plan/conflicts.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "sync/store/retry.hpp"
#include "sync/store/settings.hpp"
#include "sync/transfer/transfer_gate.hpp"
#include "transfer_action_fixture.hpp"
#include "sync/tests/test_values.hpp"

namespace zorvik::sync {
namespace {

using fixtures::kCancelled;

namespace fs = std::filesystem;
using plan_testing::row;
using plan_testing::TargetLog;
using transfer_testing::ActionTest;
using transfer_testing::fault;
using transfer_testing::unix_now;
using zorvik::testing::FaultKind;
using zorvik::testing::read_file;


// Each test prepares an item on both sides, runs the phase, then looks at the disk, the drive, the
// store, the activity rows and the counters.
class ConflictPhase : public ActionTest {
protected:
    // A file changed on both sides: the server holds `remote_content`, the disk `local_content`
    // (absent: the local file is gone), and the store the state of their last sync.
    std::string both_changed(const std::string& rel, const std::string& remote_content,
                             std::optional<std::string> local_content) {
        const std::string id = drive().add_file("", std::nullopt, rel, remote_content);
        track_remote(id);
        if (local_content) {
            write(rel, *local_content);
            set_mtime(rel, unix_now() - 60);
        }
        TrackedEntry e = entry(id, "file", rel);
        // Neither value fits the file written above, whose time is a minute ago, so the entry
        // shows the local side as changed since the last sync.
        e.local_size = 1;
        e.local_mtime_ns = 1;
        put(e);
        return id;
    }

    // Takes a fresh inventory and builds a new PlanRun, so the failed ids and the done count start
    // over on each call. The stats are not reset here: a test that runs the phase several times
    // clears them itself. A total of 0 means the number of actions.
    PhaseResult run_phase(const std::vector<Conflict>& actions, std::uint64_t total = 0) {
        remote_items = inventory();
        run.emplace(engine, remote_items, stats, total ? total : actions.size());
        return run_conflict_phase(*run, actions);
    }
    static Conflict conflict(const std::string& id, const std::string& rel) { return Conflict{id, rel, std::nullopt}; }

    // Names of the conflict copies of `stem` + `ext` at the top of the root.
    std::vector<std::string> copies(const std::string& stem, const std::string& ext) const {
        // The date and identifier are matched by their form only, since they are made while the
        // phase runs.
        const std::regex form(stem + R"( \(conflit de PC-1 \d{4}-\d{2}-\d{2} \d{2}h\d{2} [0-9a-f]{32}\))" + ext);
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(root())) {
            const std::string name = e.path().filename().string();
            if (std::regex_match(name, form)) out.push_back(name);
        }
        return out;
    }

    // Tells three states apart: no record gives nullopt, a readable one gives its content, and one
    // that cannot be parsed gives a default Failure, so it is not mistaken for an absent record.
    std::optional<Failure> record(std::string_view rel) {
        auto value = get_config(store(), transfer_retry_key("conflict", rel));
        EXPECT_TRUE(value);
        if (!value || !*value) return std::nullopt;
        return parse_failure(**value).value_or(Failure{});
    }

    // Keeps the order of activity(), which lets a caller take the last row as that of the latest
    // run.
    std::vector<ActivityEntry> rows_of(std::string_view action) {
        std::vector<ActivityEntry> out;
        for (const ActivityEntry& e : activity()) {
            if (e.action == action) out.push_back(e);
        }
        return out;
    }

    // Declared before run, which is built from them, so run is destroyed first.
    RemoteInventory remote_items;
    ApplyStats stats;
    std::optional<PlanRun> run;
};

TEST_F(ConflictPhase, LocalVersionBecomesAnUploadedCopyBesideTheServersVersion) {
    const std::string id = both_changed("rapport.txt", "version serveur", "version locale");
    // An earlier failure that is due again: a success deletes its record.
    auto gate = transfer_retry_gate(engine, SyncAction(conflict(id, "rapport.txt")), inventory());
    ASSERT_TRUE(gate);
    // The key and fingerprint come from the gate of this very action, so the phase meets the
    // record as its own. The check on record further down shows that success removed it.
    ASSERT_TRUE(set_config(store(), gate->key, serialize_failure(Failure{gate->fingerprint, 3, 0})));
    TargetLog log;
    ASSERT_TRUE(run_phase({conflict(id, "rapport.txt")}));

    EXPECT_EQ(read_file(at("rapport.txt")), "version serveur");
    const auto made = copies("rapport", ".txt");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(read_file(at(made[0])), "version locale");
    const auto sent = drive().find("", made[0]);
    ASSERT_TRUE(sent);
    EXPECT_EQ(drive().content(*sent), "version locale");
    // The copy gets its own entry under the new remote id, while the original path keeps the old
    // id. Both versions are therefore tracked separately from here on.
    EXPECT_EQ(by_path(made[0])->remote_id, *sent);  // the copy is tracked as sent
    EXPECT_EQ(by_path("rapport.txt")->remote_id, id);
    EXPECT_EQ(rows_of("conflict"), (std::vector<ActivityEntry>{row("conflict", "rapport.txt", std::nullopt, made[0])}));
    EXPECT_EQ(stats, (ApplyStats{.conflicts = 1}));
    EXPECT_TRUE(run->failed_ids.empty());
    EXPECT_EQ(record("rapport.txt"), std::nullopt);
    EXPECT_EQ(events, (std::vector<ProgressEvent>{{"apply", 1, 1, "rapport.txt"}}));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ConflictPhase, ReadOnlyItemKeepsTheLocalEditInQuarantineAndSendsNothing) {
    // The same item with and without a local file: the second round shows that having nothing to
    // put in quarantine is no failure.
    for (const bool local_present : {true, false}) {
        const std::string rel = local_present ? "lu.txt" : "absent.txt";
        const std::string id = both_changed(rel, "version serveur", local_present ? std::optional<std::string>("édition")
                                                                                  : std::nullopt);
        engine.read_only_ids.write([&](std::set<std::string>& ids) { ids.insert(id); });
        // Leaves only the phase's own requests to look at, so a POST found below must come from
        // it.
        drive().clear_requests();
        stats = {};
        ASSERT_TRUE(run_phase({conflict(id, rel)})) << rel;

        EXPECT_EQ(read_file(at(rel)), "version serveur") << rel;
        for (const auto& r : api_requests()) EXPECT_NE(r.method, "POST") << rel << " " << r.path;
        EXPECT_TRUE(copies(local_present ? "lu" : "absent", ".txt").empty()) << rel;
        EXPECT_EQ(stats, (ApplyStats{.conflicts = 1})) << rel;
        const auto conflict_rows = rows_of("conflict");
        ASSERT_FALSE(conflict_rows.empty());
        // The rows of the first round are still in the log, so only the last one belongs to this
        // round.
        EXPECT_EQ(conflict_rows.back(), row("conflict", rel, std::nullopt, std::string(kReadOnlyConflictDetail)));
    }
    // One file for two rounds: the absent one added nothing.
    EXPECT_EQ(quarantined(), std::multiset<std::string>{"lu.txt"});
    EXPECT_EQ(read_file(quarantined_path("lu.txt")), "édition");
}

TEST_F(ConflictPhase, CopyRefusedByTheServerStillResolvesTheConflict) {
    const std::string id = both_changed("a.txt", "serveur", "local");
    // Refuses only the upload; the server's version can still be downloaded to the original path.
    auto refused = fault("POST", "/api/v1/drive/upload/", FaultKind::Respond);
    refused.status = 403;
    refused.body = R"({"error":"quota dépassé"})";
    drive().inject_fault(refused);
    ASSERT_TRUE(run_phase({conflict(id, "a.txt")}));

    const auto made = copies("a", ".txt");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(read_file(at(made[0])), "local");
    // The refusal is reported as a blocked upload of the copy, with the server's text as detail.
    // The conflict itself counts as resolved, without a failure or a retry record, and the local
    // content stays on disk under the copy's name.
    EXPECT_EQ(rows_of("blocked"), (std::vector<ActivityEntry>{row("blocked", made[0], "up", "quota dépassé")}));
    EXPECT_EQ(rows_of("conflict"), (std::vector<ActivityEntry>{row("conflict", "a.txt", std::nullopt, made[0])}));
    EXPECT_EQ(stats, (ApplyStats{.conflicts = 1}));
    EXPECT_EQ(record("a.txt"), std::nullopt);
}

TEST_F(ConflictPhase, FailuresAreRecordedForTheBackOffAndKeepTheLocalVersion) {
    // The local file is gone: nothing to rename, the server's version comes down and the copy
    // that does not exist cannot be sent.
    const std::string gone = both_changed("parti.txt", "serveur", std::nullopt);
    // The server's file cannot be fetched: the local version stays under its copy name.
    const std::string broken = both_changed("casse.txt", "serveur", "local précieux");
    // The path holds the id of casse.txt, so the download of parti.txt is not affected.
    auto unavailable = fault("GET", "/api/v1/drive/files/" + broken + "/stream/", FaultKind::Respond);
    unavailable.status = 404;
    unavailable.body = R"({"error":"introuvable"})";
    unavailable.times = -1;
    drive().inject_fault(unavailable);

    TargetLog log;
    ASSERT_TRUE(run_phase({conflict(gone, "parti.txt"), conflict(broken, "casse.txt")}));
    EXPECT_EQ(read_file(at("parti.txt")), "serveur");
    const auto kept = copies("casse", ".txt");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(at(kept[0])), "local précieux");
    // The copy was not sent, so it has no entry: on disk it is an ordinary untracked file.
    EXPECT_EQ(by_path(kept[0]), std::nullopt);

    // parti.txt counts as failed although the server's version arrived, because its copy could not
    // be sent. One failure does not stop the next item, and the log lines follow the order of the
    // actions.
    EXPECT_EQ(stats, (ApplyStats{.failed = 2}));
    EXPECT_EQ(run->failed_ids, (FailedIds{gone, broken}));
    EXPECT_EQ(record("parti.txt")->attempts, 1u);
    EXPECT_EQ(record("casse.txt")->attempts, 1u);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "warning conflit parti.txt: upload copie de conflit: Other(\"No such file or directory (os error 2)\")");
    EXPECT_TRUE(lines[1].starts_with("warning conflit casse.txt: ")) << lines[1];
    EXPECT_TRUE(rows_of("conflict").empty());
}

TEST_F(ConflictPhase, NotYetDueIsCountedAndNotAttempted) {
    const std::string id = both_changed("a.txt", "serveur", "local");
    auto gate = transfer_retry_gate(engine, SyncAction(conflict(id, "a.txt")), inventory());
    ASSERT_TRUE(gate);
    // One failure recorded just now makes the item wait. The attempts are still 1 at the end,
    // which shows that the phase neither tried the item nor extended its record.
    ASSERT_TRUE(record_transfer_failure(*gate));
    drive().clear_requests();
    ASSERT_TRUE(run_phase({conflict(id, "a.txt")}));
    EXPECT_EQ(read_file(at("a.txt")), "local");
    EXPECT_EQ(stats, (ApplyStats{.failed = 1}));
    EXPECT_EQ(run->failed_ids, (FailedIds{id}));
    // Progress moves on for a waiting item, unlike for one that failed earlier in the same plan,
    // which sends no event.
    EXPECT_EQ(events, (std::vector<ProgressEvent>{{"apply", 1, 1, "a.txt"}}));
    EXPECT_TRUE(api_requests().empty());
    EXPECT_EQ(record("a.txt")->attempts, 1u);
    EXPECT_TRUE(activity().empty());
}

TEST_F(ConflictPhase, AnItemThatFailedEarlierInThePlanIsSkippedWithoutAReport) {
    const std::string id = both_changed("a.txt", "serveur", "local");
    remote_items = inventory();
    // Built by hand, as run_phase would replace the PlanRun and lose the failed id put in below.
    run.emplace(engine, remote_items, stats, 3);
    run->failed_ids.insert(id);
    ASSERT_TRUE(run_conflict_phase(*run, {conflict(id, "a.txt")}));
    EXPECT_EQ(read_file(at("a.txt")), "local");
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(stats, ApplyStats{});
    EXPECT_EQ(run->done, 0u);
}

TEST_F(ConflictPhase, CancellationAndAMissingRootEndTheRun) {
    const std::string id = both_changed("a.txt", "serveur", "local");
    cancel->store(true);
    EXPECT_EQ(run_phase({conflict(id, "a.txt")}), std::unexpected(kCancelled));
    EXPECT_EQ(read_file(at("a.txt")), "local");
    // Lowered again so that the next run ends because of the root and not because of the
    // cancellation.
    cancel->store(false);

    // The root's own error text comes back unchanged as the result of the phase. It is not counted
    // against the item, unlike a failed download.
    engine.root = std::unexpected(std::string("racine absente"));
    EXPECT_EQ(run_phase({conflict(id, "a.txt")}), std::unexpected(std::string("racine absente")));
    EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace zorvik::sync
