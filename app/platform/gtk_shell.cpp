#include "app/platform/gtk_shell.hpp"
#include "app/platform/tray_indicator.hpp"
#include "app/platform/window_identity.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <libintl.h>
#include <libsoup/soup.h>
#include <locale.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "api/auth.hpp"
#include "api/credentials.hpp"
#include "api/log.hpp"
#include "app/autostart.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/shell/presentation.hpp"
#include "app/shell/program_arguments.hpp"
#include "app/shell/program_quit.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/tray_icon_files.hpp"
#include "app/shell/ui_assets.hpp"
#include "app/loop/watcher.hpp"
#include "app/account.hpp"
#include "app/app_config.hpp"
#include "app/commands/commands.hpp"
#include "app/one_shot.hpp"
#include "app/updates/package_install.hpp"
#include "app/loop/sync_loop.hpp"
#include "app/messages_language.hpp"
#include "app/thread_barrier.hpp"
#include "app/updates/update_status.hpp"
#include "app/updates/updates.hpp"

namespace zorvik::app::platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kApplicationId = "quebec.zorvik.fichiers";
constexpr const char* kScheme = "zorvik";
constexpr const char* kEntryAddress = "zorvik://app/index.html";
constexpr const char* kMessageHandler = "zorvik";
constexpr const char* kToolkitTextDomain = "gtk30";
// The folder picker's and the save dialog's answers that cannot be used as a local path.
constexpr std::string_view kUnusableFolderText =
    "Ce dossier ne peut pas être utilisé : son chemin n’est pas un chemin local en UTF-8.";
constexpr std::string_view kNotALocalFileText = "L’emplacement choisi n’est pas un fichier local.";

// Runs `fn` on the main thread (at once when already there it still goes through the loop).
void post_to_main(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string gerror_text(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "erreur inconnue";
    if (error != nullptr) g_error_free(error);
    return text;
}

// Runs `show` on the main thread with the sender of a one-shot channel and waits, on the calling
// thread, for the answer that the dialog's response signal sends. The main thread never waits:
// it only starts the dialog. A dialog that cannot be started (the event loop has ended) drops
// the sender, which closes the channel.
template <class R, class Show>
R ask_on_main_thread(Show show) {
    if (g_main_context_is_owner(g_main_context_default())) {
        // Waiting here would stop the loop that must show the dialog.
        return std::unexpected(std::string("dialogue demandé depuis le fil principal"));
    }
    auto [sender, receiver] = one_shot<R>();
    post_to_main([show = std::move(show), sender = std::move(sender)]() mutable { show(std::move(sender)); });
    return receive_answer(receiver);
}

// Callback data owned by a signal connection: freed with the connection, which drops the sender
// and so closes the channel if the dialog went away without answering.
template <class T>
void connect_owned(gpointer instance, const char* signal, GCallback callback, T* data) {
    g_signal_connect_data(instance, signal, callback, data,
                          +[](gpointer owned, GClosure*) { delete static_cast<T*>(owned); }, G_CONNECT_DEFAULT);
}

// Where the file dialogs open: the user's documents folder (XDG), or the home folder when there
// is none. Left to itself GTK would open on the working folder, which may be anything (the
// source tree under scripts/run).
std::string dialog_start_folder() {
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    if (documents != nullptr && g_file_test(documents, G_FILE_TEST_IS_DIR)) return documents;
    return g_get_home_dir();
}

// A local path as the interface's text; none when it is not valid UTF-8.
std::optional<std::string> path_text(GFile* file) {
    char* path = file != nullptr ? g_file_get_path(file) : nullptr;
    if (path == nullptr) return std::nullopt;
    std::string text(path);
    g_free(path);
    if (!api::is_valid_utf8(text)) return std::nullopt;
    return text;
}

class GtkWindowControl : public WindowControl {
  public:
    explicit GtkWindowControl(GtkWindow* window) : window_(window) {}
    std::expected<void, std::string> hide() override {
        gtk_widget_hide(GTK_WIDGET(window_));
        return {};
    }
    std::expected<void, std::string> unminimize() override {
        gtk_window_deiconify(window_);
        return {};
    }
    std::expected<void, std::string> show() override {
        gtk_widget_show_all(GTK_WIDGET(window_));
        return {};
    }
    std::expected<void, std::string> focus() override {
        gtk_window_present(window_);
        return {};
    }

  private:
    GtkWindow* window_;
};

class GtkShell : public ShellHost, private TrayPresenter {
  public:
    GtkShell(GtkApplication* app, bool autostart, LaunchEnvironment user_environment)
        : app_(app), autostart_(autostart), user_environment_(std::move(user_environment)) {}

    // --- ShellHost ---
    std::expected<fs::path, std::string> log_dir() override {
        const char* state = g_get_user_state_dir();
        if (state == nullptr || *state == '\0') return std::unexpected(std::string("unknown path"));
        return fs::path(state) / kApplicationId / "logs";
    }
    std::expected<fs::path, std::string> data_dir() override {
        const char* data = g_get_user_data_dir();
        if (data == nullptr || *data == '\0') return std::unexpected(std::string("unknown path"));
        return fs::path(data) / kApplicationId;
    }
    void manage_presentation(std::shared_ptr<Presentation> presentation) override {
        std::lock_guard lock(mutex_);
        if (!presentation_) presentation_ = std::move(presentation);
    }
    void manage_log_guard(std::shared_ptr<DailyLogWriter> writer) override {
        std::lock_guard lock(mutex_);
        if (!log_guard_) log_guard_ = std::move(writer);
    }
    void manage_state(std::shared_ptr<AppState> state) override {
        std::lock_guard lock(mutex_);
        if (!state_) state_ = std::move(state);
    }
    std::shared_ptr<AppState> state() override {
        std::lock_guard lock(mutex_);
        return state_;
    }
    std::shared_ptr<DailyLogWriter> start_logging(const fs::path& dir) override { return init_logging(dir); }
    void install_session_persister() override {
        api::set_session_persister([](std::string_view account, std::string_view secret) {
            return api::write_secret(account, secret);
        });
    }
    void report_startup_failure(std::string message) override {
        log::get("zorvik_drive_lib")->error("démarrage impossible: {}", message);
        if (window_ != nullptr) gtk_widget_hide(GTK_WIDGET(window_));
        const auto text = startup_failure_text(message);
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                                   text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), std::string(kStartupFailureTitle).c_str());
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        // However the dialog is closed (button, Escape, close box), the program ends with 1.
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer self) {
                             gtk_widget_destroy(GTK_WIDGET(d));
                             static_cast<GtkShell*>(self)->request_exit(1);
                         }),
                         this);
        gtk_widget_show_all(dialog);
    }
    void show_main_window(bool force) override {
        post_to_main([this, force] { show_main_window_now(*presentation(), window_control(), force); });
    }
    void spawn(std::function<void()> task, FailureReport failed = {}) override {
        start_detached("tâche", std::move(task), std::move(failed));
    }
    void spawn_after(std::chrono::seconds delay, std::function<void()> task, FailureReport failed = {}) override {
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
            new Later{this, std::move(task), std::move(failed)}, [](gpointer data) { delete static_cast<Later*>(data); });
    }
    std::expected<void, std::string> create_tray(const TrayImage& icon, std::string_view tooltip,
                                                 const std::vector<TrayMenuItem>& menu) override {
        // Images left by instances that ended without removing theirs (killed, say).
        TrayIconFiles::remove_stale(icon_files_.folder().parent_path());
        auto icon_name = write_icon(icon, badge_name(TrayBadge::None));
        if (!icon_name) return std::unexpected(icon_name.error());
        // The icon is named by its absolute path: no icon theme folder is added.
        indicator_ = new_tray_indicator(kApplicationId, icon_name->c_str());
        if (indicator_ == nullptr) return std::unexpected(std::string("indicateur indisponible"));
        last_icon_ = *icon_name;
        const std::string title(tooltip);
        app_indicator_set_icon_full(indicator_, last_icon_.c_str(), title.c_str());
        app_indicator_set_title(indicator_, title.c_str());
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        install_menu(menu);
        indicator_created_ = true;
        return {};
    }
    // --- TrayPresenter (any thread) ---
    // The image is written here; the image, title, description and menu then change together on
    // the main thread, all from this one status.
    std::expected<void, std::string> show(const TrayPresentation& shown) override {
        auto path = write_icon(render_tray_icon(shown.badge), badge_name(shown.badge));
        post_to_main([this, shown, path = path ? *path : std::string()] {
            if (indicator_ == nullptr) return;
            // An image that could not be written keeps the last one, with this status's words.
            const std::string previous = last_icon_;
            if (!path.empty()) last_icon_ = path;
            app_indicator_set_icon_full(indicator_, last_icon_.c_str(), shown.description.c_str());
            app_indicator_set_title(indicator_, shown.title.c_str());
            show_menu(build_tray_menu_items(shown.line, shown.status_enabled));
            if (previous != last_icon_) icon_files_.remove(previous);  // no longer shown
        });
        if (!path) return std::unexpected(path.error());
        return {};
    }

    // --- Notifications (any thread) ---
    void show_notification(std::string_view title, std::string_view body) {
        post_to_main([title = std::string(title), body = std::string(body)] {
            NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
            GError* error = nullptr;
            if (!notify_notification_show(notification, &error)) {
                log::get("zorvik_drive_lib")->debug("notification: {}", gerror_text(error));
            }
            g_object_unref(notification);
        });
    }

    // Each background thread runs behind a barrier and starts again after a failure: the watcher
    // at its next reload of the spaces, the update checks after the usual interval, with the
    // failure published as a failed check.
    void start_watcher_thread() override {
        if (auto state = this->state()) {
            start_detached("surveillance des dossiers", [state] {
                keep_running(
                    "surveillance des dossiers", [&] { run_watcher_thread(state, std::stop_token{}); }, {},
                    pause_of(WatcherThreadSettings{}.cycle_pause));
            });
        }
    }
    void start_sync_thread() override {
        if (auto state = this->state()) {
            start_detached("boucle de synchronisation", [this, state] { run_sync_thread(*state, *this); });
        }
    }
    void start_update_checks() override {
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
                        updates->status().publish(*this, kPhaseError, std::nullopt, std::string(kCheckFailedDetail));
                    },
                    pause_of(kCheckInterval));
            });
        }
    }
    std::expected<bool, std::string> load_account(AppState& state) override { return app::load_account(state); }
    std::expected<void, std::string> open_url(std::string_view url) override {
        return open_with_default_handler(url, user_environment_);
    }
    std::expected<void, std::string> emit(std::string_view event,
                                          const std::optional<nlohmann::ordered_json>& payload) override {
        // Serialised here, on the caller's thread, keeping the payload's key order.
        const auto text = payload ? payload->dump(-1, ' ', false, json::error_handler_t::replace) : "null";
        post_to_main([this, event = std::string(event), text] { deliver_event(event, text); });
        return {};
    }
    TrayPresenter* tray() override { return indicator_created_.load() ? this : nullptr; }
    std::expected<void, std::string> notify_desktop(std::string_view title, std::string_view body) override {
        if (!notify_is_initted()) return std::unexpected(std::string("notifications indisponibles"));
        show_notification(title, body);
        return {};
    }

    // --- Dialogs (command tasks; shown on the main thread, answered through a channel) ---
    std::expected<std::optional<std::string>, std::string> pick_folder() override {
        using Answer = std::expected<std::optional<std::string>, std::string>;
        return ask_on_main_thread<Answer>([this](OneShotSender<Answer> sender) {
            GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
                nullptr, window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choisir", "_Annuler");
            gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
            gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dialog_start_folder().c_str());
            connect_owned(chooser, "response",
                          G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                              const auto& reply = *static_cast<OneShotSender<Answer>*>(data);
                              if (response != GTK_RESPONSE_ACCEPT) {
                                  reply.send(std::optional<std::string>());
                              } else {
                                  GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
                                  auto text = path_text(file);
                                  if (file != nullptr) g_object_unref(file);
                                  if (text) {
                                      reply.send(std::move(text));
                                  } else {
                                      reply.send(std::unexpected(std::string(kUnusableFolderText)));
                                  }
                              }
                              g_object_unref(dialog);  // the reference taken at creation
                          }),
                          new OneShotSender<Answer>(std::move(sender)));
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        });
    }

    std::expected<bool, std::string> ask_confirmation(std::string_view title, std::string_view message,
                                                      std::string_view confirm_label,
                                                      std::string_view cancel_label) override {
        using Answer = std::expected<bool, std::string>;
        return ask_on_main_thread<Answer>(
            [this, title = std::string(title), message = std::string(message), confirm = std::string(confirm_label),
             cancel = std::string(cancel_label)](OneShotSender<Answer> sender) {
                show_question(title, message, confirm, cancel, GTK_MESSAGE_INFO,
                              [sender = std::move(sender)](bool confirmed) { sender.send(confirmed); });
            });
    }

    std::expected<std::optional<fs::path>, std::string> choose_save_path(
        std::string_view default_name, const std::vector<FileFilter>& filters) override {
        using Answer = std::expected<std::optional<fs::path>, std::string>;
        return ask_on_main_thread<Answer>([this, name = std::string(default_name),
                                           filters](OneShotSender<Answer> sender) {
            GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
                nullptr, window_, GTK_FILE_CHOOSER_ACTION_SAVE, "_Enregistrer", "_Annuler");
            gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
            gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
            gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dialog_start_folder().c_str());
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
            for (const auto& filter : filters) {
                GtkFileFilter* file_filter = gtk_file_filter_new();
                gtk_file_filter_set_name(file_filter, filter.name.c_str());
                for (const auto& extension : filter.extensions) {
                    gtk_file_filter_add_pattern(file_filter, fmt::format("*.{}", extension).c_str());
                }
                gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), file_filter);  // takes it
            }
            connect_owned(chooser, "response",
                          G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                              const auto& reply = *static_cast<OneShotSender<Answer>*>(data);
                              if (response != GTK_RESPONSE_ACCEPT) {
                                  reply.send(std::optional<fs::path>());
                              } else {
                                  GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
                                  char* path = file != nullptr ? g_file_get_path(file) : nullptr;
                                  if (file != nullptr) g_object_unref(file);
                                  if (path != nullptr) {
                                      reply.send(std::optional<fs::path>(fs::path(path)));
                                      g_free(path);
                                  } else {
                                      reply.send(std::unexpected(std::string(kNotALocalFileText)));
                                  }
                              }
                              g_object_unref(dialog);
                          }),
                          new OneShotSender<Answer>(std::move(sender)));
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        });
    }

    // --- Start at log-in, log folder, opener (any thread) ---
    std::expected<void, std::string> enable_start_at_login() override {
        const auto program = login_program();
        if (!program) return std::unexpected(program.error());
        return app::enable_start_at_login(g_get_user_config_dir(), *program, install_root());
    }
    std::expected<bool, std::string> enable_start_at_login_first_run() override {
        const auto program = login_program();
        if (!program) return std::unexpected(program.error());
        return app::enable_start_at_login_first_run(g_get_user_config_dir(), *program, install_root());
    }
    std::expected<void, std::string> disable_start_at_login() override {
        return app::disable_start_at_login(g_get_user_config_dir(), install_root());
    }
    std::expected<bool, std::string> start_at_login_state() override {
        return app::start_at_login_state(g_get_user_config_dir());
    }
    std::expected<fs::path, std::string> log_folder_path() override { return log_dir(); }
    // The path is made absolute against the working folder and handed to the desktop's default
    // handler for its type: a folder opens in the file manager. A missing path fails here.
    std::expected<void, std::string> open_path(std::string_view path) override {
        const std::string text(path);
        GFile* file = g_file_new_for_path(text.c_str());
        char* uri = g_file_get_uri(file);
        g_object_unref(file);
        auto result = open_with_default_handler(uri, user_environment_);
        g_free(uri);
        return result;
    }

    // --- Shell internals ---
    void request_exit(int code) {
        post_to_main([this, code] {
            exit_code_ = code;
            g_application_quit(G_APPLICATION(app_));
        });
    }
    int exit_code() const { return exit_code_; }
    // The tray's images go, and a status shown by a thread still running writes none again.
    void remove_tray_images() { icon_files_.close(); }
    std::shared_ptr<DailyLogWriter> log_guard() {
        std::lock_guard lock(mutex_);
        return log_guard_;
    }

    // The event loop is ready: the window, hidden, then the set-up routine.
    void on_ready() {
        // The instance's bus, kept for the answers to the launches that ask for the quit: the
        // application lets it go when its event loop ends.
        bus_ = g_application_get_dbus_connection(G_APPLICATION(app_));
        if (bus_ != nullptr) g_object_ref(bus_);
        create_window();
        auto setup = app_setup(*this, autostart_);
        if (!setup) {
            std::fprintf(stderr, "Impossible de démarrer Zorvik Fichiers : %s\n", setup.error().c_str());
            log::get("zorvik_drive_lib")->error("démarrage impossible: {}", setup.error());
            request_exit(1);
        }
    }

    // A later launch of this log-on, handed over with its command line.
    void on_second_instance(const std::vector<std::string>& args, GApplicationCommandLine* command_line) {
        switch (later_launch_request(args)) {
            case LaunchRequest::StartAtLogin:
                return;
            case LaunchRequest::Quit:
                // That launch waits for the answer, which comes as this process ends: when it
                // returns, the program has quit.
                quit_launches_.push_back(G_APPLICATION_COMMAND_LINE(g_object_ref(command_line)));
                quit("lancement avec --quit");
                return;
            case LaunchRequest::Start:
                show_main_window(true);
                return;
        }
    }

    // The program's quit, whoever asks (main thread).
    void quit(std::string_view origin) { quit_.request(origin); }
    void on_end_signal(int signal_number) { quit_.on_signal(signal_number); }

    // The end of the process, once its event loop has ended or at once: the tray's images go, the
    // log is written out, and the launches that asked for the quit get their answer. Background
    // threads are never joined: the process ends here, without running destructors that they
    // might still use.
    [[noreturn]] void end_process(int code) {
        remove_tray_images();
        if (auto guard = log_guard()) guard->flush();
        std::fflush(stdout);
        if (!quit_launches_.empty()) {
            for (auto* command_line : quit_launches_) g_object_unref(command_line);  // answers 0
            quit_launches_.clear();
            if (bus_ != nullptr) g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
        }
        std::_Exit(code);
    }

  private:
    std::shared_ptr<Presentation> presentation() {
        std::lock_guard lock(mutex_);
        if (!presentation_) presentation_ = std::make_shared<Presentation>();
        return presentation_;
    }
    WindowControl* window_control() { return window_control_ ? &*window_control_ : nullptr; }

    // The program that start at log-in launches: an installed program through its stable path,
    // which updates keep valid.
    static std::expected<fs::path, std::string> login_program() {
        std::error_code ec;
        const auto program = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
        const auto layout = user_install_layout();
        return layout ? program_launch_path(*layout, program) : program;
    }

    // The user's install tree, whose programs the entries may name as this program's; none
    // without a home folder.
    static fs::path install_root() {
        const auto layout = user_install_layout();
        return layout ? layout->root : fs::path();
    }

    static std::string_view badge_name(TrayBadge badge) {
        switch (badge) {
            case TrayBadge::Syncing:
                return "syncing";
            case TrayBadge::Paused:
                return "paused";
            case TrayBadge::Error:
                return "error";
            case TrayBadge::None:
                break;
        }
        return "none";
    }
    std::expected<std::string, std::string> write_icon(const TrayImage& icon, std::string_view badge) {
        auto path = icon_files_.write(icon, badge);
        if (!path) return std::unexpected(path.error());
        return path->string();
    }

    // The menu's entries as a status gives them: changed in place (tray_menu_changes), so that a
    // click on the menu that is under way still finds its entry.
    void show_menu(const std::vector<TrayMenuItem>& items) {
        const auto changed = tray_menu_changes(menu_items_, items);
        if (!changed) {
            install_menu(items);
            return;
        }
        for (const std::size_t i : *changed) {
            gtk_menu_item_set_label(GTK_MENU_ITEM(menu_widgets_[i]), items[i].text.c_str());
            gtk_widget_set_sensitive(menu_widgets_[i], items[i].enabled);
        }
        menu_items_ = items;
    }

    void install_menu(const std::vector<TrayMenuItem>& items) {
        GtkWidget* menu = gtk_menu_new();
        menu_items_ = items;
        menu_widgets_.clear();
        for (const auto& item : items) {
            GtkWidget* widget = item.separator ? gtk_separator_menu_item_new()
                                               : gtk_menu_item_new_with_label(item.text.c_str());
            if (!item.separator) {
                gtk_widget_set_sensitive(widget, item.enabled);
                g_object_set_data_full(G_OBJECT(widget), "zorvik-id", g_strdup(item.id.c_str()), g_free);
                g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer self) {
                                     const char* id = static_cast<const char*>(
                                         g_object_get_data(G_OBJECT(menu_item), "zorvik-id"));
                                     static_cast<GtkShell*>(self)->on_tray_menu_event(id != nullptr ? id : "");
                                 }),
                                 this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
            menu_widgets_.push_back(widget);
        }
        gtk_widget_show_all(menu);
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
    }

    void on_tray_menu_event(std::string_view id) {
        app::on_tray_menu_event(*this, id, [this] { quit("menu du plateau"); });
    }

    void create_window() {
        // The interface keeps nothing in the web engine's storage: its context is ephemeral, so
        // the engine writes no website data or cache (by default it would, in a folder named
        // after the program, which is the installation's own). It lives as long as the program.
        auto* context = webkit_web_context_new_ephemeral();
        auto* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
        webkit_web_context_register_uri_scheme(
            context, kScheme,
            +[](WebKitURISchemeRequest* request, gpointer) { answer_scheme_request(request); }, nullptr, nullptr);

        // The page reaches the program through one message handler with replies; it needs no
        // injected script.
        auto* content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
        g_signal_connect(content, "script-message-with-reply-received::zorvik",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer self) -> gboolean {
                             static_cast<GtkShell*>(self)->on_script_message(value, reply);
                             return TRUE;
                         }),
                         this);

        web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                 "user-content-manager", content, nullptr));
        // The page is the program's own: navigation elsewhere is refused.
        g_signal_connect(web_view_, "decide-policy",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer) -> gboolean {
                             if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                             auto* action = webkit_navigation_policy_decision_get_navigation_action(
                                 WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                             const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                             if (uri != nullptr && g_str_has_prefix(uri, "zorvik://app/")) return FALSE;
                             webkit_policy_decision_ignore(decision);
                             return TRUE;
                         }),
                         nullptr);

        window_ = GTK_WINDOW(gtk_application_window_new(app_));
        // Desktops find the window's launcher by the program's identifier, not by the name of its
        // log-on's instance.
        keep_desktop_identity(GTK_WIDGET(window_), kApplicationId);
        gtk_window_set_title(window_, "Zorvik Fichiers");
        gtk_window_set_default_size(window_, 480, 640);
        GdkGeometry geometry{};
        geometry.min_width = 420;
        geometry.min_height = 560;
        gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
        g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             auto* shell = static_cast<GtkShell*>(self);
                             return on_close_requested(*shell->presentation(), kMainWindowLabel,
                                                       shell->window_control())
                                        ? TRUE
                                        : FALSE;
                         }),
                         this);
        window_control_.emplace(window_);
        webkit_web_view_load_uri(web_view_, kEntryAddress);
    }

    static void answer_scheme_request(WebKitURISchemeRequest* request) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        static const std::string policy = content_security_policy(app_config());
        auto asset = serve_asset(embedded_ui_assets(), path != nullptr ? path : "/", policy);
        if (!asset) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // The bytes are compiled into the program: the stream borrows them.
        GInputStream* stream = g_memory_input_stream_new_from_data(
            asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
        const std::string content_type(asset->content_type);
        webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        if (asset->content_security_policy) {
            soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy->c_str());
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    // One command call from the page: the object {command, args}. The promise of postMessage
    // resolves with the command's JSON value, or rejects with the error text unchanged.
    void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
        webkit_script_message_reply_ref(reply);
        JSCContext* context = jsc_value_get_context(value);
        g_object_ref(context);
        auto answer = [reply, context](CommandResult result) {
            // Serialised on the answering thread; the reply itself is made on the main thread.
            std::optional<std::string> text;
            std::string error;
            if (result) {
                text = result->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            } else {
                error = std::move(result.error());
            }
            post_to_main([reply, context, text = std::move(text), error = std::move(error)] {
                if (text) {
                    JSCValue* reply_value = jsc_value_new_from_json(context, text->c_str());
                    webkit_script_message_reply_return_value(reply, reply_value);
                    g_object_unref(reply_value);
                } else {
                    webkit_script_message_reply_return_error_message(reply, error.c_str());
                }
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
        };
        json message;
        if (jsc_value_is_object(value)) {
            char* text = jsc_value_to_json(value, 0);
            if (text != nullptr) message = json::parse(text, nullptr, false);
            g_free(text);
        }
        if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
            answer(std::unexpected(std::string("invalid command message")));
            return;
        }
        std::string name = message["command"].get<std::string>();
        log::get("zorvik_drive_lib")->debug("commande de l’interface: {}", name);
        json args = message.contains("args") ? message["args"] : json::object();
        // Shell facilities only for the program's own page in the main window.
        const char* page = web_view_ != nullptr ? webkit_web_view_get_uri(web_view_) : nullptr;
        const bool from_embedded = page != nullptr && g_str_has_prefix(page, "zorvik://app/");
        if (!is_command_permitted(app_config(), name, kMainWindowLabel, from_embedded)) {
            answer(std::unexpected(command_not_found_text(name)));
            return;
        }
        if (name == "plugin:dialog|message") {
            show_message_box(args, answer);
            return;
        }
        if (!invoke_handler(commands_, *this, CommandCall{name, std::move(args), answer})) {
            answer(std::unexpected(command_not_found_text(name)));
        }
    }

    void show_message_box(const json& args, const std::function<void(CommandResult)>& answer) {
        auto text_of = [&](const char* key, const std::string& fallback) {
            return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>()
                                                                                   : fallback;
        };
        std::string ok = "Ok";
        std::string cancel = "Annuler";
        if (args.is_object() && args.contains("buttons") && args["buttons"].is_object()) {
            const auto& custom = args["buttons"].value("OkCancelCustom", json());
            if (custom.is_array() && custom.size() == 2 && custom[0].is_string() && custom[1].is_string()) {
                ok = custom[0].get<std::string>();
                cancel = custom[1].get<std::string>();
            }
        }
        const auto kind = text_of("kind", "info");
        const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                                    : kind == "error" ? GTK_MESSAGE_ERROR
                                                      : GTK_MESSAGE_INFO;
        show_question(text_of("title", "Zorvik Fichiers"), text_of("message", ""), ok, cancel, type,
                      [answer, ok, cancel](bool confirmed) { answer(nlohmann::ordered_json(confirmed ? ok : cancel)); });
    }

    // A modal message box over the window with a cancel and a confirm button; `done` receives
    // true only for the confirm button (Escape or the close box answer false). A box destroyed
    // without a response never calls `done`.
    void show_question(const std::string& title, const std::string& message, const std::string& confirm,
                       const std::string& cancel, GtkMessageType type, std::function<void(bool)> done) {
        GtkWidget* dialog =
            gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        // A message box is announced by its kind ("Information") unless it is named: the title
        // says what is asked.
        atk_object_set_name(gtk_widget_get_accessible(dialog), title.c_str());
        gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), confirm.c_str(), GTK_RESPONSE_OK);
        using Done = std::function<void(bool)>;
        connect_owned(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                          (*static_cast<Done*>(data))(response == GTK_RESPONSE_OK);
                          gtk_widget_destroy(GTK_WIDGET(d));
                      }),
                      new Done(std::move(done)));
        gtk_widget_show_all(dialog);
    }

    // Every event goes to the page, which keeps its own subscriptions.
    void deliver_event(const std::string& event, const std::string& payload_json) {
        if (web_view_ == nullptr) return;
        const auto script = fmt::format("window.__zorvikEmit && window.__zorvikEmit({}, {});",
                                        json(event).dump(-1, ' ', false, json::error_handler_t::replace), payload_json);
        webkit_web_view_evaluate_javascript(web_view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    GtkApplication* app_;
    const bool autostart_;
    // What the programs opened for the user get back of their own environment.
    const LaunchEnvironment user_environment_;
    std::mutex mutex_;
    std::shared_ptr<Presentation> presentation_;
    std::shared_ptr<DailyLogWriter> log_guard_;
    std::shared_ptr<AppState> state_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* web_view_ = nullptr;
    std::optional<GtkWindowControl> window_control_;
    AppIndicator* indicator_ = nullptr;
    std::atomic<bool> indicator_created_ = false;
    // The tray's images, in a folder of this process's under the user's runtime folder.
    TrayIconFiles icon_files_{fs::path(g_get_user_runtime_dir()) / kApplicationId / "icons", ::getpid()};
    std::string last_icon_;  // main thread only
    // The menu's entries and their widgets (owned by the indicator's menu); main thread only.
    std::vector<TrayMenuItem> menu_items_;
    std::vector<GtkWidget*> menu_widgets_;
    int exit_code_ = 0;
    const CommandRegistry commands_ = program_commands();
    ProgramQuit quit_{*this, [this](int code) { request_exit(code); },
                      [this](int code) { end_process(code); }};
    // The later launches with "--quit", answered on the instance's bus when the process ends;
    // main thread only.
    std::vector<GApplicationCommandLine*> quit_launches_;
    GDBusConnection* bus_ = nullptr;
};

// The application context is built on a thread of its own with an 8 MiB stack.
struct AppContext {
    std::span<const EmbeddedAsset> assets;
};

AppContext build_app_context_on_startup_thread() {
    AppContext context;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attributes,
        +[](void* out) -> void* {
            static_cast<AppContext*>(out)->assets = embedded_ui_assets();
            return nullptr;
        },
        &context);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        std::fputs("Zorvik Fichiers : fil de démarrage impossible à créer\n", stderr);
        std::abort();
    }
    pthread_join(thread, nullptr);
    if (context.assets.empty()) {
        std::fputs("Zorvik Fichiers : interface absente\n", stderr);
        std::exit(101);
    }
    return context;
}

// The signals that end a program: the session's end (SIGTERM), Ctrl+C in a terminal (SIGINT)
// and a terminal that closes (SIGHUP). Watched on the main loop from before any thread starts,
// so that none ends the process without its quit; they are dispatched once the event loop runs,
// when the shell exists.
struct EndSignal {
    int number;
    GtkShell* shell = nullptr;
    guint source = 0;
};
std::array<EndSignal, 3> end_signals{{{SIGTERM}, {SIGINT}, {SIGHUP}}};

void watch_end_signals() {
    for (auto& watched : end_signals) {
        watched.source = g_unix_signal_add(
            watched.number,
            [](gpointer data) -> gboolean {
                const auto* received = static_cast<EndSignal*>(data);
                // Without the shell there is no quit to run: the end the signal asked for.
                if (received->shell == nullptr) std::_Exit(128 + received->number);
                received->shell->on_end_signal(received->number);
                return G_SOURCE_CONTINUE;
            },
            &watched);
    }
}

// A launch that hands over to the running instance ends as any program does on these signals.
void unwatch_end_signals() {
    for (auto& watched : end_signals) {
        if (watched.source != 0) g_source_remove(watched.source);
        watched.source = 0;
    }
}

// The name under which the instance of this log-on's display answers; GTK must be initialised.
std::string instance_of_this_display() {
    const char* display = gdk_display_get_name(gdk_display_get_default());
    return instance_application_id(kApplicationId, display != nullptr ? display : "",
                                   g_get_user_runtime_dir());
}

// "--quit": the instance of this log-on is asked to quit, and this launch waits for its end, ten
// seconds at most: one still there then is told, with status 1. This launch never becomes an
// instance itself, so nothing starts here (no window, tray, set-up or file).
int quit_running_instance(std::vector<std::string>& args) {
    if (!gtk_init_check(nullptr, nullptr)) {
        // Without a display there is no instance of this log-on to reach.
        std::printf("%s\n", std::string(kNotRunningHereText).c_str());
        return 0;
    }
    const std::string instance_id = instance_of_this_display();
    GApplication* app = g_application_new(
        instance_id.c_str(),
        static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_IS_LAUNCHER));
    GError* error = nullptr;
    // A launcher never owns the name: registering asks the instance for its actions, which fails
    // when no process answers under that name.
    if (!g_application_register(app, nullptr, &error)) {
        const bool absent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        g_object_unref(app);
        if (absent) {
            g_error_free(error);
            std::printf("%s\n", std::string(kNotRunningHereText).c_str());
            return 0;
        }
        std::fprintf(stderr, "Impossible de joindre Zorvik Fichiers : %s\n", gerror_text(error).c_str());
        return 1;
    }
    // The instance's own connection, which goes only with its process: its name of the log-on
    // goes a moment before, when its event loop ends.
    GDBusConnection* bus = g_application_get_dbus_connection(app);
    if (bus != nullptr) g_object_ref(bus);
    const auto ask_bus = [bus](const char* method, const std::string& name, const GVariantType* answer) {
        return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", method, g_variant_new("(s)", name.c_str()),
                                           answer, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    };
    std::string owner;
    if (GVariant* reply =
            bus != nullptr ? ask_bus("GetNameOwner", instance_id, G_VARIANT_TYPE("(s)")) : nullptr) {
        const gchar* unique = nullptr;
        g_variant_get(reply, "(&s)", &unique);
        owner = unique;
        g_variant_unref(reply);
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Answered as the instance's process ends: its tray's images removed, its log written out.
    int status = g_application_run(app, static_cast<int>(args.size()), argv.data());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool still_there = status == 0 && !owner.empty();
    while (still_there) {
        GVariant* reply = ask_bus("NameHasOwner", owner, G_VARIANT_TYPE("(b)"));
        // A bus that cannot tell leaves nothing to wait for.
        if (reply == nullptr) {
            still_there = false;
            break;
        }
        gboolean present = FALSE;
        g_variant_get(reply, "(b)", &present);
        g_variant_unref(reply);
        still_there = present;
        if (!still_there || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // An instance that answered without quitting (one from before "--quit" shows its window).
    if (still_there) {
        std::optional<unsigned> process_id;
        if (GVariant* reply = ask_bus("GetConnectionUnixProcessID", owner, G_VARIANT_TYPE("(u)"))) {
            guint32 pid = 0;
            g_variant_get(reply, "(u)", &pid);
            g_variant_unref(reply);
            process_id = pid;
        }
        std::fprintf(stderr, "%s\n", did_not_quit_text(process_id).c_str());
        status = 1;
    }
    if (bus != nullptr) g_object_unref(bus);
    g_object_unref(app);
    return status;
}

}  // namespace

int run(std::vector<std::string> args) {
    // An argument the program does not take (--version, a typo) starts nothing: no display, no
    // instance, no file.
    const auto request = parse_program_arguments(std::span(args).subspan(args.empty() ? 0 : 1));
    if (!request) {
        std::fprintf(stderr, "%s\n", request.error().c_str());
        return 2;
    }
    if (*request == LaunchRequest::Quit) return quit_running_instance(args);
    const bool autostart = *request == LaunchRequest::StartAtLogin;
    watch_end_signals();
    // GTK's own texts (file dialogs, their questions) in the program's French, where GTK's French
    // catalogue is installed; before any other thread starts, since it sets the environment.
    const char* locale_dir = bindtextdomain(kToolkitTextDomain, nullptr);
    auto user_environment =
        prefer_french_messages(fs::path(locale_dir != nullptr ? locale_dir : "/usr/share/locale") / "fr" /
                               "LC_MESSAGES" / (std::string(kToolkitTextDomain) + ".mo"));
    (void)build_app_context_on_startup_thread();

    // The desktop ties the windows to the launcher by this name, under Wayland as under X11; the
    // windows without a title of their own show the program's name.
    use_desktop_identity(kApplicationId, app_config().product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("Impossible de démarrer Zorvik Fichiers : affichage indisponible\n", stderr);
        return 0;
    }
    // Translations ignore LANGUAGE under the plain C locale; C.UTF-8 always exists and changes
    // nothing else of the messages.
    if (!user_environment.empty()) {
        const std::string_view messages = setlocale(LC_MESSAGES, nullptr);
        if (messages == "C" || messages == "POSIX") setlocale(LC_MESSAGES, "C.UTF-8");
    }
    // One instance per log-on: the launches of this display meet under a name of their own, even
    // on a session bus that all of the user's log-ons share; the instance lock decides which
    // instance syncs.
    const std::string instance_id = instance_of_this_display();
    GtkApplication* app = gtk_application_new(instance_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    auto shell = std::make_unique<GtkShell>(app, autostart, std::move(user_environment));
    for (auto& watched : end_signals) watched.shell = shell.get();
    struct Started {
        bool done = false;
    } started;
    struct Hooks {
        GtkShell* shell;
        Started* started;
    } hooks{shell.get(), &started};
    g_signal_connect(app, "command-line",
                     G_CALLBACK(+[](GApplication* application, GApplicationCommandLine* command_line,
                                    gpointer data) -> int {
                         auto* h = static_cast<Hooks*>(data);
                         if (!g_application_command_line_get_is_remote(command_line)) {
                             if (!h->started->done) {
                                 h->started->done = true;
                                 g_application_hold(application);  // closing the window never ends the program
                                 notify_init("Zorvik Fichiers");
                                 h->shell->on_ready();
                             }
                             return 0;
                         }
                         gint argc = 0;
                         gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
                         std::vector<std::string> remote(argv, argv + argc);
                         g_strfreev(argv);
                         h->shell->on_second_instance(remote, command_line);
                         return 0;
                     }),
                     &hooks);
    // The application's action "quit", which desktops offer as "Quitter" on a running program
    // (GNOME Shell activates it): the program's quit, as the tray's.
    GSimpleAction* quit_action = g_simple_action_new("quit", nullptr);
    g_signal_connect(quit_action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                         static_cast<GtkShell*>(self)->quit("action quit du bureau");
                     }),
                     shell.get());
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit_action));
    g_object_unref(quit_action);

    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
        std::fprintf(stderr, "Impossible de démarrer Zorvik Fichiers : %s\n", gerror_text(error).c_str());
        g_object_unref(app);
        return 0;
    }
    const bool remote = g_application_get_is_remote(G_APPLICATION(app));
    if (remote) unwatch_end_signals();
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int status = g_application_run(G_APPLICATION(app), static_cast<int>(args.size()), argv.data());
    if (remote) return status;  // handed over to the running instance: exit code 0
    shell->end_process(shell->exit_code());
}

}  // namespace zorvik::app::platform
