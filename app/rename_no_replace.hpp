#pragma once

// A rename that never takes the place of what stands at its destination, also on a file system
// without renameat2's flags (NFS).

#include <expected>

namespace zorvik::app {

// Renames `from` in the folder open as `from_dir` to `to` in the folder open as `to_dir`
// (AT_FDCWD: paths), links never followed, through the disk in use, only while nothing stands at
// `to`: renameat2's RENAME_NOREPLACE, or where the file system has no flags for it (EINVAL), a
// look that nothing stands there just before a plain rename. The error is the errno: EEXIST when
// something stands there.
std::expected<void, int> rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);

}  // namespace zorvik::app
