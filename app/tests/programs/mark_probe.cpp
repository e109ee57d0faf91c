// A library that a test preloads into the program: its constructor, which runs before the
// program's main and before the constructors of the libraries it does not need itself, says
// whether the program's mark is already held on the program's file, then ends the process before
// anything of the program starts.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

[[gnu::constructor]] void probe_the_mark() {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // Another open file description of this process's file: the program's locks meet it.
    const bool read_lock = fd >= 0 && ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    const bool shared = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    std::printf("marque : verrou de lecture %s, flock %s\n", read_lock ? "tenu" : "absent",
                shared ? "tenu" : "absent");
    std::fflush(stdout);
    ::_exit(0);
}

}  // namespace
