// The program's desktop entries: values escaped as the desktop entry format says, files written
// whole by a rename over what was read, entries read back with GLib's key-file reader, as the
// desktop reads them, and what is the program's own told apart (see desktop_entry.hpp).

#include "app/desktop_entry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include "api/debug_text.hpp"
#include "api/log.hpp"
#include "app/desktop_key_file.hpp"
#include "app/program_note.hpp"
#include "app/updates/install_layout.hpp"
#include "sync/root/disk.hpp"
#include "sync/root/io.hpp"
#include "sync/root/names.hpp"
#include "sync/root/random_id.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;

namespace {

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

// No text of the program's is longer: a larger file is nothing a writer of ours left.
constexpr std::size_t kOwnTextLimit = 64 * 1024;

bool is_entry_leftover_name(std::string_view name, std::string_view entry) {
    // Six letters or digits after ".{entry}."
    if (name.size() != entry.size() + 8 || name[0] != '.' || name.substr(1, entry.size()) != entry ||
        name[entry.size() + 1] != '.')
        return false;
    return std::ranges::all_of(name.substr(entry.size() + 2), [](char c) { return g_ascii_isalnum(c); });
}

// Every text of the program's at the entry: this version's, then the released versions'.
std::vector<OwnEntryText> own_texts(const OwnEntry& own) {
    std::vector<OwnEntryText> texts{own.text};
    for (const auto& past : own.past) texts.push_back(past.text);
    return texts;
}

// Whether `text` is the beginning of `own_text`: before the Exec line is whole, the part every
// program shares; after, the text for the program that line names.
bool begins_text(std::string_view text, const OwnEntryText& own_text) {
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
    const auto keys = key_file::parse(
        fmt::format("[{}]\n{}\n", key_file::kGroup, text.substr(exec_at + 1, line_end - exec_at - 1)));
    if (!keys) return false;
    const auto program = key_file::exec_program(keys->get());
    if (!program || program->empty()) return false;
    const auto own = own_text(*program);
    return own && own->starts_with(text);
}

// Whether `program` is the installation's program in the tree at `root`, by its path:
// {root}/current/bin/zorvik-fichiers or {root}/versions/{version}/bin/zorvik-fichiers, a version
// being a name of its own (no "." or ".." nor a name an installation at work gives).
bool in_install_tree(const fs::path& program, const fs::path& root) {
    if (root.empty()) return false;
    std::vector<std::string> parts;
    for (const auto& part : program.lexically_relative(root)) parts.push_back(part.string());
    std::vector<std::string> in_tree;
    for (const auto& part : fs::path(kProgramInTree)) in_tree.push_back(part.string());
    const auto then_in_tree = [&](std::size_t from) {
        return parts.size() == from + in_tree.size() &&
               std::equal(in_tree.begin(), in_tree.end(), parts.begin() + from);
    };
    if (!parts.empty() && parts[0] == kCurrentLink) return then_in_tree(1);
    return parts.size() > 2 && parts[0] == kVersionsFolder && !parts[1].empty() &&
           !parts[1].starts_with('.') && then_in_tree(2);
}

// Writes the whole of `text` to `fd` through the disk in use, then syncs it.
std::expected<void, std::string> write_synced(int fd, std::string_view text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n =
            sync::disk().pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(sync::os_error_text(errno));
        if (n == 0) return std::unexpected(sync::os_error_text(EIO));
        done += static_cast<std::size_t>(n);
    }
    if (sync::disk().fdatasync(fd) != 0) return std::unexpected(sync::os_error_text(errno));
    return {};
}

// The writer's lock on its own file, where the file system has locks (a home on NFS without its
// lock service has none): a clean-up passes a locked file by.
void lock_if_possible(int fd) {
    (void)sync::disk().flock(fd, LOCK_EX | LOCK_NB);
}

// A file of the entry's text, whole, synced and locked where it can be, under a fresh hidden name
// beside the entry, held open (the lock lasts as long) until it is renamed or removed.
struct StagedFile {
    sync::FileHandle handle;
    std::string path;

    StagedFile() = default;
    StagedFile(StagedFile&&) = default;
    StagedFile& operator=(StagedFile&&) = default;
    ~StagedFile() {
        if (handle && !path.empty()) ::unlink(path.c_str());
    }
    // The file was renamed: its name is no longer its to remove.
    void renamed() { path.clear(); }
};

std::string hidden_name(const fs::path& entry, std::string_view end) {
    return (entry.parent_path() / fmt::format(".{}.{}", entry.filename().string(), end)).string();
}

// Unnamed while it is written (O_TMPFILE), then given a fresh hidden name; none where the file
// system or the kernel cannot make or link such a file (nothing is left then).
std::optional<std::expected<StagedFile, std::string>> stage_unnamed(const fs::path& entry,
                                                                    std::string_view text) {
    sync::FileHandle handle(::open(entry.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    if (!handle) return std::nullopt;
    lock_if_possible(handle.get());
    if (::fchmod(handle.get(), 0644) != 0) return std::unexpected(sync::os_error_text(errno));
    if (auto written = write_synced(handle.get(), text); !written) return std::unexpected(written.error());
    const std::string self = fmt::format("/proc/self/fd/{}", handle.get());
    for (int attempt = 0; attempt < 100; ++attempt) {
        StagedFile staged;
        staged.path = hidden_name(entry, sync::random_uuid_hex().substr(0, 6));
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, staged.path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            staged.handle = std::move(handle);
            return staged;
        }
        if (errno != EEXIST) break;
    }
    return std::nullopt;
}

// Named from the start (mkostemp), where there is no unnamed file: fresh, and locked at once, so
// that a clean-up passes it by.
std::expected<StagedFile, std::string> stage_named(const fs::path& entry, std::string_view text) {
    StagedFile staged;
    std::string name = hidden_name(entry, "XXXXXX");
    staged.handle = sync::FileHandle(::mkostemp(name.data(), O_CLOEXEC));
    if (!staged.handle) return std::unexpected(sync::os_error_text(errno));
    staged.path = std::move(name);
    lock_if_possible(staged.handle.get());
    if (::fchmod(staged.handle.get(), 0644) != 0) return std::unexpected(sync::os_error_text(errno));
    if (auto written = write_synced(staged.handle.get(), text); !written)
        return std::unexpected(written.error());
    return staged;
}

std::expected<StagedFile, std::string> stage_file(const fs::path& entry, std::string_view text) {
    std::error_code ec;
    fs::create_directories(entry.parent_path(), ec);
    if (ec) return std::unexpected(sync::os_error_text(ec.value()));
    // Where there is no unnamed file (no /proc, say), the older way.
    if (auto unnamed = stage_unnamed(entry, text)) return std::move(*unnamed);
    return stage_named(entry, text);
}

// Whether what stands at `path` is still what was read there, `at` (a link or a file), unchanged,
// and so is the file read through it: looked at just before the program replaces or removes it.
bool still_as_read(const fs::path& path, const sync::FileState& at, const std::optional<sync::FileState>& file) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || sync::FileState::of(st) != at) return false;
    return !file || (::stat(path.c_str(), &st) == 0 && sync::FileState::of(st) == *file);
}

// What a rename over the entry came to.
enum class Replaced { done, changed };

// Renames the staged file over `path` through the disk in use, while what stands there is what
// was read: nothing (renamed without replacing), or the same link or file, unchanged (looked at
// just before the rename).
std::expected<Replaced, std::string> rename_over(StagedFile& staged, const fs::path& path,
                                                 const std::optional<sync::FileState>& at,
                                                 const std::optional<sync::FileState>& file) {
    unsigned flags = 0;
    if (!at) {
        flags = RENAME_NOREPLACE;
    } else if (!still_as_read(path, *at, file)) {
        return Replaced::changed;
    }
    int rc = sync::disk().renameat2(AT_FDCWD, staged.path.c_str(), AT_FDCWD, path.c_str(), flags);
    if (rc != 0 && flags != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without renameat2's flags: nothing must stand there just before.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) return Replaced::changed;
        rc = sync::disk().renameat2(AT_FDCWD, staged.path.c_str(), AT_FDCWD, path.c_str(), 0);
    }
    if (rc != 0) {
        if (flags != 0 && errno == EEXIST) return Replaced::changed;
        return std::unexpected(sync::os_error_text(errno));
    }
    staged.renamed();
    return Replaced::done;
}

std::expected<Replaced, std::string> replace_file(const fs::path& path, std::string_view text,
                                                  const std::optional<sync::FileState>& at,
                                                  const std::optional<sync::FileState>& file) {
    auto staged = stage_file(path, text);
    if (!staged) return std::unexpected(staged.error());
    return rename_over(*staged, path, at, file);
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

std::expected<DesktopEntry, std::string> read_desktop_entry(const fs::path& path) {
    DesktopEntry entry;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return entry;
        return std::unexpected(sync::os_error_text(errno));
    }
    entry.at = sync::FileState::of(st);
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
    if (::fstat(file->handle.get(), &st) != 0) return std::unexpected(sync::os_error_text(errno));
    entry.file = sync::FileState::of(st);
    if (file->size > kDesktopEntryReadLimit) return entry;
    auto text = sync::read_at_most(file->handle.get(), static_cast<std::size_t>(file->size));
    if (!text) return std::unexpected(text.error().text);
    if (const auto keys = key_file::parse(*text))
        entry.program = key_file::exec_program(keys->get()).value_or(std::string());
    entry.text = std::move(*text);
    return entry;
}

bool names_this_program(const fs::path& program, const fs::path& install_root) {
    if (!program.is_absolute()) return false;
    if (in_install_tree(program, install_root)) return true;
    return program_file(program) != ProgramFile::other;
}

bool is_own_entry(const DesktopEntry& entry, const OwnEntry& own) {
    if (entry.kind != DesktopEntry::Kind::file || entry.linked || !entry.text || entry.program.empty())
        return false;
    const auto matches = [&](const OwnEntryText& own_text) {
        const auto text = own_text(entry.program);
        return text && *text == *entry.text;
    };
    return std::ranges::any_of(own_texts(own), matches) &&
           names_this_program(entry.program, own.install_root);
}

std::expected<EntryStep, std::string> write_own_entry(const OwnEntry& own, const fs::path& program,
                                                      const WriteWhere& write_where) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto entry = read_desktop_entry(own.path);
        if (!entry) return std::unexpected(entry.error());
        EntryStep step;
        step.standing = !entry->stands()            ? Standing::absent
                        : is_own_entry(*entry, own) ? Standing::own
                                                    : Standing::users;
        step.entry = std::move(*entry);
        if (!write_where(step.standing, step.entry)) return step;
        const auto text = own.text(program);
        if (!text) return std::unexpected(text.error());
        if (!step.entry.linked && step.entry.text == *text) return step;
        const auto replaced = replace_file(own.path, *text, step.entry.at, step.entry.file);
        if (!replaced) return std::unexpected(replaced.error());
        if (*replaced == Replaced::done) {
            step.written = true;
            return step;
        }
    }
    return std::unexpected(std::string("l’entrée a changé pendant son écriture ; elle reste telle quelle"));
}

std::expected<EntryRemoval, std::string> remove_own_desktop_entry(const OwnEntry& own) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A link stays whatever it leads to: the file behind it is never read.
        struct stat st {};
        if (::lstat(own.path.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return EntryRemoval::absent;
            return std::unexpected(sync::os_error_text(errno));
        }
        if (S_ISLNK(st.st_mode)) return EntryRemoval::kept;
        const auto entry = read_desktop_entry(own.path);
        if (!entry) return std::unexpected(entry.error());
        if (!entry->stands()) return EntryRemoval::absent;
        if (!is_own_entry(*entry, own)) return EntryRemoval::kept;
        // The file removed is the file read: one saved there since (a user's editor) is read again.
        if (!still_as_read(own.path, *entry->at, entry->file)) continue;
        if (sync::disk().unlinkat(AT_FDCWD, own.path.c_str(), 0) != 0) {
            if (errno == ENOENT) return EntryRemoval::absent;
            return std::unexpected(sync::os_error_text(errno));
        }
        return EntryRemoval::removed;
    }
    return std::unexpected(std::string("l’entrée a changé pendant sa suppression ; elle reste telle quelle"));
}

void remove_desktop_file_leftovers(const OwnEntry& own) {
    const auto folder = own.path.parent_path();
    const auto entry_name = own.path.filename().string();
    const auto texts = own_texts(own);
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!is_entry_leftover_name(name, entry_name)) continue;
        // Opened without following a link or waiting on a pipe.
        const sync::FileHandle file(
            ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size > static_cast<off_t>(kOwnTextLimit))
            continue;
        // A writer's fresh file, not locked yet or where there are no locks, is not old enough.
        if (std::time(nullptr) - st.st_mtim.tv_sec < kLeftoverAge.count()) continue;
        // A writer at work holds its lock; where the file system has no locks, age alone tells.
        if (sync::disk().flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
        const auto text = sync::read_at_most(file.get(), static_cast<std::size_t>(st.st_size));
        if (!text ||
            std::ranges::none_of(texts, [&](const auto& own_text) { return begins_text(*text, own_text); }))
            continue;
        if (sync::disk().unlinkat(AT_FDCWD, it->path().c_str(), 0) != 0 && errno != ENOENT) {
            log::get("zorvik_drive_lib::updater")
                ->warn("fichier temporaire non supprimé ({}): {}", api::debug_quote(it->path().string()),
                       sync::os_error_text(errno));
        }
    }
}

}  // namespace zorvik::app
