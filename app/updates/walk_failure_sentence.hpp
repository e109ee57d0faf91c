#pragma once

// What a walk over a folder of the install tree could not do, as a sentence. The walks themselves
// (the removal's, and the look for what programs run) are the sync library's descriptor walks
// (sync/root/tree_walk.hpp, sync/root/tree_removal.hpp), whose pieces this brings in.

#include <string>

#include "sync/root/tree_walk.hpp"

namespace zorvik::app {

using sync::entries_of;
using sync::mount_place_at;
using sync::MountPlace;
using sync::open_dir_at;
using sync::same_mount;
using sync::same_mount_for_a_file;
using sync::WalkFailure;

// The failure as the end of a sentence, its path escaped.
std::string cause_of(const WalkFailure& failure);

}  // namespace zorvik::app
