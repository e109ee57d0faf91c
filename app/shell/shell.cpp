#include "app/shell/shell.hpp"

#include <fmt/format.h>

#include <system_error>

#include "api/client.hpp"
#include "api/log.hpp"
#include "app/errors.hpp"
#include "app/instance_lock.hpp"
#include "app/loop/publish.hpp"
#include "app/loop/sync_loop.hpp"
#include "app/other_session.hpp"
#include "app/program_version.hpp"
#include "app/thread_barrier.hpp"
#include "app/updates/program_mark.hpp"
#include "sync/store/settings.hpp"
#include "sync/store/store.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;

namespace {

// The restore's last steps, also after a restore that failed by throwing: the window at a log-in
// launch when `show_window`, `resume_pending` cleared, the interface told.
void end_session_restore(ShellHost& host, bool autostart, bool show_window) {
    auto state = host.state();
    if (!state) return;
    if (autostart && show_window) host.show_main_window(false);
    state->resume_pending = false;
    (void)host.emit(kStatusChangedEvent, std::nullopt);
}

// First run: start at log-in is turned on once, unless an entry of the user's already turns it
// off, which stays so. The key records the outcome as the settings do ("1" on, "0" off), so that
// a user who turned it off, here or later, keeps it off. A failure leaves the key absent and is
// tried again.
void enable_start_at_login_once(ShellHost& host, AppState& state) {
    auto logger = log::get("zorvik_drive_lib");
    auto preference = sync::get_config(*state.app_store, kAutostartPreferenceKey);
    if (!preference) {
        logger->warn("activation du lancement au démarrage: {}", sync::format_db_error(preference.error()));
    } else if (!*preference) {
        if (auto enabled = host.enable_start_at_login_first_run(); !enabled) {
            logger->warn("activation du lancement au démarrage: {}", enabled.error());
        } else if (auto written =
                       sync::set_config(*state.app_store, kAutostartPreferenceKey, *enabled ? "1" : "0");
                   !written) {
            logger->warn("activation du lancement au démarrage: {}", sync::format_db_error(written.error()));
        }
    }
}

// A restore that did not run to its end (it threw, or its thread could not start) ends as a
// failed one: the warning logged, the interface stops waiting and shows the sign-in, and the tray
// says what holds. The sync loop tries the restore again at its next passes.
FailureReport end_unfinished_restore(ShellHost& host, bool autostart) {
    return [&host, autostart](const std::string& text) {
        log::get("zorvik_drive_lib")->warn("reprise de session échouée: {}", text);
        if (auto state = host.state()) {
            std::lock_guard lock(state->sync_lock);
            end_session_restore(host, autostart, true);
            publish_coming_status(*state, host);
        }
    };
}

// The work of the instance that holds the instance lock: the session restore, then the watcher,
// the sync loop and the update checks.
void start_syncing(ShellHost& host, bool autostart) {
    host.spawn(
        [&host, autostart] {
            run_behind_barrier("reprise de session", [&] { restore_session_task(host, autostart); },
                               end_unfinished_restore(host, autostart));
        },
        end_unfinished_restore(host, autostart));
    host.start_watcher_thread();
    host.start_sync_thread();
    host.start_update_checks();
}

void show_on_tray(ShellHost& host, std::string_view line, TrayBadge badge, bool status_enabled,
                  std::string_view description) {
    if (auto* tray = host.tray()) {
        (void)tray->show(TrayPresentation{std::string(line), badge, status_enabled, tray_tooltip(line),
                                          tray_tooltip(description)});
    }
}

// What the tray says while another session runs the program, or while the wait for its end has
// failed; the window reads the same notice through `get_app_status`, which `announce` tells it
// to read again.
void show_other_session(ShellHost& host, AppState& state, bool announce) {
    const auto notice = other_session_notice(state);
    if (!notice) return;
    const std::string line = notice->take_over_failed ? fmt::format(fmt::runtime(kTakeOverFailedTrayLine),
                                                                    kTakeOverRetryDelay.count())
                                                      : std::string(kOtherSessionTrayLine);
    show_on_tray(host, line, notice->take_over_failed ? TrayBadge::Error : TrayBadge::Paused, true, notice->text());
    if (announce) (void)host.emit(kStatusChangedEvent, std::nullopt);
}

void take_over_when_free(ShellHost& host, bool autostart, bool reopen);

// A wait for the other instance's end that failed: said in the window and the tray, and tried
// again later with the lock file opened anew. Were it given up, this instance would refuse
// every command for ever, even once the other one has quit.
void take_over_failed(ShellHost& host, bool autostart, const std::string& text) {
    auto state = host.state();
    if (!state) return;
    log::get("zorvik_drive_lib")
        ->warn("reprise après l’autre session impossible, nouvel essai dans {} s: {}", kTakeOverRetryDelay.count(),
               text);
    set_take_over_failure(*state, text);
    show_other_session(host, *state, true);
    host.spawn_after(
        kTakeOverRetryDelay, [&host, autostart] { take_over_when_free(host, autostart, true); },
        [&host, autostart](const std::string& failure) { take_over_failed(host, autostart, failure); });
}

// The instance of a session that found the lock taken: waits for the instance that holds it to
// end, then takes over as a start would have. A retry (`reopen`) opens the lock file anew, as a
// descriptor whose lock call failed may fail again.
void take_over_when_free(ShellHost& host, bool autostart, bool reopen) {
    auto state = host.state();
    if (!state) return;
    if (reopen) {
        auto lock = InstanceLock::open(state->data_dir);
        if (!lock) {
            take_over_failed(host, autostart, lock.error());
            return;
        }
        state->instance_lock = std::move(*lock);
    }
    auto held = state->instance_lock.try_take();
    if (held && !*held) {
        // The other instance still runs: after a failure, the window and the tray say so again.
        if (clear_take_over_failure(*state)) show_other_session(host, *state, true);
        auto taken = state->instance_lock.take();
        held = taken ? std::expected<bool, std::string>(true) : std::unexpected(std::move(taken.error()));
    }
    if (!held) {
        take_over_failed(host, autostart, held.error());
        return;
    }
    auto logger = log::get("zorvik_drive_lib");
    logger->info("Zorvik Fichiers a été quitté dans l’autre session : la synchronisation reprend ici");
    enable_start_at_login_once(host, *state);
    (void)clear_take_over_failure(*state);
    state->other_session = false;
    show_on_tray(host, kStartingTrayLine, TrayBadge::None, false, kStartingTrayLine);
    (void)host.emit(kStatusChangedEvent, std::nullopt);
    start_syncing(host, autostart);
}

}  // namespace

std::expected<void, std::string> app_setup(ShellHost& host, bool autostart) {
    // Before any client is built: the drive service sees the version the program reports.
    api::set_client_version(program_version());
    host.manage_presentation(std::make_shared<Presentation>());

    auto log_dir = host.log_dir();
    if (!log_dir) {
        host.report_startup_failure(log_dir.error());
        return {};
    }
    if (auto writer = host.start_logging(*log_dir)) host.manage_log_guard(std::move(writer));
    auto logger = log::get("zorvik_drive_lib");
    // Said once, by the instance that runs on from its version: a launch that hands over, quits
    // or is refused ends at once, and an installation has nothing of it to keep.
    if (const auto mark = program_mark_failure_at_start()) logger->warn("{}", *mark);

    host.install_session_persister();

    auto data_dir = host.data_dir();
    if (!data_dir) {
        host.report_startup_failure(data_dir.error());
        return {};
    }
    std::error_code ec;
    fs::create_directories(*data_dir, ec);
    if (ec) {
        host.report_startup_failure(ec.message());
        return {};
    }
    // The user's instance lock, asked for before the stores are opened: another session's
    // instance may hold it. A lock that cannot be asked for (a file system without locks) does
    // not keep the program from running.
    auto instance_lock = InstanceLock::open(*data_dir);
    if (!instance_lock) {
        host.report_startup_failure(instance_lock.error());
        return {};
    }
    auto held = instance_lock->try_take();
    if (!held) logger->warn("{}", held.error());
    auto store = sync::open_store(*data_dir / kAppStoreFile);
    if (!store) {
        host.report_startup_failure(sync::format_db_error(store.error()));
        return {};
    }
    auto state = std::make_shared<AppState>(*data_dir, std::move(*store));
    state->other_session = held && !*held;
    state->instance_lock = std::move(*instance_lock);

    if (!state->other_session) enable_start_at_login_once(host, *state);

    host.manage_state(state);
    if (!autostart) host.show_main_window(false);

    // The tray comes before the session restore, which publishes the first status: a status
    // published while the icon does not exist yet would never reach it.
    if (auto tray = host.create_tray(render_tray_icon(TrayBadge::None), kTrayTooltip,
                                     build_tray_menu_items(kStartingTrayLine, false));
        !tray) {
        return std::unexpected(std::move(tray.error()));
    }
    if (state->other_session) {
        logger->info("Zorvik Fichiers fonctionne déjà dans une autre session : en attente de sa fin");
        show_other_session(host, *state, false);
        host.spawn([&host, autostart] { take_over_when_free(host, autostart, false); },
                   [&host, autostart](const std::string& text) { take_over_failed(host, autostart, text); });
        return {};
    }
    start_syncing(host, autostart);
    return {};
}

void restore_session_task(ShellHost& host, bool autostart) {
    auto state = host.state();
    if (!state) return;
    auto logger = log::get("zorvik_drive_lib");
    std::lock_guard lock(state->sync_lock);
    bool show_window = true;
    auto restored = host.load_account(*state);
    if (!restored) {
        logger->warn("reprise de session échouée: {}", restored.error());
    } else if (!*restored) {
        logger->info("aucune session persistée");
    } else {
        logger->info("session reprise depuis le trousseau");
        state->sync_wake->notify();
        auto onboarding = sync::get_config(*state->app_store, kOnboardingDoneKey);
        if (onboarding && *onboarding && **onboarding == "1") show_window = false;
    }
    // The tray said "Démarrage…": from here on it tells what holds, as the loop would.
    if (restored) {
        publish_coming_status(*state, host);
    } else {
        publish_status(*state, host, "error", user_error_text(restored.error()));
    }
    end_session_restore(host, autostart, show_window);
}

}  // namespace zorvik::app
