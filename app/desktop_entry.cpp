// The program's desktop entries: values escaped as the desktop entry format says, files written
// whole by a rename, and entries read back with GLib's key-file reader, as the desktop reads them
// (see desktop_entry.hpp).

#include "app/desktop_entry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "api/debug_text.hpp"
#include "sync/root/disk.hpp"
#include "sync/root/io.hpp"
#include "sync/root/names.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGroup = "Desktop Entry";

// A text as a value of type string, or none when it holds a character that no value can carry.
std::optional<std::string> string_value(std::string_view text) {
    if (!sync::is_valid_utf8(text)) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case ' ':
                out += i == 0 ? "\\s" : " ";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
                out += c;
        }
    }
    return out;
}

std::string unwritable(const fs::path& path) {
    return fmt::format(
        "le chemin « {} » ne peut pas figurer dans une entrée de bureau : il contient un caractère de "
        "contrôle ou "
        "n’est pas de l’UTF-8",
        api::shown_text(path.string()));
}

using GText = std::unique_ptr<char, decltype(&g_free)>;

// The value of `key` in the "Desktop Entry" group, unescaped; none when absent.
GText string_key(GKeyFile* keys, const char* key) {
    return GText(g_key_file_get_string(keys, kGroup, key, nullptr), g_free);
}

// The first argument of an Exec value as the desktop reads it: the string unescaped, split as a
// shell would, and a literal % given back; empty when there is no Exec, none when it does not
// split.
std::optional<std::string> exec_program(GKeyFile* keys) {
    const GText exec = string_key(keys, "Exec");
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

// A boolean key as the desktop reads it: true only when GLib reads a true boolean there ("true"
// or "1"); any other value ("True", "no", nothing) is false. Absent, it is `absent`.
bool boolean_key(GKeyFile* keys, const char* key, bool absent) {
    if (!g_key_file_has_key(keys, kGroup, key, nullptr)) return absent;
    GError* error = nullptr;
    const bool value = g_key_file_get_boolean(keys, kGroup, key, &error);
    if (error != nullptr) {
        g_error_free(error);
        return false;
    }
    return value;
}

// Whether the desktop loads the entry as a program to start: its first group is "Desktop Entry"
// and its Type is exactly "Application" (and, read by the caller, its Exec splits as shell
// words). That a program named there exists is not asked: it may be installed later.
bool loads(GKeyFile* keys) {
    const GText start(g_key_file_get_start_group(keys), g_free);
    if (!start || std::string_view(start.get()) != kGroup) return false;
    const GText type = string_key(keys, "Type");
    return type && std::string_view(type.get()) == "Application";
}

// What the desktop makes of an entry's text.
void read_keys(std::string_view text, DesktopEntry& entry) {
    const std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> keys(g_key_file_new(), g_key_file_free);
    if (!g_key_file_load_from_data(keys.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) return;
    const auto program = exec_program(keys.get());
    entry.program = program.value_or(std::string());
    entry.starts = program && loads(keys.get()) && !boolean_key(keys.get(), "Hidden", false) &&
                   boolean_key(keys.get(), "X-GNOME-Autostart-enabled", true);
}

}  // namespace

std::expected<std::string, std::string> desktop_path_value(const fs::path& path) {
    auto value = string_value(path.string());
    if (!value) return std::unexpected(unwritable(path));
    return std::move(*value);
}

std::expected<std::string, std::string> desktop_exec_value(const fs::path& program,
                                                           std::string_view arguments) {
    // The desktop looks for the program before it gives "%%" back as "%": no path with a "%"
    // can be started from an entry.
    if (program.string().find('%') != std::string::npos) {
        return std::unexpected(fmt::format(
            "le chemin « {} » ne peut pas figurer dans la commande d’une entrée de bureau : le bureau ne "
            "lit pas le caractère « % » dans le chemin d’un programme",
            api::shown_text(program.string())));
    }
    std::string quoted = "\"";
    for (const char c : program.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    auto value = string_value(quoted);
    if (!value) return std::unexpected(unwritable(program));
    return *value + std::string(arguments);
}

std::expected<void, std::string> write_desktop_file(const fs::path& path, std::string_view text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(sync::os_error_text(ec.value()));
    std::string partial = (path.parent_path() / fmt::format(".{}.XXXXXX", path.filename().string())).string();
    const int fd = ::mkostemp(partial.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(sync::os_error_text(errno));
    const auto fail = [&](int code) {
        ::close(fd);
        ::unlink(partial.c_str());
        return std::unexpected(sync::os_error_text(code));
    };
    if (::fchmod(fd, 0644) != 0) return fail(errno);
    if (auto written = sync::write_all(fd, text); !written) return fail(written.error().code);
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0 || sync::disk().renameat(AT_FDCWD, partial.c_str(), AT_FDCWD, path.c_str()) != 0) {
        const int code = errno;
        ::unlink(partial.c_str());
        return std::unexpected(sync::os_error_text(code));
    }
    return {};
}

std::expected<DesktopEntry, std::string> read_desktop_entry(const fs::path& path) {
    DesktopEntry entry;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return entry;
        return std::unexpected(sync::os_error_text(errno));
    }
    entry.linked = S_ISLNK(st.st_mode);
    auto file = sync::open_file_to_read(AT_FDCWD, path.c_str(), sync::AtLink::follow);
    if (!file) {
        switch (file.error().kind) {
            case sync::IoErrorKind::NotFound:
            case sync::IoErrorKind::NotADirectory:
                return entry;
            case sync::IoErrorKind::NotAFile:
            case sync::IoErrorKind::Link:
                entry.kind = DesktopEntry::Kind::not_a_file;
                return entry;
            default:
                return std::unexpected(file.error().text);
        }
    }
    entry.kind = DesktopEntry::Kind::file;
    if (file->size > kDesktopEntryReadLimit) return entry;
    const auto text = sync::read_at_most(file->handle.get(), static_cast<std::size_t>(file->size));
    if (!text) return std::unexpected(text.error().text);
    read_keys(*text, entry);
    return entry;
}

bool is_own_entry(const DesktopEntry& entry, const fs::path& program) {
    return entry.kind == DesktopEntry::Kind::file && !entry.linked && entry.program == program.string();
}

std::expected<bool, std::string> remove_own_desktop_entry(const fs::path& path, const fs::path& program) {
    // A link stays whatever it leads to: the file behind it is never read.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return std::unexpected(sync::os_error_text(errno));
    }
    if (S_ISLNK(st.st_mode)) return false;
    const auto entry = read_desktop_entry(path);
    if (!entry) return std::unexpected(entry.error());
    if (!is_own_entry(*entry, program)) return false;
    if (sync::disk().unlinkat(AT_FDCWD, path.c_str(), 0) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(sync::os_error_text(errno));
    }
    return true;
}

}  // namespace zorvik::app
