// The display's end, seen by whichever watch comes first: while GDK opens the display, Xlib's and
// GDK's own ends of the process and a library's fault once the display's server no longer
// answers; then the connection's descriptor on the main loop ahead of GDK's source, Xlib's handler
// of a lost connection (GDK's otherwise), GDK's last words, and a thread that polls a copy of the
// descriptor outside the main loop.

#include "app/platform/display_end.hpp"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>
#endif

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/platform/test_pause.hpp"

namespace zorvik::app::platform {

namespace {

using namespace std::chrono_literals;

std::mutex answer_mutex;
std::function<void()>& answer() {
    static std::function<void()> ended;
    return ended;
}
// Set by the first watch that sees the end: the others leave it to that one.
std::atomic<bool> claimed = false;
// A copy of the display's connection, once GDK has opened it: what tells the end from then on.
std::atomic<int> connection_copy = -1;

// The sockets of the display servers GDK may open, noted before it opens one: until GDK hands its
// connection over, that connection is found among this process's sockets by its server's address
// (a server that ends closes its clients before its own socket), and without one, a server gone is
// told by a socket that refuses a connection.
struct ServerSocket {
    sockaddr_un address{};
    socklen_t length = 0;
    // The bytes of the name (an abstract one starts with a 0 byte), as a peer's address gives them.
    std::string_view name() const {
        const std::string_view bytes(address.sun_path, length - offsetof(sockaddr_un, sun_path));
        if (!bytes.empty() && bytes.front() == '\0') return bytes;  // abstract: every byte counts
        return bytes.substr(0, bytes.find('\0'));                   // a path ends at its first 0 byte
    }
};
std::array<ServerSocket, 3> servers;
std::size_t server_count = 0;

void note_server(std::string_view path, bool abstract) {
    ServerSocket server;
    server.address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    if (path.empty() || path.size() + offset >= sizeof server.address.sun_path) return;
    std::memcpy(server.address.sun_path + offset, path.data(), path.size());
    server.length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    if (server_count < servers.size()) servers[server_count++] = server;
}

// Whether GDK_BACKEND (a list separated by commas, "*" for any) lets GDK try `backend`.
bool backend_allowed(std::string_view backend) {
    const char* set = std::getenv("GDK_BACKEND");
    if (set == nullptr || *set == '\0') return true;
    std::string_view list = set;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        if (item == backend || item == "*") return true;
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

// The local X server of DISPLAY (":N", "unix:N", with a screen or not: its socket, by path and in
// the abstract namespace), and the Wayland compositor GDK would try (WAYLAND_DISPLAY, by its path
// or its name in the runtime folder, else "wayland-0" there when it exists). A display reached
// through TCP is not noted: its end cannot be told that way.
void note_display_servers() {
    server_count = 0;
    if (const char* display = std::getenv("DISPLAY"); display != nullptr && backend_allowed("x11")) {
        std::string_view name = display;
        if (name.starts_with("unix:")) name.remove_prefix(4);
        if (name.starts_with(':')) {
            name.remove_prefix(1);
            const std::string number(name.substr(0, name.find('.')));
            if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) {
                const std::string socket = "/tmp/.X11-unix/X" + number;
                note_server(socket, false);
                note_server(socket, true);
            }
        }
    }
    if (!backend_allowed("wayland")) return;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (wayland != nullptr && *wayland == '/') {
        note_server(wayland, false);
    } else if (runtime != nullptr && *runtime != '\0') {
        const std::string socket = std::string(runtime) + "/" + (wayland != nullptr ? wayland : "wayland-0");
        struct stat st {};
        if (wayland != nullptr || (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)))
            note_server(socket, false);
    }
}

// Whether a server refuses a connection: it is gone. Async-signal-safe.
bool refuses(const ServerSocket& server) noexcept {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&server.address), server.length);
    const int error = errno;
    ::close(fd);
    return connected != 0 && (error == ECONNREFUSED || error == ENOENT);
}

bool closed(int fd) noexcept {
    pollfd watched{fd, POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// This process's connection to a noted server (a socket whose peer is one), or -1. Async-signal-safe.
int connection_to_a_server() noexcept {
    for (int fd = 3; fd < 1024; ++fd) {
        ServerSocket peer;
        peer.length = sizeof peer.address;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer.address), &peer.length) != 0 ||
            peer.address.sun_family != AF_UNIX || peer.length <= offsetof(sockaddr_un, sun_path))
            continue;
        for (std::size_t i = 0; i < server_count; ++i) {
            if (peer.name() == servers[i].name()) return fd;
        }
    }
    return -1;
}

// Whether the display has ended: its connection closed (the one GDK handed over, else the one it
// is opening), else, with none yet, every server GDK may open refusing connections (none noted:
// nothing tells). Async-signal-safe.
bool display_gone() noexcept {
    if (const int copy = connection_copy.load(); copy >= 0) return closed(copy);
    if (const int opening = connection_to_a_server(); opening >= 0) return closed(opening);
    if (server_count == 0) return false;
    for (std::size_t i = 0; i < server_count; ++i) {
        if (!refuses(servers[i])) return false;
    }
    return true;
}

void say(std::string_view text) noexcept {
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    (void)!::write(STDERR_FILENO, "\n", 1);
}

// The end before the program has an answer of its own: nothing of it runs yet. Async-signal-safe.
[[noreturn]] void end_unavailable() noexcept {
    say(kDisplayUnavailableText);
    ::_exit(0);
}

[[noreturn]] void display_ended() {
    // Another watch runs the answer, which ends the process.
    if (claimed.exchange(true)) {
        for (;;) ::pause();
    }
    std::function<void()> ended;
    {
        std::lock_guard lock(answer_mutex);
        ended = answer();
    }
    if (ended) ended();
    end_unavailable();  // `ended` never returns
}

// The program's logs of GLib: on a lost connection GDK says so (a message or a debug line), then
// ends the process itself (status 1) without anything of the program's; once the display is gone,
// its end is the program's. Every other log is written as GLib's default writer does.
GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
    for (gsize i = 0; i < count; ++i) {
        if (std::string_view(fields[i].key) != "GLIB_DOMAIN" || fields[i].length != -1) continue;
        if (std::string_view(static_cast<const char*>(fields[i].value)) == "Gdk" && display_gone())
            display_ended();
    }
    return g_log_writer_default(level, fields, count, data);
}

struct sigaction fault_before[2];

// A signal that another process sent, as the handling before the guard takes it: its handler
// runs, an ignored signal goes, and the default action (a core and the end) is taken at once.
// Async-signal-safe.
void pass_on(int number, siginfo_t* info, void* context, const struct sigaction& before) {
    if ((before.sa_flags & SA_SIGINFO) != 0) return before.sa_sigaction(number, info, context);
    if (before.sa_handler == SIG_IGN) return;
    if (before.sa_handler != SIG_DFL) return before.sa_handler(number);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(number, &default_action, nullptr);
    ::raise(number);  // blocked while this handler runs: taken as soon as it is let through
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, number);
    ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
}

// While GDK opens the display: a fault (the kernel's, a positive code) of a library that met the
// end of the display's server (an unchecked reply that never came), when the server is gone; else
// the fault, as before. The same signal sent by a process (kill, sigqueue, tgkill: a code of user
// space, 0 or less) is no fault: it ends the program as it asks.
void on_fault(int number, siginfo_t* info, void* context) {
    const struct sigaction& before = fault_before[number == SIGSEGV ? 0 : 1];
    if (info->si_code <= 0) return pass_on(number, info, context, before);
    if (display_gone()) end_unavailable();
    ::sigaction(number, &before, nullptr);  // the fault comes again
}

int connection_of(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) return ConnectionNumber(gdk_x11_display_get_xdisplay(display));
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display))
        return wl_display_get_fd(gdk_wayland_display_get_wl_display(display));
#endif
    return -1;
}

// Outside the main loop: once the connection closes, the loop has kDisplayEndLoopGrace to take
// the end itself (its own watch, Xlib's handler or GDK's messages), else a thread of this watch
// runs the answer; whoever runs it, the process ends at once kDisplayEndLimit after the end.
void watch_outside_the_loop(int copy) {
    for (;;) {
        pollfd watched{copy, POLLRDHUP, 0};
        if (::poll(&watched, 1, -1) > 0 &&
            (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0)
            break;
    }
    const auto seen = std::chrono::steady_clock::now();
    while (!claimed.load() && std::chrono::steady_clock::now() < seen + kDisplayEndLoopGrace)
        std::this_thread::sleep_for(20ms);
    if (!claimed.load()) {
        try {
            std::thread([] { display_ended(); }).detach();
        } catch (...) {
            display_ended();  // no thread left: the answer runs here, without the bound
        }
    }
    std::this_thread::sleep_until(seen + kDisplayEndLimit);
    say(kDisplayEndForcedText);
    std::_Exit(1);
}

}  // namespace

void on_display_end(std::function<void()> ended) {
    std::lock_guard lock(answer_mutex);
    answer() = std::move(ended);
}

bool open_display() {
    note_display_servers();
    g_log_set_writer_func(write_log, nullptr, nullptr);
    struct sigaction guard {};
    guard.sa_sigaction = on_fault;
    guard.sa_flags = SA_SIGINFO;
    sigemptyset(&guard.sa_mask);
    ::sigaction(SIGSEGV, &guard, &fault_before[0]);
    ::sigaction(SIGBUS, &guard, &fault_before[1]);
#ifdef GDK_WINDOWING_X11
    // Xlib's own handler would end the process (status 1) if the server went while the connection
    // is made, before GDK gives its handler.
    XSetIOErrorHandler(+[](Display*) -> int { display_ended(); });
#endif
    pause_at_step("display");
    const bool opened = gtk_init_check(nullptr, nullptr);
    ::sigaction(SIGSEGV, &fault_before[0], nullptr);
    ::sigaction(SIGBUS, &fault_before[1], nullptr);
    return opened;
}

void watch_display_end(GdkDisplay* display) {
    const int connection = connection_of(display);
    if (connection >= 0) {
        // Ahead of GDK's source: when this one is ready, the loop checks no source after it in the
        // same turn, so GDK's reads nothing from the closed connection.
        GSource* source = g_unix_fd_source_new(connection, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
        g_source_set_priority(source, G_PRIORITY_HIGH);
        g_source_set_callback(
            source, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer) -> gboolean { display_ended(); }),
            nullptr, nullptr);
        g_source_attach(source, nullptr);
        g_source_unref(source);
        if (const int copy = ::fcntl(connection, F_DUPFD_CLOEXEC, 3); copy >= 0) {
            connection_copy = copy;
            try {
                std::thread([copy] { watch_outside_the_loop(copy); }).detach();
            } catch (...) {
                // No thread: the watches of the main loop remain.
            }
        }
    }
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) XSetIOErrorHandler(+[](Display*) -> int { display_ended(); });
#endif
}

}  // namespace zorvik::app::platform
