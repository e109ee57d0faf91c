#pragma once

// The base map (last-known state by relative path) and the remote inventory (remote items by id)
// that the reconciler compares with the local scan.
//
// Both maps own their texts: the records hold views into the map's own text pool, valid as long
// as the map lives (moving the map keeps them valid). Both are built once and then only read,
// apart from the relative paths that name-collision detection takes away. Iteration runs in
// ascending byte order of the key.

#include "sync/model/entry_table.hpp"
#include "sync/model/feed.hpp"
#include "sync/model/feed_items.hpp"
#include "sync/model/text_pool.hpp"
#include "sync/store/entries.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zorvik::sync {

// The last-known state of one tracked item, reduced to what the reconciler compares.
struct BaseEntry {
    std::string_view remote_id{};
    std::string_view rel_path{};  // the key
    bool is_folder = false;     // the entry's item_type is exactly "folder"
    std::string_view remote_updated_at{};
    std::optional<std::string_view> remote_hash{};
    std::optional<std::int64_t> local_size{};
    std::optional<std::int64_t> local_mtime_ns{};
    std::optional<std::string_view> local_hash{};

    bool operator==(const BaseEntry&) const = default;
};

// Tracked entries by relative path.
class BaseMap {
public:
    class Builder {
    public:
        void reserve(std::size_t count, bool with_sources = false) {
            entries_.reserve(count);
            if (with_sources) sources_.reserve(count);
        }
        // Copies the entry; of two entries with the same rel_path the later one is kept.
        void add(const BaseEntry& entry);
        // Adds an entry whose texts already live in pool() or in a pool handed to keep_alive().
        void add_stored(const BaseEntry& entry) { entries_.push_back(entry); }
        // The same for the entry built from the tracked entry at `source` among those the
        // remote inventory of the pass is built from.
        void add_stored(std::uint32_t source, const BaseEntry& entry) {
            sources_.push_back(source);
            entries_.push_back(entry);
        }
        TextPool& pool() { return pool_; }
        void keep_alive(std::shared_ptr<const TextPool> pool) { shared_.push_back(std::move(pool)); }
        BaseMap build() &&;

    private:
        TextPool pool_;
        std::vector<std::shared_ptr<const TextPool>> shared_;
        BigVector<BaseEntry> entries_;
        BigVector<std::uint32_t> sources_;
    };

    BaseMap() = default;
    BaseMap(BaseMap&&) noexcept = default;
    BaseMap& operator=(BaseMap&&) noexcept = default;

    // Binary search: the reconciler walks the map in order and needs few lookups.
    const BaseEntry* find(std::string_view rel_path) const;
    bool contains(std::string_view rel_path) const { return find(rel_path) != nullptr; }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    BigVector<BaseEntry>::const_iterator begin() const { return entries_.begin(); }
    BigVector<BaseEntry>::const_iterator end() const { return entries_.end(); }
    std::span<const BaseEntry> entries() const { return entries_; }
    // The index of the tracked entry that the entry at `position` was built from, among those the
    // map and the remote inventory of a pass were built from (see
    // RemoteInventory::position_of_entry); none for a map built otherwise.
    std::optional<std::size_t> source_of(std::size_t position) const;

    // Heap bytes held by the map itself (records and own texts; texts shared with a remote
    // inventory are counted there).
    std::size_t memory_bytes() const;

private:
    TextPool pool_;
    std::vector<std::shared_ptr<const TextPool>> shared_;  // pools of other maps whose texts entries view
    BigVector<BaseEntry> entries_;                       // ascending rel_path, unique
    BigVector<std::uint32_t> sources_;                   // by position, when known for every entry
};

// One remote item as the reconciler sees it. Declared fields in this order: size, is_dir,
// rel_path, name, parent_id, updated_at, hash, deleted.
struct RemoteItem {
    std::optional<std::uint64_t> size{};       // present only when the source size is not negative
    bool is_dir = false;
    std::optional<std::string_view> rel_path{};  // none: deleted, or no path on this device
    std::string_view name{};
    std::optional<std::string_view> parent_id{};
    std::string_view updated_at{};
    std::optional<std::string_view> hash{};
    bool deleted = false;  // in the server's trash

    bool operator==(const RemoteItem&) const = default;
};

struct RemoteEntry {
    std::string_view id{};
    RemoteItem item;
};

// Remote items by remote id.
class RemoteInventory {
public:
    class Builder {
    public:
        void reserve(std::size_t count) { entries_.reserve(count); }
        // Copies the item; of two items with the same id the later one is kept.
        void add(std::string_view id, const RemoteItem& item);
        RemoteInventory build() &&;

    private:
        std::shared_ptr<TextPool> pool_ = std::make_shared<TextPool>();
        BigVector<RemoteEntry> entries_;
    };

    RemoteInventory() = default;
    RemoteInventory(RemoteInventory&&) noexcept = default;
    RemoteInventory& operator=(RemoteInventory&&) noexcept = default;

    const RemoteItem* find(std::string_view id) const;
    RemoteItem* find(std::string_view id);
    // Position of an id in ascending id order.
    std::optional<std::size_t> position(std::string_view id) const;
    // The same for the id of the tracked entry at `index` among those the inventory was built
    // from, without a lookup when that entry's id is `id`; any other id is looked up.
    std::optional<std::size_t> position_of_entry(std::size_t index, std::string_view id) const {
        if (index < entry_positions_.size()) {
            const std::string_view stored = entries_[entry_positions_[index]].id;
            if ((stored.data() == id.data() && stored.size() == id.size()) || stored == id) return entry_positions_[index];
        }
        return position(id);
    }

    // Fetches the entry at `position` into the cache ahead of its use.
    void prefetch(std::size_t position) const {
        const char* const at = reinterpret_cast<const char*>(&entries_[position]);
        for (std::size_t line = 0; line < sizeof(RemoteEntry); line += 64) __builtin_prefetch(at + line);
    }
    // The same, for a walk that meets the tracked entries in another order than the inventory's,
    // for the entry at `index` among those the inventory was built from (see position_of_entry),
    // in three steps each issued once the one before has had time to arrive: where the entry was
    // put, the entry itself, then the text of its path. No id is checked: an index past the
    // entries fetches nothing, and any other one only what an entry of the inventory holds.
    enum class Fetch { Place, Item, Path };
    void prefetch_entry(std::size_t index, Fetch what) const {
        if (index >= entry_positions_.size()) return;
        if (what == Fetch::Place) {
            __builtin_prefetch(&entry_positions_[index]);
            return;
        }
        const std::size_t position = entry_positions_[index];
        if (what == Fetch::Item) {
            prefetch(position);
        } else if (const auto& path = entries_[position].item.rel_path) {
            __builtin_prefetch(path->data());
        }
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    BigVector<RemoteEntry>::const_iterator begin() const { return entries_.begin(); }
    BigVector<RemoteEntry>::const_iterator end() const { return entries_.end(); }
    std::span<const RemoteEntry> entries() const { return entries_; }
    const RemoteEntry& at(std::size_t position) const { return entries_[position]; }
    // The item at a position, to change in place. Any text put into it must outlive the inventory.
    RemoteItem& item_at(std::size_t position) { return entries_[position].item; }

    std::size_t memory_bytes() const;

    // The pools that hold the inventory's texts, for a base map that shares them.
    std::vector<std::shared_ptr<const TextPool>> texts() const;

private:
    friend RemoteInventory build_remote_inventory(std::span<const EntryRecord>, const FeedItems&,
                                                  std::shared_ptr<const TextPool>);
    void index();

    std::shared_ptr<TextPool> pool_ = std::make_shared<TextPool>();
    std::shared_ptr<const TextPool> entry_texts_;  // the tracked entries' texts, viewed in place
    std::shared_ptr<const TextPool> item_texts_;   // the feed items' texts, viewed in place
    BigVector<RemoteEntry> entries_;  // ascending id, unique
    TextIndex by_id_;
    BigVector<std::uint32_t> entry_positions_;  // by index of the tracked entry built from
};

// One node of the table that the inventory build resolves paths over.
struct RemoteNode {
    std::optional<std::uint64_t> size{};
    std::string_view name{};
    std::string_view updated_at{};
    std::optional<std::string_view> parent_id{};
    std::optional<std::string_view> hash{};
    bool is_dir = false;
    bool trashed = false;
};

// The nodes of one inventory build by remote id, with the memo of resolved paths: the tracked
// entries, then the feed items, node n being entry n or item n minus the number of entries. A
// node is read from its source when asked for, never copied; a later node replaces an earlier
// one with the same id. Resolved paths are stored in the pool given at construction. The walk
// up a parent chain is iterative, the ids of the chain being resolved standing for the visited
// set, so deep nesting cannot exhaust the stack.
class RemoteNodeTable {
public:
    // The sources must outlive the table. When `entry_texts_stay` holds, the entries' texts
    // outlive whatever the table's results are kept in: a resolved path equal to an entry's own
    // path is that text, not a copy.
    RemoteNodeTable(TextPool& pool, std::span<const EntryRecord> entries, std::span<const FeedItems::Record> items,
                    bool entry_texts_stay = false);

    // Makes the node at n view another copy of the same id text.
    void rebind_id(std::size_t n, std::string_view same_id) { ids_[n] = same_id; }
    // The index of the current nodes by id, each position n renumbered as `to[n]`; the table is
    // left empty.
    TextIndex take_index(std::span<const std::uint32_t> to) &&;

    std::optional<std::size_t> find(std::string_view id) const;
    std::size_t size() const { return ids_.size(); }
    std::string_view id_at(std::size_t n) const { return ids_[n]; }
    RemoteNode node_at(std::size_t n) const;
    // Whether the node at n is the current one for its id (not replaced by a later one).
    bool is_current(std::size_t n) const { return !replaced_[n]; }
    // The position of the current node of the parent of the node at n; none at the top or when
    // the parent has no node. Looked up when the table is built.
    std::optional<std::size_t> parent_position(std::size_t n) const;

    // The relative path of an id, built from the names of its chain of parents; none when the
    // id or an ancestor has no node, is trashed, has a name that cannot exist on this device or
    // is never synchronised, or when the chain loops. Each id is resolved at most once.
    std::optional<std::string_view> resolve_remote_path(std::string_view id);
    // The same for the current node at position n.
    std::optional<std::string_view> resolve_at(std::size_t n);

private:
    enum class Memo : std::uint8_t { Unknown, InProgress, Done };
    static constexpr std::uint32_t kNoParent = UINT32_MAX;

    std::optional<std::string_view> parent_id_at(std::size_t n) const;
    // The path of the node at n under a parent's path.
    std::string_view joined_path(std::optional<std::string_view> parent_path, std::size_t n);

    TextPool* pool_;
    bool entry_texts_stay_ = false;
    std::span<const EntryRecord> entries_;
    std::span<const FeedItems::Record> items_;
    BigVector<std::string_view> ids_;
    TextIndex by_id_;
    std::vector<bool> replaced_;
    BigVector<std::uint32_t> parent_;
    BigVector<Memo> memo_state_;
    BigVector<std::optional<std::string_view>> memo_path_;
    std::vector<std::size_t> chain_;
};

// Free function form of the path resolution over a node table and its memo.
inline std::optional<std::string_view> resolve_remote_path(std::string_view id, RemoteNodeTable& nodes) {
    return nodes.resolve_remote_path(id);
}

// The base map of the tracked entries: every entry whose status is not exactly "ignored". When
// the remote inventory built from the same entries is given, texts equal to its own (ids, paths,
// stamps, hashes) are shared with it instead of copied; the map then keeps the inventory's texts
// alive by itself. A table that owns its texts lends them to the map, which keeps them alive.
BaseMap index_entries_by_path(std::span<const EntryRecord> entries, const RemoteInventory* share_texts_with = nullptr);
BaseMap index_entries_by_path(std::span<const TrackedEntry> entries, const RemoteInventory* share_texts_with = nullptr);
BaseMap index_entries_by_path(const EntryTable& entries, const RemoteInventory* share_texts_with = nullptr);

// The remote inventory of a pass: tracked entries, replaced by the feed items with the same id
// (a later item replacing an earlier one), each with its resolved relative path. The inventory
// views the items' texts where they are and keeps their pool alive; when `entry_texts` holds the
// entries' texts, it does the same with those instead of copying them.
RemoteInventory build_remote_inventory(std::span<const EntryRecord> entries, const FeedItems& items,
                                       std::shared_ptr<const TextPool> entry_texts = nullptr);
RemoteInventory build_remote_inventory(const EntryTable& entries, const FeedItems& items);
// The same over items one after the other, as the feed lists them.
RemoteInventory build_remote_inventory(std::span<const EntryRecord> entries, std::span<const SyncItem> items);
RemoteInventory build_remote_inventory(std::span<const TrackedEntry> entries, std::span<const SyncItem> items);
RemoteInventory build_remote_inventory(const EntryTable& entries, std::span<const SyncItem> items);

}  // namespace zorvik::sync
