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
#include "sync/root/random_id.hpp"

namespace zorvik::sync {

std::optional<WalkFailure> remove_tree_at(int dir, const std::string& name, const MountPlace& tree,
                                          const std::function<bool()>& emptied, ReadOnlyFolders read_only) {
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
        bool keeps = false;                // holds what stays, so it stays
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
    // What cannot go (a mount point, or what could not be opened, listed or removed), at `path`
    // in the deepest level: it stays, and so does every folder above it; the walk goes on with
    // the rest, and the first one left is answered.
    const auto leave = [&](Kind kind, int code, std::string path) {
        if (!levels.empty()) levels.back().keeps = true;
        if (!left) left = WalkFailure{kind, code, std::move(path)};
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
    // Unlinks `leaf` of the deepest level (or of `dir`) as itself; what cannot go stays.
    const auto unlink_leaf = [&](int parent, const std::string& leaf) {
        if (disk.unlinkat(parent, leaf.c_str(), 0) == 0 || errno == ENOENT) return;
        if (errno == EBUSY) {
            leave(Kind::mount_point, 0, path_to(leaf));
        } else {
            leave(Kind::removing, errno, path_to(leaf));
        }
    };
    // Goes into the folder `sub` of the deepest level (or of `dir`), opened up to be emptied where
    // asked, and removes all but its folders. With the deepest level as deep as the walk goes, the folder
    // goes up into the first level instead, to be walked from there.
    const auto enter = [&](std::string sub) {
        const int parent = parent_of(levels.size());
        FileHandle next =
            open_dir_on_mount(parent, sub.c_str(), tree, read_only == ReadOnlyFolders::opened_up);
        if (!next) {
            if (errno == ENOENT) return;                                              // gone meanwhile
            if (errno == ELOOP || errno == ENOTDIR) return unlink_leaf(parent, sub);  // no longer a folder
            if (errno == EXDEV) return leave(Kind::mount_point, 0, path_to(sub));
            return leave(Kind::opening, errno, path_to(sub));
        }
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) return leave(Kind::opening, errno, path_to(sub));
        if (levels.size() >= kLevelsHeld) {
            std::string up = std::string(kMovedUpPrefix) + random_uuid_hex();
            if (disk.renameat(parent, sub.c_str(), levels.front().folder.get(), up.c_str()) == 0) {
                levels.front().folders.push_back(std::move(up));
                return;
            }
            // Where it cannot go up, it is walked where it stands, a level deeper.
        }
        levels.push_back(Level{std::move(next), std::move(sub), FileId::of(st), {}, false});
        if (!still_in_place()) return;
        const int here = levels.back().folder.get();
        auto entries = entries_of(here);
        if (!entries) {
            std::string path = path_to("");
            path.pop_back();
            return leave(Kind::listing, entries.error(), std::move(path));
        }
        for (const auto& entry : *entries) {
            if (entry.metadata.is_dir()) {
                levels.back().folders.push_back(entry.name);
            } else {
                unlink_leaf(here, entry.name);
            }
        }
    };
    enter(name);
    while (!levels.empty()) {
        if (!still_in_place()) continue;
        if (auto& folders = levels.back().folders; !folders.empty()) {
            std::string sub = std::move(folders.back());
            folders.pop_back();
            enter(std::move(sub));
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
            leave(Kind::removing, errno, path_to(leaf));
    }
    return left;
}

}  // namespace zorvik::sync
