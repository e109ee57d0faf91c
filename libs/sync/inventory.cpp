/*
 * Turns tracked entries and fed items into two lookup tables: one of last-known entries by path,
 * one of remote items by id. In both, text is copied into a pool and records hold views into it,
 * so pool and records must move together into the finished table. Building always sorts and drops
 * duplicates first and indexes afterwards, because the indexes refer to records by position. The
 * remote side first gathers each node in a node table, which follows parent links to work out
 * paths, and only then fills its builder.
 */
#include "sync/inventory.hpp"

#include "sync/names.hpp"

#include <algorithm>
#include <numeric>

namespace zorvik::sync {
namespace {

// Sorts records by key in ascending byte order and keeps, of records with equal keys, the one
// added last. Sorts positions rather than the records themselves and then permutes in place, so
// that a million records need no second copy.
template <class T, class KeyOf>
void sort_keep_last(std::vector<T>& records, KeyOf key_of) {
    // Positions are 32 bits wide to keep this vector small, so the record count has to fit in that
    // range.
    std::vector<std::uint32_t> order(records.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    // Stability matters: records with equal keys stay in the order they were added, which is what
    // lets the final pass treat the last of a run as the newest.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return key_of(records[a]) < key_of(records[b]); });
    // Apply the permutation: records[i] becomes the old records[order[i]].
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Each cycle of the permutation is walked once with a single held record. With keys c, a,
        // b the order is 1, 2, 0: c is held, a moves to slot 0, b to slot 1, and c lands in slot
        // 2. Slots already placed are marked by order[j] == j, so later rounds skip them.
        if (order[i] == i) continue;
        T held = std::move(records[i]);
        std::size_t j = i;
        for (;;) {
            const std::size_t k = order[j];
            order[j] = static_cast<std::uint32_t>(j);
            if (k == i) {
                records[j] = std::move(held);
                break;
            }
            records[j] = std::move(records[k]);
            j = k;
        }
    }
    // Of each run of equal keys keep the last record.
    std::size_t out = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Keys a, a, b skip the first a, then move the second to slot 0 and b to slot 1. The write
        // slot never passes i, so the neighbour compared here has not been moved from yet.
        if (i + 1 < records.size() && key_of(records[i + 1]) == key_of(records[i])) continue;
        if (out != i) records[out] = std::move(records[i]);
        ++out;
    }
    records.resize(out);
    // Duplicates may leave spare room, and memory_bytes() counts capacity rather than size.
    records.shrink_to_fit();
}

// An absent or negative size becomes "no size"; casting a negative value straight to unsigned
// would give a huge one.
std::optional<std::uint64_t> non_negative(const std::optional<std::int64_t>& size) {
    if (!size || *size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*size);
}

// The view borrows the optional's own string, so that string must outlive it or be copied into a
// pool first.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

}  // namespace

// ---- BaseMap ----

void BaseMap::Builder::add(const BaseEntry& entry) {
    // The plain copy carries over the numbers and flags; each text view is then redirected to pool
    // text, so the caller's strings need not outlive this call.
    BaseEntry stored = entry;
    stored.remote_id = pool_.store(entry.remote_id);
    stored.rel_path = pool_.store(entry.rel_path);
    stored.remote_updated_at = pool_.store(entry.remote_updated_at);
    stored.remote_hash = pool_.store_optional(entry.remote_hash);
    // A synced file has the same hash on both sides: keep that text once.
    stored.local_hash = entry.local_hash && stored.remote_hash && *entry.local_hash == *stored.remote_hash
                            ? stored.remote_hash
                            : pool_.store_optional(entry.local_hash);
    // Duplicates of a path are accepted here and settled in build(), where the entry added last
    // wins.
    entries_.push_back(stored);
}

// Consumes the builder. The views inside the entries point at pool text, so the pool is handed to
// the map along with them.
BaseMap BaseMap::Builder::build() && {
    BaseMap map;
    sort_keep_last(entries_, [](const BaseEntry& e) { return e.rel_path; });
    map.pool_ = std::move(pool_);
    map.entries_ = std::move(entries_);
    map.by_path_.reserve(map.entries_.size());
    // The index works on positions and reads keys through this function, so it can be filled only
    // once the entries are in their final order. Paths are unique after the sort, hence the false
    // passed below, unlike in the node table, where ids may repeat.
    const auto key_of = [&map](std::uint32_t n) { return map.entries_[n].rel_path; };
    for (std::uint32_t n = 0; n < map.entries_.size(); ++n) map.by_path_.insert(n, key_of, false);
    return map;
}

// Looks for the exact path text and returns null when there is none. The pointer refers into the
// map's own vector and must not outlive it.
const BaseEntry* BaseMap::find(std::string_view rel_path) const {
    const auto position = by_path_.find(rel_path, [this](std::uint32_t n) { return entries_[n].rel_path; });
    return position ? &entries_[*position] : nullptr;
}

std::size_t BaseMap::memory_bytes() const {
    return entries_.capacity() * sizeof(BaseEntry) + pool_.capacity_bytes() + by_path_.memory_bytes();
}

// ---- RemoteInventory ----

void RemoteInventory::Builder::add(std::string_view id, const RemoteItem& item) {
    // As with the base map, every view is replaced by one into the pool before the record is kept.
    RemoteItem stored = item;
    stored.rel_path = pool_.store_optional(item.rel_path);
    stored.name = pool_.store(item.name);
    stored.parent_id = pool_.store_optional(item.parent_id);
    stored.updated_at = pool_.store(item.updated_at);
    stored.hash = pool_.store_optional(item.hash);
    entries_.push_back(RemoteEntry{pool_.store(id), stored});
}

// Same order as for the base map: sort and drop repeated ids, take over pool and entries, then
// index the final positions.
RemoteInventory RemoteInventory::Builder::build() && {
    RemoteInventory inventory;
    sort_keep_last(entries_, [](const RemoteEntry& e) { return e.id; });
    inventory.pool_ = std::move(pool_);
    inventory.entries_ = std::move(entries_);
    inventory.index();
    return inventory;
}

// Starts from an empty index, since positions recorded for an earlier order of entries_ would
// point at the wrong records.
void RemoteInventory::index() {
    by_id_ = TextIndex();
    by_id_.reserve(entries_.size());
    const auto key_of = [this](std::uint32_t n) { return entries_[n].id; };
    for (std::uint32_t n = 0; n < entries_.size(); ++n) by_id_.insert(n, key_of, false);
}

std::optional<std::size_t> RemoteInventory::position(std::string_view id) const {
    const auto found = by_id_.find(id, [this](std::uint32_t n) { return entries_[n].id; });
    if (!found) return std::nullopt;
    return *found;
}

const RemoteItem* RemoteInventory::find(std::string_view id) const {
    const auto n = position(id);
    return n ? &entries_[*n].item : nullptr;
}

// The caller can change the item but is not given the id, so the index stays valid. Any text view
// put into the item must point at text that lives as long as the inventory.
RemoteItem* RemoteInventory::find(std::string_view id) {
    const auto n = position(id);
    return n ? &entries_[*n].item : nullptr;
}

std::size_t RemoteInventory::memory_bytes() const {
    return entries_.capacity() * sizeof(RemoteEntry) + pool_.capacity_bytes() + by_id_.memory_bytes();
}

// ---- RemoteNodeTable ----

void RemoteNodeTable::reserve(std::size_t count) {
    ids_.reserve(count);
    nodes_.reserve(count);
    by_id_.reserve(count);
}

// Adds one node to four parallel vectors that share a position. A repeated id gets a new position
// and the index is told to replace, while the older node stays in the vectors and is filtered out
// through is_current(). All inserts must come before the first path lookup, because memoised paths
// are not reset here.
void RemoteNodeTable::insert(std::string_view id, const RemoteNode& node) {
    ids_.push_back(id);
    nodes_.push_back(node);
    memo_state_.push_back(Memo::Unknown);
    memo_path_.emplace_back();
    const auto n = static_cast<std::uint32_t>(ids_.size() - 1);
    by_id_.insert(n, [this](std::uint32_t k) { return ids_[k]; }, true);
}

std::optional<std::size_t> RemoteNodeTable::find(std::string_view id) const {
    const auto found = by_id_.find(id, [this](std::uint32_t k) { return ids_[k]; });
    if (!found) return std::nullopt;
    return *found;
}

// Gives the path from the topmost folder down to this id, or nothing if some link of the chain is
// unknown, trashed, refused by name or part of a loop. Results are memoised per node, so siblings
// reuse their folder's path instead of walking up again.
std::optional<std::string_view> RemoteNodeTable::resolve_remote_path(std::string_view id) {
    // Walks up the parent chain without recursion (folders may nest deeply), marking the chain's
    // ids as in progress, which is the visited set of that chain, then builds the paths back down.
    std::vector<std::size_t>& chain = chain_;
    // The buffer is a member so its capacity is reused between calls; it holds positions from the
    // starting node upwards.
    chain.clear();
    std::optional<std::string_view> path;
    std::string_view current = id;
    for (;;) {
        const std::optional<std::size_t> n = find(current);
        if (!n) {
            path = std::nullopt;  // neither tracked nor in the feed
            break;
        }
        // A memoised "no path" counts as an answer too and passes down to everything below.
        if (memo_state_[*n] == Memo::Done) {
            path = memo_path_[*n];
            break;
        }
        if (memo_state_[*n] == Memo::InProgress) {
            path = std::nullopt;  // the chain loops
            break;
        }
        const RemoteNode& node = nodes_[*n];
        // One unusable folder removes the path of its whole subtree, as the empty result is
        // applied to each node waiting in the chain.
        if (node.trashed || !validate_local_name(node.name) || is_ignored_name(node.name)) {
            memo_state_[*n] = Memo::Done;
            memo_path_[*n] = std::nullopt;
            path = std::nullopt;
            break;
        }
        // A node without a parent is the top of its path, and its name is already pooled text, so
        // no new string is stored.
        if (!node.parent_id) {
            memo_state_[*n] = Memo::Done;
            memo_path_[*n] = node.name;
            path = node.name;
            break;
        }
        memo_state_[*n] = Memo::InProgress;
        chain.push_back(*n);
        current = *node.parent_id;
    }
    // Runs from the highest waiting node down. For c.txt in B in A, the chain holds c.txt and B
    // while path is "A"; B is joined first, then c.txt onto that result. With no path, the loop
    // still marks each node Done, so none is left InProgress to be mistaken for a loop by a later
    // call.
    for (std::size_t i = chain.size(); i-- > 0;) {
        const std::size_t n = chain[i];
        if (path) path = pool_->store(join_rel_path(*path, nodes_[n].name));
        memo_state_[n] = Memo::Done;
        memo_path_[n] = path;
    }
    return path;
}

// ---- Builders of a pass ----

BaseMap index_entries_by_path(std::span<const TrackedEntry> entries) {
    BaseMap::Builder builder;
    builder.reserve(entries.size());
    for (const TrackedEntry& e : entries) {
        // Ignored entries are skipped before duplicates are settled, so one can't displace another
        // entry that has the same path.
        if (e.status == "ignored") continue;
        builder.add(BaseEntry{
            .remote_id = e.remote_id,
            .rel_path = e.rel_path,
            .is_folder = e.item_type == "folder",
            .remote_updated_at = e.remote_updated_at,
            .remote_hash = view_of(e.remote_hash),
            .local_size = e.local_size,
            .local_mtime_ns = e.local_mtime_ns,
            .local_hash = view_of(e.local_hash),
        });
    }
    return std::move(builder).build();
}

RemoteInventory build_remote_inventory(std::span<const TrackedEntry> entries, std::span<const SyncItem> items) {
    RemoteInventory::Builder builder;
    // The node table and the inventory share the builder's pool, so records can be pushed directly
    // below without add() storing each text a second time. The builder must stay in place while
    // the table is in use.
    TextPool& pool = builder.pool_;
    RemoteNodeTable nodes(pool);
    nodes.reserve(entries.size() + items.size());
    // Tracked entries go in before the feed's items, so an item with the same id replaces the
    // tracked state.
    for (const TrackedEntry& e : entries) {
        nodes.insert(pool.store(e.remote_id), RemoteNode{
                                                  .size = non_negative(e.size_bytes),
                                                  .name = pool.store(e.name),
                                                  .updated_at = pool.store(e.remote_updated_at),
                                                  .parent_id = pool.store_optional(view_of(e.parent_remote_id)),
                                                  .hash = pool.store_optional(view_of(e.remote_hash)),
                                                  .is_dir = e.item_type == "folder",
                                                  .trashed = false,
                                              });
    }
    // Trashed items are inserted as well: they have to replace the tracked node and cut off the
    // paths of whatever lies beneath them.
    for (const SyncItem& item : items) {
        nodes.insert(pool.store(item.id), RemoteNode{
                                              .size = non_negative(item.size_bytes),
                                              .name = pool.store(item.name),
                                              .updated_at = pool.store(item.updated_at),
                                              .parent_id = pool.store_optional(view_of(item.parent_id)),
                                              .hash = pool.store_optional(view_of(item.content_hash)),
                                              .is_dir = item.type == ItemType::Folder,
                                              .trashed = item.trashed_at.has_value(),
                                          });
    }

    builder.reserve(nodes.size());
    // A second pass is needed because a child may be listed before its parent; paths are resolved
    // once every node is known.
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        if (!nodes.is_current(n)) continue;  // replaced by a later entry or item
        const RemoteNode& node = nodes.node_at(n);
        const std::string_view id = nodes.id_at(n);
        std::optional<std::string_view> parent_id = node.parent_id;
        if (parent_id) {
            // Children of one folder share the folder's own copy of its id.
            if (const auto parent = nodes.find(*parent_id)) parent_id = nodes.id_at(*parent);
        }
        // A trashed node is kept, marked deleted and without a path, so that a reader can tell a
        // deletion from an id that was never seen.
        builder.entries_.push_back(RemoteEntry{
            id,
            RemoteItem{
                .size = node.size,
                .is_dir = node.is_dir,
                .rel_path = node.trashed ? std::nullopt : nodes.resolve_remote_path(id),
                .name = node.name,
                .parent_id = parent_id,
                .updated_at = node.updated_at,
                .hash = node.hash,
                .deleted = node.trashed,
            },
        });
    }
    return std::move(builder).build();
}

}  // namespace zorvik::sync
