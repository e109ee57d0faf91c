// The program's arguments: what its own command line asks for, refused before anything starts
// when it holds anything else, and what a later launch's command line asks of the running
// instance.

#include "app/shell/program_arguments.hpp"

#include <gtest/gtest.h>

#include <expected>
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

}  // namespace
}  // namespace zorvik::app
