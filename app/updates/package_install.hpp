#pragma once

// The installation of an update package into the user's install tree (install_layout.hpp); its
// removal is package_uninstall.hpp's. A package is unpacked into a new folder, synced to disk and
// only then made current, so that a stop at any point leaves a version that starts. The previous
// version stays until the next installation.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/updates/install_common.hpp"
#include "app/updates/install_entries.hpp"
#include "app/updates/install_layout.hpp"
#include "app/updates/install_steps.hpp"
#include "app/updates/package_reading.hpp"
#include "app/updates/running_programs.hpp"

namespace zorvik::app {

// The path to start the program with: the same path through `current` when `program` lies in a
// version folder of the layout (told as an installation tells it: by the identity of the
// `versions` folder that the install folder holds, never through a link there, against the
// folders on the program's resolved path, so that a home folder reached through a link is
// recognised), else the stable path when an installed version is current, else `program` itself
// (a build run from its build folder, with nothing installed).
std::filesystem::path program_launch_path(const InstallLayout& layout, const std::filesystem::path& program);

// Unpacks `archive` as version `version` and makes it current, in order:
//  0. the install tree's folder is opened once (a link there or on its path is followed at this
//     point only) and everything after goes through that descriptor, never following a link; the
//     tree's lock is taken, or the installation fails at once with "une opération de mise à jour
//     est déjà en cours"; what earlier runs left out of reach (below, step 5) goes, whatever comes
//     of this one; the archive is surveyed (survey_package); a package for the version a program
//     runs from (a program whose executable or a file it maps is a file of that folder, told by
//     device and inode, whatever path or mount namespace it runs through, or one that holds the
//     mark of that folder's program, seen from any PID namespace) or the version `current` leads
//     to (told by the identity of the folder) is refused; the disk must have room for what the
//     package unpacks to. Nothing is unpacked before these;
//  1. unpack into a fresh folder beside the versions: only regular files, folders and symlinks
//     that stay inside the tree; absolute names, "..", hard links and every other kind of entry
//     are refused; every file and folder is synced; the tree must hold an executable program;
//  2. place it as versions/{version} (an older folder of that name, neither running nor current,
//     is removed first, as in step 5); another build of the version `current` leads to takes that
//     folder's place in one exchange, or where the file system has none (NFS) by moves of
//     `current` to the new tree, then to the old one out of the version's name, so that `current`
//     leads to a whole tree at every instant (back to the version's folder in step 4); those two
//     trees' names say which version they are builds of, so that an installation of that version
//     run again after a stop there ends as the replacement would have (every version kept, the
//     other build gone);
//  3. write the desktop entries through `current` (write_entries): the launcher, and the
//     autostart entry only where the program's own stands; an update never turns start at
//     log-in on, and every entry of the user's stays byte for byte. What cannot be written (a
//     folder there, say) is skipped with a warning under `zorvik_drive_lib::updater`: the
//     installation goes on;
//  4. switch `current` to it by renaming a new link over the old one; a folder there (a copy of a
//     version, as a restore that does not keep links leaves one) goes out of reach in the same
//     step where the file system has an exchange (else moved just before the link takes its
//     place), as a tree being unpacked, which step 5 removes unless a program runs from it;
//  5. remove the versions other than this one, the previous one and those programs run from:
//     each is first moved into a private folder of `versions`, out of reach of every path that
//     starts a program, then what runs is looked at again (a folder a program was started from
//     meanwhile goes back), and only then is it removed, walking down by descriptors: a folder
//     moved out of the tree meanwhile skipped, never followed, a mount point inside (another file
//     system, a bind mount) left as it is; what earlier installations and removals left, already
//     out of reach, is removed where it stands (never the tree `current` leads to, where an
//     interrupted replacement left it), and so is the install command an interrupted
//     uninstallation left, unless `current` leads to it. What cannot go stays, with a warning in
//     the log.
// What runs is looked at with `check` (running_files, runs_from): the install command leaves
// itself out. When /proc cannot be read (running_files' error), nothing could be told running:
// the installation is refused, "installation impossible : {why}", before anything is unpacked
// (in step 5, nothing is removed, with a warning). The lock is held until the end, and let go on
// every path. The error is a French sentence, in which texts from the package or the caller (the
// version, an entry's name) are escaped.
std::expected<void, std::string> install_package(const InstallLayout& layout, std::string_view version,
                                                 std::string_view archive,
                                                 const InstallCheckpoint& checkpoint = {},
                                                 const UnpackLimits& limits = {},
                                                 const RunningCheck& check = {});

}  // namespace zorvik::app
