#pragma once

// The desktop entries of an installation: the launcher, and the start-at-log-in entry when it is
// the program's own, both naming the program through `current` so that they follow every update.

#include <expected>
#include <filesystem>
#include <string>

#include "app/updates/install_layout.hpp"

namespace zorvik::app {

// {applications}/quebec.zorvik.fichiers.desktop and its text: Exec and Icon through `current`,
// or the refusal of desktop_exec_value when the install path cannot be carried by an entry.
std::filesystem::path launcher_entry_path(const InstallLayout& layout);
std::expected<std::string, std::string> launcher_entry_text(const InstallLayout& layout);

// The launcher, and the autostart entry when it is the program's own (is_own_entry: its Exec
// starts the stable path) and starts, are written again. Neither stops the installation, whose
// version starts through `current` whatever they hold: what cannot be written (a folder standing
// there, a path that no entry can carry, a failed write) is left as it was, with a warning. Start
// at log-in is never turned on here: an entry that is absent, that the desktop reads as off, a
// link to the user's own file (a dotfile) or the user's own entry (a wrapper that starts the
// program after a delay, say) stays byte for byte, and the file behind a link is never written.
void write_entries(const InstallLayout& layout);

// Removes the launcher and the autostart entry when they are the program's own (is_own_entry); a
// link, never read, the user's file behind it and anything else stay. A failure at one does not
// stop the other: the error names each that failed ("désinstallation impossible (lanceur) : {}",
// "désinstallation impossible (lancement au démarrage) : {}", joined by " ; "). True when one
// was removed.
std::expected<bool, std::string> remove_entries(const InstallLayout& layout);

}  // namespace zorvik::app
