// The rename that never replaces (see rename_no_replace.hpp).

#include "sync/root/rename_no_replace.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "sync/root/disk.hpp"
#include "sync/root/io.hpp"

namespace zorvik::sync {

namespace {

// Whether linkat refused because the file system makes no links (not because of the names).
bool links_refused(int code) {
    return code == EPERM || code == ENOSYS || code == EOPNOTSUPP;
}

// A plain rename just after a look that nothing stands at `to`.
std::expected<void, int> checked_rename(int from_dir, const char* from, int to_dir, const char* to) {
    struct stat st {};
    if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return std::unexpected(EEXIST);
    if (errno != ENOENT) return std::unexpected(errno);
    if (disk().renameat(from_dir, from, to_dir, to) != 0) return std::unexpected(errno);
    return {};
}

// The new name by a link, then the old one removed while it still is the linked file.
std::expected<void, int> link_then_unlink(int from_dir, const char* from, int to_dir, const char* to) {
    if (disk().linkat(from_dir, from, to_dir, to, 0) != 0) {
        if (links_refused(errno)) return checked_rename(from_dir, from, to_dir, to);
        return std::unexpected(errno);
    }
    const auto linked = id_at(to_dir, to);
    if (!linked || id_at(from_dir, from) != linked) return {};  // a save took the old name: it stays
    if (disk().unlinkat(from_dir, from, 0) == 0 || errno == ENOENT) return {};
    const int code = errno;
    if (id_at(to_dir, to) == linked) (void)disk().unlinkat(to_dir, to, 0);
    return std::unexpected(code);
}

}  // namespace

bool rename_flags_refused(int code) {
    return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

std::expected<void, int> rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
    if (disk().renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return {};
    if (!rename_flags_refused(errno)) return std::unexpected(errno);
    struct stat source {};
    if (::fstatat(from_dir, from, &source, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    if (S_ISDIR(source.st_mode)) return checked_rename(from_dir, from, to_dir, to);
    return link_then_unlink(from_dir, from, to_dir, to);
}

}  // namespace zorvik::sync
