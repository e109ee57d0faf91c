#pragma once

// The rename that never takes the place of what stands at its destination, the one of the sync
// passes and of the installer, also on a file system without renameat2's flags (NFS). Its calls
// go through the disk in use (disk.hpp), so that tests can fail them or act between them.

#include <expected>

namespace zorvik::sync {

// Whether renameat2 refused its flags (`code` is its errno): a file system without them (NFS:
// EINVAL), or a kernel or file system without renameat2 (ENOSYS, EOPNOTSUPP).
bool rename_flags_refused(int code);

// Renames `from` in the folder open as `from_dir` to `to` in the folder open as `to_dir`
// (AT_FDCWD: paths), links never followed, only while nothing stands at `to`. The error is the
// errno, EEXIST when something stands there; on any error nothing has changed (but below).
//  - renameat2 with RENAME_NOREPLACE: one step, which refuses an existing name.
//  - Where the flags are refused: anything but a folder gets the new name by a link, which
//    refuses an existing name just as surely, then loses the old name, unless another file (a
//    save) stands there by then, which stays. Should the old name not go, the new one is taken
//    back and the error is the unlink's. A folder, which cannot be linked, and a file where the
//    file system has no links either, are renamed by a plain rename just after a look that
//    nothing stands at `to`: a plain rename of a folder refuses a file and a folder with
//    anything in it, so what it could replace, made in that instant, is an empty folder; that
//    of a file could replace a file made in that instant.
std::expected<void, int> rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);

}  // namespace zorvik::sync
