#pragma once

// Start at log-in through the desktop's autostart folder: one entry that launches the program
// with the single argument "--autostart", read as the desktops read it (autostart_reading), the
// user's entry hiding one of the same name in the system's folders (an administrator's).

#include <expected>
#include <filesystem>
#include <string>

#include "app/entries/autostart_reading.hpp"
#include "app/entries/own_entry.hpp"

namespace zorvik::app {

// "$XDG_CONFIG_HOME/autostart/quebec.zorvik.fichiers.desktop" (else ~/.config/...).
std::filesystem::path autostart_entry_path(const std::filesystem::path& config_dir);

// The entry's text for the program at `program`, which names it twice: in Exec, and in TryExec,
// so that an entry left by a build whose folder was deleted is not started by the desktops. The
// refusal of desktop_exec_value for a path that no entry can carry.
std::expected<std::string, std::string> autostart_entry_text(const std::filesystem::path& program);

// The user's entry that turns off an entry of the same name in the system's folders, as the
// autostart specification says (Hidden=true). It names no program, so that the desktops load it
// (and so hide the system's entry) whatever is installed.
std::string autostart_turned_off_text();

// The entry, with every text that is the program's own there: this version's, and those of
// released versions (the version each wrote them in; they have no TryExec), for the programs of
// the install tree at `install_root` or those that are this program (names_this_program); and the
// text that turns a system entry off.
OwnEntry autostart_own_entry(const std::filesystem::path& config_dir,
                             const std::filesystem::path& install_root);

// Turns start at log-in on, the user's own choice: writes the program's entry whole, unless the
// entry there starts at log-in already and is the user's (a link to a dotfile, a wrapper of
// theirs): then it stays. Whatever else stands there is replaced (a link only: the file behind
// it stays as it was), so that the desktop starts the program. The error is write_own_entry's.
std::expected<void, std::string> enable_start_at_login(const std::filesystem::path& config_dir,
                                                       const std::filesystem::path& program,
                                                       const std::filesystem::path& install_root);
// The first run's switch-on, which writes only where nothing stands at the entry, or over the
// program's own entry (is_own_entry: one of its texts, for a program that is this one, a build's
// say, which then names `program`). Anything else is the user's and stays byte for byte: a file
// edited by hand, a copy that starts a wrapper, a link and what it leads to, a folder, the entry
// that turns a system entry off. The answer is whether the desktop starts the program at log-in
// afterwards (start_at_login_state); an entry of the user's is told in an info line, which says
// whether the program starts at log-in. The error is write_own_entry's.
std::expected<bool, std::string> enable_start_at_login_first_run(const std::filesystem::path& config_dir,
                                                                 const std::filesystem::path& program,
                                                                 const std::filesystem::path& install_root);
// Turns it off. Where an entry of the system's folders would start once the user's is gone, the
// user's entry becomes the one that turns it off (autostart_turned_off_text), over nothing, the
// program's own entry or a link (never followed); elsewhere the program's own entry (either text)
// or a link goes. An entry of the user's (a file, a folder) stays as it is: where the program
// still starts at log-in through it, the refusal says so. The other errors are the reading's and
// the writing's.
std::expected<void, std::string> disable_start_at_login(const std::filesystem::path& config_dir,
                                                        const std::filesystem::path& install_root);

// Whether the desktop of this session starts the program at log-in: the user's entry and those of
// the same name in the system's folders, read as the desktops read them (starts_at_login), on
// only where both start it.
std::expected<bool, std::string> start_at_login_state(const std::filesystem::path& config_dir);

}  // namespace zorvik::app
