// The running program's mark on its own file, taken by the program and tested by the installer
// (see program_lock.hpp).

#include "app/updates/program_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "sync/root/disk.hpp"

namespace zorvik::app {

using sync::FileHandle;

std::expected<FileHandle, std::string> hold_program_lock(const char* program) {
    const auto failed = [](int code) {
        return std::unexpected(
            fmt::format("le programme n’a pas pu marquer son fichier : {}", sync::os_error_text(code)));
    };
    FileHandle file(::open(program, O_RDONLY | O_CLOEXEC));
    if (!file) return failed(errno);
    while (::flock(file.get(), LOCK_SH) != 0) {
        if (errno != EINTR) return failed(errno);
    }
    return file;
}

std::expected<bool, int> program_lock_held(int dir, const char* name) {
    const FileHandle file(
        sync::disk().openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT || errno == ELOOP) return false;  // gone, or a link: not the program
        return std::unexpected(errno);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return false;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return false;  // let go as the file closes
    return errno == EWOULDBLOCK;
}

}  // namespace zorvik::app
