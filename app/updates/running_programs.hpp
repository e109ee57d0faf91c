#pragma once

// What the user's programs run, told by the files themselves (device and inode), never by a
// path: the installer keeps every version folder that one of them runs from.

#include <sys/types.h>

#include <compare>
#include <expected>
#include <set>
#include <string>

#include "app/updates/tree_walk.hpp"

namespace zorvik::app {

// A file told by its identity, whatever path leads to it.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FileId&) const = default;
};

// What the programs of /proc run, each file told by its identity (device and inode), never by a
// path: each program's executable (the file that /proc/PID/exe leads to, whatever path or mount
// namespace it was started through, and wherever it was moved since) and every file it maps,
// its libraries included (the device and inode that /proc/PID/maps gives). Another user's
// programs, and those that end meanwhile, are passed over, and so is this process when `check`
// says so: the install command, which may run from the very version it removes (the
// installation's own `current/bin/zorvik-fichiers-install --uninstall`), is no program of it.
enum class RunningCheck { every_program, all_but_this_process };
std::set<FileId> running_files(RunningCheck check = RunningCheck::every_program);

// Whether a program runs from the entry `name` of the folder open as `dir`: the entry, or a file
// below it, is one of `running`. The walk goes down by descriptors and never follows a link.
// Another file system mounted inside (a folder or a file whose device or mount differs from
// `tree`'s) is not gone into: it is answered as a failure, since a removal would have to leave
// it, and the folder around it, where they are.
std::expected<bool, WalkFailure> runs_from(int dir, const std::string& name, const std::set<FileId>& running,
                                           const MountPlace& tree);

}  // namespace zorvik::app
