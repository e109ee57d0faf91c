#pragma once

// Remote items whose relative paths differ only in letter case or Unicode normal form land on
// the same local file when the root's disk folds that kind of variant. One item of each such
// group keeps its path; the others lose it, so the reconciler leaves them alone. On a disk that
// keeps names byte for byte every spelling is its own file and nothing collides.

#include "sync/model/inventory.hpp"
#include "sync/root/name_folding.hpp"
#include "sync/store/entries.hpp"

#include <span>
#include <string>
#include <vector>

namespace zorvik::sync {

// An item whose path was taken away, with the path it had.
struct CollidingItem {
    std::string remote_id;
    std::string rel_path;

    bool operator==(const CollidingItem&) const = default;
};

// Groups the live items of the inventory that have a path by the folded key of that path under
// `folding` (`collision_key` for a disk that folds both kinds). In a group of two or more: when
// two or more of its items are tracked, nothing changes; otherwise the tracked item, or else the
// smallest id, keeps its path and every other item loses it. Returns the refused items by
// ascending key, then ascending id. A folding of nothing refuses nothing.
std::vector<CollidingItem> detect_name_collisions(RemoteInventory& inventory, std::span<const EntryRecord> entries,
                                                  NameFolding folding = kFoldsCaseAndForm);
std::vector<CollidingItem> detect_name_collisions(RemoteInventory& inventory, std::span<const TrackedEntry> entries,
                                                  NameFolding folding = kFoldsCaseAndForm);

}  // namespace zorvik::sync
