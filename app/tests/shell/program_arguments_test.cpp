// The program's arguments: what its own command line asks for, refused before anything starts
// when it holds anything else, what a later launch's command line asks of the running instance,
// and what "--quit" says.

#include "app/shell/program_arguments.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::app {
namespace {

// The program takes "--autostart" or "--quit", exactly, as often as given, never both; the first
// other argument is named, escaped, with the usage.
TEST(ProgramArguments, OnlyTheTwoFlagsAreTakenAndNotTogether) {
    const std::string usage = "\nusage : zorvik-fichiers [--autostart | --quit]";
    using Taken = std::expected<LaunchRequest, std::string>;
    struct Case {
        std::vector<std::string> args;
        Taken taken;
    };
    const auto refused = [&](const std::string& shown) {
        return Taken(std::unexpected("argument inconnu : " + shown + usage));
    };
    const Taken both(std::unexpected("--autostart et --quit s’excluent" + usage));
    const Case cases[] = {
        {{}, LaunchRequest::Start},
        {{"--autostart"}, LaunchRequest::StartAtLogin},
        {{"--autostart", "--autostart"}, LaunchRequest::StartAtLogin},
        {{"--quit"}, LaunchRequest::Quit},
        {{"--quit", "--quit"}, LaunchRequest::Quit},
        {{"--autostart", "--quit"}, both},
        {{"--quit", "--autostart", "--quit"}, both},
        // An unknown argument is named first, wherever it stands.
        {{"--quit", "--autostart", "--aide"}, refused("--aide")},
        {{"--version"}, refused("--version")},
        {{"--autostart", "--version"}, refused("--version")},
        {{"--version", "--autostart"}, refused("--version")},
        {{"--quit", "-h", "--version"}, refused("-h")},
        {{"--autostart=1"}, refused("--autostart=1")},
        {{"--quit=1"}, refused("--quit=1")},
        {{"--Autostart"}, refused("--Autostart")},
        {{"--Quit"}, refused("--Quit")},
        {{"-autostart"}, refused("-autostart")},
        {{"quit"}, refused("quit")},
        {{"--autostart "}, refused("--autostart ")},
        {{"--quit "}, refused("--quit ")},
        {{""}, refused("")},
        {{"--\xff\xfe"}, refused("--\xef\xbf\xbd\xef\xbf\xbd")},  // not UTF-8: U+FFFD for each byte
        {{"--\x1b[2J\a"}, refused("--\\u{1b}[2J\\u{7}")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_program_arguments(c.args), c.taken) << ::testing::PrintToString(c.args);
    }
}

// A later launch's whole command line, as the running instance receives it: only the exact
// arguments count, the program path included; a start at log-in never shows the window nor
// quits.
TEST(LaterLaunch, OnlyTheExactArgumentsCount) {
    struct Case {
        std::vector<std::string> args;
        LaunchRequest request;
    };
    const Case cases[] = {
        {{"/usr/bin/zorvik-fichiers"}, LaunchRequest::Start},
        {{"/usr/bin/zorvik-fichiers", "--autostart"}, LaunchRequest::StartAtLogin},
        {{"/usr/bin/zorvik-fichiers", "x", "--autostart", "y"}, LaunchRequest::StartAtLogin},
        {{"--autostart"}, LaunchRequest::StartAtLogin},  // the program path counts too
        {{"/usr/bin/zorvik-fichiers", "--quit"}, LaunchRequest::Quit},
        {{"--quit"}, LaunchRequest::Quit},
        {{"/usr/bin/zorvik-fichiers", "--quit", "--autostart"}, LaunchRequest::StartAtLogin},
        {{}, LaunchRequest::Start},
        {{"prog", "--autostart=1"}, LaunchRequest::Start},
        {{"prog", "--Autostart"}, LaunchRequest::Start},
        {{"prog", "autostart"}, LaunchRequest::Start},
        {{"prog", "--autostart "}, LaunchRequest::Start},
        {{"prog", "--quit=1"}, LaunchRequest::Start},
        {{"prog", "--QUIT"}, LaunchRequest::Start},
        {{"prog", "-quit"}, LaunchRequest::Start},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(later_launch_request(c.args), c.request) << ::testing::PrintToString(c.args);
    }
}


// What "--quit" says of an instance that did not quit, of a program that runs out of this
// session, of a bus that cannot be reached and of a bound that passed.
TEST(QuitSentences, SayWhereTheProgramRunsAndHowToEndIt) {
    struct Case {
        std::string said;
        std::string expected;
    };
    const Case cases[] = {
        {did_not_quit_text(4321),
         "Zorvik Fichiers ne s’est pas arrêtée : quittez-la par « Quitter Zorvik Fichiers » dans le menu de son "
         "icône, ou mettez fin à son processus (kill 4321)."},
        {did_not_quit_text(std::nullopt),
         "Zorvik Fichiers ne s’est pas arrêtée : quittez-la par « Quitter Zorvik Fichiers » dans le menu de son "
         "icône, ou mettez fin à son processus."},
        {runs_elsewhere_text({4321}),
         "Zorvik Fichiers fonctionne hors de cette session (processus 4321) : quittez-la dans sa session, ou "
         "« kill 4321 » (SIGTERM) la ferme en ordre."},
        {runs_elsewhere_text({12, 34}),
         "Zorvik Fichiers fonctionne hors de cette session (processus 12, 34) : quittez-la dans sa session, ou "
         "« kill 12 34 » (SIGTERM) la ferme en ordre."},
        {runs_elsewhere_text({}),
         "Zorvik Fichiers fonctionne hors de cette session, dans un processus invisible d’ici : quittez-la dans sa "
         "session."},
        {bus_unreachable_text("DBUS_SESSION_BUS_ADDRESS n’est pas définie"),
         "Zorvik Fichiers ne peut pas être jointe : le bus de session ne répond pas (DBUS_SESSION_BUS_ADDRESS "
         "n’est pas définie)."},
        {no_answer_text(std::chrono::seconds(15)),
         "Zorvik Fichiers ne peut pas être jointe : l’affichage ou le bus de session n’a pas répondu en 15 s."},
    };
    for (const Case& c : cases) EXPECT_EQ(c.said, c.expected);
}

}  // namespace
}  // namespace zorvik::app
