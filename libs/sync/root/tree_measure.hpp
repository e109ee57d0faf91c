#pragma once

// The measure of a folder tree (what an item of the quarantine takes on the disk, as du counts it):
// a walk down by descriptors that changes no name, never follows a link, never goes into another
// mount, reads the folders that the user made unreadable and gives them their mode back, holds a
// bounded number of levels however deep or wide the tree, and says what it could not read.

#include <functional>
#include <string>

#include "sync/root/tree_walk.hpp"

namespace zorvik::sync {

// Calls `each` with the metadata of everything that the folder `name` of the folder open as `dir`
// holds, at every depth, each as its folder's listing shows it (a link as itself, never followed),
// but not that of the folder `name` itself. A folder of another file system is not met, nor
// anything in it; a folder on another mount of this one (a bind mount) is met, and nothing in it.
//
// A folder that cannot be read (another owner's, closed to this user) is met, and `unreadable` is
// called with it (its kind, opening or listing, the errno, and its path below `dir`, `name`
// first); `name` itself too, when it cannot be read.
//
// The walk goes down depth first, each folder opened from its parent's descriptor
// (open_dir_to_read: a folder of the user's made unreadable gets its owner's read and search bits
// on that descriptor, and its mode back when the walk lets the descriptor go). It holds the
// deepest kLevelsHeld levels at most, as the removal does, so that each step costs the same
// however deep the tree. It comes back to a level it let go through the ".." of the level below,
// taken only when that is the very folder it let go (its identity) and the level below still
// stands in it under its name; else from the deepest level it holds above (or from `dir`) down,
// each level checked to be the very folder it was: one found moved away or replaced is left with
// what it still holds, and named nowhere. A folder moved out of the tree as a whole while the walk
// is inside it is measured where it went; the walk then comes back to the level it was moved out
// of from the levels above.
void measure_tree_at(int dir, const std::string& name, const MountPlace& tree,
                     const std::function<void(const Metadata&)>& each,
                     const std::function<void(const WalkFailure&)>& unreadable = {});

}  // namespace zorvik::sync
