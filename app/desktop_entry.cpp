// The program's desktop entries: values escaped as the desktop entry format says, files written
// whole by a rename, and entries read back with GLib's key-file reader, as the desktop reads them
// (see desktop_entry.hpp).

#include "app/desktop_entry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "api/debug_text.hpp"
#include "api/log.hpp"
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

using KeyFile = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;

// The entry's text as a key file, or none when it is none.
std::optional<KeyFile> key_file_of(std::string_view text) {
    KeyFile keys(g_key_file_new(), g_key_file_free);
    if (!g_key_file_load_from_data(keys.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr))
        return std::nullopt;
    return keys;
}

// A boolean key as GLib reads it: true only for a true boolean ("true" or "1"); any other value
// ("True", "no", nothing) is false. Absent, it is `absent`.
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

// Whether "Hidden" lets the entry start everywhere: absent, or a value that systemd's autostart
// generator reads as false (GLib reads every one of them as false too). That generator takes
// "True", "yes", "on"... as true, and refuses the whole file for a value that is no boolean.
bool not_hidden(GKeyFile* keys) {
    const GText value = string_key(keys, "Hidden");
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
    if (!g_key_file_has_key(keys, kGroup, "TryExec", nullptr)) return true;
    const GText program = string_key(keys, "TryExec");
    if (!program || *program.get() == '\0') return false;
    const GText found(g_find_program_in_path(program.get()), g_free);
    return found != nullptr;
}

// Whether the desktops of the session show the entry: the first of them that OnlyShowIn or
// NotShowIn names decides; none named, an OnlyShowIn hides it.
bool shown_in(GKeyFile* keys, const std::vector<std::string>& desktops) {
    const auto list = [&](const char* key) {
        std::vector<std::string> names;
        gsize count = 0;
        char** values = g_key_file_get_string_list(keys, kGroup, key, &count, nullptr);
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
    return !g_key_file_has_key(keys, kGroup, "OnlyShowIn", nullptr);
}

// Whether an "X-GNOME-Autostart-Condition" of kind "if-exists" or "unless-exists" holds, its file
// taken in the configuration folder; a condition of another kind is left to its desktop.
bool condition_holds(GKeyFile* keys, const fs::path& config_dir) {
    const GText condition = string_key(keys, "X-GNOME-Autostart-Condition");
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

// Whether the desktop loads the entry as a program to start: its first group is "Desktop Entry",
// its Type is exactly "Application", its Exec splits and its TryExec is found. That the program
// of Exec exists is not asked: it may be installed later.
bool loads(GKeyFile* keys) {
    const GText start(g_key_file_get_start_group(keys), g_free);
    if (!start || std::string_view(start.get()) != kGroup) return false;
    const GText type = string_key(keys, "Type");
    return type && std::string_view(type.get()) == "Application" && exec_program(keys) &&
           try_exec_found(keys);
}

bool is_entry_leftover_name(std::string_view name, std::string_view entry) {
    // mkostemp's six characters after ".{entry}."
    if (name.size() != entry.size() + 8 || name[0] != '.' || name.substr(1, entry.size()) != entry ||
        name[entry.size() + 1] != '.')
        return false;
    return std::ranges::all_of(name.substr(entry.size() + 2), [](char c) { return g_ascii_isalnum(c); });
}

// Whether `text` is the beginning of what the program writes at an entry: before the Exec line is
// whole, the part every program shares; after, the text for the program that line names.
bool begins_own_text(std::string_view text, const OwnEntryText& own_text) {
    constexpr std::string_view exec_key = "\nExec=";
    const auto exec_at = text.find(exec_key);
    const auto line_end = exec_at == std::string_view::npos ? exec_at : text.find('\n', exec_at + 1);
    if (line_end == std::string_view::npos) {
        const auto sample = own_text("/");
        if (!sample) return false;
        const auto head = std::string_view(*sample).substr(0, sample->find(exec_key) + exec_key.size());
        if (text.size() <= head.size()) return head.starts_with(text);
        return text.starts_with(head) && text[head.size()] == '"';
    }
    const auto keys =
        key_file_of(fmt::format("[{}]\n{}\n", kGroup, text.substr(exec_at + 1, line_end - exec_at - 1)));
    if (!keys) return false;
    const auto program = exec_program(keys->get());
    if (!program || program->empty()) return false;
    const auto own = own_text(*program);
    return own && own->starts_with(text);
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
    // Held until the rename: a clean-up of what killed writers left passes this one by.
    if (::flock(fd, LOCK_EX) != 0 || ::fchmod(fd, 0644) != 0) return fail(errno);
    if (auto written = sync::write_all(fd, text); !written) return fail(written.error().code);
    if (::fsync(fd) != 0) return fail(errno);
    // Renamed while it is held, then let go; synced already, so the close has nothing left to say.
    if (sync::disk().renameat(AT_FDCWD, partial.c_str(), AT_FDCWD, path.c_str()) != 0) return fail(errno);
    ::close(fd);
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
    auto text = sync::read_at_most(file->handle.get(), static_cast<std::size_t>(file->size));
    if (!text) return std::unexpected(text.error().text);
    if (const auto keys = key_file_of(*text))
        entry.program = exec_program(keys->get()).value_or(std::string());
    entry.text = std::move(*text);
    return entry;
}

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
    if (entry.kind != DesktopEntry::Kind::file || !entry.text) return false;
    // systemd's generator refuses a file that is not UTF-8 throughout.
    if (!sync::is_valid_utf8(*entry.text)) return false;
    const auto keys = key_file_of(*entry.text);
    if (!keys) return false;
    GKeyFile* k = keys->get();
    return loads(k) && shown_in(k, session.desktops) && not_hidden(k) &&
           boolean_key(k, "X-GNOME-Autostart-enabled", true) && condition_holds(k, session.config_dir);
}

bool is_own_entry(const DesktopEntry& entry, const OwnEntryText& own_text) {
    if (entry.kind != DesktopEntry::Kind::file || entry.linked || !entry.text || entry.program.empty())
        return false;
    const auto own = own_text(entry.program);
    return own && *own == *entry.text;
}

std::expected<EntryRemoval, std::string> remove_own_desktop_entry(const fs::path& path,
                                                                  const OwnEntryText& own_text) {
    // A link stays whatever it leads to: the file behind it is never read.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return EntryRemoval::absent;
        return std::unexpected(sync::os_error_text(errno));
    }
    if (S_ISLNK(st.st_mode)) return EntryRemoval::kept;
    const auto entry = read_desktop_entry(path);
    if (!entry) return std::unexpected(entry.error());
    if (!entry->stands()) return EntryRemoval::absent;
    if (!is_own_entry(*entry, own_text)) return EntryRemoval::kept;
    if (sync::disk().unlinkat(AT_FDCWD, path.c_str(), 0) != 0) {
        if (errno == ENOENT) return EntryRemoval::absent;
        return std::unexpected(sync::os_error_text(errno));
    }
    return EntryRemoval::removed;
}

void remove_desktop_file_leftovers(const fs::path& path, const OwnEntryText& own_text) {
    const auto folder = path.parent_path();
    const auto entry_name = path.filename().string();
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!is_entry_leftover_name(name, entry_name)) continue;
        // Opened without following a link or waiting on a pipe; a writer at work holds its lock.
        const sync::FileHandle file(
            ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size > static_cast<off_t>(kDesktopEntryReadLimit) ||
            ::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        const auto text = sync::read_at_most(file.get(), static_cast<std::size_t>(st.st_size));
        if (!text || !begins_own_text(*text, own_text)) continue;
        if (sync::disk().unlinkat(AT_FDCWD, it->path().c_str(), 0) != 0 && errno != ENOENT) {
            log::get("zorvik_drive_lib::updater")
                ->warn("fichier temporaire non supprimé ({}): {}", api::debug_quote(it->path().string()),
                       sync::os_error_text(errno));
        }
    }
}

}  // namespace zorvik::app
