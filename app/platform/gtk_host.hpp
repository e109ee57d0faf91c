#pragma once

// The desktop shell as the core sees it (ShellHost) on GTK: its folders and managed state, the
// main window, the tray, notifications, dialogs, start at log-in, the background threads, and
// the program's one end, whoever asks for it.

#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/platform/dialogs.hpp"
#include "app/platform/gtk_tray.hpp"
#include "app/platform/main_window.hpp"
#include "app/shell/program_quit.hpp"
#include "app/shell/shell.hpp"

namespace zorvik::app::platform {

inline constexpr const char* kApplicationId = "quebec.zorvik.fichiers";

class GtkShell : public ShellHost {
  public:
    // `instance_id`: the name under which this instance answers the later launches of its log-on.
    GtkShell(GtkApplication* app, std::string_view instance_id, bool autostart,
             LaunchEnvironment user_environment);

    // --- ShellHost ---
    std::expected<std::filesystem::path, std::string> log_dir() override;
    std::expected<std::filesystem::path, std::string> data_dir() override;
    void manage_presentation(std::shared_ptr<Presentation> presentation) override;
    void manage_log_guard(std::shared_ptr<DailyLogWriter> writer) override;
    void manage_state(std::shared_ptr<AppState> state) override;
    std::shared_ptr<AppState> state() override;
    std::shared_ptr<DailyLogWriter> start_logging(const std::filesystem::path& dir) override;
    void install_session_persister() override;
    void report_startup_failure(std::string message) override;
    void show_main_window(bool force) override;
    void spawn(std::function<void()> task, FailureReport failed = {}) override;
    void spawn_after(std::chrono::seconds delay, std::function<void()> task,
                     FailureReport failed = {}) override;
    std::expected<void, std::string> create_tray(const TrayImage& icon, std::string_view tooltip,
                                                 const std::vector<TrayMenuItem>& menu) override;
    void start_watcher_thread() override;
    void start_sync_thread() override;
    void start_update_checks() override;
    std::expected<bool, std::string> load_account(AppState& state) override;
    std::expected<bool, std::string> enable_start_at_login_first_run() override;

    // --- AppHandle ---
    std::expected<void, std::string> open_url(std::string_view url) override;
    std::expected<void, std::string> emit(std::string_view event,
                                          const std::optional<nlohmann::ordered_json>& payload) override;
    TrayPresenter* tray() override { return tray_.created() ? &tray_ : nullptr; }
    std::expected<void, std::string> notify_desktop(std::string_view title, std::string_view body) override;
    std::expected<std::optional<std::string>, std::string> pick_folder() override;
    std::expected<bool, std::string> ask_confirmation(std::string_view title, std::string_view message,
                                                      std::string_view confirm_label,
                                                      std::string_view cancel_label) override;
    std::expected<std::optional<std::filesystem::path>, std::string> choose_save_path(
        std::string_view default_name, const std::vector<FileFilter>& filters) override;
    std::expected<void, std::string> enable_start_at_login() override;
    std::expected<void, std::string> disable_start_at_login() override;
    std::expected<bool, std::string> start_at_login_state() override;
    std::expected<std::filesystem::path, std::string> log_folder_path() override { return log_dir(); }
    std::expected<void, std::string> open_path(std::string_view path) override;

    // --- The launch and the end (main thread unless said) ---
    // The event loop is ready: the window, hidden, then the set-up routine.
    void on_ready();
    // A later launch of this log-on, handed over with its command line.
    void on_second_instance(const std::vector<std::string>& args, GApplicationCommandLine* command_line);
    // The program's quit, whoever asks (any thread).
    void quit(std::string_view origin) { quit_.request(origin); }
    void on_end_signal(int signal_number) { quit_.on_signal(signal_number); }
    // The display's connection has closed (on the thread that saw it, the main loop's or a watch
    // outside it while the loop is caught in GTK): the quit runs without GTK, and this thread
    // waits for the process's end, or for a signal that ends it at once. Never returns.
    [[noreturn]] void on_display_closed();
    // The end of the process, at once (any thread; the first caller's code stands): its record is
    // written (instance_end), the tray's images go, the log is written out, and the launches that
    // asked for the quit get their answer. Background threads are never joined: the process ends here,
    // without running destructors that they might still use.
    [[noreturn]] void end_process(int code);

  private:
    // The end of the process with `code`, from the main loop, or at once once the display is gone.
    void request_exit(int code);
    std::shared_ptr<Presentation> presentation();
    WindowControl* window_control() { return window_ ? &window_->control() : nullptr; }
    UserWaits& user_waits();
    void on_command(std::string name, nlohmann::json args, std::function<void(CommandResult)> answer);

    GtkApplication* app_;
    const bool autostart_;
    const std::filesystem::path end_record_;
    // What the programs opened for the user get back of their own environment.
    const LaunchEnvironment user_environment_;
    std::mutex mutex_;
    std::shared_ptr<Presentation> presentation_;
    std::shared_ptr<DailyLogWriter> log_guard_;
    std::shared_ptr<AppState> state_;
    // Waits for a dialog when no state is there to hold them (none can come: commands need one).
    UserWaits no_state_waits_;
    // Closes the open dialogs when a quit ends the waits for the user.
    std::optional<UserWaits::Entry> dialogs_closer_;
    Dialogs dialogs_{[this] { return window_ ? window_->window() : nullptr; }};
    std::optional<MainWindow> window_;
    GtkTray tray_;
    const CommandRegistry commands_ = program_commands();
    ProgramQuit quit_{*this, [this](int code) { request_exit(code); },
                      [this](int code) { end_process(code); }};
    // The later launches with "--quit", answered on the instance's bus when the process ends;
    // under `mutex_`.
    std::vector<GApplicationCommandLine*> quit_launches_;
    GDBusConnection* bus_ = nullptr;
    std::atomic<bool> display_gone_ = false;
    std::atomic<int> exit_requested_ = -1;  // the code asked for, -1 before
    std::mutex ending_;                     // taken for good by the first end
};

}  // namespace zorvik::app::platform
