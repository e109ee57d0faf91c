#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "api/debug_text.hpp"
#include "api/log.hpp"
#include "app/commands/commands_settings.hpp"
#include "app/commands/commands_status.hpp"
#include "app/entries/autostart.hpp"
#include "app/errors.hpp"
#include "app/instance_lock.hpp"
#include "app/other_session.hpp"
#include "app/program_version.hpp"
#include "app/shell/shell.hpp"
#include "app/tests/app_fixture.hpp"
#include "support/blocked_lock.hpp"
#include "app/tests/captured_log.hpp"
#include "app/tests/no_thread_left.hpp"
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
                                        "enable_autostart_first_run", "state", "show", "tray", "spawn", "watcher", "sync",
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

// The first run's switch-on: tried while the key is absent, never through the settings' switch-on
// (which would replace an entry of the user's that turns it off). Its outcome is recorded as the
// settings record theirs: "1" on, "0" when the user's entry kept it off; a failure leaves the key
// absent, to be tried again.
TEST_F(SetupTest, StartAtLoginIsEnabledOnlyWhileThePreferenceIsAbsent) {
    struct Case {
        std::optional<std::string> preference;
        std::optional<std::string> enable_error;
        bool kept_off;
        bool enabled;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"0", {}, false, false, "0"},
        {"", {}, false, false, ""},
        {"1", {}, false, false, "1"},
        {{}, {}, false, true, "1"},
        {{}, {}, true, true, "0"},
        {{}, "Permission denied (os error 13)", false, true, {}},
    };
    for (const auto& c : cases) {
        zorvik::testing::TempDir tmp;
        FakeHost host(tmp.path());
        host.autostart_error = c.enable_error;
        host.autostart_kept_off = c.kept_off;
        if (c.preference) {
            auto store = sync::open_store(tmp.path() / "data" / "quebec.zorvik.fichiers" / "state.db");
            ASSERT_TRUE(store);
            ASSERT_TRUE(sync::set_config(**store, kAutostartPreferenceKey, *c.preference));
        }
        ASSERT_TRUE(app_setup(host, false));
        EXPECT_EQ(std::ranges::count(host.calls, "enable_autostart_first_run"), c.enabled ? 1 : 0);
        EXPECT_EQ(std::ranges::count(host.calls, "enable_autostart"), 0);
        EXPECT_EQ(host.autostart_enabled, c.after == "1" && c.enabled);
        EXPECT_EQ(*sync::get_config(*host.state()->app_store, kAutostartPreferenceKey), c.after);
    }
    EXPECT_NE(log_.text().find("warning activation du lancement au démarrage: Permission denied (os error 13)"),
              std::string::npos)
        << log_.text();
}

// A host whose start at log-in is the desktop's autostart folder under its root.
class DesktopHost : public FakeHost {
  public:
    explicit DesktopHost(const fs::path& root) : FakeHost(root), config_(root / "config") {}
    std::expected<bool, std::string> enable_start_at_login_first_run() override {
        calls.push_back("enable_autostart_first_run");
        return app::enable_start_at_login_first_run(config_, "/usr/bin/zorvik-fichiers", {});
    }
    std::expected<bool, std::string> start_at_login_state() override { return app::start_at_login_state(config_); }
    fs::path entry() const { return autostart_entry_path(config_); }

  private:
    fs::path config_;
};

// On a fresh machine whose dotfiles link an entry that turns start at log-in off, the first run
// leaves the link and its file as they are, says so, and records the choice ("0", which later
// starts leave alone); the settings show it off.
TEST_F(SetupTest, TheFirstRunLeavesTheUsersEntryThatTurnsItOff) {
    DesktopHost host(tmp_.path());
    const auto dotfile = tmp_.path() / "dotfiles" / "zorvik.desktop";
    const std::string off = "[Desktop Entry]\nType=Application\nExec=zorvik-fichiers --autostart\nHidden=true\n";
    fs::create_directories(dotfile.parent_path());
    write_file(dotfile, off);
    fs::create_directories(host.entry().parent_path());
    fs::create_symlink(dotfile, host.entry());

    ASSERT_TRUE(app_setup(host, false));
    EXPECT_EQ(std::ranges::count(host.calls, "enable_autostart_first_run"), 1);
    EXPECT_EQ(fs::read_symlink(host.entry()), dotfile);
    EXPECT_EQ(zorvik::testing::read_file(dotfile), off);
    EXPECT_EQ(*sync::get_config(*host.state()->app_store, kAutostartPreferenceKey), "0");
    EXPECT_EQ(get_autostart(host), nlohmann::ordered_json(false));
    EXPECT_NE(log_.text().find("info lancement au démarrage laissé désactivé : l’entrée " +
                               api::debug_quote(host.entry().string()) + " le désactive\n"),
              std::string::npos)
        << log_.text();
    EXPECT_EQ(log_.text().find("warning"), std::string::npos) << log_.text();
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
        const testing::NoThreadLeft no_thread_left;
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

// The restore holds `sync_lock` from before the account restore to its end: the first pass and
// the commands that take the lock wait for it.
TEST_F(SetupTest, SessionRestoreHoldsTheLockUntilItEnds) {
    ASSERT_TRUE(app_setup(host_, false));
    auto state = host_.state();
    std::promise<void> loading;
    std::promise<void> finish;
    host_.during_load = [&, finished = finish.get_future().share()] {
        loading.set_value();
        finished.wait();
    };
    std::thread restore([&] { host_.run_tasks(); });
    loading.get_future().wait();
    EXPECT_FALSE(state->sync_lock.try_lock());
    EXPECT_TRUE(state->resume_pending);
    finish.set_value();
    restore.join();
    EXPECT_FALSE(state->resume_pending);
    EXPECT_TRUE(state->sync_lock.try_lock());
    state->sync_lock.unlock();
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
                                fmt::format("Zorvik Fichiers — {} {}", kOtherSessionTitle, kOtherSessionNote)}));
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
    EXPECT_TRUE(zorvik::testing::wait_for_blocked_lock_request(data_dir() / kInstanceLockFile));
    EXPECT_FALSE(over);
    EXPECT_TRUE(state->other_session);

    *other = InstanceLock();  // the other instance ends
    waiting.join();
    EXPECT_FALSE(state->other_session);
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"enable_autostart_first_run", "emit app://status-changed", "spawn",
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

// What the window reads (`get_app_status`) and the tray shows of the notice while another session
// runs the program.
void expect_other_session_shown(FakeHost& host, const OtherSessionNotice& notice, std::string_view line,
                                TrayBadge badge) {
    const auto status = get_app_status(*host.state());
    EXPECT_EQ(status["other_session"], (nlohmann::ordered_json{{"title", notice.title}, {"note", notice.note}}));
    EXPECT_EQ(host.tray_shown.last(),
              (TrayPresentation{std::string(line), badge, true, fmt::format("Zorvik Fichiers — {}", line),
                                fmt::format("Zorvik Fichiers — {}", notice.text())}));
}

OtherSessionNotice waiting_notice() {
    return {std::string(kOtherSessionTitle), std::string(kOtherSessionNote), false};
}

OtherSessionNotice failed_notice(std::string_view error) {
    return {std::string(kTakeOverFailedTitle),
            fmt::format("L’attente de la fin de l’autre session a échoué ({}). Nouvel essai dans 30 secondes.", error),
            true};
}

constexpr std::string_view kFailedLine = "Reprise impossible — nouvel essai dans 30 s";

// A wait for the other instance's end whose lock call fails is shown in the window and the tray
// and tried again later, with the lock file opened anew; a retry that fails too is shown and tried
// again; once a retry finds the other instance running, the notice is the usual one again, and
// the instance takes over when that one ends. It never stays refusing commands for ever.
TEST_F(SetupTest, ATakeOverWhoseLockCallFailsIsShownAndTriedAgain) {
    fs::create_directories(data_dir());
    auto other = InstanceLock::open(data_dir());
    ASSERT_TRUE(other);
    ASSERT_EQ(other->try_take(), true);
    ASSERT_TRUE(app_setup(host_, false));
    auto state = host_.state();
    ASSERT_TRUE(state && state->other_session);
    expect_other_session_shown(host_, waiting_notice(), kOtherSessionTrayLine, TrayBadge::Paused);

    // The lock call fails (a descriptor that no longer works).
    state->instance_lock = InstanceLock();
    host_.calls.clear();
    host_.run_tasks();
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"emit app://status-changed", "spawn_after 30"}));
    EXPECT_TRUE(state->other_session);
    expect_other_session_shown(host_, failed_notice("verrou d’instance : Bad file descriptor"), kFailedLine,
                               TrayBadge::Error);
    EXPECT_NE(log_.text().find("warning reprise après l’autre session impossible, nouvel essai dans 30 s: verrou "
                               "d’instance : Bad file descriptor"),
              std::string::npos)
        << log_.text();

    // The retry cannot open the lock file either (a link stands in its place): shown, tried again.
    const fs::path lock_file = data_dir() / kInstanceLockFile;
    fs::rename(lock_file, data_dir() / "mis-de-cote");
    fs::create_symlink("ailleurs", lock_file);
    host_.calls.clear();
    host_.spawn_delayed();
    host_.run_tasks();
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"spawn", "emit app://status-changed", "spawn_after 30"}));
    expect_other_session_shown(host_, failed_notice("verrou d’instance : Too many levels of symbolic links"),
                               kFailedLine, TrayBadge::Error);

    // The next retry opens it and finds the other instance running: the usual notice, and the wait.
    fs::remove(lock_file);
    fs::rename(data_dir() / "mis-de-cote", lock_file);
    host_.calls.clear();
    host_.spawn_delayed();
    auto retry = host_.next_task();
    ASSERT_TRUE(retry);
    std::thread waiting(retry);
    EXPECT_TRUE(zorvik::testing::wait_for_blocked_lock_request(lock_file));
    EXPECT_TRUE(state->other_session);
    expect_other_session_shown(host_, waiting_notice(), kOtherSessionTrayLine, TrayBadge::Paused);

    *other = InstanceLock();  // the other instance ends
    waiting.join();
    EXPECT_FALSE(state->other_session);
    EXPECT_EQ(get_app_status(*state)["other_session"], nullptr);
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"spawn", "emit app://status-changed",
                                                     "enable_autostart_first_run", "emit app://status-changed", "spawn", "watcher", "sync",
                                                     "updates"}));
    EXPECT_EQ(host_.tray_shown.line(), "Démarrage…");
    EXPECT_TRUE(host_.delayed.empty());
}

// When the thread that is to wait for the other instance's end cannot start, that is shown and
// tried again the same way; the retry takes over at once when the other instance has ended.
TEST_F(SetupTest, ATakeOverWhoseThreadCannotStartIsShownAndTriedAgain) {
    zorvik::testing::TempDir tmp;
    testing::DetachingHost host(tmp.path());
    const fs::path data = tmp.path() / "data" / "quebec.zorvik.fichiers";
    fs::create_directories(data);
    auto other = InstanceLock::open(data);
    ASSERT_TRUE(other);
    ASSERT_EQ(other->try_take(), true);
    {
        const testing::NoThreadLeft no_thread_left;
        ASSERT_TRUE(app_setup(host, false));
    }
    auto state = host.state();
    ASSERT_TRUE(state && state->other_session);
    const auto spawned = std::ranges::find(host.calls, "spawn");
    EXPECT_EQ(std::vector<std::string>(spawned, host.calls.end()),
              (std::vector<std::string>{"spawn", "emit app://status-changed", "spawn_after 30"}));
    expect_other_session_shown(host, failed_notice("erreur interne: Resource temporarily unavailable"), kFailedLine,
                               TrayBadge::Error);

    // Threads start again (run here, in turn, so that the test sees each step); the other
    // instance has ended meanwhile.
    *other = InstanceLock();
    const ScopedThreadStart in_turn([](std::function<void()> body) { body(); });
    host.calls.clear();
    host.spawn_delayed();
    EXPECT_FALSE(state->other_session);
    EXPECT_EQ(get_app_status(*state)["other_session"], nullptr);
    EXPECT_EQ(host.calls.front(), "spawn");
    EXPECT_EQ(std::ranges::count(host.calls, "load_account"), 1);  // the session restore ran
    EXPECT_TRUE(host.delayed.empty());
    auto later = InstanceLock::open(data);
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
