// The walks' shared pieces: folders opened by descriptor, their entries and their mounts (see
// tree_walk.hpp).

#include "sync/root/tree_walk.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

// The owner's bits that a walk gives a folder it must go into: all three to empty it, read and
// search to read it.
constexpr mode_t kToEmpty = S_IRWXU;
constexpr mode_t kToRead = S_IRUSR | S_IXUSR;

// Gives the folder open as `fd` its owner's `bits` where it lacks one, through that descriptor
// (sync::Disk::fchmod: a descriptor opened as a path only through its /proc link, which leads to
// that very folder, whatever stands at its name now); with `own_only`, only a folder of this
// process's user. The mode it had when it was changed goes to `before`. False when the mode could
// not be read or changed, or the folder is another owner's.
bool open_up_folder(int fd, mode_t bits, bool own_only, std::optional<mode_t>* before) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if ((st.st_mode & bits) == bits) return true;
    if (own_only && st.st_uid != ::geteuid()) return false;
    if (disk().fchmod(fd, (st.st_mode & 07777) | bits) != 0) return false;
    if (before != nullptr) *before = st.st_mode & 07777;
    return true;
}

// The folder `name` of `parent` on the mount `tree`, opened as open_dir_on_mount says, given the
// owner's `bits` when `bits` is not zero.
FileHandle open_on_mount(int parent, const char* name, const MountPlace& tree, mode_t bits, bool own_only,
                         std::optional<mode_t>* before) {
    FileHandle folder = open_dir_at(parent, name);
    const bool path_only = bits != 0 && !folder && errno == EACCES;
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
    if (bits == 0) return folder;
    const bool opened_up = open_up_folder(folder.get(), bits, own_only, before);
    if (!path_only) return folder;
    if (!opened_up) return failed(EACCES);
    FileHandle readable = open_dir_at(folder.get(), ".");
    if (!readable && before != nullptr && *before) {
        // Given back at once: nothing was read.
        const int code = errno;
        (void)disk().fchmod(folder.get(), **before);
        before->reset();
        errno = code;
    }
    return readable;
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

std::expected<std::optional<FileHandle>, IoError> open_folder_to_clean(const SyncRoot& root,
                                                                       std::string_view rel_path) {
    auto names = validate_rel_path(root.path, rel_path);
    if (!names) return std::unexpected(std::move(names.error()));
    auto folder = open_dir_chain(root.dir, *names, false);
    if (!folder) {
        if (folder.error().is_not_found()) return std::nullopt;
        if (folder.error().kind == IoErrorKind::Link)
            return std::unexpected(link_in_place_of_folder(root, rel_path));
        return std::unexpected(std::move(folder.error()));
    }
    const auto root_place = mount_place_at(root.dir.get(), "");
    const auto place = root_place ? mount_place_at(folder->get(), "") : std::nullopt;
    if (!place) return std::unexpected(IoError::from_errno(errno));
    if (!same_mount(*place, *root_place)) {
        std::string shown;
        for (const std::string& name : *names) shown.append(shown.empty() ? "" : "/").append(name);
        return std::unexpected(
            IoError::other(fmt::format("{} est un point de montage : rien n’y est retiré", shown)));
    }
    return std::optional<FileHandle>(std::move(*folder));
}

FileHandle open_dir_on_mount(int parent, const char* name, const MountPlace& tree, bool open_up) {
    return open_on_mount(parent, name, tree, open_up ? kToEmpty : 0, false, nullptr);
}

FolderToRead open_dir_to_read(int parent, const char* name, const MountPlace& tree) {
    FolderToRead opened;
    opened.folder = open_on_mount(parent, name, tree, kToRead, true, &opened.mode_before);
    return opened;
}

void give_mode_back(FolderToRead& opened) {
    if (opened.folder && opened.mode_before) (void)disk().fchmod(opened.folder.get(), *opened.mode_before);
    opened.mode_before.reset();
}

}  // namespace zorvik::sync
