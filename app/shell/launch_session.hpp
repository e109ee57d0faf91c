#pragma once

// Which log-on a launch of the program belongs to, told by its environment alone: the session bus
// on which it meets the other launches of its display, and that display. "--quit" tells by it a
// program of its own session that is still starting (it has no name on the bus yet, or could not
// take one) from one of another session, reading that program's environment in /proc.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace zorvik::app {

// A variable of an environment, none when unset.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// This process's environment.
Environment own_environment();

// The environment a process was started with (/proc/PID/environ under `proc`); none when it cannot
// be read (gone, another user's, or one that forbids it).
std::optional<std::map<std::string, std::string>> process_environment(
    pid_t pid, const std::filesystem::path& proc = "/proc");
Environment environment_of(std::map<std::string, std::string> variables);

// The address of the session bus, as GLib finds it: DBUS_SESSION_BUS_ADDRESS, else the user's bus
// socket in XDG_RUNTIME_DIR when there is one; none without either.
std::optional<std::string> session_bus_address(const Environment& environment);

struct LaunchSession {
    // The session bus's address, without its server's "guid" (which one spelling gives and
    // another leaves out); none without a bus.
    std::optional<std::string> bus;
    // What chooses the display: DISPLAY, WAYLAND_DISPLAY, GDK_BACKEND and XDG_RUNTIME_DIR (a
    // Wayland socket's folder), each as set (empty when not).
    std::string display;
    bool operator==(const LaunchSession&) const = default;
};

// The session of a launch with `environment`: two launches with the same one meet under one name
// on one bus, so that the first of them is the other's instance.
LaunchSession launch_session(const Environment& environment);

// Whether `environment` names a display (DISPLAY or WAYLAND_DISPLAY set, not empty): a launch that
// cannot open it finds its display gone, where one without is out of any display (a text console,
// an SSH log-in).
bool names_a_display(const Environment& environment);

// Whether a program started in `program` is of the session of the launch in `launch`: the same
// one; once the launch's display is gone (`display_gone`), whose name can no longer be read nor
// its spellings told apart, the same session bus.
bool of_this_session(const LaunchSession& program, const LaunchSession& launch, bool display_gone);

}  // namespace zorvik::app
