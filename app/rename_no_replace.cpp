// The rename that never replaces (see rename_no_replace.hpp).

#include "app/rename_no_replace.hpp"

#include <fcntl.h>
#include <stdio.h>  // RENAME_NOREPLACE
#include <sys/stat.h>

#include <cerrno>

#include "sync/root/disk.hpp"

namespace zorvik::app {

std::expected<void, int> rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
    auto& disk = sync::disk();
    if (disk.renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return {};
    // EINVAL alone leads on to the look and the plain rename; any other failure, EEXIST among
    // them, goes back as it came.
    if (errno != EINVAL) return std::unexpected(errno);
    struct stat st {};
    // Without following links, even a dangling link at `to` counts as something standing there.
    if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return std::unexpected(EEXIST);
    if (errno != ENOENT) return std::unexpected(errno);
    if (disk.renameat(from_dir, from, to_dir, to) != 0) return std::unexpected(errno);
    return {};
}

}  // namespace zorvik::app
