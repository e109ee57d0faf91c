// The program's arguments: what the command line of a launch asks for.

#include "app/shell/program_arguments.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "api/debug_text.hpp"
#include "app/updates/running_programs.hpp"

namespace zorvik::app {

namespace {

// Compares whole strings, so "--quit=1" is no match for "--quit"; an empty list answers false.
bool any_is(std::span<const std::string> args, std::string_view wanted) {
    return std::ranges::any_of(args, [wanted](const std::string& arg) { return arg == wanted; });
}

}  // namespace

// The caller leaves the program path out, since it would be refused as unknown. Unknown arguments
// are looked for over the whole list first, so "--autostart --quit x" is refused for x and not for
// the conflict. An empty list passes both checks and answers Start.
std::expected<LaunchRequest, std::string> parse_program_arguments(std::span<const std::string> args) {
    for (const auto& arg : args) {
        if (arg != kAutostartArgument && arg != kQuitArgument) {
            return std::unexpected(
                fmt::format("argument inconnu : {}\n{}", api::shown_text(arg), kProgramUsage));
        }
    }
    const bool autostart = any_is(args, kAutostartArgument);
    const bool quit = any_is(args, kQuitArgument);
    if (autostart && quit) {
        return std::unexpected(
            fmt::format("{} et {} s’excluent\n{}", kAutostartArgument, kQuitArgument, kProgramUsage));
    }
    if (quit) return LaunchRequest::Quit;
    return autostart ? LaunchRequest::StartAtLogin : LaunchRequest::Start;
}

// With process id 4242 the sentence ends in "processus (kill 4242)."; without one, the empty
// string leaves just the full stop.
std::string did_not_quit_text(std::optional<unsigned> process_id) {
    return fmt::format(
        "Zorvik Fichiers ne s’est pas arrêtée : quittez-la par « Quitter Zorvik Fichiers » dans le menu de "
        "son icône, ou mettez fin à son processus{}.",
        process_id ? fmt::format(" (kill {})", *process_id) : std::string());
}

// The empty list needs its own sentence, as the other one would show empty parentheses. Ids 12 and
// 34 are joined as "12, 34".
std::string runs_elsewhere_text(const std::vector<pid_t>& pids) {
    if (pids.empty()) {
        return "Zorvik Fichiers fonctionne hors de cette session, dans un processus invisible d’ici : "
               "quittez-la "
               "dans sa session.";
    }
    return fmt::format(
        "Zorvik Fichiers fonctionne hors de cette session (processus {}) : quittez-la dans sa "
        "session, ou {}.",
        fmt::join(pids, ", "), signal_quit_text(pids));
}

std::string bus_unreachable_text(std::string_view reason) {
    return fmt::format("Zorvik Fichiers ne peut pas être jointe : le bus de session ne répond pas ({}).",
                       reason);
}

std::string no_answer_text(std::chrono::seconds limit) {
    return fmt::format(
        "Zorvik Fichiers ne peut pas être jointe : l’affichage ou le bus de session n’a pas répondu en {} s.",
        limit.count());
}

// Nothing is refused here: unmatched arguments, such as the program path, are passed over.
// "--autostart" is tested first, so it wins if both are present.
LaunchRequest later_launch_request(std::span<const std::string> args) {
    if (any_is(args, kAutostartArgument)) return LaunchRequest::StartAtLogin;
    if (any_is(args, kQuitArgument)) return LaunchRequest::Quit;
    return LaunchRequest::Start;
}

}  // namespace zorvik::app
