// A launch's session, by its environment (see launch_session.hpp).

#include "app/shell/launch_session.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

namespace zorvik::app {

namespace fs = std::filesystem;

namespace {

// A bus address without its "guid" key: entries (separated by ';') of a transport and keys
// (separated by ','); the rest is kept as written.
std::string without_guid(std::string_view address) {
    std::string kept;
    // One entry is cut off at each turn: "unix:path=/tmp/b,guid=12;tcp:host=h" gives
    // "unix:path=/tmp/b;tcp:host=h".
    while (!address.empty()) {
        const auto end = address.find(';');
        std::string_view entry = address.substr(0, end);
        address = end == std::string_view::npos ? std::string_view() : address.substr(end + 1);
        std::string written;
        const auto colon = entry.find(':');
        // The colon stays with the transport; an entry without one is kept whole and has no keys
        // to go through.
        written = entry.substr(0, colon == std::string_view::npos ? entry.size() : colon + 1);
        std::string_view keys =
            colon == std::string_view::npos ? std::string_view() : entry.substr(colon + 1);
        bool first = true;
        while (!keys.empty()) {
            const auto comma = keys.find(',');
            const std::string_view key = keys.substr(0, comma);
            keys = comma == std::string_view::npos ? std::string_view() : keys.substr(comma + 1);
            // Skipped before `first` is cleared, so that a leading guid leaves no stray comma:
            // "unix:guid=12,path=/b" gives "unix:path=/b".
            if (key.starts_with("guid=")) continue;
            if (!first) written += ',';
            written += key;
            first = false;
        }
        if (!kept.empty()) kept += ';';
        kept += written;
    }
    return kept;
}

}  // namespace

Environment own_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

std::optional<std::map<std::string, std::string>> process_environment(pid_t pid, const fs::path& proc) {
    std::ifstream file(proc / std::to_string(pid) / "environ", std::ios::binary);
    if (!file) return std::nullopt;
    // Read whole, as the entries are parted by zero bytes rather than lines. An empty file gives
    // an empty map, which is not the none of a failed read.
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return std::nullopt;
    std::map<std::string, std::string> variables;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        const std::string_view entry = rest.substr(0, end);
        // A last entry without its closing zero is still taken, and ends the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto equal = entry.find('=');
        // The first of a name given twice is the one getenv finds.
        if (equal != std::string_view::npos && equal > 0)
            variables.emplace(std::string(entry.substr(0, equal)), std::string(entry.substr(equal + 1)));
    }
    return variables;
}

Environment environment_of(std::map<std::string, std::string> variables) {
    // The closure owns the map, so the lookups outlive the caller's own copy.
    return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
}

std::optional<std::string> session_bus_address(const Environment& environment) {
    // A variable set but empty counts as unset here, and the socket is looked for instead.
    if (auto set = environment("DBUS_SESSION_BUS_ADDRESS"); set && !set->empty()) return set;
    const auto runtime = environment("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty()) return std::nullopt;
    const std::string socket = (fs::path(*runtime) / "bus").string();
    struct stat st {};
    if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    // A comma or semicolon in the path would otherwise read as a separator of the address. The
    // escaped text is GLib's allocation, hence g_free.
    char* escaped = g_dbus_address_escape_value(socket.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

LaunchSession launch_session(const Environment& environment) {
    LaunchSession session;
    if (const auto address = session_bus_address(environment)) session.bus = without_guid(*address);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND", "XDG_RUNTIME_DIR"}) {
        const auto value = environment(name);
        // Each name is written even when unset, on its own line, so that a value cannot pass for
        // another variable's: with only DISPLAY=:0 set, the text starts "DISPLAY=:0", then
        // "WAYLAND_DISPLAY" alone.
        session.display += std::string(name) + (value ? "=" + *value : std::string()) + '\n';
    }
    return session;
}

bool names_a_display(const Environment& environment) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        if (const auto value = environment(name); value && !value->empty()) return true;
    }
    return false;
}

bool of_this_session(const LaunchSession& program, const LaunchSession& launch, bool display_gone) {
    // Both bus and display must match; two launches without a bus are still the same session when
    // their displays are equal.
    if (!display_gone) return program == launch;
    // `launch.bus` is tested first because two empty optionals compare equal: without a bus,
    // nothing is left to tell the sessions by, and the answer is no.
    return launch.bus && program.bus == launch.bus;
}

}  // namespace zorvik::app
