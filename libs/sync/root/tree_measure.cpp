// The measure walk of a folder tree (see tree_measure.hpp).

#include "sync/root/tree_measure.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/root/tree_removal.hpp"

namespace zorvik::sync {

void measure_tree_at(int dir, const std::string& name, const MountPlace& tree,
                     const std::function<void(const Metadata&)>& each,
                     const std::function<void(const WalkFailure&)>& unreadable) {
    using Kind = WalkFailure::Kind;
    struct Level {
        std::string name;  // in the level above, or in `dir` for the first
        FileId id;
        std::vector<std::string> folders;  // still to walk
        FolderToRead open;                 // while the walk holds the level
    };
    std::vector<Level> levels;
    std::size_t held = 0;     // levels whose descriptor is open
    std::size_t pending = 0;  // levels with folders still to walk
    const auto parent_of = [&](std::size_t level) {
        return level == 0 ? dir : levels[level - 1].open.folder.get();
    };
    // The path of `leaf` in the deepest level, from the first; the deepest level's own for "".
    const auto path_to = [&](std::string_view leaf) {
        std::string path;
        const auto add = [&path](std::string_view part) {
            if (!path.empty()) path += '/';
            path += part;
        };
        for (const Level& level : levels) add(level.name);
        if (!leaf.empty()) add(leaf);
        return path;
    };
    const auto let_go = [&](Level& level) {
        if (!level.open.folder) return;
        give_mode_back(level.open);
        level.open.folder.reset();
        --held;
    };
    // Room for one more descriptor: the shallowest level held, but never the level `keep`, is let
    // go when the walk holds as many as it may.
    const auto make_room = [&](std::size_t keep) {
        for (std::size_t i = 0; held >= kLevelsHeld && i < levels.size(); ++i) {
            if (i != keep && levels[i].open.folder) let_go(levels[i]);
        }
    };
    // Drops the levels from `level` on, with what they still hold.
    const auto drop_from = [&](std::size_t level) {
        while (levels.size() > level) {
            if (!levels.back().folders.empty()) --pending;
            let_go(levels.back());
            levels.pop_back();
        }
    };
    // The folder `sub` of the folder open as `parent`, opened to be read, with room made for it
    // beside the level `keep` (the parent's); its identity in `id`.
    const auto open_sub = [&](int parent, std::optional<std::size_t> keep, const std::string& sub,
                              FileId& id) {
        if (keep) make_room(*keep);
        FolderToRead opened = open_dir_to_read(parent, sub.c_str(), tree);
        struct stat st {};
        if (opened.folder && ::fstat(opened.folder.get(), &st) != 0) {
            const int code = errno;
            give_mode_back(opened);
            opened.folder.reset();
            errno = code;
        }
        if (opened.folder) id = FileId::of(st);
        return opened;
    };
    const auto deepest_index = [&]() -> std::optional<std::size_t> {
        if (levels.empty()) return std::nullopt;
        return levels.size() - 1;
    };
    // Goes into the folder `sub` of the deepest level (or of `dir`) and meets all it holds.
    const auto enter = [&](std::string sub) {
        FileId id;
        FolderToRead opened = open_sub(parent_of(levels.size()), deepest_index(), sub, id);
        if (!opened.folder) {
            // Gone meanwhile, no longer a folder, or on another mount: nothing in it is met.
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR || errno == EXDEV) return;
            if (unreadable) unreadable(WalkFailure{Kind::opening, errno, path_to(sub)});
            return;
        }
        ++held;
        levels.push_back(Level{std::move(sub), id, {}, std::move(opened)});
        Level& level = levels.back();
        const auto entries = entries_of(level.open.folder.get());
        if (!entries) {
            if (unreadable) unreadable(WalkFailure{Kind::listing, entries.error(), path_to("")});
            return;
        }
        for (const DirEntry& entry : *entries) {
            // A folder of another file system is not met: what the disk holds for it is not this one's.
            if (entry.metadata.is_dir() && entry.metadata.device != static_cast<std::uint64_t>(tree.device))
                continue;
            each(entry.metadata);
            if (entry.metadata.is_dir()) level.folders.push_back(entry.name);
        }
        if (!level.folders.empty()) ++pending;
    };
    // The deepest level held again, when the walk let it go: each level from the deepest one held
    // above it (or from `dir`) opened again and checked to be the folder it was. False when one is
    // no longer there: its levels are dropped.
    const auto reach_deepest = [&] {
        std::size_t at = levels.size();
        while (at > 0 && !levels[at - 1].open.folder) --at;
        for (; at < levels.size(); ++at) {
            FileId id;
            const std::optional<std::size_t> keep = at == 0 ? std::nullopt : std::optional(at - 1);
            FolderToRead opened = open_sub(parent_of(at), keep, levels[at].name, id);
            if (!opened.folder || id != levels[at].id) {
                give_mode_back(opened);
                drop_from(at);
                return false;
            }
            levels[at].open = std::move(opened);
            ++held;
        }
        return true;
    };
    // Done with the deepest level: it goes, and the level above is opened again through its "..",
    // while the walk still has folders to walk and that level is not held.
    const auto leave_deepest = [&] {
        const std::size_t deepest = levels.size() - 1;
        if (deepest > 0 && pending > 0 && !levels[deepest - 1].open.folder && levels[deepest].open.folder) {
            make_room(deepest);
            const int here = levels[deepest].open.folder.get();
            FolderToRead up = open_dir_to_read(here, "..", tree);
            struct stat up_st {};
            struct stat here_st {};
            const bool found = up.folder && ::fstat(up.folder.get(), &up_st) == 0 &&
                               FileId::of(up_st) == levels[deepest - 1].id &&
                               ::fstatat(up.folder.get(), levels[deepest].name.c_str(), &here_st,
                                         AT_SYMLINK_NOFOLLOW) == 0 &&
                               FileId::of(here_st) == levels[deepest].id;
            if (found) {
                levels[deepest - 1].open = std::move(up);
                ++held;
            } else {
                give_mode_back(up);
            }
        }
        let_go(levels.back());
        levels.pop_back();
    };

    enter(name);
    while (!levels.empty()) {
        if (levels.back().folders.empty()) {
            leave_deepest();
            continue;
        }
        if (!reach_deepest()) continue;
        std::string sub = std::move(levels.back().folders.back());
        levels.back().folders.pop_back();
        if (levels.back().folders.empty()) --pending;
        enter(std::move(sub));
    }
}

}  // namespace zorvik::sync
