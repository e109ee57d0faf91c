#pragma once

// The desktop entries of an installation: the launcher, and the start-at-log-in entry when it is
// the program's own, both naming the program through `current` so that they follow every update.
// An entry is the program's own only when it holds exactly a text the program writes or wrote,
// for a program that is this one (is_own_entry); every other entry is the user's, and stays byte
// for byte.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/entries/own_entry.hpp"
#include "app/updates/install_layout.hpp"

namespace zorvik::app {

// {applications}/quebec.zorvik.fichiers.desktop.
std::filesystem::path launcher_entry_path(const InstallLayout& layout);
// The launcher's text for the program at `program` of an installed tree: Exec that program, Icon
// the tree's, and the action "Quitter Zorvik Fichiers" (the program with "--quit"), which the
// desktop offers on the launcher where no tray is; or the refusal of desktop_exec_value when no
// entry can carry the path.
std::expected<std::string, std::string> launcher_entry_text(const std::filesystem::path& program);
// The launcher, with every text that is the program's own there: this version's, and those of
// released versions (the version each wrote them in; they have no action), for the installation's
// programs or those that are this program.
OwnEntry launcher_own_entry(const InstallLayout& layout);

// Writes the entries for the stable path through `current`, never turning start at log-in on:
//  - the launcher where nothing stands, or where the program's own launcher stands;
//  - the autostart entry only where the program's own entry stands (is_own_entry: a text the
//    program writes or wrote, for a program that is this one, a build run by hand say, which then
//    follows the installation).
// Anything else at an entry is the user's (a link and what it leads to, an entry edited by hand, a
// copy that starts a wrapper, an entry turned off) and stays byte for byte, told in an info line;
// so does the program's entry that turns a system entry off, silently. Neither stops
// the installation, whose version starts through `current` whatever they hold: what cannot be
// read or written (a folder standing there, a path that no entry can carry, a failed write) is
// left as it was, with a warning.
void write_entries(const InstallLayout& layout);

// What became of the entries at an uninstallation.
struct EntriesRemoval {
    bool removed = false;                     // one of the program's own entries went
    std::vector<std::filesystem::path> kept;  // the user's, left as they are
    std::vector<std::string> failed;          // "l’entrée « {} » reste : {cause}", one per entry
};
// Removes the launcher and the autostart entry when they are the program's own
// (remove_own_desktop_entry); a link, never read, the user's file behind it and anything else stay. Each
// entry is tried whatever became of the other. What killed writers left goes too.
EntriesRemoval remove_entries(const InstallLayout& layout);

// Removes what writers killed while writing the entries left beside them.
void remove_entry_leftovers(const InstallLayout& layout);

}  // namespace zorvik::app
