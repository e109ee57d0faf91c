// The download and upload phases: retry records across passes, counters, failed ids, log lines
// and activity rows of every outcome.

#include "sync/plan/transfer_phases.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api/digest.hpp"
#include "sync/store/retry.hpp"
#include "sync/store/settings.hpp"
#include "sync/transfer/transfer_gate.hpp"
#include "transfer_action_fixture.hpp"

namespace zorvik::sync {
namespace {

using namespace std::chrono_literals;

using transfer_testing::ActionTest;
using transfer_testing::fault;
using plan_testing::row;
using plan_testing::TargetLog;
using transfer_testing::unix_now;
using zorvik::testing::FaultKind;

// Drives the download and upload phases against a scripted drive and checks what each outcome
// leaves behind. A pass builds a fresh run from the current inventory, hands it the actions, and
// the tests then read the counters, failed ids, stored retry records, activity rows, log lines and
// progress events. The counters, the store and the events outlive a pass, so expected numbers add
// up over several passes unless a test resets them, while the failed ids start empty with each new
// run. Tests that need an id to have failed beforehand build the run themselves and call the phase
// directly.
class PhaseTest : public ActionTest {
  protected:
    // One pass's run of a phase over `actions`.
    PhaseResult run_phase(bool downloads, const std::vector<SyncAction>& actions) {
        remote_items = inventory();
        // Replaces the previous run, so failed ids do not carry over, whereas `stats` is the same
        // object each time and keeps counting. The action count becomes the total shown in
        // progress events.
        run.emplace(engine, remote_items, stats, actions.size());
        return downloads ? run_download_phase(*run, actions) : run_upload_phase(*run, actions);
    }
    PhaseResult downloads(const std::vector<SyncAction>& actions) { return run_phase(true, actions); }
    PhaseResult uploads(const std::vector<SyncAction>& actions) { return run_phase(false, actions); }

    // Reads the stored retry record of one direction ("down" or "up") and path; nullopt means
    // there is none. A record that cannot be parsed fails the test and comes back as a default
    // `Failure`, so it is not mistaken for an absent one.
    std::optional<Failure> record(std::string_view kind, std::string_view rel) {
        auto value = get_config(store(), transfer_retry_key(kind, rel));
        EXPECT_TRUE(value) << format_db_error(value.error());
        if (!value || !*value) return std::nullopt;
        auto parsed = parse_failure(**value);
        EXPECT_TRUE(parsed) << parsed.error();
        return parsed.value_or(Failure{});
    }

    // Renders each progress event as "done/total path", for instance "1/3 x", with "-" when the
    // event names no path. Events pile up across passes, so a test that looks at one pass clears
    // them first.
    std::vector<std::string> apply_events() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(std::to_string(e.done) + "/" + std::to_string(e.total) + " " + e.current.value_or("-"));
        return out;
    }

    // A remote file whose inventory size does not match its content: every download fails the
    // same way, with nothing changing on either side.
    std::string broken_download(const std::string& rel) {
        const std::string id = drive().add_file("", std::nullopt, rel, "abc");
        const auto item = *drive().item(id);
        // The content "abc" is 3 bytes long but the spec announces 5. Name, parent and time are
        // copied from the real item, which leaves the size as the only mismatch.
        specs.push_back({.id = id,
                         .name = item.name,
                         .parent_id = item.parent_id,
                         .updated_at = item.updated_at,
                         .size = 5});
        return id;
    }

    RemoteInventory remote_items;
    ApplyStats stats;
    // Declared after the inventory and the counters, so it is destroyed before the objects it was
    // built from.
    std::optional<PlanRun> run;
};

const std::string kWrongSize = "taille annoncée différente du fichier attendu";

TEST_F(PhaseTest, RepeatedDownloadFailureBacksOff) {
    const std::string id = broken_download("a.txt");
    const std::vector<SyncAction> plan = {DownloadNew{id, "a.txt", std::nullopt}};
    TargetLog log;
    for (int pass = 1; pass <= 3; ++pass) {
        // Each failure is recorded; the record is made due again by hand, as time would.
        ASSERT_TRUE(downloads(plan));
        // One failure per pass on counters that are never reset: 1, 2, then 3.
        EXPECT_EQ(stats.failed, static_cast<std::uint64_t>(pass));
        EXPECT_TRUE(run->failed_ids.contains(id));
        const auto failure = record("down", "a.txt");
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->attempts, static_cast<std::uint32_t>(pass));
        // The wait doubles with each attempt: 30 s, 60 s, then 120 s.
        const std::int64_t wait = 30 << (pass - 1);
        // The clock is read again after the failure was recorded, so the due time can only be at
        // or below now plus the wait; the 5 s of slack below cover a slow run.
        EXPECT_GE(failure->next_try, unix_now() + wait - 5);
        EXPECT_LE(failure->next_try, unix_now() + wait);
        if (pass < 3) {
            Failure due = *failure;
            // Only the due time is changed. Attempts and fingerprint stay, so the next pass counts
            // on from here instead of starting again.
            due.next_try = 0;
            ASSERT_TRUE(set_config(store(), transfer_retry_key("down", "a.txt"), serialize_failure(due)));
        }
    }
    // Three identical failures leave a single activity row, but each of them writes its own log
    // line.
    EXPECT_EQ(activity(), (std::vector<ActivityEntry>{row("error", "a.txt", "down", kWrongSize)}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>(3, "warning download a.txt: " + kWrongSize)));

    // Not due yet: counted, reported, kept as failed, not attempted, nothing written.
    drive().clear_requests();
    events.clear();
    ASSERT_TRUE(downloads(plan));
    // The third failure put the next try about 120 s ahead, so this fourth pass is held back and
    // still adds one to the count.
    EXPECT_EQ(stats.failed, 4u);
    EXPECT_TRUE(run->failed_ids.contains(id));
    EXPECT_EQ(apply_events(), std::vector<std::string>{"1/1 a.txt"});
    EXPECT_TRUE(stream_requests().empty());
    EXPECT_EQ(record("down", "a.txt")->attempts, 3u);
    EXPECT_EQ(log.lines().size(), 3u);
}

TEST_F(PhaseTest, ChangedStateRetriesAtOnceAndStartsCountingAgain) {
    const std::string id = broken_download("a.txt");
    const std::vector<SyncAction> plan = {DownloadEdit{id, "a.txt", std::nullopt}};
    ASSERT_TRUE(downloads(plan));
    ASSERT_TRUE(downloads(plan));  // not due
    EXPECT_EQ(record("down", "a.txt")->attempts, 1u);
    // Two passes, one request: the second was stopped by the back-off before it reached the drive.
    EXPECT_EQ(stream_requests().size(), 1u);

    write("a.txt", "local");  // the local side changed: a new fingerprint
    ASSERT_TRUE(downloads(plan));
    EXPECT_EQ(stream_requests().size(), 2u);
    const auto failure = record("down", "a.txt");
    // The file is still broken, so this attempt failed too. The count is 1 and not 2 because a
    // record with another fingerprint is not continued.
    EXPECT_EQ(failure->attempts, 1u);
}

// Separates the limit on attempts from the back-off: the record is due, so only its count of 20
// can hold the download back.
TEST_F(PhaseTest, TwentyFailuresCloseTheGateUntilTheFingerprintChanges) {
    const std::string id = broken_download("a.txt");
    const std::vector<SyncAction> plan = {DownloadNew{id, "a.txt", std::nullopt}};
    remote_items = inventory();
    auto gate = transfer_retry_gate(engine, plan[0], remote_items);
    ASSERT_TRUE(gate);
    // The clock passed in stands at 0, which puts each due time near the epoch instead of ahead of
    // the present.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(record_transfer_failure(*gate, [] { return std::int64_t{0}; }));
    ASSERT_EQ(record("down", "a.txt")->attempts, 20u);  // and long due

    for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(downloads(plan));
    // A closed gate still counts one failure per pass, although no request goes out.
    EXPECT_EQ(stats.failed, 2u);
    EXPECT_TRUE(stream_requests().empty());

    // Same item and path; only the last field of the action differs, and that is enough for the
    // transfer to be tried again.
    ASSERT_TRUE(downloads({DownloadNew{id, "a.txt", "autre"}}));  // another action: a new fingerprint
    EXPECT_EQ(stream_requests().size(), 1u);
}

TEST_F(PhaseTest, SuccessClearsTheRecordAndCounts) {
    const std::string id = drive().add_file("", std::nullopt, "a.txt", "abc");
    track_remote(id);
    const std::vector<SyncAction> plan = {DownloadNew{id, "a.txt", std::nullopt}};
    remote_items = inventory();
    // Plants an earlier failure with the clock at 0, so the record is already due and the pass may
    // attempt the download.
    ASSERT_TRUE(record_transfer_failure(*transfer_retry_gate(engine, plan[0], remote_items),
                                        [] { return std::int64_t{0}; }));
    ASSERT_TRUE(downloads(plan));
    EXPECT_EQ(stats.downloaded, 1u);
    EXPECT_EQ(stats.failed, 0u);
    EXPECT_EQ(record("down", "a.txt"), std::nullopt);
    EXPECT_TRUE(run->failed_ids.empty());
}

TEST_F(PhaseTest, DownloadOfAnItemThatFailedEarlierIsReportedAndSkipped) {
    const std::string id = drive().add_file("", std::nullopt, "a.txt", "abc");
    track_remote(id);
    remote_items = inventory();
    // Built by hand because `run_phase` would start with no failed ids. The total of 2 for a
    // single action shows that the "1/2" below comes from the run and not from the length of the
    // list.
    run.emplace(engine, remote_items, stats, 2);
    run->failed_ids.insert(id);
    ASSERT_TRUE(run_download_phase(*run, {DownloadEdit{id, "a.txt", std::nullopt}}));
    EXPECT_EQ(apply_events(), std::vector<std::string>{"1/2 a.txt"});
    // The skip adds nothing to the counters, not even a failure.
    EXPECT_EQ(stats, ApplyStats{});
    EXPECT_TRUE(stream_requests().empty());
}

TEST_F(PhaseTest, DownloadsRunInPlanOrder) {
    std::vector<SyncAction> plan;
    for (const char* name : {"x", "y", "z"}) {
        const std::string id = drive().add_file("", std::nullopt, name, name);
        track_remote(id);
        // A new file sits between two edits, so a phase that grouped actions by kind would report
        // y first or last and break the expected order.
        if (std::string_view(name) == "y") {
            plan.push_back(DownloadNew{id, name, std::nullopt});
        } else {
            plan.push_back(DownloadEdit{id, name, std::nullopt});
        }
    }
    ASSERT_TRUE(downloads(plan));
    EXPECT_EQ(apply_events(), (std::vector<std::string>{"1/3 x", "2/3 y", "3/3 z"}));
    EXPECT_EQ(stats.downloaded, 3u);
}

TEST_F(PhaseTest, UploadOutcomes) {
    TargetLog log;
    // Refused by the service: a name taken by a folder.
    drive().add_folder("", std::nullopt, "pris");
    write("pris", "x");
    // Precondition: the remote file changed since.
    const std::string edited = drive().add_file("", std::nullopt, "edit.txt", "v1");
    write("edit.txt", "v2");
    // Put off: still being written.
    write("frais.txt", "x");
    // A modification time one hour ahead cannot be older than the settle delay, however slowly the
    // test runs.
    set_mtime("frais.txt", unix_now() + 3600);
    engine.upload_settle_delay = 2s;
    // Success.
    write("ok.txt", "x");
    // These files were last changed 60 s ago, well beyond the 2 s delay, so each gets past the
    // settle check and meets its own outcome.
    set_mtime("ok.txt", unix_now() - 60);
    set_mtime("pris", unix_now() - 60);
    set_mtime("edit.txt", unix_now() - 60);

    // The edit carries a version time from 2000, which does not match the file just added, so the
    // drive answers 412.
    ASSERT_TRUE(uploads({UploadNew{"pris"}, UploadEdit{edited, "edit.txt", "2000-01-01T00:00:00Z"},
                         UploadNew{"frais.txt"}, UploadNew{"ok.txt"}}));
    EXPECT_EQ(stats.uploaded, 1u);
    EXPECT_EQ(stats.conflicts, 1u);
    // The refused "pris" and the unsettled "frais.txt". The latter is counted in `unsettled` as
    // well; the 412 counts only as a conflict.
    EXPECT_EQ(stats.failed, 2u);
    EXPECT_TRUE(run->failed_ids.empty());

    EXPECT_TRUE(record("up", "pris"));
    EXPECT_EQ(record("up", "edit.txt"), std::nullopt);
    EXPECT_EQ(record("up", "frais.txt"), std::nullopt);  // put off, not failed
    EXPECT_EQ(stats.unsettled, 1u);
    EXPECT_EQ(record("up", "ok.txt"), std::nullopt);

    const auto rows = activity();
    // Four actions give three rows, since the conflict leaves only an info line in the log. The
    // refusal is the reverse: a "blocked" row and no log line. The assertion also guards the
    // indexing below.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].action, "blocked");
    EXPECT_EQ(rows[0].rel_path, "pris");
    EXPECT_EQ(rows[0].direction, "up");
    EXPECT_FALSE(rows[0].detail.value_or("").empty());
    EXPECT_EQ(rows[1], row("error", "frais.txt", "up", kStillBeingWrittenText));
    EXPECT_EQ(rows[2], row("upload", "ok.txt", "up"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"info 412 sur edit.txt — conflit au prochain cycle",
                                                     std::string("warning upload frais.txt: ") + kStillBeingWrittenText}));
}

// A file still being written is put off, not failed: no back-off holds it, so the first pass
// after it has settled sends it, however soon. Its size and time stay the same throughout (the
// gate's fingerprint too); only the settle window decides, here made long, then short again.
TEST_F(PhaseTest, AFileStillBeingWrittenGoesAtTheFirstPassAfterItSettles) {
    write("frais.txt", "x");
    set_mtime("frais.txt", unix_now() - 60);
    // The file is 60 s old: too recent for a delay of one hour, old enough for the 2 s set later.
    engine.upload_settle_delay = 1h;
    TargetLog log;
    ASSERT_TRUE(uploads({UploadNew{"frais.txt"}}));
    EXPECT_EQ(stats.uploaded, 0u);
    EXPECT_EQ(stats.failed, 1u);
    EXPECT_EQ(stats.unsettled, 1u);
    EXPECT_EQ(record("up", "frais.txt"), std::nullopt);
    EXPECT_EQ(activity(), (std::vector<ActivityEntry>{row("error", "frais.txt", "up", kStillBeingWrittenText)}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("warning upload frais.txt: ") + kStillBeingWrittenText});

    engine.upload_settle_delay = 2s;
    ASSERT_TRUE(uploads({UploadNew{"frais.txt"}}));
    EXPECT_EQ(stats.uploaded, 1u);
    // Still the 1 from the first pass; the second added nothing to it.
    EXPECT_EQ(stats.unsettled, 1u);
    EXPECT_TRUE(drive().find("", "frais.txt"));
}

TEST_F(PhaseTest, SameRefusalOnALaterPassWritesNoSecondRow) {
    engine.retry_base_delay = 0ns;  // no back-off: every pass tries again
    drive().add_folder("", std::nullopt, "pris");
    write("pris", "x");
    for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(uploads({UploadNew{"pris"}}));
    EXPECT_EQ(stats.failed, 2u);
    EXPECT_EQ(activity().size(), 1u);
    // No record remains with a base delay of zero, yet the second refusal added no row: avoiding
    // the duplicate does not depend on a stored record.
    EXPECT_EQ(record("up", "pris"), std::nullopt);
}

// An edit names a remote item and can be matched against the failed ids; a new file has no id, so
// it is sent. The skipped edit still advances the progress to 1/2.
TEST_F(PhaseTest, OnlyAnEditIsSkippedForAnItemThatFailedEarlier) {
    write("a.txt", "x");
    write("b.txt", "y");
    remote_items = inventory();
    run.emplace(engine, remote_items, stats, 2);
    run->failed_ids.insert("r-a");
    ASSERT_TRUE(run_upload_phase(*run, {UploadEdit{"r-a", "a.txt", "v"}, UploadNew{"b.txt"}}));
    EXPECT_EQ(apply_events(), (std::vector<std::string>{"1/2 a.txt", "2/2 b.txt"}));
    EXPECT_EQ(stats.uploaded, 1u);
    EXPECT_EQ(stats.failed, 0u);
    EXPECT_TRUE(drive().find("", "b.txt"));
}

TEST_F(PhaseTest, UploadNotYetDueIsCountedWithoutKeepingItsId) {
    write("a.txt", "x");
    const SyncAction edit = UploadEdit{"r-a", "a.txt", "v"};
    remote_items = inventory();
    // Recorded with the default clock, so the next try lies ahead of now and the pass below finds
    // the upload not yet due.
    ASSERT_TRUE(record_transfer_failure(*transfer_retry_gate(engine, edit, remote_items)));
    drive().clear_requests();
    ASSERT_TRUE(uploads({edit}));
    EXPECT_EQ(stats.failed, 1u);
    // Differs from the download phase, which keeps the id of an item that is not yet due.
    EXPECT_TRUE(run->failed_ids.empty());
    EXPECT_TRUE(api_requests().empty());
    EXPECT_TRUE(activity().empty());
}

TEST_F(PhaseTest, StoreAndRootFailuresEndTheRun) {
    write("a.txt", "x");
    // An unreadable record.
    ASSERT_TRUE(set_config(store(), transfer_retry_key("up", "a.txt"), "{pas du json"));
    auto ended = uploads({UploadNew{"a.txt"}});
    ASSERT_FALSE(ended);
    // The JSON parser's own message, which gives the position of the error, reaches the caller.
    EXPECT_NE(ended.error().find("line 1"), std::string::npos) << ended.error();
    // The run ended on the store error, so the action counts neither as failed nor as uploaded.
    EXPECT_EQ(stats, ApplyStats{});

    // The sync root gone: the run ends before the action's progress report.
    engine.root = std::unexpected(std::string("racine introuvable"));
    events.clear();
    // The error held by the root is returned word for word.
    EXPECT_EQ(downloads({DownloadNew{"r", "b.txt", std::nullopt}}), std::unexpected(std::string("racine introuvable")));
    EXPECT_TRUE(events.empty());
}

TEST_F(PhaseTest, StopRequestedEndsTheRunAtTheNextProgressReport) {
    write("a.txt", "x");
    // Set before the phase starts, so the first progress report already ends the run and the file
    // is never sent.
    cancel->store(true);
    EXPECT_EQ(uploads({UploadNew{"a.txt"}}),
              std::unexpected(std::string("SYNC_CANCELLED: synchronisation interrompue à la demande de l’utilisateur")));
    EXPECT_TRUE(api_requests().empty());
}

// A transfer given up for the stop (a quit, a pause) is no failure of its file: the run ends as
// cancelled with nothing recorded, counted, logged or written to the activity, and the next pass
// takes the transfer up where it stopped, at once.
TEST_F(PhaseTest, ATransferStoppedMidwayEndsTheRunAsCancelledAndFailsNothing) {
    struct Case {
        const char* name;
        bool downloads;
    };
    for (const Case c : {Case{"téléchargement", true}, Case{"envoi", false}}) {
        SCOPED_TRACE(c.name);
        const std::string rel = fmt::format("{}.bin", c.name);
        // Sizes that leave something to interrupt: the download stalls after 48 of its 256 KiB,
        // and the 9 MiB upload goes in parts, of which the second is held.
        const std::string content(c.downloads ? 256 * 1024 : 9 * transfer_testing::kMiB, 'z');
        std::vector<SyncAction> plan;
        zorvik::testing::Fault stall;
        if (c.downloads) {
            const std::string id = drive().add_file("", std::nullopt, rel, content);
            track_remote(id);
            plan.push_back(DownloadNew{id, rel, std::nullopt});
            stall = fault("GET", "/api/v1/drive/files/" + id + "/stream/", FaultKind::StallBody);
            stall.after_bytes = 48 * 1024;
        } else {
            write(rel, content);
            plan.push_back(UploadNew{rel});
            stall = fault("PUT", "/api/v1/drive/upload/chunked/*/parts/2/", FaultKind::Stall);
        }
        drive().inject_fault(stall);  // held until the client leaves
        // Raises the stop only once the drive shows a request caught by the fault, so the transfer
        // is truly under way. After one minute it raises it anyway, which keeps a missed fault
        // from leaving the thread polling forever.
        std::jthread stopper([this] {
            const auto deadline = std::chrono::steady_clock::now() + 1min;
            const auto held = [this] {
                return std::ranges::any_of(drive().requests(), [](const auto& r) { return r.faulted; });
            };
            while (!held() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(100ms);
            cancel->store(true);
        });
        // The first case ends with a successful transfer, so its counters are dropped and its
        // activity rows taken as the baseline for the second.
        stats = ApplyStats{};
        const auto rows = activity();
        TargetLog log;
        EXPECT_EQ(run_phase(c.downloads, plan), std::unexpected(std::string(kPassCancelledText)));
        // The thread must be finished before the flag is lowered below; a late store would cancel
        // the resumed pass.
        stopper.join();
        EXPECT_EQ(stats, ApplyStats{});
        EXPECT_TRUE(run->failed_ids.empty());
        EXPECT_EQ(record(c.downloads ? "down" : "up", rel), std::nullopt);
        EXPECT_EQ(activity(), rows);
        EXPECT_TRUE(log.lines().empty());

        cancel->store(false);
        drive().clear_faults();
        // No record is edited and no time passes here: the transfer goes through at once because
        // the stop left no back-off behind.
        ASSERT_TRUE(run_phase(c.downloads, plan));
        EXPECT_EQ(c.downloads ? stats.downloaded : stats.uploaded, 1u);
        EXPECT_EQ(stats.failed, 0u);
    }
}

}  // namespace
}  // namespace zorvik::sync
