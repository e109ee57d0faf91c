// How the desktops decide that an entry starts at log-in (see autostart_reading.hpp).

#include "app/autostart_reading.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include "app/desktop_key_file.hpp"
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
// An empty one names none for systemd's generator.
bool try_exec_found(GKeyFile* keys) {
    if (!g_key_file_has_key(keys, key_file::kGroup, "TryExec", nullptr)) return true;
    const key_file::Text program = key_file::string_key(keys, "TryExec");
    if (!program || *program.get() == '\0') return false;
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

// Whether the desktop loads the entry as a program to start: its first group is "Desktop Entry",
// its Type is exactly "Application", its Exec splits and names a program found, and its TryExec
// is found.
bool loads(GKeyFile* keys) {
    const key_file::Text start(g_key_file_get_start_group(keys), g_free);
    if (!start || std::string_view(start.get()) != key_file::kGroup) return false;
    const key_file::Text type = key_file::string_key(keys, "Type");
    const auto program = key_file::exec_program(keys);
    return type && std::string_view(type.get()) == "Application" && program && exec_found(*program) &&
           try_exec_found(keys);
}

}  // namespace

DesktopSession desktop_session(const fs::path& config_dir) {
    DesktopSession session{{}, config_dir};
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    for (std::string_view rest = desktops != nullptr ? desktops : ""; !rest.empty();) {
        const auto colon = rest.find(':');
        if (const auto name = rest.substr(0, colon); !name.empty()) session.desktops.emplace_back(name);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return session;
}

bool desktop_starts(const DesktopEntry& entry, const DesktopSession& session) {
    if (entry.kind != DesktopEntry::Kind::file || !entry.text || !systemd_reads(*entry.text)) return false;
    const auto keys = key_file::parse(*entry.text);
    if (!keys) return false;
    GKeyFile* k = keys->get();
    return loads(k) && shown_in(k, session.desktops) && not_hidden(k) &&
           boolean_key(k, "X-GNOME-Autostart-enabled", true) && condition_holds(k, session.config_dir);
}

}  // namespace zorvik::app
