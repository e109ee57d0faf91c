// The walks' shared pieces: folders opened by descriptor, their entries and their mounts (see
// tree_walk.hpp).

#include "sync/root/tree_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "sync/root/disk.hpp"

namespace zorvik::sync {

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

}  // namespace zorvik::sync
