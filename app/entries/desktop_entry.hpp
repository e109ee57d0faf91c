#pragma once

// A desktop entry read as the desktop reads it (through a link, but only a regular file, never
// waiting), and whether what stands at a name is still the entry as it was read.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "sync/root/io.hpp"
#include "sync/root/whole_file.hpp"

namespace zorvik::app {

// What stands at a desktop entry, read as the desktop reads it: through a link, but only a
// regular file, opened without waiting, checked before it is read, and read no further than
// kDesktopEntryReadLimit bytes.
struct DesktopEntry {
    enum class Kind {
        absent,      // nothing there, a link that leads nowhere, or a file on the way to it
        file,        // a regular file, at the entry or behind a link
        not_a_file,  // a folder, pipe, device or socket (behind a link too), or a loop of links
    };
    // Where it was read: its file name is the desktop's name for the entry.
    std::filesystem::path path;
    Kind kind = Kind::absent;
    // A symbolic link stands at the entry: the file behind it is the user's (a dotfile, say).
    bool linked = false;
    // The file's bytes, when it was read whole (a file within the limit).
    std::optional<std::string> text;
    // The program that its Exec key starts, split as the desktop splits it; empty when none.
    std::string program;
    // What stood at the entry itself (a link, not what it leads to), none when nothing did; and
    // what was found through it (the file read, or what is not a file), none when nothing was.
    std::optional<sync::FileState> at;
    std::optional<sync::FileState> file;

    // Something stands at the entry, even a link that leads nowhere: it is not for the program
    // to write there unless it is the program's own.
    bool stands() const { return kind != Kind::absent || linked; }
};
// Far beyond any entry (the desktops read files of any size): a larger file is not read.
inline constexpr std::size_t kDesktopEntryReadLimit = 16 * 1024 * 1024;
std::expected<DesktopEntry, std::string> read_desktop_entry(const std::filesystem::path& path);

// Whether what stands at `at` is `read`, though renamed since (sync::FileState::same_but_renamed):
// the same link, leading to the same file unchanged, or the same file, holding the very bytes
// read; nothing, where nothing stood.
bool is_as_read(const sync::Place& at, const DesktopEntry& read);

}  // namespace zorvik::app
