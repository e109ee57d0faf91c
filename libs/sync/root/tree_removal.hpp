#pragma once

// The removal of a folder tree (a version of the install tree, an item of a sync root's
// quarantine): a walk down by descriptors that never follows a link, never goes into a mount
// point inside (another file system, or a bind mount of a folder of the same one), opens up the
// folders their owner made read-only where asked, costs the same at each step however deep the
// tree, and says what it could not do.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sync/root/tree_walk.hpp"

namespace zorvik::sync {

// The most levels that the removal holds open, and checks at each step. A folder below them goes
// up into the first level (the tree's own folder), under kMovedUpPrefix and 32 hexadecimal digits,
// and is walked from there: however deep a tree, each step costs the same.
inline constexpr std::size_t kLevelsHeld = 16;
inline constexpr std::string_view kMovedUpPrefix = ".deep-";

// What a removal does with a folder that its owner made read-only (mode 555, 444, 000): leaves it
// as it is, and what it holds then stays; or opens it up to be emptied (open_dir_on_mount), as
// the quarantine does with the user's own files.
enum class ReadOnlyFolders { left, opened_up };

// Removes `name` from the folder open as `dir`: a folder with everything in it, a link as itself
// (never followed). The walk never goes into a mount point inside (a folder whose device or mount
// differs from `tree`'s): such a folder stays where it is with every folder above it, and the walk
// goes on with the rest. So does whatever cannot be opened, listed or removed (another owner's
// folder, or a read-only one left as it is): it stays with every folder above it, and the walk
// goes on.
//
// The walk goes down one folder at a time, each opened from its parent's descriptor, which stays
// open on a stack of at most kLevelsHeld levels; with ReadOnlyFolders::opened_up it opens a
// folder up to be emptied (a folder its owner made read-only gets its owner's bits back); it
// lists a folder, unlinks the names listed there that are not folders through that folder's
// descriptor, and removes an emptied folder through its parent's descriptor; it never climbs back by ".." nor
// reopens a folder by its path. Before it lists a folder, and again before it removes one or
// moves one up, it checks that every folder of the walk still stands under its name in the one
// above: a folder found moved away (out of the tree, say), or replaced by another folder or a
// link, is dropped from the walk with whatever it holds, and never gone into again.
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
// Answers nothing when all is gone; else the stop, or the first thing left (a mount point, or
// what could not be opened, listed or removed, and why).
std::optional<WalkFailure> remove_tree_at(int dir, const std::string& name, const MountPlace& tree,
                                          const std::function<bool()>& emptied = {},
                                          ReadOnlyFolders read_only = ReadOnlyFolders::left);

}  // namespace zorvik::sync
