// "--quit" (see quit_client.hpp): the instance asked over the session bus by hand, its end awaited
// by its unique name, and the whole launch bounded by a watch that ends it at the bound.

#include "app/platform/quit_client.hpp"

#include <gdk/gdk.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/platform/session_bus.hpp"
#include "app/shell/instance_end.hpp"
#include "app/shell/launch_session.hpp"
#include "app/shell/presentation.hpp"
#include "app/shell/program_arguments.hpp"
#include "app/updates/install_layout.hpp"
#include "app/updates/running_programs.hpp"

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

// The launch's one answer, printed once: by the launch, or by the watch at the bound, which then
// ends the process with status 1.
struct Verdict {
    std::mutex mutex;
    bool given = false;
    std::string at_bound;

    void at_bound_say(std::string text) {
        std::lock_guard lock(mutex);
        at_bound = std::move(text);
    }
    // Prints `text` on `out` (nothing when empty) and answers `status`.
    int give(FILE* out, std::string_view text, int status) {
        std::lock_guard lock(mutex);
        given = true;
        if (!text.empty()) std::fprintf(out, "%.*s\n", static_cast<int>(text.size()), text.data());
        return status;
    }
};

std::shared_ptr<Verdict> watch_until(Clock::time_point bound, std::string at_bound) {
    auto verdict = std::make_shared<Verdict>();
    verdict->at_bound = std::move(at_bound);
    std::thread([verdict, bound] {
        std::this_thread::sleep_until(bound);
        std::lock_guard lock(verdict->mutex);
        if (verdict->given) return;
        std::fprintf(stderr, "%s\n", verdict->at_bound.c_str());
        std::fflush(stderr);
        std::_Exit(1);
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
        if (Clock::now() >= bound) return verdict.give(stderr, did_not_quit_text(pid), 1);
        std::this_thread::sleep_for(kPollInterval);
    }
    return verdict.give(stdout, {}, 0);
}

// The program's processes, "--quit" launches aside: those of this very program's file or of the
// installation's versions, told apart by their environment (launch_session): a program of this
// session (the same session bus and display), which may be starting and have no name on the bus
// yet, or be ending and have let it go, and the others.
struct ProgramLook {
    std::vector<pid_t> here;
    std::vector<pid_t> elsewhere;
};

class ProgramProcesses {
  public:
    ProgramProcesses() {
        if (struct stat self {}; ::stat("/proc/self/exe", &self) == 0) own_.insert(FileId::of(self));
        programs_ = own_;
        layout_ = user_install_layout();
        if (layout_) programs_.merge(installation_programs(layout_->root));
    }

    // `session`: this launch's, when it has a display (without one, no program is of it).
    ProgramLook look(const std::optional<LaunchSession>& session) const {
        ProgramLook found;
        const auto processes = processes_running(programs_);
        if (!processes) return found;
        for (const auto& process : *processes) {
            if (std::ranges::find(process.arguments, kQuitArgument) != process.arguments.end()) continue;
            const auto environment = process_environment(process.pid);
            const bool here =
                session && environment && launch_session(environment_of(*environment)) == *session;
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
    // This session's instance: the one of this display, on this session bus.
    std::optional<std::string> instance;
    std::optional<LaunchSession> session;
    std::filesystem::path record;
    if (display) {
        instance = instance_application_id(application_id, *display, g_get_user_runtime_dir());
        session = launch_session(environment);
        record =
            instance_end_record(std::filesystem::path(g_get_user_runtime_dir()) / application_id, *instance);
    }
    const ProgramProcesses programs;
    // Since when only programs of other sessions are seen; the largest time while they are not.
    auto elsewhere_since = Clock::time_point::max();
    for (;;) {
        if (bus && instance) {
            if (const auto owner = bus->owner_of(*instance, bound))
                return ask_to_quit(*bus, *owner, *instance, record, args, bound, *verdict);
        }
        // The instance of this session ended since this launch began (the quit of another launch
        // started with it, say): the quit it was launched for is done.
        if (instance && ended_since_this_launch(record)) return verdict->give(stdout, {}, 0);
        const auto look = programs.look(session);
        if (!look.here.empty()) {
            if (!bus) return verdict->give(stderr, bus_unreachable_text(bus.error()), 1);
            // A program of this session that has no name on the bus: one that starts, waited for
            // until it takes its name and is asked to quit, or one that ends.
            verdict->at_bound_say(did_not_quit_text(static_cast<unsigned>(look.here.front())));
            elsewhere_since = Clock::time_point::max();
        } else if (!look.elsewhere.empty()) {
            // Still there after kEndingGrace: it runs elsewhere, not an instance that is ending. From a
            // PID namespace of its own (a sandbox), the pids of the /proc read are not its to signal.
            const auto now = Clock::now();
            elsewhere_since = std::min(elsewhere_since, now);
            if (now - elsewhere_since >= kEndingGrace) {
                return verdict->give(
                    stderr, runs_elsewhere_text(signals_reach() ? look.elsewhere : std::vector<pid_t>()), 1);
            }
        } else if (programs.marked_out_of_sight()) {
            return verdict->give(stderr, runs_elsewhere_text({}), 1);
        } else if (!bus) {
            return verdict->give(stderr, bus_unreachable_text(bus.error()), 1);
        } else {
            return verdict->give(stdout, kNotRunningHereText, 0);
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

}  // namespace zorvik::app::platform
