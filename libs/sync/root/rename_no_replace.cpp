// The rename that never replaces (see rename_no_replace.hpp).

#include "sync/root/rename_no_replace.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "api/log.hpp"
#include "sync/root/disk.hpp"
#include "sync/root/random_id.hpp"
#include "sync/root/utf8_text.hpp"

namespace zorvik::sync {

namespace {

// Bytes of the old name that a private name beside it keeps, and its random digits: together
// within the 255 bytes of a name.
constexpr std::size_t kAsideNameBytes = 200;
constexpr std::size_t kAsideDigits = 16;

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

// The identity of what stands at `name`; the errno when nothing can be seen there.
std::expected<FileId, int> identity_at(int dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    return FileId::of(st);
}

// A fresh private name beside `name`, in its folder: the name cut short, random digits and the
// ending of temporaries.
std::string private_name_beside(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    const std::size_t last = slash == std::string_view::npos ? 0 : slash + 1;
    return fmt::format("{}{}.{}.tmp", name.substr(0, last), utf8_prefix(name.substr(last), kAsideNameBytes),
                       random_uuid_hex().substr(0, kAsideDigits));
}

// `name` in the folder open as `dir`, as a path for the log.
std::string path_for_log(int dir, std::string_view name) {
    if (dir == AT_FDCWD || name.starts_with('/')) return std::string(name);
    std::string folder(4096, '\0');
    const ssize_t length =
        ::readlink(fmt::format("/proc/self/fd/{}", dir).c_str(), folder.data(), folder.size());
    if (length <= 0) return std::string(name);
    folder.resize(static_cast<std::size_t>(length));
    return fmt::format("{}/{}", folder, name);
}

// Puts the file at the private name `held` back at `name` (both in `dir`), never over what stands
// there: one rename that refuses to replace, or where the flags are refused a link, which refuses
// too, then the private name removed (nothing else uses it); a folder, which cannot be linked, by
// a plain rename just after a look. EEXIST when something stands there: the file stays at `held`.
std::expected<void, int> back_without_replacing(int dir, const std::string& held, const char* name) {
    if (disk().renameat2(dir, held.c_str(), dir, name, RENAME_NOREPLACE) == 0) return {};
    if (!rename_flags_refused(errno)) return std::unexpected(errno);
    if (disk().linkat(dir, held.c_str(), dir, name, 0) != 0) {
        if (links_refused(errno)) return checked_rename(dir, held.c_str(), dir, name);
        return std::unexpected(errno);
    }
    (void)disk().unlinkat(dir, held.c_str(), 0);
    return {};
}

// The link that gives a file its new name where renameat2 takes no flags, then the old name
// taken away from it (see rename_no_replace.hpp). `source` is what the old name showed before.
std::expected<void, int> link_then_unlink(int from_dir, const char* from, int to_dir, const char* to,
                                          FileId source) {
    if (disk().linkat(from_dir, from, to_dir, to, 0) != 0) {
        if (links_refused(errno)) return checked_rename(from_dir, from, to_dir, to);
        return std::unexpected(errno);
    }
    // The file moved is the one that the new name shows now; nothing there, and the old name,
    // untouched, still holds it.
    const auto moved = identity_at(to_dir, to);
    if (!moved) return std::unexpected(moved.error());
    const auto old_name = remove_name_of(from_dir, from, *moved);
    if (!old_name) {
        // The old name still holds the file: the new one is taken back, as it was.
        (void)remove_name_of(to_dir, to, *moved);
        return std::unexpected(old_name.error());
    }
    // The old name held the source, and the new one shows another file: put there since the link,
    // in the place of the link, it stays, and so does the source, back at its old name.
    if (*old_name == source && source != *moved) return std::unexpected(EEXIST);
    return {};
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
    return link_then_unlink(from_dir, from, to_dir, to, FileId::of(source));
}

std::expected<std::optional<FileId>, int> remove_name_of(int dir, const char* name, FileId file) {
    // A fresh name, which nothing stands at: a plain rename, on every file system.
    const std::string held = private_name_beside(name);
    if (disk().renameat(dir, name, dir, held.c_str()) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(errno);
    }
    const auto taken = identity_at(dir, held.c_str());
    if (!taken) return std::nullopt;
    if (*taken == file) {
        if (disk().unlinkat(dir, held.c_str(), 0) == 0 || errno == ENOENT) return taken;
        const int code = errno;
        // The file goes back to its name. Where another file took the name meanwhile, the file
        // keeps the private name as a spare one (its other names stand): its name is gone.
        if (back_without_replacing(dir, held, name)) return std::unexpected(code);
        return taken;
    }
    // Another file, saved at the name since the last look: it goes back there.
    if (auto back = back_without_replacing(dir, held, name); !back) {
        log::get("zorvik_sync::engine")
            ->warn(
                "{} : un fichier enregistré sous ce nom pendant un renommage n’a pu y revenir ({}) — "
                "gardé sous {}",
                path_for_log(dir, name), os_error_text(back.error()), path_for_log(dir, held));
    }
    return taken;
}

}  // namespace zorvik::sync
