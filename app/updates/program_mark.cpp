// The running program's mark on its own file, taken by the program and tested by the installer
// (see program_mark.hpp).

#include "app/updates/program_mark.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "sync/root/disk.hpp"
#include "sync/root/io.hpp"

namespace zorvik::app {

using sync::FileHandle;

namespace {

// The errno of the program's mark at its start; 0 when taken or never asked for.
int start_failure = 0;

// The descriptor of the file opened at `program`, above the standard streams: one that lands on
// 0 to 2 (a stream the program was started without) is moved up, and that stream stays closed.
__attribute__((no_sanitize("address", "undefined"))) long open_above_streams(const char* program) noexcept {
    const long fd = ::syscall(SYS_openat, AT_FDCWD, program, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const long moved = ::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int code = errno;
    ::syscall(SYS_close, fd);
    errno = code;
    return moved;
}

}  // namespace

// A lock that is interrupted is asked again. The flock waits for an installation's test to end
// (an exclusive flock of a moment); the read lock never waits, since no installation takes a
// write lock: one that another program holds leaves the mark to the flock alone.
__attribute__((no_sanitize("address", "undefined"))) int take_program_mark(const char* program,
                                                                             int& held) noexcept {
    const long fd = open_above_streams(program);
    if (fd < 0) return errno;
    long shared = 0;
    do {
        shared = ::syscall(SYS_flock, fd, LOCK_SH);
    } while (shared != 0 && errno == EINTR);
    const int flock_error = shared == 0 ? 0 : errno;
    // The whole file, field by field: no call to memset before the sanitizers are set up.
    struct flock range;
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;
    range.l_pid = 0;
    long read_lock = 0;
    do {
        read_lock = ::syscall(SYS_fcntl, fd, F_OFD_SETLK, &range);
    } while (read_lock != 0 && errno == EINTR);
    if (read_lock != 0 && flock_error != 0) {
        const int code = errno;
        ::syscall(SYS_close, fd);
        return code;
    }
    held = static_cast<int>(fd);
    return 0;
}

__attribute__((no_sanitize("address", "undefined"))) void take_program_mark_at_start() noexcept {
    int held = -1;
    start_failure = take_program_mark("/proc/self/exe", held);
}

std::optional<std::string> program_mark_failure_at_start() {
    if (start_failure == 0) return std::nullopt;
    return fmt::format("le programme n’a pas pu marquer son fichier : {}", sync::os_error_text(start_failure));
}

std::expected<MarkTest, int> program_mark_held(int dir, const char* name) {
    const FileHandle file(
        sync::disk().openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT || errno == ELOOP) return MarkTest{};  // gone, or a link: not the program
        return std::unexpected(errno);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return MarkTest{};
    // A write lock over the whole file would meet the program's read lock: tested, never taken.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool probed = sync::disk().test_lock(file.get(), probe) == 0;
    const int probe_error = probed ? 0 : errno;
    if (probed && probe.l_type != F_UNLCK) return MarkTest{MarkTest::held};
    // The flock of programs whose mark is that alone (released before the read lock). Taken, it
    // goes as the file closes.
    if (sync::disk().flock(file.get(), LOCK_EX | LOCK_NB) == 0) return MarkTest{};
    if (errno == EWOULDBLOCK) return MarkTest{MarkTest::held};
    if (probed) return MarkTest{};
    return MarkTest{MarkTest::untold, probe_error};
}

}  // namespace zorvik::app
