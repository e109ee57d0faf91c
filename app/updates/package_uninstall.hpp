#pragma once

// The removal of the user's installation (install_layout.hpp), by the installation's own command
// (zorvik-fichiers-install --uninstall): every version, the program's own entries and `current`,
// so that whenever it stops the program starts, or the same command finishes it, or nothing is left.

#include <expected>
#include <filesystem>
#include <string>

#include "app/updates/install_entries.hpp"
#include "app/updates/install_layout.hpp"
#include "app/updates/install_steps.hpp"
#include "app/updates/running_programs.hpp"

namespace zorvik::app {

// What an uninstallation came to: whether anything was installed (a version, `current` or one of
// the program's own entries), and what became of the entries (remove_entries: those kept as the
// user's, those that could not go, with their causes).
struct Uninstalled {
    bool installed = false;
    EntriesRemoval entries;
};

// Removes every installed version of the layout, then the program's own entries (remove_entries),
// then `current`, under the install tree's lock ("une opération de mise à jour est déjà en cours"
// when another installation holds it), as an installation's step 5 removes (install_package); the emptied
// tree goes too (its `versions` folder, lock file and folder, when nothing else is left there). Refused while
// a program runs from a version folder (looked at with `check`, as install_package does, before and again
// after the versions were moved out of reach; the refusal names the version), or when what runs cannot be
// looked at ("désinstallation impossible : {why}"): nothing is removed then. Before anything is moved,
// `command` (this process's install command) is put in a folder of its own in the install tree and `current`
// is pointed at it, so that whenever the uninstallation stops (a kill, a power cut), the program no longer
// starts and the installation's own command, current/bin/zorvik-fichiers-install --uninstall, finishes it;
// what stood at `current` when it was no link (a file, a folder) goes into that folder, to go with it, before
// the command (the command goes last, so that it is there at every stop before the end); `current` goes back
// where it led, or what stood there back at its place, when nothing was removed. When a version cannot go (a
// folder that cannot be listed or removed), the error says what stays and where, "désinstallation
// incomplète : {cause} ; ...", with every cause and that command; when the version `current` named
// stayed whole with its own install command, `current` leads to it again. An entry that cannot go
// does not keep the rest from going: it is told in the answer. Without an install tree, only the
// entries are looked at.
std::expected<Uninstalled, std::string> uninstall_versions(
    const InstallLayout& layout, const RunningCheck& check = {},
    const std::filesystem::path& command = "/proc/self/exe", const UninstallCheckpoint& checkpoint = {});

}  // namespace zorvik::app
