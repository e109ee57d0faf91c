#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "api/log.hpp"
#include "app/errors.hpp"
#include "app/instance_lock.hpp"
#include "app/program_version.hpp"
#include "app/shell/shell.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/captured_log.hpp"
#include "app/tests/fake_host.hpp"
#include "support/temp_dir.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::app {
namespace {

namespace fs = std::filesystem;
using zorvik::testing::write_file;
using testing::CapturedLog;
using testing::FakeHost;

class SetupTest : public ::testing::Test {
  protected:
    zorvik::testing::TempDir tmp_;
    FakeHost host_{tmp_.path()};
    CapturedLog log_;

    fs::path data_dir() const { return tmp_.path() / "data" / "quebec.zorvik.fichiers"; }
    std::optional<std::string> stored(std::string_view key) {
        return *sync::get_config(*host_.state()->app_store, key);
    }
};

TEST_F(SetupTest, FirstRunInOrder) {
    ASSERT_TRUE(app_setup(host_, false));
    EXPECT_EQ(host_.calls,
              (std::vector<std::string>{"presentation", "log_dir", "logging", "persister", "data_dir",
                                        "enable_autostart", "state", "show", "tray", "spawn", "watcher", "sync",
                                        "updates"}));
    EXPECT_TRUE(fs::exists(data_dir() / "state.db"));
    EXPECT_EQ(stored(kAutostartPreferenceKey), "1");
    ASSERT_TRUE(host_.presentation);
    EXPECT_FALSE(host_.presentation->user_dismissed);
    EXPECT_TRUE(host_.state()->resume_pending);
    EXPECT_EQ(host_.state()->data_dir, data_dir());
    EXPECT_EQ(host_.tray_tooltip, "Zorvik Fichiers");
    EXPECT_EQ(host_.tray_menu, build_tray_menu_items("Démarrage…", false));
    EXPECT_EQ(host_.tray_icon.rgba, render_tray_icon(TrayBadge::None).rgba);
    EXPECT_EQ(api::user_agent(), fmt::format("ZorvikDrive/{}", program_version()));
}

TEST_F(SetupTest, AutostartLaunchDoesNotShowTheWindow) {
    ASSERT_TRUE(app_setup(host_, true));
    EXPECT_EQ(std::ranges::count(host_.calls, "show"), 0);
}

TEST_F(SetupTest, StartAtLoginIsEnabledOnlyWhileThePreferenceIsAbsent) {
    struct Case {
        std::optional<std::string> preference;
        std::optional<std::string> enable_error;
        bool enabled;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"0", {}, false, "0"},
        {"", {}, false, ""},
        {"1", {}, false, "1"},
        {{}, "Permission denied (os error 13)", true, {}},
    };
    for (const auto& c : cases) {
        zorvik::testing::TempDir tmp;
        FakeHost host(tmp.path());
        host.autostart_error = c.enable_error;
        if (c.preference) {
            auto store = sync::open_store(tmp.path() / "data" / "quebec.zorvik.fichiers" / "state.db");
            ASSERT_TRUE(store);
            ASSERT_TRUE(sync::set_config(**store, kAutostartPreferenceKey, *c.preference));
        }
        ASSERT_TRUE(app_setup(host, false));
        EXPECT_EQ(std::ranges::count(host.calls, "enable_autostart"), c.enabled ? 1 : 0);
        EXPECT_EQ(*sync::get_config(*host.state()->app_store, kAutostartPreferenceKey), c.after);
    }
    EXPECT_NE(log_.text().find("warning activation du lancement au démarrage: Permission denied (os error 13)"),
              std::string::npos)
        << log_.text();
}

TEST_F(SetupTest, FailuresBeforeTheStateStopSetUpButAnswerSuccess) {
    struct Case {
        const char* name;
        std::function<void(FakeHost&, const fs::path&)> arrange;
        const char* message_start;
    };
    const Case cases[] = {
        {"log folder unknown", [](FakeHost& h, const fs::path&) { h.log_dir_error = "unknown path"; }, "unknown path"},
        {"data folder unknown", [](FakeHost& h, const fs::path&) { h.data_dir_error = "unknown path"; },
         "unknown path"},
        {"data folder blocked",
         [](FakeHost&, const fs::path& root) {
             fs::create_directories(root / "data");
             write_file(root / "data" / "quebec.zorvik.fichiers", "un fichier");
         },
         "Not a directory"},
        {"store refused",
         [](FakeHost&, const fs::path& root) {
             fs::create_directories(root / "data" / "quebec.zorvik.fichiers" / "state.db");
         },
         "RECOVERY_REQUIRED: "},
        {"instance lock blocked",
         [](FakeHost&, const fs::path& root) {
             fs::create_directories(root / "data" / "quebec.zorvik.fichiers" / "instance.lock");
         },
         "verrou d’instance : Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zorvik::testing::TempDir tmp;
        FakeHost host(tmp.path());
        c.arrange(host, tmp.path());
        ASSERT_TRUE(app_setup(host, false));
        ASSERT_TRUE(host.failure);
        EXPECT_TRUE(host.failure->starts_with(c.message_start)) << *host.failure;
        EXPECT_EQ(host.calls.back(), "failure");
        EXPECT_FALSE(host.state());
        for (const char* never : {"state", "show", "spawn", "tray", "watcher", "sync", "updates"}) {
            EXPECT_EQ(std::ranges::count(host.calls, never), 0) << never;
        }
    }
}

TEST_F(SetupTest, ATrayThatCannotBeBuiltFailsSetUp) {
    host_.tray_error = "pas de zone de notification";
    const auto result = app_setup(host_, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "pas de zone de notification");
    EXPECT_EQ(std::ranges::count(host_.calls, "watcher"), 0);
    EXPECT_EQ(std::ranges::count(host_.calls, "spawn"), 0);  // the restore never starts
}

// Session restore: outcome of the account restore × launch kind × onboarding.
// The restore ends the tray's "Démarrage…": it publishes what holds, "syncing" only when a pass
// will run.
TEST_F(SetupTest, SessionRestoreOutcomes) {
    struct Case {
        const char* name;
        std::expected<bool, std::string> account;
        bool autostart;
        std::optional<std::string> onboarding;
        bool shows;
        bool wakes;
        const char* log_line;
        SyncStatus published;
        bool with_space = false;
    };
    const auto status = [](const char* state, std::optional<std::string> detail = std::nullopt) {
        return SyncStatus{state, std::move(detail), std::nullopt, std::nullopt, std::nullopt, false};
    };
    const Case cases[] = {
        {"normal launch, nothing persisted", false, false, {}, false, false, "info aucune session persistée",
         status("signed_out")},
        {"log-in launch, nothing persisted", false, true, {}, true, false, "info aucune session persistée",
         status("signed_out")},
        {"log-in launch, restored, onboarded", true, true, "1", false, true,
         "info session reprise depuis le trousseau", status("idle")},
        {"log-in launch, restored, onboarding 0", true, true, "0", true, true,
         "info session reprise depuis le trousseau", status("idle")},
        {"log-in launch, restored, onboarding true", true, true, "true", true, true,
         "info session reprise depuis le trousseau", status("idle")},
        {"log-in launch, restored, no onboarding", true, true, {}, true, true,
         "info session reprise depuis le trousseau", status("idle")},
        {"normal launch, restored", true, false, {}, false, true, "info session reprise depuis le trousseau",
         status("idle")},
        {"normal launch, restored, a space to synchronise", true, false, "1", false, true,
         "info session reprise depuis le trousseau", status("syncing"), true},
        {"log-in launch, restore failed", std::unexpected(std::string("trousseau indisponible: erreur réseau")),
         true, "1", true, false, "warning reprise de session échouée: trousseau indisponible: erreur réseau",
         status("error", "Impossible de joindre le serveur. Nouvelle tentative automatique.")},
        {"normal launch, keyring locked", std::unexpected(std::string(kKeyringLockedAtStartText)), false, "1", false, false,
         "warning reprise de session échouée: Le trousseau du système est verrouillé", status("error", std::string(kKeyringLockedAtStartText))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        zorvik::testing::TempDir tmp;
        FakeHost host(tmp.path());
        host.account = c.account;
        ASSERT_TRUE(app_setup(host, c.autostart));
        if (c.onboarding) {
            ASSERT_TRUE(sync::set_config(*host.state()->app_store, kOnboardingDoneKey, *c.onboarding));
        }
        if (c.with_space) {
            ASSERT_TRUE(sync::set_config(*host.state()->app_store, kSyncContextsKey,
                                         sync_contexts_json({testing::personal((tmp.path() / "Zorvik").string())})));
        }
        host.calls.clear();
        host.run_tasks();
        std::vector<std::string> expected{"load_account", "emit sync-status"};
        if (c.shows) expected.push_back("show");
        expected.push_back("emit app://status-changed");
        EXPECT_EQ(host.calls, expected);
        {
            std::lock_guard lock(host.state()->last_status_mutex);
            EXPECT_EQ(host.state()->last_status, c.published);
        }
        EXPECT_TRUE(host.lock_held_during_load);
        EXPECT_FALSE(host.resume_pending_at_emit);
        EXPECT_FALSE(host.state()->resume_pending);
        EXPECT_EQ(host.state()->sync_wake->try_take(), c.wakes);
        EXPECT_NE(log.text().find(c.log_line), std::string::npos) << log.text();
        // The lock is free again once the task has ended.
        EXPECT_TRUE(host.state()->sync_lock.try_lock());
        host.state()->sync_lock.unlock();
    }
}

// A restore that throws ends like a failed one: logged, the window asked for at a log-in
// launch, `resume_pending` cleared and the interface told, the lock free; the program goes on.
TEST_F(SetupTest, ARestoreThatThrowsStillEnds) {
    for (const bool autostart : {false, true}) {
        SCOPED_TRACE(autostart ? "log-in launch" : "normal launch");
        CapturedLog log;
        zorvik::testing::TempDir tmp;
        FakeHost host(tmp.path());
        host.load_account_throws = true;
        ASSERT_TRUE(app_setup(host, autostart));
        host.calls.clear();
        host.run_tasks();
        std::vector<std::string> expected{"load_account"};
        if (autostart) expected.push_back("show");
        expected.push_back("emit app://status-changed");
        expected.push_back("emit sync-status");
        EXPECT_EQ(host.calls, expected);
        {
            std::lock_guard lock(host.state()->last_status_mutex);
            ASSERT_TRUE(host.state()->last_status);
            EXPECT_EQ(host.state()->last_status->state, "signed_out");
        }
        EXPECT_FALSE(host.state()->resume_pending);
        EXPECT_FALSE(host.state()->sync_wake->try_take());
        EXPECT_NE(log.text().find("error reprise de session: erreur interne: panne du trousseau"), std::string::npos)
            << log.text();
        EXPECT_TRUE(host.state()->sync_lock.try_lock());
        host.state()->sync_lock.unlock();
    }
}

// A restore whose thread cannot start (no more threads) ends as a failed one, at once on the
// thread of set-up: the warning logged, the window asked for at a log-in launch, `resume_pending`
// cleared and the interface told, the lock free; set-up goes on with the other threads.
TEST_F(SetupTest, ARestoreWhoseThreadCannotStartStillEnds) {
    for (const bool autostart : {false, true}) {
        SCOPED_TRACE(autostart ? "log-in launch" : "normal launch");
        CapturedLog log;
        zorvik::testing::TempDir tmp;
        testing::DetachingHost host(tmp.path());
        host.account = true;
        const ScopedThreadStart no_thread_left(
            [](std::function<void()>) { throw std::system_error(EAGAIN, std::generic_category()); });
        ASSERT_TRUE(app_setup(host, autostart));
        const auto spawned = std::ranges::find(host.calls, "spawn");
        ASSERT_NE(spawned, host.calls.end());
        std::vector<std::string> expected{"spawn"};
        if (autostart) expected.push_back("show");
        expected.insert(expected.end(),
                        {"emit app://status-changed", "emit sync-status", "watcher", "sync", "updates"});
        EXPECT_EQ(std::vector<std::string>(spawned, host.calls.end()), expected);
        {
            std::lock_guard lock(host.state()->last_status_mutex);
            ASSERT_TRUE(host.state()->last_status);
            EXPECT_EQ(host.state()->last_status->state, "signed_out");
        }
        EXPECT_FALSE(host.resume_pending_at_emit);
        EXPECT_FALSE(host.state()->resume_pending);
        EXPECT_FALSE(host.state()->sync_wake->try_take());
        EXPECT_NE(log.text().find("warning reprise de session échouée: erreur interne: Resource temporarily unavailable"),
                  std::string::npos)
            << log.text();
        EXPECT_TRUE(host.state()->sync_lock.try_lock());
        host.state()->sync_lock.unlock();
    }
}

TEST_F(SetupTest, SessionRestoreWaitsForTheLock) {
    ASSERT_TRUE(app_setup(host_, false));
    auto state = host_.state();
    std::unique_lock held(state->sync_lock);
    std::thread restore([&] { host_.run_tasks(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(state->resume_pending);
    held.unlock();
    restore.join();
    EXPECT_FALSE(state->resume_pending);
}

// Another session of the user runs the program and holds the instance lock: set-up shows the
// window and the tray, which say so, and starts nothing that writes (no start at log-in, no
// session restore, no threads); when that instance ends, this one takes over as a start would.
TEST_F(SetupTest, AnInstanceOfAnotherSessionWaitsThenTakesOver) {
    fs::create_directories(data_dir());
    auto other = InstanceLock::open(data_dir());
    ASSERT_TRUE(other);
    ASSERT_EQ(other->try_take(), true);

    ASSERT_TRUE(app_setup(host_, false));
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"presentation", "log_dir", "logging", "persister", "data_dir",
                                                     "state", "show", "tray", "spawn"}));
    auto state = host_.state();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->other_session);
    EXPECT_FALSE(stored(kAutostartPreferenceKey));
    ASSERT_TRUE(host_.tray_shown.last());
    EXPECT_EQ(*host_.tray_shown.last(),
              (TrayPresentation{"Actif dans une autre session", TrayBadge::Paused, true,
                                "Zorvik Fichiers — Actif dans une autre session",
                                fmt::format("Zorvik Fichiers — {}", kOtherSessionText)}));
    EXPECT_NE(log_.text().find("info Zorvik Fichiers fonctionne déjà dans une autre session"), std::string::npos)
        << log_.text();

    // The spawned task waits for the lock.
    host_.calls.clear();
    auto wait = host_.next_task();
    ASSERT_TRUE(wait);
    std::atomic<bool> over{false};
    std::thread waiting([&] {
        wait();
        over = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(over);
    EXPECT_TRUE(state->other_session);

    *other = InstanceLock();  // the other instance ends
    waiting.join();
    EXPECT_FALSE(state->other_session);
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"enable_autostart", "emit app://status-changed", "spawn",
                                                     "watcher", "sync", "updates"}));
    EXPECT_EQ(stored(kAutostartPreferenceKey), "1");
    EXPECT_EQ(host_.tray_shown.line(), "Démarrage…");
    EXPECT_TRUE(state->resume_pending);

    // Then the session restore, as at any start.
    host_.calls.clear();
    host_.run_tasks();
    EXPECT_EQ(host_.calls.front(), "load_account");
    EXPECT_FALSE(state->resume_pending);
    // This instance holds the lock now.
    auto later = InstanceLock::open(data_dir());
    ASSERT_TRUE(later);
    EXPECT_EQ(later->try_take(), false);
}

// The instance that takes the lock first runs as usual and keeps it: a later one waits.
TEST_F(SetupTest, TheFirstInstanceHoldsTheLockForItsLifetime) {
    ASSERT_TRUE(app_setup(host_, false));
    EXPECT_FALSE(host_.state()->other_session);
    auto other = InstanceLock::open(data_dir());
    ASSERT_TRUE(other);
    EXPECT_EQ(other->try_take(), false);
}

}  // namespace
}  // namespace zorvik::app
