#pragma once

// The program's start: the set-up routine that runs once the event loop is ready (log, stores,
// application state, start at log-in, window, tray, session restore, background threads), and
// the session restore it starts. Both work against `ShellHost`, the desktop shell as the core
// sees it, so that they run without a display in tests.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.hpp"
#include "app/logging.hpp"
#include "app/shell/presentation.hpp"
#include "app/shell/tray.hpp"
#include "app/state.hpp"
#include "app/thread_barrier.hpp"

namespace zorvik::app {

// The application handle of the desktop shell.
class ShellHost : public AppHandle {
  public:
    // Folders: the log folder and the application data folder; the error is the resolver's.
    virtual std::expected<std::filesystem::path, std::string> log_dir() = 0;
    virtual std::expected<std::filesystem::path, std::string> data_dir() = 0;

    // Managed state, reached by type; a second value of a type already held is dropped.
    virtual void manage_presentation(std::shared_ptr<Presentation> presentation) = 0;
    virtual void manage_log_guard(std::shared_ptr<DailyLogWriter> writer) = 0;
    virtual void manage_state(std::shared_ptr<AppState> state) = 0;
    // The registered application state; null before set-up registered it.
    virtual std::shared_ptr<AppState> state() = 0;

    // Sets up the log for the folder (init_logging) and answers the file writer, if any.
    virtual std::shared_ptr<DailyLogWriter> start_logging(const std::filesystem::path& log_dir) = 0;
    // Offers the credential store's write to the API client library's session persister.
    virtual void install_session_persister() = 0;
    // Tells the user that start-up cannot go on and ends the process with code 1 once the
    // dialog is closed; returns at once.
    virtual void report_startup_failure(std::string message) = 0;
    // Posts a show request to the main thread.
    virtual void show_main_window(bool force) = 0;
    // Runs a task on the shell's runtime, not awaited. When the task cannot be started, or
    // throws, `failed` receives the internal error text.
    virtual void spawn(std::function<void()> task, FailureReport failed = {}) = 0;
    // The same once `delay` has passed; returns at once.
    virtual void spawn_after(std::chrono::seconds delay, std::function<void()> task, FailureReport failed = {}) = 0;
    // Creates the tray icon "main" with its image, tooltip and menu.
    virtual std::expected<void, std::string> create_tray(const TrayImage& icon, std::string_view tooltip,
                                                         const std::vector<TrayMenuItem>& menu) = 0;
    // Later changes of the tray icon go through `tray()`, notifications through `notify_desktop()`.
    // The background work: watcher thread, sync thread, update checks.
    virtual void start_watcher_thread() = 0;
    virtual void start_sync_thread() = 0;
    virtual void start_update_checks() = 0;
    // Rebuilds the signed-in client from the stores: true when a persisted session was
    // restored, false when none is persisted, or the error text.
    virtual std::expected<bool, std::string> load_account(AppState& state) = 0;
    // The first run's start at log-in: the entry written only where none stands; one there that
    // the desktop does not start is the user's and stays off. True when the program starts at
    // log-in, false when it was left off.
    virtual std::expected<bool, std::string> enable_start_at_login_first_run() = 0;
};

// The set-up routine. Failures that the start-up failure dialog reports still answer success;
// only a tray that cannot be built answers an error.
std::expected<void, std::string> app_setup(ShellHost& host, bool autostart);

// The start-up session restore, under `sync_lock` from before the restore until the interface
// has been told that the sign-in state may have changed.
void restore_session_task(ShellHost& host, bool autostart);

}  // namespace zorvik::app
