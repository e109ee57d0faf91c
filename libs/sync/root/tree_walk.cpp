// The walks' shared pieces: folders opened by descriptor, their entries and their mounts (see
// tree_walk.hpp).

#include "sync/root/tree_walk.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <string>

#include "sync/root/disk.hpp"

namespace zorvik::sync {

std::string tell_walk_failure(const WalkFailure& failure, const WalkFailureWords& words,
                              std::string_view path) {
    const auto text = [&]() -> std::string_view {
        switch (failure.kind) {
            case WalkFailure::Kind::listing:
                return words.listing;
            case WalkFailure::Kind::opening:
                return words.opening;
            case WalkFailure::Kind::removing:
                return words.removing;
            case WalkFailure::Kind::moving:
                return words.moving;
            case WalkFailure::Kind::mount_point:
                return words.mount_point;
            case WalkFailure::Kind::stopped:
                return words.stopped;
            case WalkFailure::Kind::program:
                return words.program;
        }
        return words.removing;
    }();
    return fmt::format(fmt::runtime(text), fmt::arg("path", path),
                       fmt::arg("cause", os_error_text(failure.code)));
}

namespace {

// Gives the folder open as `fd` its owner's read, write and search bits when it lacks one. A
// descriptor opened as a path only takes no fchmod: its /proc link leads to that very folder,
// whatever stands at its name now. False when the mode could not be read or changed.
bool open_up_folder(int fd, bool path_only) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if ((st.st_mode & S_IRWXU) == S_IRWXU) return true;
    const mode_t mode = (st.st_mode & 07777) | S_IRWXU;
    if (!path_only) return ::fchmod(fd, mode) == 0;
    return ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode) == 0;
}

}  // namespace

FileHandle open_dir_at(int parent, const char* name) {
    return FileHandle(disk().openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::expected<std::vector<DirEntry>, int> entries_of(int dir) {
    FileHandle own = open_dir_at(dir, ".");
    if (!own) return std::unexpected(errno);
    auto entries = list_open_dir(std::move(own));
    if (!entries) return std::unexpected(entries.error().code != 0 ? entries.error().code : EIO);
    return std::move(*entries);
}

std::optional<MountPlace> mount_place_at(int dir, const char* name) {
    struct statx st {};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
    if (::statx(dir, name, flags, STATX_INO | STATX_MNT_ID, &st) != 0) return std::nullopt;
    MountPlace place{makedev(st.stx_dev_major, st.stx_dev_minor), std::nullopt};
    if ((st.stx_mask & STATX_MNT_ID) != 0) place.mount = st.stx_mnt_id;
    return place;
}

bool same_mount(const MountPlace& a, const MountPlace& b) {
    return a.device == b.device && (!a.mount || !b.mount || *a.mount == *b.mount);
}
bool same_mount_for_a_file(const MountPlace& file, const MountPlace& tree) {
    return !file.mount || !tree.mount || *file.mount == *tree.mount;
}

FileHandle open_dir_on_mount(int parent, const char* name, const MountPlace& tree, bool open_up) {
    FileHandle folder = open_dir_at(parent, name);
    const bool path_only = open_up && !folder && errno == EACCES;
    if (path_only)
        folder = FileHandle(disk().openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return folder;
    const auto failed = [&folder](int code) {
        folder.reset();
        errno = code;
        return FileHandle();
    };
    const auto place = mount_place_at(folder.get(), "");
    if (!place) return failed(errno);
    if (!same_mount(*place, tree)) return failed(EXDEV);
    if (!open_up) return folder;
    const bool opened_up = open_up_folder(folder.get(), path_only);
    if (!path_only) return folder;
    if (!opened_up) return failed(EACCES);
    return open_dir_at(folder.get(), ".");
}

}  // namespace zorvik::sync
