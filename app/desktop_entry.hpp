#pragma once

// The program's desktop entries (the launcher and the start-at-log-in entry): their values
// written as the desktop entry format says, each file written whole, read back as the desktop
// reads it, and written over or removed only when it is the program's own: a text the program
// writes or wrote, for a program that is this one.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/root/io.hpp"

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
    // What stood at the entry itself (a link, not what it leads to), none when nothing did; and
    // the file that was read, through a link too.
    std::optional<sync::FileState> at;
    std::optional<sync::FileState> file;

    // Something stands at the entry, even a link that leads nowhere: it is not for the program
    // to write there unless it is the program's own.
    bool stands() const { return kind != Kind::absent || linked; }
};
// Far beyond any entry (the desktops read files of any size): a larger file is not read.
inline constexpr std::size_t kDesktopEntryReadLimit = 16 * 1024 * 1024;
std::expected<DesktopEntry, std::string> read_desktop_entry(const std::filesystem::path& path);

// The text that the program writes at one of its entries, for the program at a path; the refusal
// of desktop_exec_value for a path that no entry can carry.
using OwnEntryText = std::function<std::expected<std::string, std::string>(const std::filesystem::path&)>;
// A text that a released version wrote at the entry, and that version.
struct PastEntryText {
    std::string_view version;
    OwnEntryText text;
};

// One of the program's entries: where it stands, what is the program's own there, and the
// install tree whose programs are this program.
struct OwnEntry {
    std::filesystem::path path;
    OwnEntryText text;                   // what this version writes
    std::vector<PastEntryText> past;     // what released versions wrote, still the program's own
    std::filesystem::path install_root;  // empty: no installation to look at
};

// Whether `program`, the program an entry starts, is this program: an absolute path that is the
// installation's program (`current`'s or a version folder's in the tree at `install_root`, told
// by the path alone), or whose file is this program (program_file: a build, wherever it lies and
// however it is named), or that leads to nothing (a build since deleted). A wrapper, a script or
// another program never is, nor a path looked up on PATH.
bool names_this_program(const std::filesystem::path& program, const std::filesystem::path& install_root);

// Whether the entry is the program's own: a regular file, not a link, holding exactly one of the
// texts the program writes or wrote there (`own`'s), for the program its Exec names, when that
// program is this one (names_this_program). Anything else is the user's, however close: an entry
// edited by hand (a delay, another argument), a copy that starts a wrapper, a file that a link
// leads to.
bool is_own_entry(const DesktopEntry& entry, const OwnEntry& own);

// What stands at an entry, for the program.
enum class Standing {
    absent,  // nothing (stands() is false)
    own,     // the program's own entry (is_own_entry)
    users,   // anything else: the user's, a link, a folder, a pipe
};
// What one step of writing an entry came to: what stood there as it was read, and whether the
// program's text was written over it.
struct EntryStep {
    Standing standing = Standing::absent;
    DesktopEntry entry;
    bool written = false;
};
// Whether the program writes its text over what stands there.
using WriteWhere = std::function<bool(Standing, const DesktopEntry&)>;
// The one way the program writes one of its entries: reads it, tells what stands there, asks
// `write_where`, and writes this version's text for `program` unless that text stands there
// already (a file, not a link). The file is written under a fresh hidden name beside the entry
// (".{name}.XXXXXX": unnamed while it is written where the file system can, and locked where it
// has locks, so that a clean-up never takes it for what a killed writer left), synced, then
// renamed through the disk in use over the very thing that was read: a link is replaced, never
// followed, and when something else stands there since (a user's file written meanwhile, an
// entry made where there was none), the step starts again from the reading, three times at most,
// then fails with "l’entrée a changé pendant son écriture ; elle reste telle quelle". The other
// errors are read_desktop_entry's, the text's refusal, or "{} (os error {})" of the writing (a
// folder at the entry: "Is a directory"); a failure leaves no temporary behind.
std::expected<EntryStep, std::string> write_own_entry(const OwnEntry& own,
                                                      const std::filesystem::path& program,
                                                      const WriteWhere& write_where);

// Where an entry stands, and what reading or removing it came to.
enum class EntryRemoval {
    removed,  // the program's own entry, gone
    absent,   // nothing stood there
    kept,     // the user's (is_own_entry): it stays as it is, a link never read
};
// Removes the entry when it is the program's own (is_own_entry). Anything else stays: a link,
// whose file behind it is never read, a folder, a file the user wrote or changed. The file removed
// is the file read: when something else stands there since (a user's editor saved there, say), the
// entry is read again and decided again, three times at most, then it stays with "l’entrée a
// changé pendant sa suppression ; elle reste telle quelle". The other errors are "{} (os error
// {})", of the reading or of the removal.
std::expected<EntryRemoval, std::string> remove_own_desktop_entry(const OwnEntry& own);

// Removes what writing the entry left behind when it was stopped (a kill): the files
// ".{name}.XXXXXX" beside it that are regular files, at least kLeftoverAge old, that no writer
// holds locked, and whose text is the beginning of a text of the program's there (for whatever
// program). A writer's file is never taken: it has no name until it is whole where the file
// system can, it is fresh, and it is locked where the file system has locks. Anything else of
// that name stays. What cannot go is told in the warning line "fichier temporaire non supprimé
// ({}): {}".
inline constexpr std::chrono::seconds kLeftoverAge{60};
void remove_desktop_file_leftovers(const OwnEntry& own);

}  // namespace zorvik::app
