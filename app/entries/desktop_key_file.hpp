#pragma once

// A desktop entry's text as GLib's key-file reader reads it, the reader that GNOME's session and
// GLib's applications use: what the entries' reading and the start at log-in's share.

#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::app::key_file {

inline constexpr const char* kGroup = "Desktop Entry";

using Text = std::unique_ptr<char, decltype(&g_free)>;
using Keys = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;

// The entry's text as a key file, or none when it is none.
inline std::optional<Keys> parse(std::string_view text) {
    Keys keys(g_key_file_new(), g_key_file_free);
    if (!g_key_file_load_from_data(keys.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr))
        return std::nullopt;
    return keys;
}

// The value of `key` in the "Desktop Entry" group, unescaped; none when absent.
inline Text string_key(GKeyFile* keys, const char* key) {
    return Text(g_key_file_get_string(keys, kGroup, key, nullptr), g_free);
}

// The first argument of an Exec value as the desktop reads it: the string unescaped, split as a
// shell would, and a literal % given back; empty when there is no Exec, none when it does not
// split (an empty value among them).
inline std::optional<std::string> exec_program(GKeyFile* keys) {
    const Text exec = string_key(keys, "Exec");
    if (!exec) return std::string();
    char** argv = nullptr;
    if (!g_shell_parse_argv(exec.get(), nullptr, &argv, nullptr)) return std::nullopt;
    const std::unique_ptr<char*, decltype(&g_strfreev)> owned(argv, g_strfreev);
    std::string program;
    for (const char* c = argv[0]; *c != '\0'; ++c) {
        program += *c;
        if (c[0] == '%' && c[1] == '%') ++c;
    }
    return program;
}

}  // namespace zorvik::app::key_file
