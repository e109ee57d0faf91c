// A launch's session by its environment: two launches meet on one bus under one name only when
// their bus and their display are the same, however the bus's address spells its server, and once
// the launch's display has gone the bus alone tells; a process's environment is read from /proc
// as it was started.

#include "app/shell/launch_session.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace zorvik::app {
namespace {

using namespace std::string_literals;
using Variables = std::map<std::string, std::string>;

// A socket bound at `path`, as a bus's is.
class ListeningSocket {
  public:
    // Binding is what creates the socket file at the path; a failed bind is reported as a test
    // failure but does not stop the constructor.
    explicit ListeningSocket(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the array holds; the address was zeroed above, so the
        // last byte stays a terminating NUL.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    // Closing the descriptor does not remove the socket file, which stays in the folder that holds
    // it.
    ~ListeningSocket() { ::close(fd_); }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

  private:
    int fd_;
};

// Checks the order of the lookup: a non-empty bus variable wins, then a socket named "bus" in the
// runtime folder, then no address at all.
TEST(LaunchSession, TheBusIsTheVariableElseTheRuntimeFoldersSocket) {
    zorvik::testing::TempDir tmp;
    // The space in the name is deliberate: the address built from this folder must carry it
    // escaped as %20.
    const auto with_bus = tmp.path() / "avec bus";
    std::filesystem::create_directories(with_bus);
    const ListeningSocket bus(with_bus / "bus");
    const auto without_bus = tmp.path() / "sans";
    std::filesystem::create_directories(without_bus);
    // A regular file with the expected name, which shows that the file's existence is not enough
    // and its type counts.
    zorvik::testing::write_file(without_bus / "bus", "pas une socket");
    struct Case {
        const char* name;
        Variables variables;
        std::optional<std::string> address;
    };
    // In the second case the variable is set but empty, and it is treated as if it were unset, so
    // the runtime folder is consulted.
    const Case cases[] = {
        {"variable",
         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}, {"XDG_RUNTIME_DIR", "/x"}},
         "unix:path=/run/user/1000/bus"},
        {"socket du dossier",
         {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", with_bus.string()}},
         "unix:path=" + tmp.path().string() + "/avec%20bus/bus"},
        {"fichier qui n’est pas une socket", {{"XDG_RUNTIME_DIR", without_bus.string()}}, std::nullopt},
        {"rien", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(session_bus_address(environment_of(c.variables)), c.address);
    }
}

TEST(LaunchSession, LaunchesMeetOnlyOnTheSameBusAndDisplay) {
    const Variables base{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/dbus-A,guid=0123"},
                         {"DISPLAY", ":0"},
                         {"XDG_RUNTIME_DIR", "/run/user/1000"}};
    // Builds a session from the base variables with a few changes: a value replaces or adds a
    // variable, and an empty optional removes it. An empty string would not do for removal, since
    // it leaves the variable set.
    const auto with = [&](std::map<std::string, std::optional<std::string>> changes) {
        Variables variables = base;
        for (const auto& [name, value] : changes) {
            if (value) {
                variables[name] = *value;
            } else {
                variables.erase(name);
            }
        }
        return launch_session(environment_of(variables));
    };
    struct Case {
        const char* name;
        std::map<std::string, std::optional<std::string>> changes;
        bool same;
    };
    // The guid may be missing, different or placed before the path without changing the session,
    // because /tmp/dbus-A is still the same socket; dbus-B with the same guid is another bus.
    // DISPLAY, WAYLAND_DISPLAY, GDK_BACKEND and XDG_RUNTIME_DIR each separate sessions when they
    // alone change, whereas LANG does not.
    const Case cases[] = {
        {"la même", {}, true},
        {"le bus sans son guid", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/dbus-A"}}, true},
        {"un autre guid", {{"DBUS_SESSION_BUS_ADDRESS", "unix:guid=4567,path=/tmp/dbus-A"}}, true},
        {"un autre bus", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/dbus-B,guid=0123"}}, false},
        {"sans bus", {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}}, false},
        {"un autre affichage", {{"DISPLAY", ":1"}}, false},
        {"Wayland en plus", {{"WAYLAND_DISPLAY", "wayland-0"}}, false},
        {"un autre GDK_BACKEND", {{"GDK_BACKEND", "x11"}}, false},
        {"un autre dossier d’exécution", {{"XDG_RUNTIME_DIR", "/run/user/1001"}}, false},
        {"une autre variable", {{"LANG", "fr_CA.UTF-8"}}, true},
    };
    const auto own = launch_session(environment_of(base));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(with(c.changes) == own, c.same);
    }
}

// Each pair is judged twice, with the last argument of of_this_session false while the display is
// there and true once it has gone.
TEST(LaunchSession, OnceTheDisplayIsGoneTheBusAloneTellsThisSession) {
    const Variables launch{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/dbus-A,guid=0123"},
                           {"DISPLAY", ":0"}};
    struct Case {
        const char* name;
        Variables program;
        Variables launch;
        bool here_with_the_display;
        bool here_once_gone;
    };
    // The display is compared as it is written: ":0.0" does not match ":0" while the display is
    // there, but the pair matches once it has gone, since both name the bus at /tmp/dbus-A. A
    // different or absent bus on the program's side never matches this launch, in either state.
    const Case cases[] = {
        {"la même", launch, launch, true, true},
        {"l’affichage autrement écrit",
         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/dbus-A"}, {"DISPLAY", ":0.0"}},
         launch,
         false,
         true},
        {"un autre bus",
         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/dbus-B"}, {"DISPLAY", ":0"}},
         launch,
         false,
         false},
        {"le programme sans bus", {{"DISPLAY", ":0"}}, launch, false, false},
        // No bus to tell: nothing is of this session once the display has gone.
        {"ni l’un ni l’autre n’a de bus", {{"DISPLAY", ":0"}}, {{"DISPLAY", ":0"}}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto program = launch_session(environment_of(c.program));
        const auto own = launch_session(environment_of(c.launch));
        EXPECT_EQ(of_this_session(program, own, false), c.here_with_the_display);
        EXPECT_EQ(of_this_session(program, own, true), c.here_once_gone);
    }
}

TEST(LaunchSession, ALaunchNamesADisplayByItsVariables) {
    struct Case {
        Variables variables;
        bool names;
    };
    // An empty DISPLAY or WAYLAND_DISPLAY names nothing. GDK_BACKEND and the runtime folder do not
    // name a display by themselves, although a change in either makes a different session in the
    // comparison above.
    const Case cases[] = {
        {{{"DISPLAY", ":0"}}, true},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
        {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, false},
        {{{"GDK_BACKEND", "x11"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.variables));
        EXPECT_EQ(names_a_display(environment_of(c.variables)), c.names);
    }
}

TEST(LaunchSession, AProcessEnvironmentIsReadAsItWasStarted) {
    // A temporary folder plays the part of /proc, so the content of process 42's environment is
    // fully chosen here.
    zorvik::testing::TempDir proc;
    std::filesystem::create_directories(proc.path() / "42");
    // The s suffix keeps the embedded NUL bytes that separate the entries; a plain literal would
    // be cut after "A=1".
    zorvik::testing::write_file(proc.path() / "42" / "environ", "A=1\0B=x=y\0sans-egal\0A=2\0C=\0"s);
    // Entries split at their first equals sign, so B keeps "x=y". The entry without one is
    // dropped, the first A wins over the later "A=2", and C stays present with an empty value.
    EXPECT_EQ(process_environment(42, proc.path()), (Variables{{"A", "1"}, {"B", "x=y"}, {"C", ""}}));
    // A process without a folder gives no map at all, which is distinct from an empty environment.
    EXPECT_EQ(process_environment(43, proc.path()), std::nullopt);  // gone

    // Without a folder argument the real /proc is read, here for the test program itself.
    const auto own = process_environment(::getpid());
    ASSERT_TRUE(own);
    // Stops the test before a null pointer could be compared as a string below.
    ASSERT_NE(std::getenv("PATH"), nullptr);
    // The two values agree as long as the test program has not changed PATH since it started,
    // because getenv sees later changes and the /proc record keeps the starting values.
    EXPECT_EQ(own->at("PATH"), std::getenv("PATH"));
}

}  // namespace
}  // namespace zorvik::app
