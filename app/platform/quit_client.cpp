// "--quit" (see quit_client.hpp): the instance asked over the session bus by hand, its end awaited
// by its unique name, and the whole launch bounded by a watch that ends it at the bound.

#include "app/platform/quit_client.hpp"

#include <fcntl.h>
#include <gdk/gdk.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/platform/session_bus.hpp"
#include "app/platform/test_pause.hpp"
#include "app/shell/instance_end.hpp"
#include "app/shell/launch_session.hpp"
#include "app/shell/presentation.hpp"
#include "app/shell/program_arguments.hpp"
#include "app/updates/install_layout.hpp"
#include "app/updates/running_programs.hpp"
#include "sync/root/io.hpp"

namespace zorvik::app::platform {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = 20ms;
// A program whose environment names another session counts as running elsewhere once it has stayed
// this long: meanwhile it may end, or take the name of this session's instance (the same display
// under another spelling).
constexpr auto kEndingGrace = 1s;
// Where the launcher's own object would be, as GLib's launchers name it; the instance only
// answers the call, and writes nothing there.
constexpr const char* kCommandLinePath = "/org/gtk/Application/CommandLine";

// Says `text` on `fd` as far as the output takes it without waiting: a pipe or a terminal through
// a description of its own that never waits (the one shared with other processes keeps its
// flags), a socket by a send that never waits, a file at once; what does not fit is not said.
void say_without_waiting(int fd, std::string_view text) {
    struct stat output {};
    if (::fstat(fd, &output) != 0) return;
    if (S_ISREG(output.st_mode)) {
        (void)!::write(fd, text.data(), text.size());
        return;
    }
    if (S_ISSOCK(output.st_mode)) {
        (void)!::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return;
    }
    const std::string own_path = "/proc/self/fd/" + std::to_string(fd);
    if (const int own = ::open(own_path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); own >= 0) {
        (void)!::write(own, text.data(), text.size());
        ::close(own);
        return;
    }
    // Not to be opened again (another user's pipe): only when it has room for a short text.
    if (pollfd room{fd, POLLOUT, 0}; ::poll(&room, 1, 0) == 1 && room.revents == POLLOUT)
        (void)!::write(fd, text.data(), text.size());
}

// The launch's one answer: the launch's, or the watch's at the bound, which then ends the process.
// It is decided under the mutex and said after it, so that the watch never waits on a write: at
// the bound the process ends with the answer decided, whatever its output does (a full pipe that
// nobody reads holds the launch's write for good).
class Verdict {
  public:
    explicit Verdict(std::string at_bound) : at_bound_(std::move(at_bound)) {}

    void at_bound_say(std::string text) {
        std::lock_guard lock(mutex_);
        at_bound_ = std::move(text);
    }

    // Says `text` on `fd` (nothing when empty) and answers `status`; once the watch has given its
    // own, waits for the end that the watch gives.
    int give(int fd, std::string_view text, int status) {
        if (!decide(status)) {
            for (;;) ::pause();
        }
        if (!text.empty()) (void)sync::write_all(fd, std::string(text) + '\n');
        return status;
    }

    // The bound: the answer given, else at_bound's (status 1), said without waiting, then the end.
    [[noreturn]] void end_at_bound() {
        std::string text;
        {
            std::lock_guard lock(mutex_);
            text = at_bound_ + '\n';
        }
        if (decide(1)) say_without_waiting(STDERR_FILENO, text);
        std::lock_guard lock(mutex_);
        std::_Exit(*status_);
    }

  private:
    // Whether `status` is now the answer: none was given before.
    bool decide(int status) {
        std::lock_guard lock(mutex_);
        if (status_) return false;
        status_ = status;
        return true;
    }

    std::mutex mutex_;
    std::optional<int> status_;  // once given
    std::string at_bound_;
};

std::shared_ptr<Verdict> watch_until(Clock::time_point bound, std::string at_bound) {
    auto verdict = std::make_shared<Verdict>(std::move(at_bound));
    std::thread([verdict, bound] {
        std::this_thread::sleep_until(bound);
        verdict->end_at_bound();
    }).detach();
    return verdict;
}

// The name of the display this launch would show its windows on, as the instance names it; none
// without a display.
std::optional<std::string> display_name() {
    if (!gdk_init_check(nullptr, nullptr)) return std::nullopt;
    const char* name = gdk_display_get_name(gdk_display_get_default());
    return std::string(name != nullptr ? name : "");
}

// GLib's object path of an application: its identifier with '.' as '/' and '-' as '_'.
std::string object_path_of(std::string_view application_id) {
    std::string path = "/";
    for (const char c : application_id) path += c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

// Asks the instance that `owner` is to quit, as a later launch with "--quit" (the whole command
// line), and waits for its end: the answer comes as its process ends. The end is seen by the bus,
// which no longer names the instance, or, while the bus cannot tell, by the instance's `record` of
// its end, which it writes before it lets its names go.
int ask_to_quit(const SessionBus& bus, const std::string& owner, const std::string& instance,
                const std::filesystem::path& record, const std::vector<std::string>& args,
                Clock::time_point bound, Verdict& verdict) {
    const auto pid = bus.process_of(owner, bound);
    verdict.at_bound_say(did_not_quit_text(pid));
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    GVariant* parameters =
        g_variant_new("(o@aay@a{sv})", kCommandLinePath,
                      g_variant_new_bytestring_array(argv.data(), static_cast<gssize>(argv.size())),
                      g_variant_new("a{sv}", nullptr));
    // An answer, or an error as the instance ends without one: either way its name tells.
    if (auto answer = bus.call(owner, object_path_of(instance), "org.gtk.Application", "CommandLine",
                               parameters, G_VARIANT_TYPE("(i)"), bound)) {
        g_variant_unref(*answer);
    }
    for (;;) {
        const std::optional<bool> present = bus.has_owner(owner, bound);
        if (present == false || (!present && ended_since_this_launch(record))) break;
        // Out of time: an instance that answered without quitting (one from before "--quit" shows
        // its window), or one that never answered, whether the bus still names it or could not say.
        if (Clock::now() >= bound) return verdict.give(STDERR_FILENO, did_not_quit_text(pid), 1);
        std::this_thread::sleep_for(kPollInterval);
    }
    return verdict.give(STDOUT_FILENO, {}, 0);
}

// The program's processes, "--quit" launches aside: those of this very program's file or of the
// installation's versions, told apart by their environment (launch_session): a program of this
// session (the same session bus and display, or once the display is gone the same bus), which may
// be starting and have no name on the bus yet, or be ending and have let it go, and the others.
struct ProgramLook {
    std::vector<pid_t> here;
    std::vector<pid_t> elsewhere;
};

class ProgramProcesses {
  public:
    ProgramProcesses() {
        if (struct stat self{}; ::stat("/proc/self/exe", &self) == 0) own_.insert(FileId::of(self));
        programs_ = own_;
        layout_ = user_install_layout();
        if (layout_) programs_.merge(installation_programs(layout_->root));
    }

    // `session`: this launch's, when it has a display or had one (`display_gone`); without one, no
    // program is of it.
    ProgramLook look(const std::optional<LaunchSession>& session, bool display_gone) const {
        ProgramLook found;
        const auto processes = processes_running(programs_);
        if (!processes) return found;
        for (const auto& process : *processes) {
            if (std::ranges::find(process.arguments, kQuitArgument) != process.arguments.end()) continue;
            const auto environment = process_environment(process.pid);
            const bool here =
                session && environment &&
                of_this_session(launch_session(environment_of(*environment)), *session, display_gone);
            (here ? found.here : found.elsewhere).push_back(process.pid);
        }
        return found;
    }

    // Whether a program of the installation holds its mark while /proc shows none: one that runs
    // out of sight (in another PID namespace).
    bool marked_out_of_sight() const { return layout_ && installation_marked(layout_->root, own_); }

  private:
    std::set<FileId> own_;  // this very program's file, when it can be told
    std::optional<InstallLayout> layout_;
    std::set<FileId> programs_;
};

}  // namespace

int quit_running_instance(const char* application_id, const std::vector<std::string>& args) {
    // Every step shares one bound, counted from the launch's start.
    const auto bound = this_launch_deadline(kQuitLimit);
    const auto verdict = watch_until(bound, no_answer_text(kQuitLimit));
    const auto display = display_name();
    const Environment environment = own_environment();
    const auto address = session_bus_address(environment);
    const auto bus = SessionBus::connect(address);
    // This session's instance: the one of this display, on this session bus. A display that the
    // environment names and that cannot be opened has gone (a log-out): its name, which names the
    // instance, can no longer be read, and the session bus tells this session's programs.
    std::optional<std::string> instance;
    std::optional<LaunchSession> session;
    std::filesystem::path record;
    const bool display_gone = !display && names_a_display(environment);
    if (display) {
        instance = instance_application_id(application_id, *display, g_get_user_runtime_dir());
        record =
            instance_end_record(std::filesystem::path(g_get_user_runtime_dir()) / application_id, *instance);
    }
    if (display || display_gone) session = launch_session(environment);
    const ProgramProcesses programs;
    // Since when only programs of other sessions are seen; the largest time while they are not.
    auto elsewhere_since = Clock::time_point::max();
    bool waited_for_one_here = false;
    for (;;) {
        if (bus && instance) {
            if (const auto owner = bus->owner_of(*instance, bound))
                return ask_to_quit(*bus, *owner, *instance, record, args, bound, *verdict);
        }
        // The instance of this session ended since this launch began (the quit of another launch
        // started with it, say): the quit it was launched for is done.
        if (instance && ended_since_this_launch(record)) return verdict->give(STDOUT_FILENO, {}, 0);
        const auto look = programs.look(session, display_gone);
        if (!look.here.empty()) {
            if (!bus) return verdict->give(STDERR_FILENO, bus_unreachable_text(bus.error()), 1);
            // A program of this session that has no name on the bus: one that starts, waited for
            // until it takes its name and is asked to quit, or one that ends (also one whose display
            // has gone, which quits by itself).
            verdict->at_bound_say(did_not_quit_text(static_cast<unsigned>(look.here.front())));
            pause_at_step("wait");
            waited_for_one_here = true;
            elsewhere_since = Clock::time_point::max();
        } else if (waited_for_one_here) {
            // The program of this session waited for has ended: the quit is done.
            return verdict->give(STDOUT_FILENO, {}, 0);
        } else if (!look.elsewhere.empty()) {
            // Still there after kEndingGrace: it runs elsewhere, not an instance that is ending. From a
            // PID namespace of its own (a sandbox), the pids of the /proc read are not its to signal.
            const auto now = Clock::now();
            elsewhere_since = std::min(elsewhere_since, now);
            if (now - elsewhere_since >= kEndingGrace) {
                return verdict->give(
                    STDERR_FILENO,
                    runs_elsewhere_text(signals_reach() ? look.elsewhere : std::vector<pid_t>()), 1);
            }
        } else if (programs.marked_out_of_sight()) {
            return verdict->give(STDERR_FILENO, runs_elsewhere_text({}), 1);
        } else if (!bus) {
            return verdict->give(STDERR_FILENO, bus_unreachable_text(bus.error()), 1);
        } else {
            return verdict->give(STDOUT_FILENO, kNotRunningHereText, 0);
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

}  // namespace zorvik::app::platform
