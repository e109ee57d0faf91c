// The program's launch: its arguments read, the environment set, the end signals watched, then
// the single-instance application of this log-on's display, whose first launch becomes the
// instance (GtkShell) and whose later launches hand their command line over to it.

#include "app/platform/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libintl.h>
#include <libnotify/notify.h>
#include <locale.h>
#include <pthread.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "app/app_config.hpp"
#include "app/messages_language.hpp"
#include "app/platform/display_end.hpp"
#include "app/platform/glib_calls.hpp"
#include "app/platform/gtk_host.hpp"
#include "app/platform/quit_client.hpp"
#include "app/platform/test_pause.hpp"
#include "app/platform/window_identity.hpp"
#include "app/shell/program_arguments.hpp"
#include "app/shell/ui_assets.hpp"

namespace zorvik::app::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kToolkitTextDomain = "gtk30";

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

// The signals that end a program: the session's end (SIGTERM), Ctrl+C in a terminal (SIGINT) and
// a terminal that closes (SIGHUP). Watched on the main loop once the environment is set (the watch
// starts GLib's worker thread), so that none ends the process without its quit; they are
// dispatched once the event loop runs, when the shell exists. One that comes before the watch ends
// the process as its default action does.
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

}  // namespace

int run(std::vector<std::string> args) {
    // An argument the program does not take (--version, a typo) starts nothing: no display, no
    // instance, no file.
    const auto request = parse_program_arguments(std::span(args).subspan(args.empty() ? 0 : 1));
    if (!request) {
        std::fprintf(stderr, "%s\n", request.error().c_str());
        return 2;
    }
    if (*request == LaunchRequest::Quit) return quit_running_instance(kApplicationId, args);
    const bool autostart = *request == LaunchRequest::StartAtLogin;
    // GTK's own texts (file dialogs, their questions) in the program's French, where GTK's French
    // catalogue is installed; before any other thread starts, since it sets the environment.
    const char* locale_dir = bindtextdomain(kToolkitTextDomain, nullptr);
    auto user_environment =
        prefer_french_messages(fs::path(locale_dir != nullptr ? locale_dir : "/usr/share/locale") / "fr" /
                               "LC_MESSAGES" / (std::string(kToolkitTextDomain) + ".mo"));
    watch_end_signals();
    (void)build_app_context_on_startup_thread();

    // The desktop ties the windows to the launcher by this name, under Wayland as under X11; the
    // windows without a title of their own show the program's name.
    use_desktop_identity(kApplicationId, app_config().product_name.c_str());
    if (!open_display()) {
        std::fprintf(stderr, "%s\n", std::string(kDisplayUnavailableText).c_str());
        return 0;
    }
    // From here on the display's end ends the launch at every moment: at once until the instance
    // has its answer (on_display_closed), which it gives before it sets up anything.
    watch_display_end(gdk_display_get_default());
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
    auto shell = std::make_unique<GtkShell>(app, instance_id, autostart, std::move(user_environment));
    for (auto& watched : end_signals) watched.shell = shell.get();
    struct Started {
        bool done = false;
    } started;
    struct Hooks {
        GtkShell* shell;
        Started* started;
    } hooks{shell.get(), &started};
    g_signal_connect(
        app, "command-line",
        G_CALLBACK(
            +[](GApplication* application, GApplicationCommandLine* command_line, gpointer data) -> int {
                auto* h = static_cast<Hooks*>(data);
                if (!g_application_command_line_get_is_remote(command_line)) {
                    if (!h->started->done) {
                        h->started->done = true;
                        g_application_hold(application);  // closing the window never ends the program
                        notify_init("Zorvik Fichiers");
                        // The display going first (a log-out) ends the program as its quit.
                        on_display_end([shell = h->shell] { shell->on_display_closed(); });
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
    pause_at_step("registration");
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
    // The instance ends through end_process; a loop that ends otherwise ends as its quit would.
    shell->end_process(0);
}

}  // namespace zorvik::app::platform
