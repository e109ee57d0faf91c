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

// Turns start at log-in on: writes the entry whole, replacing whatever stands there (a link
// included: the file behind it stays as it was). An entry that already starts through a link the
// user keeps (a dotfile) is left as it is. The error is the refusal of autostart_entry_text or
// "{} (os error {})".
std::expected<void, std::string> enable_start_at_login(const std::filesystem::path& config_dir,
                                                       const std::filesystem::path& program);
// The first run's switch-on: only where nothing stands at the entry. Whatever stands there and
// the desktop does not start is the user's choice (a file turned off by "Hidden=true" or
// "X-GNOME-Autostart-enabled=false", a link to one, a link to something other than a regular
// file or to nothing, a folder): it stays exactly as it is, with the info line
// "lancement au démarrage laissé désactivé : l’entrée {} le désactive", and the answer is false.
// Anything else goes as enable_start_at_login: true, the program starts at log-in. The error is
// read_desktop_entry's or enable_start_at_login's.
std::expected<bool, std::string> enable_start_at_login_first_run(const std::filesystem::path& config_dir,
                                                                 const std::filesystem::path& program);
// Turns it off: removes the entry (a link goes, the file behind it stays); an absent entry is not
// an error.
std::expected<void, std::string> disable_start_at_login(const std::filesystem::path& config_dir);

// Whether the desktop starts the program at log-in: the entry, read as the desktop reads it
// (read_desktop_entry), is a file that starts.
std::expected<bool, std::string> start_at_login_state(const std::filesystem::path& config_dir);

}  // namespace zorvik::app
