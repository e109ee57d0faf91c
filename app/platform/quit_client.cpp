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
#include "app/shell/presentation.hpp"
#include "app/shell/program_arguments.hpp"
#include "app/updates/install_layout.hpp"
#include "app/updates/running_programs.hpp"

namespace zorvik::app::platform {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = 20ms;
// A process of the program that no name of this session answers for may be an instance that is
// ending: it counts as running elsewhere once this has passed.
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
// line), and waits for its end: the answer comes as its process ends.
int ask_to_quit(const SessionBus& bus, const std::string& owner, const std::string& instance,
                const std::vector<std::string>& args, Clock::time_point bound, Verdict& verdict) {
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
        if (present == false) break;
        // Out of time: an instance that answered without quitting (one from before "--quit" shows
        // its window), or one that never answered, whether the bus still names it or could not say.
        if (Clock::now() >= bound) return verdict.give(stderr, did_not_quit_text(pid), 1);
        // A bus that cannot tell in time leaves nothing to wait for.
        if (!present) break;
        std::this_thread::sleep_for(kPollInterval);
    }
    return verdict.give(stdout, {}, 0);
}

// The program's processes that no instance of this session stands for: those of this very
// program's file or of the installation's versions, "--quit" launches aside, still there after
// kEndingGrace. None when nothing of it runs; an empty list when only the mark of a version's
// program tells that one runs, out of sight.
std::optional<std::vector<pid_t>> running_elsewhere() {
    std::set<FileId> programs;
    struct stat self {};
    const bool own_known = ::stat("/proc/self/exe", &self) == 0;
    if (own_known) programs.insert({self.st_dev, self.st_ino});
    const auto layout = user_install_layout();
    if (layout) programs.merge(installation_programs(layout->root));
    const auto look = [&] {
        std::vector<pid_t> pids;
        if (const auto processes = processes_running(programs)) {
            for (const auto& process : *processes) {
                if (std::ranges::find(process.arguments, kQuitArgument) == process.arguments.end())
                    pids.push_back(process.pid);
            }
        }
        return pids;
    };
    auto pids = look();
    for (const auto until = Clock::now() + kEndingGrace; !pids.empty() && Clock::now() < until;) {
        std::this_thread::sleep_for(kPollInterval);
        pids = look();
    }
    // From a PID namespace of its own (a sandbox), the pids of the /proc read are not its to signal.
    if (!pids.empty()) return signals_reach() ? pids : std::vector<pid_t>();
    std::set<FileId> own;
    if (own_known) own.insert({self.st_dev, self.st_ino});
    if (layout && installation_marked(layout->root, own)) return std::vector<pid_t>();
    return std::nullopt;
}

}  // namespace

int quit_running_instance(const char* application_id, const std::vector<std::string>& args) {
    const auto bound = Clock::now() + kQuitLimit;
    const auto verdict = watch_until(bound, no_answer_text(kQuitLimit));
    const auto display = display_name();
    const auto bus = SessionBus::connect();
    if (display) {
        const std::string instance =
            instance_application_id(application_id, *display, g_get_user_runtime_dir());
        if (const auto owner = bus ? bus->owner_of(instance, bound) : std::nullopt)
            return ask_to_quit(*bus, *owner, instance, args, bound, *verdict);
        // The instance of this session ended since this launch began (the quit of another launch
        // started with it, say): the quit it was launched for is done.
        const auto record =
            instance_end_record(std::filesystem::path(g_get_user_runtime_dir()) / application_id, instance);
        if (ended_since_this_launch(record)) return verdict->give(stdout, {}, 0);
    }
    if (const auto elsewhere = running_elsewhere())
        return verdict->give(stderr, runs_elsewhere_text(*elsewhere), 1);
    if (!bus) return verdict->give(stderr, bus_unreachable_text(bus.error()), 1);
    return verdict->give(stdout, kNotRunningHereText, 0);
}

}  // namespace zorvik::app::platform
