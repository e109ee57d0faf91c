#pragma once

// The install command that an uninstallation leaves `current` leading to, so that whenever it
// stops (a kill, a power cut) the same command finishes it; what stood at `current` set beside
// it, and both removed at the end, the command last.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/updates/install_steps.hpp"
#include "app/updates/install_tree.hpp"

namespace zorvik::app {

// The install command that an uninstallation leaves `current` leading to while it removes: the
// folder of the install folder that holds it, and what `current` led to before (the link's text;
// none when there was none, or when it was no link: then what stood there lies in that folder, as
// `current`), for a refusal to put back.
struct CommandLeft {
    std::string folder;
    std::optional<std::string> before;
    bool set_aside = false;
};

// Puts `command` as {folder}/bin/zorvik-fichiers-install in a fresh folder of the install folder
// (".uninstalling-{random}"), then points `current` at that folder: from then on the program no
// longer starts, and the installation's own command (current/bin/zorvik-fichiers-install
// --uninstall) finishes the uninstallation, whenever it stops. What stands at `current` and is
// no link goes into that folder (point_current_setting_aside). The error is the refusal; nothing is
// left of it then, unless `current` leads to it already, or what stood at `current` could not go
// back from it (the refusal then says where it is). `stop_at` is called once the command is placed and once
// `current` leads to it; its error stops there.
std::expected<CommandLeft, std::string> leave_install_command(const InstallTree& tree,
                                                              const std::filesystem::path& command,
                                                              const UninstallCheckpoint& stop_at);

// `current` back to what it led to before leave_install_command, and the command's folder gone,
// once an uninstallation removed nothing or kept the version `current` named whole. What cannot
// go back stays as it is, with a warning: the install command still finishes the uninstallation.
void take_back(const InstallTree& tree, const CommandLeft& left);

// Removes `name` from the folder open as `dir` (remove_tree_at): a folder that holds an install
// command, bin/zorvik-fichiers-install (the one an uninstallation left `current` leading to, or a
// copy of a version standing at `current`), loses that command last, so that stopped anywhere
// before its end the command is still there to finish the uninstallation. Everything else goes
// first, `emptied` called each time a folder of it has been emptied (false stops the walk); when
// something of it stays, the command stays too, and the answer is that failure, its path from
// `dir`.
std::optional<sync::WalkFailure> remove_command_last(int dir, const std::string& name,
                                                     const sync::MountPlace& mount,
                                                     const std::function<bool()>& emptied);

// The install commands that uninstallations left in the install folder, the one `current` leads
// to last, and what stood at `current` with it, before its command (remove_command_last, `emptied`
// called each time a folder of it has been emptied, false stopping there). The cause of what stays
// of that one, which then still finishes the uninstallation.
std::optional<std::string> remove_install_commands(const InstallTree& tree,
                                                   const std::function<bool()>& emptied);

}  // namespace zorvik::app
