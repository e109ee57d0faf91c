// The desktop shell as the core sees it, on GTK (see gtk_host.hpp).

#include "app/platform/gtk_host.hpp"

#include <fcntl.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "api/credentials.hpp"
#include "api/log.hpp"
#include "app/account.hpp"
#include "app/entries/autostart.hpp"
#include "app/loop/sync_loop.hpp"
#include "app/loop/watcher.hpp"
#include "app/platform/glib_calls.hpp"
#include "app/platform/test_pause.hpp"
#include "app/shell/instance_end.hpp"
#include "app/shell/program_arguments.hpp"
#include "app/updates/install_layout.hpp"
#include "app/updates/package_install.hpp"
#include "app/updates/update_status.hpp"
#include "app/updates/updates.hpp"

namespace zorvik::app::platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The program that start at log-in launches: an installed program through its stable path,
// which updates keep valid.
std::expected<fs::path, std::string> login_program() {
    std::error_code ec;
    const auto program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
    const auto layout = user_install_layout();
    return layout ? program_launch_path(*layout, program) : program;
}

// The user's install tree, whose programs the entries may name as this program's; none without a
// home folder.
fs::path install_root() {
    const auto layout = user_install_layout();
    return layout ? layout->root : fs::path();
}

// Blocks until SIGTERM, SIGINT or SIGHUP comes and answers its number: the end signals once the
// main loop, which watched them, no longer runs.
int wait_for_end_signal() {
    static int pipe_ends[2] = {-1, -1};
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        // A signal then ends the process as its default action does.
        for (const int number : {SIGTERM, SIGINT, SIGHUP}) std::signal(number, SIG_DFL);
        for (;;) ::pause();
    }
    struct sigaction action {};
    action.sa_handler = +[](int number) {
        const auto byte = static_cast<unsigned char>(number);
        (void)!::write(pipe_ends[1], &byte, 1);
    };
    sigemptyset(&action.sa_mask);
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
    for (;;) {
        unsigned char byte = 0;
        if (::read(pipe_ends[0], &byte, 1) == 1) return byte;
    }
}

}  // namespace

GtkShell::GtkShell(GtkApplication* app, std::string_view instance_id, bool autostart,
                   LaunchEnvironment user_environment)
    : app_(app),
      autostart_(autostart),
      end_record_(instance_end_record(fs::path(g_get_user_runtime_dir()) / kApplicationId, instance_id)),
      user_environment_(std::move(user_environment)),
      tray_(kApplicationId, [this](std::string_view id) {
          app::on_tray_menu_event(*this, id, [this] { quit("menu du plateau"); });
      }) {}

// --- ShellHost ---

std::expected<fs::path, std::string> GtkShell::log_dir() {
    const char* state = g_get_user_state_dir();
    if (state == nullptr || *state == '\0') return std::unexpected(std::string("unknown path"));
    return fs::path(state) / kApplicationId / "logs";
}

std::expected<fs::path, std::string> GtkShell::data_dir() {
    const char* data = g_get_user_data_dir();
    if (data == nullptr || *data == '\0') return std::unexpected(std::string("unknown path"));
    return fs::path(data) / kApplicationId;
}

void GtkShell::manage_presentation(std::shared_ptr<Presentation> presentation) {
    std::lock_guard lock(mutex_);
    if (!presentation_) presentation_ = std::move(presentation);
}

void GtkShell::manage_log_guard(std::shared_ptr<DailyLogWriter> writer) {
    std::lock_guard lock(mutex_);
    if (!log_guard_) log_guard_ = std::move(writer);
}

void GtkShell::manage_state(std::shared_ptr<AppState> state) {
    std::lock_guard lock(mutex_);
    if (state_) return;
    state_ = std::move(state);
    if (auto closer = state_->user_waits.enter([this] { post_to_main([this] { dialogs_.close_all(); }); })) {
        dialogs_closer_.emplace(std::move(*closer));
    }
}

std::shared_ptr<AppState> GtkShell::state() {
    std::lock_guard lock(mutex_);
    return state_;
}

std::shared_ptr<DailyLogWriter> GtkShell::start_logging(const fs::path& dir) {
    return init_logging(dir);
}

void GtkShell::install_session_persister() {
    api::set_session_persister(
        [](std::string_view account, std::string_view secret) { return api::write_secret(account, secret); });
}

void GtkShell::report_startup_failure(std::string message) {
    log::get("zorvik_drive_lib")->error("démarrage impossible: {}", message);
    if (window_) gtk_widget_hide(GTK_WIDGET(window_->window()));
    // However the box is closed (button, Escape, close box), the program ends with 1.
    dialogs_.show_failure(kStartupFailureTitle, startup_failure_text(message), [this] { request_exit(1); });
}

void GtkShell::show_main_window(bool force) {
    post_to_main([this, force] {
        pause_at_step("present");
        show_main_window_now(*presentation(), window_control(), force);
    });
}

void GtkShell::spawn(std::function<void()> task, FailureReport failed) {
    start_detached("tâche", std::move(task), std::move(failed));
}

void GtkShell::spawn_after(std::chrono::seconds delay, std::function<void()> task, FailureReport failed) {
    struct Later {
        GtkShell* shell;
        std::function<void()> task;
        FailureReport failed;
    };
    // A timer of the main loop, which any thread may add; the task then starts as `spawn`.
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
            auto* later = static_cast<Later*>(data);
            later->shell->spawn(std::move(later->task), std::move(later->failed));
            return G_SOURCE_REMOVE;
        },
        new Later{this, std::move(task), std::move(failed)},
        [](gpointer data) { delete static_cast<Later*>(data); });
}

std::expected<void, std::string> GtkShell::create_tray(const TrayImage& icon, std::string_view tooltip,
                                                       const std::vector<TrayMenuItem>& menu) {
    pause_at_step("tray");
    return tray_.create(icon, tooltip, menu);
}

// Each background thread runs behind a barrier and starts again after a failure: the watcher at
// its next reload of the spaces, the update checks after the usual interval, with the failure
// published as a failed check.
void GtkShell::start_watcher_thread() {
    if (auto state = this->state()) {
        start_detached("surveillance des dossiers", [state] {
            keep_running(
                "surveillance des dossiers", [&] { run_watcher_thread(state, std::stop_token{}); }, {},
                pause_of(WatcherThreadSettings{}.cycle_pause));
        });
    }
}

void GtkShell::start_sync_thread() {
    if (auto state = this->state()) {
        start_detached("boucle de synchronisation", [this, state] { run_sync_thread(*state, *this); });
    }
}

void GtkShell::start_update_checks() {
    if (auto state = this->state()) {
        start_detached("vérification des mises à jour", [this, state] {
            const auto updates = program_updates();
            keep_running(
                "vérification des mises à jour",
                [&] {
                    update_check_loop(*updates, *this, *state, [](std::chrono::seconds delay) {
                        std::this_thread::sleep_for(delay);
                        return true;
                    });
                },
                [&](const std::string&) {
                    updates->status().publish(*this, kPhaseError, std::nullopt,
                                              std::string(kCheckFailedDetail));
                },
                pause_of(kCheckInterval));
        });
    }
}

std::expected<bool, std::string> GtkShell::load_account(AppState& state) {
    return app::load_account(state);
}

std::expected<bool, std::string> GtkShell::enable_start_at_login_first_run() {
    const auto program = login_program();
    if (!program) return std::unexpected(program.error());
    return app::enable_start_at_login_first_run(g_get_user_config_dir(), *program, install_root());
}

// --- AppHandle ---

std::expected<void, std::string> GtkShell::open_url(std::string_view url) {
    return open_with_default_handler(url, user_environment_);
}

std::expected<void, std::string> GtkShell::emit(std::string_view event,
                                                const std::optional<nlohmann::ordered_json>& payload) {
    // Serialised here, on the caller's thread, keeping the payload's key order.
    const auto text = payload ? payload->dump(-1, ' ', false, json::error_handler_t::replace) : "null";
    post_to_main([this, event = std::string(event), text] {
        if (window_) window_->deliver_event(event, text);
    });
    return {};
}

std::expected<void, std::string> GtkShell::notify_desktop(std::string_view title, std::string_view body) {
    if (!notify_is_initted()) return std::unexpected(std::string("notifications indisponibles"));
    post_to_main([title = std::string(title), body = std::string(body)] {
        NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
        GError* error = nullptr;
        if (!notify_notification_show(notification, &error)) {
            log::get("zorvik_drive_lib")->debug("notification: {}", gerror_text(error));
        }
        g_object_unref(notification);
    });
    return {};
}

UserWaits& GtkShell::user_waits() {
    auto state = this->state();
    return state ? state->user_waits : no_state_waits_;
}

std::expected<std::optional<std::string>, std::string> GtkShell::pick_folder() {
    return dialogs_.pick_folder(user_waits());
}

std::expected<bool, std::string> GtkShell::ask_confirmation(std::string_view title, std::string_view message,
                                                            std::string_view confirm_label,
                                                            std::string_view cancel_label) {
    return dialogs_.ask_confirmation(user_waits(), title, message, confirm_label, cancel_label);
}

std::expected<std::optional<fs::path>, std::string> GtkShell::choose_save_path(
    std::string_view default_name, const std::vector<FileFilter>& filters) {
    return dialogs_.choose_save_path(user_waits(), default_name, filters);
}

std::expected<void, std::string> GtkShell::enable_start_at_login() {
    const auto program = login_program();
    if (!program) return std::unexpected(program.error());
    return app::enable_start_at_login(g_get_user_config_dir(), *program, install_root());
}

std::expected<void, std::string> GtkShell::disable_start_at_login() {
    return app::disable_start_at_login(g_get_user_config_dir(), install_root());
}

std::expected<bool, std::string> GtkShell::start_at_login_state() {
    return app::start_at_login_state(g_get_user_config_dir());
}

// The path is made absolute against the working folder and handed to the desktop's default
// handler for its type: a folder opens in the file manager. A missing path fails here.
std::expected<void, std::string> GtkShell::open_path(std::string_view path) {
    const std::string text(path);
    GFile* file = g_file_new_for_path(text.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    auto result = open_with_default_handler(uri, user_environment_);
    g_free(uri);
    return result;
}

// --- The launch and the end ---

void GtkShell::on_ready() {
    // The instance's bus, kept for the answers to the launches that ask for the quit.
    bus_ = g_application_get_dbus_connection(G_APPLICATION(app_));
    if (bus_ != nullptr) g_object_ref(bus_);
    pause_at_step("window");
    window_.emplace(
        app_, kApplicationId,
        [this](std::string name, json args, std::function<void(CommandResult)> answer) {
            on_command(std::move(name), std::move(args), std::move(answer));
        },
        [this] { return on_close_requested(*presentation(), kMainWindowLabel, window_control()); });
    auto setup = app_setup(*this, autostart_);
    if (!setup) {
        std::fprintf(stderr, "Impossible de démarrer Zorvik Fichiers : %s\n", setup.error().c_str());
        log::get("zorvik_drive_lib")->error("démarrage impossible: {}", setup.error());
        request_exit(1);
    }
}

void GtkShell::on_command(std::string name, json args, std::function<void(CommandResult)> answer) {
    if (name == "plugin:dialog|message") {
        dialogs_.show_message_box(args, std::move(answer));
        return;
    }
    if (!invoke_handler(commands_, *this, CommandCall{name, std::move(args), answer})) {
        answer(std::unexpected(command_not_found_text(name)));
    }
}

void GtkShell::on_second_instance(const std::vector<std::string>& args,
                                  GApplicationCommandLine* command_line) {
    switch (later_launch_request(args)) {
        case LaunchRequest::StartAtLogin:
            return;
        case LaunchRequest::Quit:
            // That launch waits for the answer, which comes as this process ends: when it returns,
            // the program has quit.
            {
                std::lock_guard lock(mutex_);
                quit_launches_.push_back(G_APPLICATION_COMMAND_LINE(g_object_ref(command_line)));
            }
            quit("lancement avec --quit");
            return;
        case LaunchRequest::Start:
            show_main_window(true);
            return;
    }
}

void GtkShell::request_exit(int code) {
    exit_requested_ = code;
    // Ended from the loop, whatever runs in it (a dialog's own loop included); once the display is
    // gone the loop no longer runs.
    if (display_gone_) end_process(code);
    post_to_main([this, code] { end_process(code); });
}

void GtkShell::on_display_closed() {
    display_gone_ = true;
    // An end asked before the display went, still waiting for the loop.
    if (const int code = exit_requested_; code >= 0) end_process(code);
    pause_at_step("quit");
    quit("fin de l’affichage");
    on_end_signal(wait_for_end_signal());
    end_process(0);  // the signal's end ran unless the quit was not under way
}

void GtkShell::end_process(int code) {
    ending_.lock();  // for good: a second end waits here until the process is gone
    record_instance_end(end_record_);
    tray_.remove_images();
    std::shared_ptr<DailyLogWriter> guard;
    {
        std::lock_guard lock(mutex_);
        guard = log_guard_;
    }
    if (guard) guard->flush();
    std::fflush(stdout);
    std::vector<GApplicationCommandLine*> quit_launches;
    {
        std::lock_guard lock(mutex_);
        quit_launches.swap(quit_launches_);
    }
    if (!quit_launches.empty()) {
        for (auto* command_line : quit_launches) g_object_unref(command_line);  // answers 0
        if (bus_ != nullptr) g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }
    std::_Exit(code);
}

std::shared_ptr<Presentation> GtkShell::presentation() {
    std::lock_guard lock(mutex_);
    if (!presentation_) presentation_ = std::make_shared<Presentation>();
    return presentation_;
}

}  // namespace zorvik::app::platform
