#pragma once

// The program's arguments: what a launch asks for (the window, the tray alone at log-in, or the
// quit of the instance that runs in this log-on), read from its own command line before anything
// starts, and from a later launch's command line in the instance it is handed to.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::app {

inline constexpr std::string_view kAutostartArgument = "--autostart";
inline constexpr std::string_view kQuitArgument = "--quit";
inline constexpr std::string_view kProgramUsage = "usage : zorvik-fichiers [--autostart | --quit]";
// What "--quit" says when no instance runs in this log-on, where it starts nothing.
inline constexpr std::string_view kNotRunningHereText =
    "Zorvik Fichiers ne fonctionne pas dans cette session.";

// What "--quit" says when the instance is still there once the wait for its end is over (a
// version from before "--quit", which shows its window to any later launch, say): how to end it
// otherwise, with its process id when the bus tells it.
std::string did_not_quit_text(std::optional<unsigned> process_id);

// What "--quit" says when no instance answers in this session but the program runs elsewhere:
// its processes and how to end them, or, with none that /proc shows (only its mark tells), that
// it runs out of sight.
std::string runs_elsewhere_text(const std::vector<pid_t>& pids);

// What "--quit" says when the session bus cannot be reached, and nothing of the program runs.
std::string bus_unreachable_text(std::string_view reason);

// What "--quit" says when the display or the bus does not answer within its bound.
std::string no_answer_text(std::chrono::seconds limit);

enum class LaunchRequest {
    Start,         // no argument: the program with its window
    StartAtLogin,  // "--autostart": started at log-in, its tray alone
    Quit,          // "--quit": the running instance of this log-on quits; nothing else starts
};

// The program's own arguments, those after its path: "--autostart" or "--quit", each exactly that
// text, in any position, as often as given, but never both. Any other argument is refused with
// "argument inconnu : …" (the argument shown escaped) and the usage line, both together with
// "--autostart et --quit s’excluent" and the usage line: before the program starts anything.
std::expected<LaunchRequest, std::string> parse_program_arguments(std::span<const std::string> args);

// What a later launch asks of the running instance, from the whole command line it handed over
// (the program path included, and checked by that launch before): a start at log-in when any
// argument is exactly "--autostart" (the window stays as it is), else the quit when one is exactly
// "--quit", else the window.
LaunchRequest later_launch_request(std::span<const std::string> args);

}  // namespace zorvik::app
