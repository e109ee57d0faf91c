#pragma once

// The decision core of a pass: from the last-known state (base), the local scan and the remote
// inventory, the ordered list of actions that brings both sides together.

#include "sync/model/actions.hpp"
#include "sync/model/inventory.hpp"
#include "sync/model/local_item.hpp"

#include <vector>

namespace zorvik::sync {

// Pure and deterministic: no file, network or store access, and the same inputs always give the
// same list. Order: the actions of the base walk (by base path), of the remote walk (by remote
// id), the MkdirRemote of untracked local folders (by local path), the moves and uploads of
// untracked local files (by local path), then the remote trashes of vanished files (by base path).
std::vector<SyncAction> reconcile(const BaseMap& base, const LocalMap& local, const RemoteInventory& remote);

}  // namespace zorvik::sync
