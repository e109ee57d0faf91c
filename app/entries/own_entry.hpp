#pragma once

// What is the program's own at one of its desktop entries (the launcher, the start-at-log-in
// entry): a regular file holding exactly a text the program writes or wrote there, for a program
// that is this one. Anything else is the user's, however close.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/entries/desktop_entry.hpp"

namespace zorvik::app {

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
    // The text that turns off an entry of the same name in the system's folders, for no program;
    // empty where the entry has none.
    std::string turned_off = {};
};

// Every text of the program's at the entry that names a program: this version's, then the
// released versions'.
std::vector<OwnEntryText> own_texts(const OwnEntry& own);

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

// Whether the entry is the program's own text that turns a system entry off (`turned_off`): a
// regular file, not a link, holding exactly that text.
bool is_own_turned_off(const DesktopEntry& entry, const OwnEntry& own);

}  // namespace zorvik::app
