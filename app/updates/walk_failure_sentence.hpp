#pragma once

// What a walk over a folder of the install tree could not do (the sync library's descriptor walks,
// sync/root/tree_walk.hpp: the removal's, and the look for what programs run), as the end of an
// installer's sentence.

#include <string>

#include "sync/root/tree_walk.hpp"

namespace zorvik::app {

// The failure as the end of a sentence, its path escaped.
std::string cause_of(const sync::WalkFailure& failure);

}  // namespace zorvik::app
