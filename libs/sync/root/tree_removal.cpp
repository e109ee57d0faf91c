// The removal walk of a folder tree (see tree_removal.hpp).

#include "sync/root/tree_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/root/disk.hpp"

namespace zorvik::sync {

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
        FileId id;
        std::vector<std::string> folders;  // still to walk
        bool keeps = false;                // holds a mount point, so it stays
    };
    std::vector<Level> levels;
    std::optional<WalkFailure> left;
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
        if (!left) left = WalkFailure{Kind::mount_point, 0, path_to(leaf)};
    };
    // How many levels, from the first, still stand where the walk found them.
    const auto levels_in_place = [&] {
        for (std::size_t i = 0; i < levels.size(); ++i) {
            struct stat st {};
            if (::fstatat(parent_of(i), levels[i].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                FileId::of(st) != levels[i].id) {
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
        FileHandle next = open_dir_at(parent, sub.c_str());
        if (!next) {
            if (errno == ENOENT) return std::nullopt;  // gone meanwhile
            if (errno != ELOOP && errno != ENOTDIR) return WalkFailure{Kind::opening, errno, path_to(sub)};
            return unlink_leaf(parent, sub);  // no longer a folder: it goes as itself
        }
        Level level{std::move(next), std::move(sub), {}, {}, false};
        const auto place = mount_place_at(level.folder.get(), "");
        struct stat st {};
        if (!place || ::fstat(level.folder.get(), &st) != 0)
            return WalkFailure{Kind::opening, errno, path_to(level.name)};
        level.id = FileId::of(st);
        if (!same_mount(*place, tree)) {
            leave(level.name);
            return std::nullopt;
        }
        levels.push_back(std::move(level));
        if (!still_in_place()) return std::nullopt;
        const int here = levels.back().folder.get();
        auto entries = entries_of(here);
        if (!entries) {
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
    while (!levels.empty()) {
        if (!still_in_place()) continue;
        if (auto& folders = levels.back().folders; !folders.empty()) {
            std::string sub = std::move(folders.back());
            folders.pop_back();
            if (auto failed = enter(std::move(sub))) return failed;
            continue;
        }
        if (levels.back().keeps) {
            levels.pop_back();
            if (!levels.empty()) levels.back().keeps = true;
            continue;
        }
        if (emptied && !emptied()) return WalkFailure{Kind::stopped, ECANCELED, name};
        if (!still_in_place()) continue;
        const int parent = parent_of(levels.size() - 1);
        const std::string leaf = std::move(levels.back().name);
        levels.pop_back();
        if (disk.unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return WalkFailure{Kind::removing, errno, path_to(leaf)};
    }
    return left;
}

}  // namespace zorvik::sync
