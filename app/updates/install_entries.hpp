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

// The launcher, and the autostart entry when it is the program's own and starts, name the
// stable path. Neither stops the installation, whose version starts through `current` whatever
// they hold: what cannot be written (a folder standing there, a path that no entry can carry, a
// failed write) is left as it was, with a warning. Start at log-in is never turned on here: an
// entry that is absent, turned off, or a link to the user's own file (a dotfile) stays as it is,
// and the file behind a link is never written.
void write_entries(const InstallLayout& layout);

// Removes the launcher and the autostart entry when they are the program's own (regular files
// that start the stable path); a link, the user's file behind it and anything else stay.
std::expected<void, std::string> remove_entries(const InstallLayout& layout);

}  // namespace zorvik::app
