// The removal walk of the install tree (see tree_removal.hpp).

#include "app/updates/tree_removal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "app/updates/install_common.hpp"
#include "sync/root/disk.hpp"

namespace zorvik::app {

using sync::FileHandle;
using sync::os_error_text;

std::string cause_of(const WalkFailure& failure) {
    const auto where = shown_name(failure.path);
    switch (failure.kind) {
        case WalkFailure::Kind::listing:
            return fmt::format("le dossier « {} » n’a pas pu être lu : {}", where, os_error_text(failure.code));
        case WalkFailure::Kind::opening:
            return fmt::format("le dossier « {} » n’a pas pu être ouvert : {}", where, os_error_text(failure.code));
        case WalkFailure::Kind::removing:
            return fmt::format("« {} » n’a pas pu être supprimé : {}", where, os_error_text(failure.code));
        case WalkFailure::Kind::moving:
            return fmt::format("« {} » n’a pas pu être mis à l’écart : {}", where, os_error_text(failure.code));
        case WalkFailure::Kind::mount_point:
            return fmt::format("« {} » est un point de montage ; il est laissé tel quel", where);
        case WalkFailure::Kind::stopped:
            break;
    }
    return fmt::format("suppression de « {} » arrêtée", where);
}

// A link or anything else that is no folder fails to open, with ELOOP or ENOTDIR, which
// remove_tree_at tells apart from other errors.
FileHandle open_walked(int parent, const char* name) {
    return FileHandle(sync::disk().openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Opens the folder a second time through ".", because the listing is handed its own handle while
// the caller goes on using `dir`. A listing error without a code becomes EIO, so the caller gets a
// code that is not 0.
std::expected<std::vector<sync::DirEntry>, int> entries_of(int dir) {
    FileHandle own = open_walked(dir, ".");
    if (!own) return std::unexpected(errno);
    auto entries = sync::list_open_dir(std::move(own));
    if (!entries) return std::unexpected(entries.error().code != 0 ? entries.error().code : EIO);
    return std::move(*entries);
}

// An empty `name` asks about `dir` itself, through AT_EMPTY_PATH. A link is looked at as itself,
// and looking does not set off an automount.
std::optional<MountPlace> mount_place_at(int dir, const char* name) {
    struct statx st {};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
    if (::statx(dir, name, flags, STATX_INO | STATX_MNT_ID, &st) != 0) return std::nullopt;
    MountPlace place{makedev(st.stx_dev_major, st.stx_dev_minor), std::nullopt};
    // The mask says whether the kernel filled in the mount id; without it the place is known by
    // its device alone.
    if ((st.stx_mask & STATX_MNT_ID) != 0) place.mount = st.stx_mnt_id;
    return place;
}

// The device alone would miss a bind mount of the same file system, which has the same device but
// another mount id. When either id is unknown, the device decides.
bool same_mount(const MountPlace& a, const MountPlace& b) {
    return a.device == b.device && (!a.mount || !b.mount || *a.mount == *b.mount);
}
// Devices are left out here, since on an overlay a file may show another device than its folder
// does. An unknown id counts as the same mount.
bool same_mount_for_a_file(const MountPlace& file, const MountPlace& tree) {
    return !file.mount || !tree.mount || *file.mount == *tree.mount;
}

// Tries a plain unlink first, which settles a file or a link; a folder is walked depth first with
// a stack of open folders instead of recursion. Entering a folder unlinks its other entries and
// queues its subfolders, and the folder itself goes once that queue is empty. A failure ends the
// walk at once, while a mount point is noted and the rest is still removed. `emptied`, when given,
// is asked before each folder is removed, and false stops the walk.
std::optional<WalkFailure> remove_tree_at(int dir, const std::string& name, const MountPlace& tree,
                                          const std::function<bool()>& emptied) {
    using Kind = WalkFailure::Kind;
    auto& disk = sync::disk();
    if (disk.unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
    if (errno == EBUSY) return WalkFailure{Kind::mount_point, 0, name};
    if (errno != EISDIR) return WalkFailure{Kind::removing, errno, name};
    struct Level {
        FileHandle folder;
        std::string name;  // in the level above, or in `dir` for the first
        // Taken from the open descriptor, to be compared later with what the name leads to.
        struct stat id {};
        std::vector<std::string> folders;  // still to walk
        bool keeps = false;                // holds a mount point, so it stays
    };
    std::vector<Level> levels;
    std::optional<WalkFailure> left;
    // Given levels.size(), this is the deepest open folder, the parent of an entry about to be
    // entered.
    const auto parent_of = [&](std::size_t level) { return level == 0 ? dir : levels[level - 1].folder.get(); };
    // The path of `leaf` in the deepest level, from the first.
    const auto path_to = [&](std::string_view leaf) {
        std::string path;
        for (const auto& level : levels) path += level.name + "/";
        return path.append(leaf);
    };
    // A mount point met in the deepest level: it stays, and so does every folder above it.
    const auto leave = [&](std::string_view leaf) {
        if (!levels.empty()) levels.back().keeps = true;
        // Only the first mount point met is reported.
        if (!left) left = WalkFailure{Kind::mount_point, 0, path_to(leaf)};
    };
    // How many levels, from the first, still stand where the walk found them.
    const auto levels_in_place = [&] {
        // Checked from the top, because a descriptor still reaches a folder that was moved: the
        // levels below a moved one would look in place from there. With three levels and the
        // second moved, this gives 1, and only the first is kept.
        for (std::size_t i = 0; i < levels.size(); ++i) {
            struct stat st {};
            if (::fstatat(parent_of(i), levels[i].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !same_file(st, levels[i].id)) {
                return i;
            }
        }
        return levels.size();
    };
    // Drops the levels that were moved away, with the walk below them; true when none was.
    const auto still_in_place = [&] {
        const auto kept = levels_in_place();
        const bool all = kept == levels.size();
        levels.resize(kept);
        return all;
    };
    // Unlinks `leaf` of the deepest level (or of `dir`) as itself; a mount point stays.
    const auto unlink_leaf = [&](int parent, const std::string& leaf) -> std::optional<WalkFailure> {
        if (disk.unlinkat(parent, leaf.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
        if (errno != EBUSY) return WalkFailure{Kind::removing, errno, path_to(leaf)};
        leave(leaf);
        return std::nullopt;
    };
    // Goes into the folder `sub` of the deepest level (or of `dir`) and removes all but its folders.
    const auto enter = [&](std::string sub) -> std::optional<WalkFailure> {
        const int parent = parent_of(levels.size());
        FileHandle next = open_walked(parent, sub.c_str());
        if (!next) {
            if (errno == ENOENT) return std::nullopt;  // gone meanwhile
            // The two codes left out mean that the entry was replaced after it was listed.
            if (errno != ELOOP && errno != ENOTDIR) return WalkFailure{Kind::opening, errno, path_to(sub)};
            return unlink_leaf(parent, sub);  // no longer a folder: it goes as itself
        }
        Level level{std::move(next), std::move(sub), {}, {}, false};
        // Asked of the open folder and not of its name, so what is checked is the very folder that
        // would be emptied.
        const auto place = mount_place_at(level.folder.get(), "");
        if (!place || ::fstat(level.folder.get(), &level.id) != 0)
            return WalkFailure{Kind::opening, errno, path_to(level.name)};
        // Tested before the level is pushed and before anything in it is removed, so leave() marks
        // the folder above as the one to keep.
        if (!same_mount(*place, tree)) {
            leave(level.name);
            return std::nullopt;
        }
        levels.push_back(std::move(level));
        // The folder may have been moved between its opening and now; it is then dropped before
        // any of its entries is unlinked.
        if (!still_in_place()) return std::nullopt;
        const int here = levels.back().folder.get();
        auto entries = entries_of(here);
        if (!entries) {
            // path_to("") ends with a slash, as in "a/b/", which is taken off.
            std::string path = path_to("");
            path.pop_back();
            return WalkFailure{Kind::listing, entries.error(), std::move(path)};
        }
        for (const auto& entry : *entries) {
            if (entry.metadata.is_dir()) {
                levels.back().folders.push_back(entry.name);
            } else if (auto failed = unlink_leaf(here, entry.name)) {
                return failed;
            }
        }
        return std::nullopt;
    };
    if (auto failed = enter(name)) return failed;
    // Each turn drops moved levels, enters one subfolder, or finishes the deepest level. The
    // places are looked at again each time, since entering a subfolder may have taken long.
    while (!levels.empty()) {
        if (!still_in_place()) continue;
        if (auto& folders = levels.back().folders; !folders.empty()) {
            // The name is taken out of the queue before enter(), which may grow `levels` and so
            // invalidate the reference `folders`.
            std::string sub = std::move(folders.back());
            folders.pop_back();
            if (auto failed = enter(std::move(sub))) return failed;
            continue;
        }
        // A folder that holds a mount point cannot be empty, so no removal is tried and the mark
        // passes to the folder above.
        if (levels.back().keeps) {
            levels.pop_back();
            if (!levels.empty()) levels.back().keeps = true;
            continue;
        }
        if (emptied && !emptied()) return WalkFailure{Kind::stopped, ECANCELED, name};
        // The callback ran since the last look, so the places are checked again right before the
        // removal.
        if (!still_in_place()) continue;
        // The parent and the name are taken before the pop, which destroys the level. After it,
        // path_to(leaf) builds the right path from the levels above.
        const int parent = parent_of(levels.size() - 1);
        const std::string leaf = std::move(levels.back().name);
        levels.pop_back();
        if (disk.unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return WalkFailure{Kind::removing, errno, path_to(leaf)};
    }
    return left;
}

}  // namespace zorvik::app
