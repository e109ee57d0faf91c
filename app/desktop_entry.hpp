#pragma once

// The program's desktop entries (the launcher and the start-at-log-in entry): their values
// written as the desktop entry format says, each file written whole, read back as the desktop
// reads it, and removed only when it is the program's own.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zorvik::app {

// A path as a value of type string: a backslash written "\\", a line feed, a tab and a carriage
// return "\n", "\t" and "\r", a leading space "\s". A path with another control character, or
// that is not UTF-8, cannot be carried by an entry: "le chemin « {} » ne peut pas figurer dans une
// entrée de bureau : il contient un caractère de contrôle ou n’est pas de l’UTF-8", the path shown
// escaped.
std::expected<std::string, std::string> desktop_path_value(const std::filesystem::path& path);

// The value of an Exec key that starts `program` followed by `arguments`, the program's own
// fixed words, which need no quoting. The program is one quoted argument (double quotes, with
// ", `, $ and \ escaped by a backslash), and the whole is then written as a value of type string,
// so that a backslash of the path becomes four. Fails as desktop_path_value does, and for a path
// with a "%", which the desktop cannot start from an entry (it looks for the program before it
// reads "%%" as "%"): "le chemin « {} » ne peut pas figurer dans la commande d’une entrée de
// bureau : le bureau ne lit pas le caractère « % » dans le chemin d’un programme".
std::expected<std::string, std::string> desktop_exec_value(const std::filesystem::path& program,
                                                           std::string_view arguments = {});

// Writes a desktop entry whole, creating its folder: under a fresh hidden name beside it
// (".{name}.XXXXXX", created exclusively, so nothing planted there is opened), synced, then
// renamed over it through the disk in use, so that whatever stands at the entry (a link, a
// second name of another file, a pipe) is replaced, never opened or followed. A failure leaves
// no temporary behind; the error is "{} (os error {})" (a folder at the entry: "Is a directory").
std::expected<void, std::string> write_desktop_file(const std::filesystem::path& path, std::string_view text);

// What stands at a desktop entry, read as the desktop reads it: through a link, but only a
// regular file, opened without waiting, checked before it is read, and read no further than
// kDesktopEntryReadLimit bytes; then parsed as a key file by the desktop's own library.
struct DesktopEntry {
    enum class Kind {
        absent,      // nothing there, a link that leads nowhere, or a file on the way to it
        file,        // a regular file, at the entry or behind a link
        not_a_file,  // a folder, pipe, device or socket (behind a link too), or a loop of links
    };
    Kind kind = Kind::absent;
    // A symbolic link stands at the entry: the file behind it is the user's (a dotfile, say).
    bool linked = false;
    // The desktop starts it at log-in: a file that the desktop loads (it reads as a key file whose
    // first group is "Desktop Entry", with "Type=Application" and an Exec that splits as shell
    // words), not hidden ("Hidden" a true boolean) and not turned off: "X-GNOME-Autostart-enabled"
    // absent or a true boolean, since the desktop takes any other value of it ("False", "no",
    // nothing) as off. A file longer than the limit is not read whole, so it never counts as
    // started; nor does anything but a file.
    bool starts = false;
    // The program that its Exec key starts, split as the desktop splits it; empty when none.
    std::string program;
};
inline constexpr std::size_t kDesktopEntryReadLimit = 64 * 1024;
std::expected<DesktopEntry, std::string> read_desktop_entry(const std::filesystem::path& path);

// Whether the entry is the program's own: a regular file (not a link) whose Exec key starts
// `program`. A user's entry (a wrapper that starts it after a delay, say) starts another program.
bool is_own_entry(const DesktopEntry& entry, const std::filesystem::path& program);

// Removes the entry at `path` when it is the program's own (is_own_entry). Anything else stays: a
// link, whose file behind it is never read, a folder, a file that starts another program. True
// when it was removed; the error is "{} (os error {})".
std::expected<bool, std::string> remove_own_desktop_entry(const std::filesystem::path& path,
                                                          const std::filesystem::path& program);

}  // namespace zorvik::app
