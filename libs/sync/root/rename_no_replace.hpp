#pragma once

// The rename that never takes the place of what stands at its destination, the one of the sync
// passes and of the installer, also on a file system without renameat2's flags (NFS). Its calls
// go through the disk in use (disk.hpp), so that tests can fail them or act between them.

#include <expected>
#include <optional>

#include "sync/root/io.hpp"

namespace zorvik::sync {

// Whether renameat2 refused its flags (`code` is its errno): a file system without them (NFS:
// EINVAL), or a kernel or file system without renameat2 (ENOSYS, EOPNOTSUPP).
bool rename_flags_refused(int code);

// Renames `from` in the folder open as `from_dir` to `to` in the folder open as `to_dir`
// (AT_FDCWD: paths), links never followed, only while nothing stands at `to`. The error is the
// errno, EEXIST when something stands there; on any error the item stands at `from` (where the
// flags are refused and a name cannot be taken back, at `to` too: never under no name).
//  - renameat2 with RENAME_NOREPLACE: one step, which refuses an existing name.
//  - Where the flags are refused: anything but a folder gets the new name by a link, which
//    refuses an existing name just as surely; the file moved is the one that the new name then
//    shows (none: ENOENT, the old name standing as it was). The old name then goes as
//    remove_name_of takes it: never from a file saved there since the link, which stays, and a
//    file saved there while the old name is aside stays too. Should the old name not go (the
//    errno of that step), the new one is taken back the same way, never from a file saved
//    there since. Should the new name show another file than the one the old name held
//    (someone put it there since the link), the item stays at its old name: EEXIST.
//    A folder, which cannot be linked, and a file where the file system has no links either,
//    are renamed by a plain rename just after a look that nothing stands at `to`: a plain
//    rename of a folder refuses a file and a folder with anything in it, so what it could
//    replace, made in that instant, is an empty folder; that of a file could replace a file
//    made in that instant.
std::expected<void, int> rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);

// Takes the name `name` (in the folder open as `dir`; AT_FDCWD: a path) away from the file
// `file`, and from no other file: the name is renamed in one step to a fresh private name beside
// it (its own name cut short, random digits, ".tmp": a temporary that a sync never takes for a
// file of the user's), then what was taken is looked at. The file's name goes; anything else (a
// file saved at the name since whoever looked at it last) goes back to its name, as a rename
// that never replaces, and where the name was taken again meanwhile stays under the private
// name, which the log names. Answers the identity of what stood at the name, none when nothing
// did; the error is the errno of the step that failed, what stood at the name then standing
// there again.
std::expected<std::optional<FileId>, int> remove_name_of(int dir, const char* name, FileId file);

}  // namespace zorvik::sync
