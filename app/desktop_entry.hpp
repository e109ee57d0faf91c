#pragma once

// The program's desktop entries (the launcher and the start-at-log-in entry): their values
// written as the desktop entry format says, each file written whole, read back as the desktop
// reads it, and written over or removed only when it is exactly what the program wrote.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// (".{name}.XXXXXX", created exclusively, so nothing planted there is opened, and locked while it
// is written, so that a clean-up never takes it for what a killed writer left), synced, then
// renamed over it through the disk in use, so that whatever stands at the entry (a link, a
// second name of another file, a pipe) is replaced, never opened or followed. A failure leaves
// no temporary behind; the error is "{} (os error {})" (a folder at the entry: "Is a directory").
std::expected<void, std::string> write_desktop_file(const std::filesystem::path& path, std::string_view text);

// Where the desktop reads an entry: the desktops of the session, in order (XDG_CURRENT_DESKTOP,
// split at ":"), against which OnlyShowIn and NotShowIn are read, and the user's configuration
// folder, in which X-GNOME-Autostart-Condition looks for its files.
struct DesktopSession {
    std::vector<std::string> desktops;
    std::filesystem::path config_dir;
};
// The session this process runs in, for the configuration folder `config_dir`.
DesktopSession desktop_session(const std::filesystem::path& config_dir);

// What stands at a desktop entry, read as the desktop reads it: through a link, but only a
// regular file, opened without waiting, checked before it is read, and read no further than
// kDesktopEntryReadLimit bytes.
struct DesktopEntry {
    enum class Kind {
        absent,      // nothing there, a link that leads nowhere, or a file on the way to it
        file,        // a regular file, at the entry or behind a link
        not_a_file,  // a folder, pipe, device or socket (behind a link too), or a loop of links
    };
    Kind kind = Kind::absent;
    // A symbolic link stands at the entry: the file behind it is the user's (a dotfile, say).
    bool linked = false;
    // The file's bytes, when it was read whole (a file within the limit).
    std::optional<std::string> text;
    // The program that its Exec key starts, split as the desktop splits it; empty when none.
    std::string program;

    // Something stands at the entry, even a link that leads nowhere: it is not for the program
    // to write there unless it is the program's own.
    bool stands() const { return kind != Kind::absent || linked; }
};
inline constexpr std::size_t kDesktopEntryReadLimit = 64 * 1024;
std::expected<DesktopEntry, std::string> read_desktop_entry(const std::filesystem::path& path);

// Whether the desktop of `session` starts the entry at log-in, as the desktops read it:
//  - it loads it: a file read whole, UTF-8 throughout, as a key file whose first group is
//    "Desktop Entry", with "Type=Application", an Exec that splits as shell words, and a TryExec,
//    when given, that names a program found (as a path or on PATH); that the Exec program exists
//    is not asked (it may be installed later);
//  - it is shown in the session: OnlyShowIn and NotShowIn read against its desktops, the first
//    of them named in either deciding, and an OnlyShowIn naming none of them hiding it;
//  - it is not hidden: "Hidden" absent or a false value as systemd's autostart generator reads
//    it (0, no, n, false, f, off, whatever their case): "True" or "yes" hide it there, and a
//    value that reads as no boolean keeps that generator from loading the file;
//  - it is not turned off: "X-GNOME-Autostart-enabled" absent or a true boolean as GLib reads it
//    ("true" or "1"; "False", "no" or nothing are off);
//  - its "X-GNOME-Autostart-Condition" holds: "if-exists F" or "unless-exists F", F in the
//    session's configuration folder; a condition of another kind is not for us to judge.
bool desktop_starts(const DesktopEntry& entry, const DesktopSession& session);

// The text that the program writes at one of its entries, for the program at a path; the refusal
// of desktop_exec_value for a path that no entry can carry.
using OwnEntryText = std::function<std::expected<std::string, std::string>(const std::filesystem::path&)>;

// Whether the entry is the program's own: a regular file, not a link, holding exactly the text
// that the program writes for the program its Exec names (an installed program or a build run by
// hand). Anything else is the user's, however close: an entry edited by hand (a delay, another
// argument), a wrapper that starts the program, a file that a link leads to.
bool is_own_entry(const DesktopEntry& entry, const OwnEntryText& own_text);

// Where an entry stands, and what reading or removing it came to.
enum class EntryRemoval {
    removed,  // the program's own entry, gone
    absent,   // nothing stood there
    kept,     // the user's (is_own_entry): it stays as it is, a link never read
};
// Removes the entry at `path` when it is the program's own (is_own_entry). Anything else stays: a
// link, whose file behind it is never read, a folder, a file the user wrote or changed. The
// error is "{} (os error {})", of the reading or of the removal.
std::expected<EntryRemoval, std::string> remove_own_desktop_entry(const std::filesystem::path& path,
                                                                  const OwnEntryText& own_text);

// Removes what writing the entry at `path` left behind when it was stopped (a kill): the files
// ".{name}.XXXXXX" beside it that are regular files, that no writer holds (write_desktop_file
// locks its file while it writes), and whose text is the beginning of what the program writes
// there. Anything else of that name stays. What cannot go is told in the warning line
// "fichier temporaire non supprimé ({}): {}".
void remove_desktop_file_leftovers(const std::filesystem::path& path, const OwnEntryText& own_text);

}  // namespace zorvik::app
