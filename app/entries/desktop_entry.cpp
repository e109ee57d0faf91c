// Desktop entries read as the desktop reads them (see desktop_entry.hpp).

#include "app/entries/desktop_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "app/entries/desktop_key_file.hpp"

namespace zorvik::app {

// Takes the entry in two steps: lstat describes what stands at the name itself, then the open goes
// through a link to what is behind it. Nothing there is a plain result of kind absent; an error is
// returned only when the answer could not be found out.
std::expected<DesktopEntry, std::string> read_desktop_entry(const std::filesystem::path& path) {
    DesktopEntry entry;
    entry.path = path;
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
            // After a successful lstat this is typically a link that leads nowhere: the kind stays
            // absent, but `at` and `linked` are set, so stands() still holds.
            case sync::IoErrorKind::NotFound:
            case sync::IoErrorKind::NotADirectory:
                return entry;
            case sync::IoErrorKind::NotAFile:
            case sync::IoErrorKind::Link:
                entry.kind = DesktopEntry::Kind::not_a_file;
                // In a loop of links stat fails too, and `file` stays none.
                if (::stat(path.c_str(), &st) == 0) entry.file = sync::FileState::of(st);
                return entry;
            default:
                return std::unexpected(file.error().text);
        }
    }
    entry.kind = DesktopEntry::Kind::file;
    // Taken from the open handle, so the state belongs to the file being read even if the name is
    // replaced meanwhile.
    if (::fstat(file->handle.get(), &st) != 0) return std::unexpected(sync::os_error_text(errno));
    entry.file = sync::FileState::of(st);
    // Kind file without text: glib_loads counts such an entry as loaded, while systemd_starts
    // answers false.
    if (file->size > kDesktopEntryReadLimit) return entry;
    auto text = sync::read_at_most(file->handle.get(), static_cast<std::size_t>(file->size));
    if (!text) return std::unexpected(text.error().text);
    // Parsed before the bytes are moved into the entry; a text that is no key file, or an Exec
    // that does not split, leaves the program empty.
    if (const auto keys = key_file::parse(*text))
        entry.program = key_file::exec_program(keys->get()).value_or(std::string());
    entry.text = std::move(*text);
    return entry;
}

bool is_as_read(const sync::Place& at, const DesktopEntry& read) {
    struct stat st {};
    if (::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return !read.at;
    if (!read.at || !sync::FileState::of(st).same_but_renamed(*read.at)) return false;
    if (read.linked) {
        // The file a link leads to was not renamed: it compares whole.
        if (::fstatat(at.dir, at.name.c_str(), &st, 0) != 0) return !read.file;
        return read.file && sync::FileState::of(st) == *read.file;
    }
    // With no text to compare (not a file, or one beyond the limit), the state alone decides.
    if (!read.text) return true;
    auto file = sync::open_file_to_read(at.dir, at.name.c_str(), sync::AtLink::refuse);
    if (!file) return false;
    // One byte more than was read is asked for, so that a longer file differs: for a text of 300
    // bytes, up to 301.
    const auto text = sync::read_at_most(file->handle.get(), read.text->size() + 1);
    return text && *text == *read.text;
}

}  // namespace zorvik::app
