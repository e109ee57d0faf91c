// The sync loop with a scripted pass: delays, wake-ups, outcome publication and notifications.

#include "app/loop/sync_loop.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "api/client.hpp"
#include "api/log.hpp"
#include "app/context_stores.hpp"
#include "app/errors.hpp"
#include "app/loop/publish.hpp"
#include "app/shell/tray.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/fake_shell.hpp"
#include "support/signed_in.hpp"
#include "sync/root/names.hpp"
#include "sync/store/entries.hpp"

namespace zorvik::app {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;
using testing::kOwner;
using testing::personal;
using testing::RecordingHandle;
using testing::space;

using PassResult = std::expected<sync::ApplyStats, std::string>;

// A pass reports its failure as plain text, and the loop picks the outcome from the wording. This
// one is published as kNetworkSentence, not as it stands.
const std::string kNetworkFailure = "erreur réseau: connection refused";
// This wording makes the loop publish a guard, which keeps the text whole, instead of a detail.
// Changing it would turn the suspension tests into tests of an ordinary failure.
const std::string kGuardFailure = "synchronisation suspendue par sécurité : dossier local vide";

// What one run of the pass saw of its engine.
struct PassCall {
    std::string root_path;
    std::optional<std::string> tenant;
    std::string device_name;
    bool scan_requested = false;
    // False when the engine got no root handle, as for a space that tracks items while its folder
    // is missing.
    bool root_open = false;
    // Compares the pointers, not the values: the engine must hold the very flag of the state, or a
    // cancellation set there would not reach the running pass.
    bool shares_cancel_flag = false;
    bool has_progress = false;
    std::chrono::nanoseconds settle{};
    std::chrono::nanoseconds retry{};
};

// A pass that succeeded as a whole but left items in error. The loop publishes an error for it,
// yet keeps the base delay, unlike for a failed pass.
sync::ApplyStats stats_failed(std::uint64_t failed) {
    sync::ApplyStats s;
    s.failed = failed;
    return s;
}

// Runs the loop with a scripted pass, a replaceable session restore and a clock moved by hand.
// Each test starts signed in, with onboarding done and one personal space, so that run_pass
// reaches the pass unless the test changes something. Most tests call run_pass, decide_scan or
// wait directly on their own thread; two of them let run() work on a second one.
class SyncLoopTest : public AppFixture {
  protected:
    SyncLoopTest() {
        set("context_owner", kOwner);
        set("onboarding_done", "1");
        sign_in();
        store_contexts({personal(at("Zorvik"))});
    }

    void set(const std::string& key, const std::string& value) {
        EXPECT_TRUE(sync::set_config(*state_->app_store, key, value));
    }
    // Replaces whatever session is there, so it also serves to sign in again after the loop has
    // dropped one. The scripted pass sends nothing through this client.
    void sign_in() { state_->set_session(api::new_api_client(api::build_http_client(), "https://drive.example.test", nullptr)); }

    // Scripts the next results of the pass of the space whose root is `root`; an unscripted pass
    // succeeds with nothing to do.
    void script(const std::string& root, std::vector<PassResult> results) {
        // Appends to the queue of that root, and each pass takes one result from the front. Unused
        // results stay for later passes. The queue is filled without the mutex, so script before
        // run() starts on another thread.
        for (auto& r : results) scripted_[root].push_back(std::move(r));
    }
    // Wins over the scripted results and leaves their queue untouched, until always_ is cleared.
    void fail_every(const std::string& root, const std::string& text) { always_[root] = text; }

    // The callbacks capture the fixture rather than copies of its fields, so a test can change
    // during_pass_, restore_ or now_ after the loop has been built and the next call sees it. With
    // the default timings the base delay is 30 s and the longest 300 s.
    SyncLoop make_loop(SyncLoopTimings timings = {}) {
        SyncLoopOptions options;
        options.pass = [this](sync::SyncEngine& engine) -> PassResult {
            std::lock_guard lock(mu_);
            // Recorded before the hook and before the result is chosen, so a pass that throws or
            // fails still counts as a call.
            calls_.push_back(PassCall{engine.root_path, engine.client->tenant->read(), engine.device_name,
                                      engine.scan_requested, engine.root.has_value(),
                                      engine.cancel_flag == state_->cancel_flag, static_cast<bool>(engine.progress),
                                      engine.upload_settle_delay, engine.retry_base_delay});
            // Runs with mu_ held. The mutex is not recursive, so a hook must not use calls() or
            // call_count(); hooks that count do so in their own atomic variable.
            if (during_pass_) during_pass_(engine);
            if (auto it = always_.find(engine.root_path); it != always_.end()) return std::unexpected(it->second);
            auto& queue = scripted_[engine.root_path];
            // A root that was never scripted gets an empty queue from operator[] just above, and
            // so ends here as well, as a clean pass.
            if (queue.empty()) return sync::ApplyStats{};
            PassResult r = std::move(queue.front());
            queue.pop_front();
            return r;
        };
        options.restore = [this](AppState& s) -> std::expected<bool, std::string> {
            // Counted before the call, so a restore that fails or throws is counted too.
            ++restores_;
            return restore_(s);
        };
        options.timings = timings;
        // This clock decides when a timer wake-up asks for a scan. The waits run on real time:
        // they end in the tests below although now_ stands still.
        options.now = [this] { return now_; };
        options.device_name = [] { return std::string("poste-test"); };
        return SyncLoop(*state_, handle_, std::move(options));
    }

    // Returns a copy taken under the mutex, since the loop may be adding calls from another
    // thread.
    std::vector<PassCall> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    std::size_t call_count() {
        std::lock_guard lock(mu_);
        return calls_.size();
    }
    std::optional<SyncStatus> last() {
        std::lock_guard lock(state_->last_status_mutex);
        return state_->last_status;
    }
    std::vector<std::string> notification_titles() {
        std::vector<std::string> titles;
        for (const auto& n : handle_.notifications()) titles.push_back(n.first);
        return titles;
    }
    // A store that cannot be read and a key that is absent both come back as nullopt; a test that
    // must tell them apart has to ask the store itself.
    std::optional<std::string> get(const std::string& key) {
        auto value = sync::get_config(*state_->app_store, key);
        return value ? *value : std::nullopt;
    }

    RecordingHandle handle_;
    std::mutex mu_;
    std::vector<PassCall> calls_;
    std::map<std::string, std::deque<PassResult>> scripted_;
    std::map<std::string, std::string> always_;
    std::function<void(sync::SyncEngine&)> during_pass_;
    // False means that no session was restored. That is not an error: the loop publishes nothing
    // for it and keeps the base delay.
    std::function<std::expected<bool, std::string>(AppState&)> restore_ = [](AppState&) { return false; };
    int restores_ = 0;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 24h;
};

TEST_F(SyncLoopTest, ACleanPassBuildsTheEngineAndPublishesIdle) {
    store_contexts({personal(at("Zorvik")), space("acme", at("Acme"))});
    auto loop = make_loop();
    loop.run_pass(true);

    const auto seen = calls();
    // One pass per enabled space, in the order in which the contexts were stored.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].root_path, at("Zorvik"));
    EXPECT_EQ(seen[0].tenant, std::nullopt);
    EXPECT_EQ(seen[1].tenant, "acme");
    for (const auto& c : seen) {
        EXPECT_EQ(c.device_name, "poste-test");
        // The argument of run_pass reaches the engine of each space, not just the first.
        EXPECT_TRUE(c.scan_requested);
        EXPECT_TRUE(c.root_open);
        EXPECT_TRUE(c.shares_cancel_flag);
        EXPECT_TRUE(c.has_progress);
        EXPECT_EQ(c.settle, 2s);
        EXPECT_EQ(c.retry, 30s);
    }
    // No step of the test creates this folder; the loop does, before the pass of the space.
    EXPECT_TRUE(std::filesystem::is_directory(at("Acme")));
    EXPECT_EQ(handle_.published_states(), (std::vector<std::string>{"syncing", "idle"}));
    const auto written = get("last_successful_sync");
    ASSERT_TRUE(written);
    // The time is written in UTC with the offset spelled +00:00, not Z, and with no fraction or
    // one of 3, 6 or 9 digits.
    EXPECT_TRUE(std::regex_match(*written, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << *written;
    // The status takes its time from the store at publication, so the loop has to write the new
    // time before it publishes idle. In the other order the interface would show the previous
    // sync.
    EXPECT_EQ(last()->last_sync, written);
    EXPECT_EQ(loop.retry_delay(), 30s);
    EXPECT_TRUE(handle_.notifications().empty());
}

TEST_F(SyncLoopTest, FailingPassesDoubleTheDelayUpToFiveMinutesAndACleanPassResetsIt) {
    auto loop = make_loop();
    script(at("Zorvik"), {std::unexpected(std::string("boom")), std::unexpected(std::string("boom")),
                          std::unexpected(std::string("boom")), std::unexpected(std::string("boom")),
                          std::unexpected(std::string("boom"))});
    std::vector<std::chrono::milliseconds> delays;
    for (int i = 0; i < 6; ++i) {
        loop.run_pass(false);
        delays.push_back(loop.retry_delay());
    }
    // The delay starts at 30 s and doubles on each failure: 60, 120, 240. The next step would be
    // 480 and is held at 300, where it stays. The sixth pass finds an empty queue, succeeds and
    // brings back 30.
    EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{60s, 120s, 240s, 300s, 300s, 30s}));
    EXPECT_EQ(last()->state, "idle");
}

TEST_F(SyncLoopTest, OutcomesPublishTheirStatusAndChooseTheDelay) {
    struct Case {
        std::string name;
        std::vector<SyncContext> contexts;
        // The keys are names such as "B"; the loop over the cases turns them into full paths with
        // at(), as script() expects.
        std::map<std::string, PassResult> results;  // by root name
        std::string state;
        std::optional<std::string> detail;
        std::chrono::milliseconds delay;
        bool needs_2fa = false;
    };
    // When one root lies inside another, both spaces are refused, the outer one too, and each gets
    // its own sentence with its name.
    const std::string refusal_zorvik = "Personnel : dossier de synchronisation refusé : "
                                       "Les dossiers des espaces synchronisés ne peuvent être identiques ou imbriqués. "
                                       "Modifiez son emplacement dans les réglages.";
    const std::string refusal_acme = "Espace acme : dossier de synchronisation refusé : "
                                     "Les dossiers des espaces synchronisés ne peuvent être identiques ou imbriqués. "
                                     "Modifiez son emplacement dans les réglages.";
    // Parts of a detail are joined by " · ", refused roots first. A failed space doubles the delay
    // to 60 s, while refused roots or item errors alone leave it at 30 s. When the network is the
    // sole trouble, its sentence appears once without a name, even for two spaces; next to another
    // error it carries the name of its space. Item errors are added up over the spaces: 2 and 1
    // give 3.
    const std::vector<Case> cases = {
        {"only_refused_roots",
         {personal(at("Zorvik")), space("acme", at("Zorvik/acme"))},
         {},
         "error",
         refusal_zorvik + " · " + refusal_acme,
         30s},
        {"refused_root_and_a_failing_space",
         {personal(at("Zorvik")), space("acme", at("Zorvik/acme")), space("b", at("B"))},
         {{"B", std::unexpected(kNetworkFailure)}},
         "error",
         refusal_zorvik + " · " + refusal_acme + " · Espace b : " + std::string(kNetworkSentence),
         60s},
        {"two_spaces_unreachable",
         {personal(at("Zorvik")), space("b", at("B"))},
         {{"Zorvik", std::unexpected(kNetworkFailure)}, {"B", std::unexpected(std::string("timeout"))}},
         "error",
         std::string(kNetworkSentence),
         60s},
        {"same_sentence_two_names_both_stay",
         {personal(at("Zorvik")), space("b", at("B"))},
         {{"Zorvik", std::unexpected(std::string("x"))}, {"B", std::unexpected(std::string("y"))}},
         "error",
         "Personnel : Erreur de synchronisation — détails dans les journaux de l'application. · Espace b : Erreur de "
         "synchronisation — détails dans les journaux de l'application.",
         60s},
        {"two_factor",
         {personal(at("Zorvik"))},
         {{"Zorvik", std::unexpected(std::string("403: Vérification 2FA requise"))}},
         "error",
         std::string(kTwoFactorSentence),
         60s,
         true},
        {"only_item_errors",
         {personal(at("Zorvik")), space("b", at("B"))},
         {{"Zorvik", stats_failed(2)}, {"B", stats_failed(1)}},
         "error",
         "3 élément(s) en erreur",
         30s},
        // What the user can act on reaches the page and the tray as the pass said it.
        {"a_disk_that_is_not_there",
         {personal(at("Zorvik"))},
         {{"Zorvik", std::unexpected(std::string(sync::kVolumeUnavailableText))}},
         "error",
         "Personnel : Volume indisponible : le disque de ce dossier est absent ou débranché.",
         60s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_contexts(c.contexts);
        scripted_.clear();
        for (const auto& [root, result] : c.results) script(at(root), {result});
        // A new loop for each case starts at the base delay, so 60 s below stands for exactly one
        // doubling and not for what an earlier case left behind.
        auto loop = make_loop();
        handle_.clear();
        loop.run_pass(false);
        ASSERT_TRUE(last());
        EXPECT_EQ(last()->state, c.state);
        EXPECT_EQ(last()->detail, c.detail);
        EXPECT_EQ(last()->needs_2fa, c.needs_2fa);
        EXPECT_EQ(last()->guard, std::nullopt);
        EXPECT_EQ(loop.retry_delay(), c.delay);
        // Published before the outcome is known, even when all the roots are refused.
        EXPECT_EQ(handle_.published_states().front(), "syncing");
        // The tray's accessible description carries the detail whole.
        ASSERT_TRUE(handle_.tray_icon().last());
        EXPECT_EQ(handle_.tray_icon().last()->description, "Zorvik Fichiers — Erreur : " + c.detail.value_or(""));
    }
}

TEST_F(SyncLoopTest, AnExpiredSessionSignsOutOnceAndWaitsFiveMinutes) {
    store_contexts({personal(at("Zorvik")), space("b", at("B"))});
    set("keychain_account", "issuer|sub");
    // The loop recognizes an expired session from this wording. It concerns the account and not
    // one space, which is why the pass of the second space is skipped.
    fail_every(at("Zorvik"), "session expirée, reconnexion requise");
    // Every restore signs the same session in again, which the server still refuses.
    restore_ = [this](AppState&) {
        sign_in();
        return true;
    };
    auto loop = make_loop();
    loop.run_pass(true);

    ASSERT_EQ(call_count(), 1u);  // the second space did not run
    // The loop drops the refused session itself. Without that, the next iteration would run with
    // it again instead of trying a restore.
    EXPECT_FALSE(state_->signed_in_client());
    EXPECT_EQ(last(), (SyncStatus{"signed_out", std::string(kSessionExpiredDetail), std::nullopt, std::nullopt,
                                  std::nullopt, false}));
    // The first event is "syncing" and the last "signed_out". The session is dropped and announced
    // between them, so the interface knows of the change before the status arrives.
    EXPECT_EQ(handle_.event_names(), (std::vector<std::string>{"sync-status", "app://status-changed", "sync-status"}));
    // Goes straight to the longest delay: one ordinary failure would have given 60 s.
    EXPECT_EQ(loop.retry_delay(), 300s);
    EXPECT_EQ(notification_titles(), std::vector<std::string>{"Zorvik Fichiers — session expirée"});
    // The iteration began with a session, so there was nothing to restore; the loop does not retry
    // within the same iteration.
    EXPECT_EQ(restores_, 0);

    // Next wake-ups restore the session, which expires again: no second notification.
    loop.run_pass(false);
    // Each of these two iterations restores the session, runs a pass and loses the session again.
    // A restore that works does not end the episode by itself, or the user would be notified at
    // each retry.
    loop.run_pass(false);
    EXPECT_EQ(restores_, 2);
    EXPECT_EQ(notification_titles().size(), 1u);
    EXPECT_EQ(loop.retry_delay(), 300s);

    // A pass that reaches its outcome without expiry ends the episode.
    always_.clear();
    // No session is left at this point, so this iteration first restores one; with always_ empty
    // its pass is then clean.
    loop.run_pass(false);
    EXPECT_EQ(last()->state, "idle");
    fail_every(at("Zorvik"), "session expirée, reconnexion requise");
    loop.run_pass(false);
    EXPECT_EQ(notification_titles().size(), 2u);
}

TEST_F(SyncLoopTest, AFailedRestorePublishesItsSentenceAndBacksOff) {
    state_->set_session(std::nullopt);
    set("keychain_account", "issuer|sub");
    // "erreur réseau" stands behind another prefix here, and the published detail is still the
    // network sentence.
    restore_ = [](AppState&) { return std::unexpected(std::string("trousseau indisponible: erreur réseau")); };
    auto loop = make_loop();
    loop.run_pass(true);
    // A failed restore backs off like a failed pass, 30 to 60 to 120 s, although no pass ever
    // starts.
    loop.run_pass(true);
    EXPECT_EQ(call_count(), 0u);
    EXPECT_EQ(last(), (SyncStatus{"error", std::string(kNetworkSentence), std::nullopt, std::nullopt, std::nullopt,
                                  false}));
    EXPECT_EQ(loop.retry_delay(), 120s);

    // A restore that works tells the interface and the pass runs.
    restore_ = [this](AppState&) {
        sign_in();
        return true;
    };
    handle_.clear();
    loop.run_pass(true);
    EXPECT_EQ(call_count(), 1u);
    // The restored session is announced before the "syncing" of the pass that uses it.
    EXPECT_EQ(handle_.event_names().front(), "app://status-changed");
    EXPECT_EQ(loop.retry_delay(), 30s);
}

TEST_F(SyncLoopTest, NoPassRunsWhenItMayNot) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::vector<std::string> published;
        int restores = 0;
    };
    // Pausing is published; unfinished onboarding, no enabled space and a missing session are
    // passed over in silence. A restore is tried only when there is no session and an account is
    // stored, so just the two cases that set keychain_account without undoing the sign-out expect
    // one.
    const std::vector<Case> cases = {
        {"paused", [this] { set("paused", "1"); }, {"paused"}},
        {"onboarding_not_done", [this] { set("onboarding_done", "0"); }, {}},
        {"no_enabled_space", [this] { store_contexts({personal(at("Zorvik"), false)}); }, {}},
        {"signed_out_without_stored_session", [this] { state_->set_session(std::nullopt); }, {}},
        {"stored_session_not_restored",
         [this] {
             state_->set_session(std::nullopt);
             set("keychain_account", "issuer|sub");
         },
         {},
         1},
        // The restore was announced; what holds now is said too, as no pass will say it.
        {"restored_before_the_spaces_are_chosen",
         [this] {
             // Onboarding is off, so no pass follows the restore. Without the "idle" publication,
             // the interface would keep the status it had before the sign-in.
             state_->set_session(std::nullopt);
             set("keychain_account", "issuer|sub");
             set("onboarding_done", "0");
             restore_ = [this](AppState&) {
                 sign_in();
                 return true;
             };
         },
         {"idle"},
         1},
        // Paused while signed out: the sign-out is what the user must know.
        {"paused_and_signed_out",
         [this] {
             // No account is stored in this case, so the loop has nothing to restore and goes on
             // to report the sign-out.
             state_->set_session(std::nullopt);
             set("paused", "1");
         },
         {"signed_out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one state, so whatever an earlier one may have changed is put back
        // first: the restore hook, the session, both settings, the stored account and the spaces.
        restore_ = [](AppState&) { return false; };
        sign_in();
        set("paused", "0");
        set("onboarding_done", "1");
        ASSERT_TRUE(sync::delete_config(*state_->app_store, "keychain_account"));
        store_contexts({personal(at("Zorvik"))});
        restores_ = 0;
        // Start from a backed-off delay: a pass that does not run resets it.
        auto loop = make_loop();
        script(at("Zorvik"), {std::unexpected(std::string("boom"))});
        loop.run_pass(false);
        ASSERT_EQ(loop.retry_delay(), 60s);

        c.arrange();
        handle_.clear();
        // Taken after the failing pass that raised the delay, so that one is not held against the
        // case.
        const std::size_t before = call_count();
        loop.run_pass(false);
        EXPECT_EQ(call_count(), before);
        EXPECT_EQ(handle_.published_states(), c.published);
        EXPECT_EQ(restores_, c.restores);
        EXPECT_EQ(loop.retry_delay(), 30s);
    }
}

TEST_F(SyncLoopTest, PausedKeepsTheBaseDelayAfterABackOff) {
    auto loop = make_loop();
    script(at("Zorvik"), {std::unexpected(std::string("boom"))});
    loop.run_pass(false);
    EXPECT_EQ(loop.retry_delay(), 60s);
    set("paused", "1");
    loop.run_pass(false);
    loop.run_pass(false);
    // The first paused iteration drops the 60 s to the base delay and the second leaves it there:
    // while paused, nothing is failing that would call for backing off.
    EXPECT_EQ(loop.retry_delay(), 30s);
    EXPECT_EQ(call_count(), 1u);
    // Each paused iteration publishes its status again, even when nothing has changed since the
    // one before.
    EXPECT_EQ(handle_.published_states(), (std::vector<std::string>{"syncing", "error", "paused", "paused"}));
}

TEST_F(SyncLoopTest, ACancelledPassPublishesNothingMoreAndKeepsTheBaseDelay) {
    store_contexts({personal(at("Zorvik")), space("b", at("B"))});
    state_->cancel_flag->store(true);  // asked before the pass took the lock: no effect on it
    during_pass_ = [this](sync::SyncEngine& engine) {
        // The flag set before run_pass has been cleared by now: it is reset once the pass holds
        // the lock. A stale request would otherwise stop a pass that nobody asked to stop.
        EXPECT_FALSE(engine.cancel_requested());
        state_->cancel_flag->store(true);
    };
    // The wording marks the result as a cancellation instead of a failure, so there is no error
    // status and no doubling of the delay.
    fail_every(at("Zorvik"), "SYNC_CANCELLED: synchronisation interrompue à la demande de l’utilisateur");
    auto loop = make_loop();
    loop.run_pass(false);
    // The cancellation ends the whole iteration: space b does not get its pass.
    EXPECT_EQ(call_count(), 1u);
    // No outcome follows "syncing". Whoever cancelled has to publish the next status.
    EXPECT_EQ(handle_.published_states(), std::vector<std::string>{"syncing"});
    EXPECT_EQ(loop.retry_delay(), 30s);
    EXPECT_EQ(get("last_successful_sync"), std::nullopt);
}

TEST_F(SyncLoopTest, ASafetySuspensionIsNotifiedOncePerEpisodeAndSpace) {
    store_contexts({personal(at("Zorvik")), space("b", at("B"))});
    auto loop = make_loop();
    const std::string suspended_title = "Zorvik Fichiers — synchronisation suspendue";

    // Both suspended: the guard and the notification name the first.
    script(at("Zorvik"), {std::unexpected(kGuardFailure)});
    script(at("B"), {std::unexpected(kGuardFailure)});
    loop.run_pass(false);
    EXPECT_EQ(last()->state, "error");
    // The suspension is carried by the guard alone; repeated as a detail, it would reach the
    // interface twice.
    EXPECT_EQ(last()->detail, std::nullopt);
    EXPECT_EQ(last()->guard, (SyncGuard{std::nullopt, "Personnel", kGuardFailure}));
    EXPECT_EQ(loop.retry_delay(), 60s);
    ASSERT_EQ(handle_.notifications().size(), 1u);
    // The notification words the suspension for the user and adds what to do, while the guard
    // keeps the text of the pass.
    EXPECT_EQ(handle_.notifications()[0],
              (std::pair<std::string, std::string>{
                  suspended_title, "Espace « Personnel » : suspension de sécurité (dossier local vide alors que des "
                                   "éléments sont attendus). Ouvrez Zorvik Fichiers pour resynchroniser."}));

    // Still the same space: no new notification.
    script(at("Zorvik"), {std::unexpected(kGuardFailure)});
    // Space b has no scripted result left and succeeds, but the personal space is still suspended.
    // The notification is held back, not the back-off, which goes from 60 to 120 s.
    loop.run_pass(false);
    EXPECT_EQ(handle_.notifications().size(), 1u);
    EXPECT_EQ(loop.retry_delay(), 120s);

    // Moves to another space: notified again.
    script(at("B"), {std::unexpected(kGuardFailure)});
    // Now the personal space is the one that succeeds, so b becomes the first suspended space. The
    // loop remembers which space it notified for, not merely that it notified.
    loop.run_pass(false);
    EXPECT_EQ(handle_.notifications().size(), 2u);
    EXPECT_EQ(last()->guard->slug, "b");

    // A clean interval, then the same space again: notified again.
    loop.run_pass(false);
    // The clean pass just before made the loop forget b, so the same space counts as a new
    // episode.
    script(at("B"), {std::unexpected(kGuardFailure)});
    loop.run_pass(false);
    EXPECT_EQ(handle_.notifications().size(), 3u);

    // A guard together with another error keeps both.
    script(at("Zorvik"), {std::unexpected(std::string("boom"))});
    script(at("B"), {std::unexpected(kGuardFailure)});
    loop.run_pass(false);
    // An ordinary failure of one space must not hide the suspension of the other, nor the reverse:
    // the guard goes to its own field and the detail holds the rest.
    EXPECT_TRUE(last()->guard);
    EXPECT_TRUE(last()->detail);
}

TEST_F(SyncLoopTest, StorageFullIsNotifiedOncePerEpisode) {
    auto loop = make_loop();
    // The full storage is recognized inside a longer message, whatever comes before it.
    const std::string full = "requête refusée : Quota dépassé";
    for (int i = 0; i < 3; ++i) script(at("Zorvik"), {std::unexpected(full)});
    loop.run_pass(false);
    loop.run_pass(false);
    // Two failing passes, one notification: the second belongs to the same episode.
    EXPECT_EQ(notification_titles(), std::vector<std::string>{"Zorvik Fichiers — stockage plein"});
    EXPECT_EQ(handle_.notifications()[0].second,
              "Stockage plein — libérez de l'espace ou gérez votre stockage sur le web.");
    // The status names the space, while the notification above gives the bare sentence.
    EXPECT_EQ(last()->detail, "Personnel : Stockage plein — libérez de l'espace ou gérez votre stockage sur le web.");
    // A pass without it ends the episode; the next one notifies again.
    script(at("Zorvik"), {sync::ApplyStats{}});
    // The queue still holds the third failure: run it after a clean pass.
    scripted_[at("Zorvik")] = {sync::ApplyStats{}, std::unexpected(full)};
    // The assignment above replaced the whole queue, so the first of these passes is clean and
    // ends the episode, and the second finds the storage full again.
    loop.run_pass(false);
    loop.run_pass(false);
    EXPECT_EQ(notification_titles().size(), 2u);
}

TEST_F(SyncLoopTest, AStoreThatCannotOpenIsAnErrorOfItsSpaceOnly) {
    // Without an owner, no context store opens.
    ASSERT_TRUE(sync::delete_config(*state_->app_store, "context_owner"));
    // Stored with b first, to show that the detail follows the order of the contexts and does not
    // put the personal space ahead.
    store_contexts({space("b", at("B")), personal(at("Zorvik"))});
    auto loop = make_loop();
    loop.run_pass(false);
    // The store is opened before the pass, so a space without one never reaches its engine.
    EXPECT_EQ(call_count(), 0u);
    EXPECT_EQ(last()->state, "error");
    EXPECT_EQ(last()->detail, "Espace b : " + user_error_text(kNoOwnerText) + " · Personnel : " +
                                  user_error_text(kNoOwnerText));
    // Unlike a refused root, a store that does not open backs off like a failed pass.
    EXPECT_EQ(loop.retry_delay(), 60s);
}

TEST_F(SyncLoopTest, WhatAPassThrowsFailsItsSpaceOnlyAndTheLoopGoesOn) {
    auto logger = log::get("zorvik_drive_lib::sync_loop");
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // Level and message only, so the captured text can be compared whole, without a time or a
    // logger name.
    sink->set_pattern("%l %v");
    logger->sinks().push_back(sink);

    store_contexts({personal(at("Zorvik")), space("b", at("B"))});
    during_pass_ = [this](sync::SyncEngine& engine) {
        // Thrown while the scripted pass holds mu_; unwinding releases it, so the pass of space b
        // can record its call.
        if (engine.root_path == at("Zorvik")) throw std::out_of_range("index hors limites");
    };
    auto loop = make_loop();
    loop.run_pass(true);
    EXPECT_EQ(call_count(), 2u);
    EXPECT_EQ(last()->state, "error");
    // The loop turns the exception into an ordinary failure text, its own prefix followed by
    // what(), and from there it is handled like an error the pass returned.
    EXPECT_EQ(last()->detail, "Personnel : " + user_error_text("erreur interne: index hors limites"));
    EXPECT_EQ(loop.retry_delay(), 60s);
    // The log names the space and is a warning, because one space failed. Below, where the
    // iteration as a whole fails, the line is an error and carries no name.
    EXPECT_EQ(out.str(), "warning cycle de sync échoué (Personnel): erreur interne: index hors limites\n");
    out.str("");

    // Outside a pass (here the account restore), the iteration fails the same way.
    during_pass_ = nullptr;
    state_->set_session(std::nullopt);
    set("keychain_account", "issuer|sub");
    restore_ = [](AppState&) -> std::expected<bool, std::string> { throw std::bad_alloc(); };
    // Called through run_guarded because this exception comes from outside the handling of a
    // single space. run_guarded turns it into a status and a longer delay, so it does not end the
    // thread of the loop.
    loop.run_guarded(true);
    EXPECT_EQ(last()->state, "error");
    // Both kinds of failure share one back-off: 60 s from the pass above, doubled to 120.
    EXPECT_EQ(loop.retry_delay(), 120s);
    // The end of this line is what() of the exception, whose wording the standard library chooses.
    EXPECT_EQ(out.str(), "error cycle de sync échoué: erreur interne: std::bad_alloc\n");
    // The sink writes into the local stream `out`, while the logger is obtained by name and may be
    // used by later tests. It has to come off before the stream is gone.
    std::erase(logger->sinks(), sink);

    // The lock was released on the way out: the next pass runs.
    restore_ = [this](AppState&) {
        sign_in();
        return true;
    };
    loop.run_guarded(true);
    EXPECT_EQ(last()->state, "idle");
}

TEST_F(SyncLoopTest, AMissingRootIsMadeOnlyForASpaceThatTracksNothing) {
    const SyncContext tracking = personal(at("Zorvik"));
    store_contexts({tracking, space("acme", at("Acme"))});
    // The personal space tracks an item, and its folder is gone: the disk it was on is absent.
    auto store = open_context_store(*state_, tracking);
    ASSERT_TRUE(store) << store.error();
    sync::TrackedEntry entry;
    entry.remote_id = "r-1";
    entry.item_type = "file";
    entry.name = "a.txt";
    entry.rel_path = "a.txt";
    entry.status = "synced";
    ASSERT_TRUE(sync::upsert_entry(**store, entry));

    auto loop = make_loop();
    loop.run_pass(true);
    // An empty folder made in its place would be a local folder without the items the space
    // expects, the very thing the safety suspension reports. Leaving it absent lets the pass see
    // that the root is missing.
    EXPECT_FALSE(std::filesystem::exists(at("Zorvik")));
    EXPECT_TRUE(std::filesystem::is_directory(at("Acme")));
    const auto seen = calls();
    ASSERT_EQ(seen.size(), 2u);
    // The pass of this space still runs, without a root handle, so it is the pass that reports the
    // missing folder.
    EXPECT_FALSE(seen[0].root_open);
    EXPECT_TRUE(seen[1].root_open);
}

TEST_F(SyncLoopTest, TimerWakeUpsAskForAScanEveryFiveMinutes) {
    auto loop = make_loop();
    EXPECT_TRUE(loop.decide_scan(WakeSource::Timer));  // the first one always does
    now_ += 30s;
    EXPECT_FALSE(loop.decide_scan(WakeSource::Timer));
    now_ += 269s;
    // 30 + 269 = 299 s since the last scan request, one second short; the next step reaches 300,
    // and the limit itself already counts.
    EXPECT_FALSE(loop.decide_scan(WakeSource::Timer));
    now_ += 1s;
    EXPECT_TRUE(loop.decide_scan(WakeSource::Timer));
    now_ += 200s;
    // A file change asks for a scan after 200 s without waiting for the five minutes, and restarts
    // the count.
    EXPECT_TRUE(loop.decide_scan(WakeSource::WatchWake));
    now_ += 200s;  // counted from the last request, the notification's
    // 400 s have passed since the last timer scan but 200 since the file change, so the timer has
    // to wait longer.
    EXPECT_FALSE(loop.decide_scan(WakeSource::Timer));
    EXPECT_TRUE(loop.decide_scan(WakeSource::SyncWake));
}

// Short delays in place of the real ones: the same rules, in milliseconds.
SyncLoopTimings fast() { return SyncLoopTimings{20ms, 200ms, 200ms, 300s}; }

TEST_F(SyncLoopTest, FileChangesWakeTheLoopOnlyAtTheBaseDelay) {
    auto loop = make_loop(fast());
    state_->watch_wake->notify();
    // The change was notified before the wait began; it is pending, so the wait returns at once
    // and uses it up. The next wait therefore ends with the timer.
    EXPECT_EQ(loop.wait(), WakeSource::WatchWake);
    EXPECT_EQ(loop.wait(), WakeSource::Timer);

    script(at("Zorvik"), {std::unexpected(std::string("boom"))});
    loop.run_pass(false);
    ASSERT_EQ(loop.retry_delay(), 40ms);
    state_->watch_wake->notify();
    // One failure has raised the delay from 20 to 40 ms. While backing off the loop ignores file
    // changes, as a folder that keeps changing would otherwise defeat the delay. The notification
    // is not consumed.
    EXPECT_EQ(loop.wait(), WakeSource::Timer);
    // The change stays pending for a wait at the base delay.
    loop.run_pass(false);
    EXPECT_EQ(loop.wait(), WakeSource::WatchWake);

    // sync_wake always wakes it.
    script(at("Zorvik"), {std::unexpected(std::string("boom"))});
    loop.run_pass(false);
    state_->sync_wake->notify();
    // An explicit request ends the wait even while the loop is backing off.
    EXPECT_EQ(loop.wait(), WakeSource::SyncWake);
}

// A file put off while it was being written sends no further change once it settles: the loop
// wakes once the settle delay after that pass (not at its 30 s timer), asks for a scan, and
// then waits for its timer again. So it does while backing off.
TEST_F(SyncLoopTest, APassThatPutOffAFileWakesOnceItHasSettled) {
    // A file put off counts both as failed and as unsettled. The pass itself succeeds, so the base
    // delay stays, and the unsettled count is what asks for the extra wake-up.
    sync::ApplyStats put_off = stats_failed(1);
    put_off.unsettled = 1;

    SyncLoopTimings timings;  // the 30 s timer never fires during this test
    timings.upload_settle_delay = 50ms;
    auto loop = make_loop(timings);
    script(at("Zorvik"), {put_off});
    loop.run_pass(true);
    // The delay given in the timings is also the one the engine uses to judge whether a file has
    // settled, so the wake-up and that judgement agree.
    EXPECT_EQ(calls().back().settle, 50ms);
    EXPECT_EQ(loop.retry_delay(), 30s);
    EXPECT_EQ(loop.wait(), WakeSource::Settled);
    (void)loop.decide_scan(WakeSource::SyncWake);  // a scan just decided
    // now_ has not moved since the request on the line before, so a timer wake-up finds the five
    // minutes far from over. It shows that the answer for Settled comes from the source of the
    // wake-up, not from elapsed time.
    EXPECT_FALSE(loop.decide_scan(WakeSource::Timer)) << "a timer wake-up now would not scan";
    EXPECT_TRUE(loop.decide_scan(WakeSource::Settled));

    SyncLoopTimings short_timer = fast();
    // Shorter than the 20 ms timer, so the settle wake-up comes first when there is one.
    short_timer.upload_settle_delay = 5ms;
    auto quick = make_loop(short_timer);
    script(at("Zorvik"), {put_off});
    quick.run_pass(true);
    EXPECT_EQ(quick.wait(), WakeSource::Settled);
    // The wake-up belongs to the pass that put the file off: after a pass without unsettled files,
    // the timer is next again.
    quick.run_pass(true);  // nothing put off
    EXPECT_EQ(quick.wait(), WakeSource::Timer);

    // The other space fails, which makes the loop back off to 40 ms, while the personal space has
    // a file put off. Backing off silences file changes but not the settle wake-up, due after 5
    // ms.
    fail_every(at("Acme"), "boom");
    store_contexts({personal(at("Zorvik")), space("acme", at("Acme"))});
    script(at("Zorvik"), {put_off});
    quick.run_pass(true);
    EXPECT_EQ(quick.retry_delay(), 40ms);
    EXPECT_EQ(quick.wait(), WakeSource::Settled);
}

TEST_F(SyncLoopTest, NotificationsDuringAPassCauseExactlyOneMorePass) {
    SyncLoopTimings timings;  // the timer never fires during this test
    auto loop = make_loop(timings);
    std::atomic<int> passes{0};
    during_pass_ = [&](sync::SyncEngine&) {
        if (passes++ == 0) {
            // Sent while the first pass is running. The signal holds a single pending
            // notification, so the three merge into one further pass.
            for (int i = 0; i < 3; ++i) state_->sync_wake->notify();
        }
    };
    std::stop_source stop;
    std::thread runner([&] { loop.run(stop.get_token()); });
    // If the other thread is not waiting yet, the notification stays pending, so the start cannot
    // be missed.
    state_->sync_wake->notify();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (passes.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Leaves time for an unwanted third pass to show itself before the count is read.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(passes.load(), 2);
    // Stop first, then wake: the loop wakes from its wait and finds the stop already requested. In
    // the other order it could begin a third pass. The wake-up is needed because its timer is 30 s
    // away.
    stop.request_stop();
    state_->sync_wake->notify();
    // The checks before this line are non-fatal on purpose: a fatal one would leave the test with
    // the thread still joinable, which ends the program.
    runner.join();
    EXPECT_EQ(passes.load(), 2);
    const auto seen = calls();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].scan_requested);
    EXPECT_TRUE(seen[1].scan_requested);
}

// While passes follow one another (another one is always wanted at once, as while files keep
// changing), a quit is not kept waiting behind them: once the running pass has stopped, the quit
// takes the lock before the loop's next pass, and the program ends.
TEST_F(SyncLoopTest, AQuitGoesBeforeTheNextPassEvenWhenOneIsWantedAtOnce) {
    auto loop = make_loop();
    std::atomic<int> passes{0};
    std::atomic<bool> quit_waited{false};
    during_pass_ = [&](sync::SyncEngine& engine) {
        state_->sync_wake->notify();
        // Later passes return at once. Only the first one holds the lock long enough for the quit
        // to line up behind it.
        if (++passes > 1) return;
        // The first pass runs until the quit waits for the lock, then stops as a cancelled one.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (state_->sync_lock.waiting() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        // Records that the quit stood in the queue for the lock and had already set the cancel
        // flag by then. A real pass needs that flag to stop early; without it, the quit would wait
        // for the whole pass.
        quit_waited = state_->sync_lock.waiting() == 1 && engine.cancel_flag->load();
    };
    std::stop_source stop;
    std::thread runner([&] { loop.run(stop.get_token()); });
    state_->sync_wake->notify();
    // The quit may start only once the first pass is running; before that it could find the lock
    // free and prove nothing about the order.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (passes.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);

    std::promise<int> passes_at_exit;
    // The exit callback stands in for the end of the program: it notes how many passes had begun
    // by then and returns, so the thread can be joined.
    std::thread quit([&] { tray_quit_task(*state_, [&](int) { passes_at_exit.set_value(passes.load()); }); });
    auto exited = passes_at_exit.get_future();
    const bool ended = exited.wait_for(10s) == std::future_status::ready;
    // Done whether or not the quit ended in time, so that the loop can leave and both threads be
    // joined before the result is judged.
    stop.request_stop();
    state_->sync_wake->notify();
    quit.join();
    runner.join();
    // Placed after the joins, since a fatal failure returns from the test. It also keeps
    // exited.get() below from waiting for a value that was never set.
    ASSERT_TRUE(ended);
    EXPECT_TRUE(quit_waited);
    EXPECT_EQ(exited.get(), 1) << "passes begun before the quit took the lock";
}

TEST_F(SyncLoopTest, ProgressOfThePassReachesTheInterface) {
    during_pass_ = [](sync::SyncEngine& engine) {
        // A fatal check returns without a value, which works here because the hook returns
        // nothing.
        ASSERT_TRUE(sync::report_progress(engine, "apply", 1, 2, "a.txt"));
    };
    auto loop = make_loop();
    loop.run_pass(false);
    // The second "syncing" is the progress event, published between the start and the outcome. It
    // passes the throttle as the first event of its callback.
    EXPECT_EQ(handle_.published_states(), (std::vector<std::string>{"syncing", "syncing", "idle"}));
    EXPECT_EQ((*handle_.events()[1].payload)["progress"]["current"], "a.txt");
}

// The engine's own pass against the fake drive service: the loop wires it by default.
TEST_F(SyncLoopTest, TheEnginePassRunsByDefault) {
    zorvik::testing::SignedInDrive remote;
    state_->set_session(remote.client());
    // With no pass set in the options, the loop falls back on the engine's own. The device name is
    // fixed so that the test does not depend on the machine.
    SyncLoopOptions options;
    options.device_name = [] { return std::string("poste-test"); };
    SyncLoop loop(*state_, handle_, std::move(options));
    loop.run_pass(true);
    ASSERT_TRUE(last());
    EXPECT_EQ(last()->state, "idle") << last()->detail.value_or("");
    EXPECT_EQ(loop.retry_delay(), 30s);
    // The pass read the change feed and took the space's store for this account.
    bool fed = false;
    // A request for this path shows that a real pass ran: an idle status alone could also come
    // from a pass that did nothing.
    for (const auto& r : remote.drive().requests()) fed = fed || r.path == "/api/v1/drive/sync/";
    EXPECT_TRUE(fed);
    auto store = open_context_store(*state_, personal(at("Zorvik")));
    ASSERT_TRUE(store) << store.error();
    auto owner = sync::get_config(**store, "sync_owner");
    // Two checks for two questions: this one asks whether the store could be read, the next
    // whether the key is present in it.
    ASSERT_TRUE(owner);
    EXPECT_TRUE(*owner);
}

TEST(DeviceName, FromTheEnvironmentThenTheHostnameCommand) {
    struct Case {
        std::optional<std::string> hostname;
        std::optional<std::string> computername;
        std::optional<std::string> expected;  // none: whatever the command gives, never empty
    };
    // HOSTNAME decides as soon as it is set, even to an empty text, which gives "cet appareil" and
    // does not fall through to COMPUTERNAME. A value that is not valid UTF-8 counts as unset and
    // does fall through. With neither variable, the hostname command is asked.
    const std::vector<Case> cases = {
        {"poste-camille", "autre", "poste-camille"},
        {"", "autre", "cet appareil"},
        {std::nullopt, "bureau", "bureau"},
        {std::nullopt, "", "cet appareil"},
        {"\xff", "bureau", "bureau"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv h("HOSTNAME", c.hostname);
        testing::ScopedEnv cn("COMPUTERNAME", c.computername);
        const std::string name = find_device_name();
        if (c.expected) {
            EXPECT_EQ(name, *c.expected);
        } else {
            // The result depends on the machine here, so only what holds everywhere is checked.
            EXPECT_FALSE(name.empty());
            EXPECT_FALSE(name.ends_with(".local"));
        }
    }
}

TEST(DeviceName, HostnameOutputIsTrimmedWithoutTrailingLocal) {
    // The suffix is removed repeatedly, and only at the end: in "poste.local.lan" it stands in the
    // middle and stays. What is left may be empty, as may output that is not UTF-8, so the caller
    // needs a fallback.
    EXPECT_EQ(device_name_from_hostname_output("  mac-de-camille.local.local\n"), "mac-de-camille");
    EXPECT_EQ(device_name_from_hostname_output("poste.local.lan\n"), "poste.local.lan");
    EXPECT_EQ(device_name_from_hostname_output(".local\n"), "");
    EXPECT_EQ(device_name_from_hostname_output("\xff\xfe"), "");
}

TEST(RootHandle, OpensThroughTheParentWithoutFollowingLinks) {
    zorvik::testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "racine");
    // The link points to a folder that opens without trouble, so the refusal below is due to the
    // link itself and not to its target.
    std::filesystem::create_directory_symlink(dir.path() / "racine", dir.path() / "lien");

    auto opened = open_root_handle((dir.path() / "racine").string());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->path, (dir.path() / "racine").string());

    // The root of a volume has no parent to open it through, so it is refused with a text of its
    // own.
    EXPECT_EQ(open_root_handle("/"), std::unexpected(std::string("miroir inaccessible: racine de volume interdite")));
    auto link = open_root_handle((dir.path() / "lien").string());
    // Fatal, because reading error() from a result that holds a value is undefined. Only the
    // prefix is compared, as the rest of the message may differ between systems.
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().starts_with("miroir inaccessible: "));
    auto missing = open_root_handle((dir.path() / "absent").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("miroir inaccessible: "));
}

}  // namespace
}  // namespace zorvik::app
