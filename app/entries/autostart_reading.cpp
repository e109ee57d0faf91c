// How the desktops decide that an entry starts at log-in (see autostart_reading.hpp).

#include "app/entries/autostart_reading.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "app/entries/desktop_key_file.hpp"
#include "sync/root/names.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;

namespace {

// systemd's generator refuses a file with a line of 1 MiB or more.
constexpr std::size_t kLineLimit = 1024 * 1024;

// Whether systemd's generator reads the text: every line shorter than kLineLimit, and UTF-8 but
// for comments.
bool systemd_reads(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find_first_of(std::string_view("\n\r\0", 3));
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.size() >= kLineLimit) return false;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (!sync::is_valid_utf8(line)) return false;
    }
    return true;
}

// A boolean key as GLib reads it: true only for a true boolean ("true" or "1"); any other value
// ("True", "no", nothing) is false. Absent, it is `absent`.
bool boolean_key(GKeyFile* keys, const char* key, bool absent) {
    if (!g_key_file_has_key(keys, key_file::kGroup, key, nullptr)) return absent;
    GError* error = nullptr;
    const bool value = g_key_file_get_boolean(keys, key_file::kGroup, key, &error);
    if (error != nullptr) {
        g_error_free(error);
        return false;
    }
    return value;
}

// Whether "Hidden" lets the entry start everywhere: absent, or a value that systemd's autostart
// generator reads as false (GLib reads every one of them as false too). That generator takes
// "True", "yes", "on"... as true, and refuses the whole file for a value that is no boolean.
bool not_hidden(GKeyFile* keys) {
    const key_file::Text value = key_file::string_key(keys, "Hidden");
    if (!value) return true;
    std::string text(value.get());
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    const auto start = std::ranges::find_if_not(text, blank);
    text.erase(text.begin(), start);
    return std::ranges::any_of(std::array{"0", "no", "n", "false", "f", "off"},
                               [&](const char* no) { return g_ascii_strcasecmp(text.c_str(), no) == 0; });
}

// Whether a TryExec, when there is one, names a program that can be found, as a path or on PATH.
// An empty one names none for systemd's generator; GLib passes it by.
bool try_exec_found(GKeyFile* keys, bool empty_found) {
    if (!g_key_file_has_key(keys, key_file::kGroup, "TryExec", nullptr)) return true;
    const key_file::Text program = key_file::string_key(keys, "TryExec");
    if (!program || *program.get() == '\0') return empty_found;
    const key_file::Text found(g_find_program_in_path(program.get()), g_free);
    return found != nullptr;
}

// Whether the desktops of the session show the entry: the first of them that OnlyShowIn or
// NotShowIn names decides; none named, an OnlyShowIn hides it.
bool shown_in(GKeyFile* keys, const std::vector<std::string>& desktops) {
    const auto list = [&](const char* key) {
        std::vector<std::string> names;
        gsize count = 0;
        char** values = g_key_file_get_string_list(keys, key_file::kGroup, key, &count, nullptr);
        for (gsize i = 0; i < count; ++i) names.emplace_back(values[i]);
        g_strfreev(values);
        return names;
    };
    const auto only = list("OnlyShowIn");
    const auto not_in = list("NotShowIn");
    for (const auto& desktop : desktops) {
        if (std::ranges::find(only, desktop) != only.end()) return true;
        if (std::ranges::find(not_in, desktop) != not_in.end()) return false;
    }
    return !g_key_file_has_key(keys, key_file::kGroup, "OnlyShowIn", nullptr);
}

// Whether an "X-GNOME-Autostart-Condition" of kind "if-exists" or "unless-exists" holds, its file
// taken in the configuration folder; a condition of another kind is left to its desktop.
bool condition_holds(GKeyFile* keys, const fs::path& config_dir) {
    const key_file::Text condition = key_file::string_key(keys, "X-GNOME-Autostart-Condition");
    if (!condition) return true;
    std::string_view text(condition.get());
    const auto space = text.find_first_of(" \t");
    const auto kind = text.substr(0, space);
    if (kind != "if-exists" && kind != "unless-exists") return true;
    auto file = space == std::string_view::npos ? std::string_view() : text.substr(space);
    while (!file.empty() && (file.front() == ' ' || file.front() == '\t' || file.front() == '/'))
        file.remove_prefix(1);
    struct stat st {};
    const bool exists = ::stat((config_dir / std::string(file)).c_str(), &st) == 0;
    return kind == "if-exists" ? exists : !exists;
}

// Whether the program of the Exec key can be found, as a path or on PATH. GLib looks for it
// before it reads "%%" as "%": a program with a "%" is not the one it looks for.
bool exec_found(const std::string& program) {
    if (program.empty() || program.find('%') != std::string::npos) return false;
    const key_file::Text found(g_find_program_in_path(program.c_str()), g_free);
    return found != nullptr;
}

// Whether its Type is exactly "Application".
bool is_application(GKeyFile* keys) {
    const key_file::Text type = key_file::string_key(keys, "Type");
    return type && std::string_view(type.get()) == "Application";
}

// Whether the program of the Exec key is found; none when the key has no program.
bool program_found(GKeyFile* keys) {
    const auto program = key_file::exec_program(keys);
    return program && exec_found(*program);
}

// Whether GLib can start the entry where it runs: a "Path" that is empty or a folder it can enter.
bool path_enterable(GKeyFile* keys) {
    const key_file::Text path = key_file::string_key(keys, "Path");
    if (!path || *path.get() == '\0') return true;
    struct stat st {};
    return ::stat(path.get(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(path.get(), X_OK) == 0;
}

// Whether GLib starts the entry itself, or, for "DBusActivatable" true under a file name that is
// a D-Bus name, the session bus can start that name.
bool glib_can_start(GKeyFile* keys, const DesktopEntry& entry, const DesktopSession& session) {
    if (!boolean_key(keys, "DBusActivatable", false) || entry.path.extension() != ".desktop") return true;
    const auto name = entry.path.stem().string();
    if (!g_dbus_is_name(name.c_str()) || name.starts_with(':')) return true;
    return session.bus_starts && session.bus_starts(name);
}

// Whether GLib loads the entry (GNOME's session then reads no other of its name): a key file whose
// first group is "Desktop Entry", of Type "Application", whose TryExec, when given, is found, and
// whose Exec, when it holds a command, splits and names a program found. A file too large to be
// read is taken as loaded.
bool glib_loads(const DesktopEntry& entry) {
    if (entry.kind != DesktopEntry::Kind::file) return false;
    if (!entry.text) return true;
    const auto keys = key_file::parse(*entry.text);
    if (!keys) return false;
    GKeyFile* k = keys->get();
    const key_file::Text start(g_key_file_get_start_group(k), g_free);
    if (!start || std::string_view(start.get()) != key_file::kGroup || !is_application(k) ||
        !try_exec_found(k, true))
        return false;
    const key_file::Text exec = key_file::string_key(k, "Exec");
    return !exec || *exec.get() == '\0' || program_found(k);
}

// Whether GNOME's session starts the entry, once GLib loads it.
bool gnome_starts(const DesktopEntry& entry, const DesktopSession& session) {
    if (!glib_loads(entry) || !entry.text) return false;
    const auto keys = key_file::parse(*entry.text);
    GKeyFile* k = keys->get();
    return program_found(k) && !boolean_key(k, "Hidden", false) && shown_in(k, session.desktops) &&
           boolean_key(k, "X-GNOME-Autostart-enabled", true) && condition_holds(k, session.config_dir) &&
           path_enterable(k) && glib_can_start(k, entry, session);
}

// Whether systemd's generator starts the entry, a regular file.
bool systemd_starts(const DesktopEntry& entry, const DesktopSession& session) {
    if (entry.kind != DesktopEntry::Kind::file || !entry.text || !systemd_reads(*entry.text)) return false;
    const auto keys = key_file::parse(*entry.text);
    if (!keys) return false;
    GKeyFile* k = keys->get();
    return is_application(k) && program_found(k) && try_exec_found(k, false) && not_hidden(k) &&
           shown_in(k, session.desktops);
}

// Whether the session bus can start `name`: the bus lists it among the names it activates. The
// bus is the desktop's own, asked only where its address is known.
bool session_bus_starts(const std::string& name) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if ((address == nullptr || *address == '\0') &&
        (runtime == nullptr || ::stat((fs::path(runtime) / "bus").c_str(), &st) != 0 ||
         !S_ISSOCK(st.st_mode)))
        return false;
    const key_file::Text found(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr), g_free);
    if (!found) return false;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        found.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus == nullptr) return false;
    constexpr int kAnswerMs = 5000;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kAnswerMs, nullptr, nullptr);
    bool listed = false;
    if (reply != nullptr) {
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        const char* each = nullptr;
        while (!listed && g_variant_iter_next(names, "&s", &each)) listed = name == each;
        g_variant_iter_free(names);
        g_variant_unref(reply);
    }
    (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return listed;
}

}  // namespace

DesktopSession desktop_session(const fs::path& config_dir) {
    DesktopSession session{
        .desktops = {}, .config_dir = config_dir, .system_config_dirs = {}, .bus_starts = session_bus_starts};
    const auto split = [](const char* value, auto&& each) {
        for (std::string_view rest = value != nullptr ? value : ""; !rest.empty();) {
            const auto colon = rest.find(':');
            if (const auto part = rest.substr(0, colon); !part.empty()) each(part);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    };
    split(std::getenv("XDG_CURRENT_DESKTOP"),
          [&](std::string_view name) { session.desktops.emplace_back(name); });
    split(std::getenv("XDG_CONFIG_DIRS"),
          [&](std::string_view dir) { session.system_config_dirs.emplace_back(dir); });
    if (session.system_config_dirs.empty()) session.system_config_dirs.emplace_back("/etc/xdg");
    return session;
}

bool desktop_starts(const DesktopEntry& entry, const DesktopSession& session) {
    return gnome_starts(entry, session) && systemd_starts(entry, session);
}

AtLogin starts_at_login(const std::vector<DesktopEntry>& in_order, const DesktopSession& session) {
    AtLogin at_login;
    const auto gnome = std::ranges::find_if(in_order, glib_loads);
    if (gnome != in_order.end()) at_login.gnome = gnome_starts(*gnome, session);
    const auto systemd = std::ranges::find_if(
        in_order, [](const auto& entry) { return entry.kind == DesktopEntry::Kind::file; });
    if (systemd != in_order.end()) at_login.systemd = systemd_starts(*systemd, session);
    return at_login;
}

}  // namespace zorvik::app
