#pragma once

// The walks over a folder of the install tree (the removal's, and the look for what programs
// run) use the sync library's descriptor walk; this adds what a walk could not do, as a sentence.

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
