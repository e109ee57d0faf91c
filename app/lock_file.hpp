#pragma once

// A lock file held with flock: the user's instance lock and the install tree's installation lock
// open and take theirs through these. The kernel lets a lock go when the last descriptor of its
// open file closes, however the process ends.

#include <expected>

#include "sync/root/io.hpp"

namespace zorvik::app {

// Opens the lock file `name` in the folder open as `dir` (AT_FDCWD: `name` is a path), creating
// it readable by the user alone; a link there is refused (ELOOP), never followed, and the
// descriptor is closed on exec, so that no program this one starts keeps the lock. The error is
// the errno.
std::expected<sync::FileHandle, int> open_lock_file(int dir, const char* name);

// Takes the exclusive lock of the open lock file `fd`, again after an interruption: with `wait`
// until the holder lets it go, else at once or not at all. True when taken, false when another
// open of the file holds it (never with `wait`); the error is the errno.
std::expected<bool, int> lock_exclusive(int fd, bool wait);

}  // namespace zorvik::app
