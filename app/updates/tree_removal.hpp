#pragma once

// The removal of a folder of the install tree: a walk down by descriptors that never follows a
// link, never goes into a mount point inside (another file system, or a bind mount of a folder of
// the same one), and says what it could not do.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sync/root/io.hpp"
#include "sync/root/sync_root.hpp"

namespace zorvik::app {

// What a walk over a folder of the tree could not do, and where: the path below the folder the
// walk was given, that folder's name first.
struct WalkFailure {
    enum class Kind { listing, opening, removing, moving, mount_point, stopped };
    Kind kind = Kind::removing;
    int code = 0;  // the errno; none for a mount point
    std::string path;
};

// The failure as the end of a sentence, its path escaped.
std::string cause_of(const WalkFailure& failure);

// A folder of a walk, opened from its parent's descriptor through the disk in use, never
// through a link.
sync::FileHandle open_walked(int parent, const char* name);

// The entries of the folder open as `dir`, each as itself (a link is not followed), through a
// descriptor of its own so that `dir` is left as it was; or the errno of the failure to list it.
std::expected<std::vector<sync::DirEntry>, int> entries_of(int dir);

// The file system and the mount that an item lies on: its device and, where the kernel tells
// it, the number of its mount, so that a bind mount of the same file system is told apart too.
struct MountPlace {
    dev_t device = 0;
    std::optional<std::uint64_t> mount;
};

// The place of `name` in the folder open as `dir` (of `dir` itself for ""), a link not followed;
// none, with errno set, when it cannot be read.
std::optional<MountPlace> mount_place_at(int dir, const char* name);

// Whether two folders lie on one file system and one mount, as `rm --one-file-system` tells it
// and by the mount too. Only folders are told by their device: a file of an overlay can show its
// lower layer's while it lies on the overlay's mount.
bool same_mount(const MountPlace& a, const MountPlace& b);
bool same_mount_for_a_file(const MountPlace& file, const MountPlace& tree);

// Removes `name` from the folder open as `dir`: a folder with everything in it, a link as itself
// (never followed). The walk never goes into a mount point inside (a folder whose device or mount
// differs from `tree`'s): such a folder stays where it is with every folder above it, and the walk
// goes on with the rest; the first one left is answered.
//
// The walk goes down one folder at a time, each opened from its parent's descriptor, which stays
// open on a stack; it lists a folder, unlinks the names listed there that are not folders
// through that folder's descriptor, and removes an emptied folder through its parent's
// descriptor; it never climbs back by ".." nor reopens a folder by its path. Before it lists a
// folder, and again before it removes one, it checks that every folder of the walk still stands
// under its name in the one above: a folder found moved away (out of the tree, say) is dropped
// from the walk with whatever it holds, and never gone into again.
//
// What that guarantees, and what it does not: the walk never follows a link and never goes into
// a folder it has found moved; it can remove nothing that the user running it could not. A check
// and the calls after it are separate calls, though, and Linux has none that unlinks a name only
// while its folder still stands at a given place: a folder moved out of the tree between its
// check and its unlinks still has the names already listed in it (its files and links) removed,
// at its new place, and an emptied folder whose parent is moved between the check and its
// removal goes from the parent's new place. Nothing else that a moved folder holds is touched.
// Only the user's own programs can move folders in the tree, so that race is the user's own.
//
// `emptied` is called each time a folder has been emptied, before it goes; false stops the walk.
// Answers nothing when all is gone, else the failure that stopped the walk, or the first mount
std::optional<WalkFailure> remove_tree_at(int dir, const std::string& name, const MountPlace& tree,
                                          const std::function<bool()>& emptied = {});

}  // namespace zorvik::app
