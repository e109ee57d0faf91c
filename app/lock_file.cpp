// A lock file held with flock (see lock_file.hpp).

#include "app/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace zorvik::app {

std::expected<sync::FileHandle, int> open_lock_file(int dir, const char* name) {
    sync::FileHandle file(::openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return std::unexpected(errno);
    return file;
}

std::expected<bool, int> lock_exclusive(int fd, bool wait) {
    // A signal that interrupts the call gives EINTR, and the loop asks again. Without `wait`,
    // LOCK_NB turns a lock held elsewhere into EWOULDBLOCK at once, which is an answer and not an
    // error.
    while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (!wait && errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return std::unexpected(errno);
    }
    return true;
}

}  // namespace zorvik::app
