#pragma once

// Start at log-in through the desktop's autostart folder: one entry that launches the program
// with the single argument "--autostart", read as the desktop reads it.

#include <expected>
#include <filesystem>
#include <string>

namespace zorvik::app {

// "$XDG_CONFIG_HOME/autostart/quebec.zorvik.fichiers.desktop" (else ~/.config/...).
std::filesystem::path autostart_entry_path(const std::filesystem::path& config_dir);

// The entry's text for the program at `program`; the refusal of desktop_exec_value for a path
// that no entry can carry.
std::expected<std::string, std::string> autostart_entry_text(const std::filesystem::path& program);

// Turns start at log-in on, the user's own choice: writes the program's entry whole, replacing
// whatever stands there (a link included: the file behind it stays as it was). An entry that
// already starts through a link the user keeps (a dotfile) is left as it is. The error is the
// refusal of autostart_entry_text or "{} (os error {})".
std::expected<void, std::string> enable_start_at_login(const std::filesystem::path& config_dir,
                                                       const std::filesystem::path& program);
// The first run's switch-on, which writes only where nothing stands at the entry, or over the
// program's own entry (is_own_entry: exactly its text, for whatever program it names, a build's
// say, which then names `program`). Anything else is the user's and stays byte for byte: a file
// edited by hand, a wrapper, a link and what it leads to, a folder. The answer is whether the
// desktop starts the program at log-in afterwards (start_at_login_state); an entry of the user's
// is told in the info line "lancement au démarrage laissé tel quel : l’entrée {} est celle de
// l’utilisateur" when it starts, "lancement au démarrage laissé désactivé : l’entrée {} le
// désactive" when it does not. The error is read_desktop_entry's or write_desktop_file's.
std::expected<bool, std::string> enable_start_at_login_first_run(const std::filesystem::path& config_dir,
                                                                 const std::filesystem::path& program);
// Turns it off: removes the entry (a link goes, the file behind it stays); an absent entry is not
// an error.
std::expected<void, std::string> disable_start_at_login(const std::filesystem::path& config_dir);

// Whether the desktop of this session starts the program at log-in: the entry, read as the
// desktops read it (desktop_starts).
std::expected<bool, std::string> start_at_login_state(const std::filesystem::path& config_dir);

}  // namespace zorvik::app
