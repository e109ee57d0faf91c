#include "sync/model/inventory.hpp"

#include "sync/root/names.hpp"

#include <algorithm>
#include <numeric>

namespace zorvik::sync {
namespace {

// The first eight bytes of `text` from `offset` on as one big-endian number, zero-padded.
std::uint64_t word_at(std::string_view text, std::size_t offset) {
    std::uint64_t word = 0;
    for (std::size_t b = offset; b < offset + 8; ++b) {
        word = (word << 8) | (b < text.size() ? static_cast<unsigned char>(text[b]) : 0u);
    }
    return word;
}

// Sorts records by key in ascending byte order and keeps, of records with equal keys, the one
// added last. Sorts small (prefix, key, position) records rather than the records, then permutes
// the records in place: a million records need no second copy. The prefix holds 24 bytes of the
// key past the part that every key shares (paths under one folder share a long start), compared
// as three numbers, so that most comparisons touch neither the records nor their texts.
template <class T, class KeyOf>
void sort_keep_last(std::vector<T>& records, KeyOf key_of) {
    struct SortKey {
        std::uint64_t prefix[3];
        std::string_view text;
        std::uint32_t position;
    };
    std::size_t shared = records.empty() ? 0 : key_of(records[0]).size();
    if (!records.empty()) {
        const std::string_view first = key_of(records[0]);
        for (const T& record : records) {
            const std::string_view text = key_of(record);
            std::size_t n = 0;
            const std::size_t limit = std::min(shared, text.size());
            while (n < limit && text[n] == first[n]) ++n;
            shared = n;
            if (shared == 0) break;
        }
    }
    std::vector<SortKey> keys(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string_view text = key_of(records[i]);
        keys[i] = SortKey{{word_at(text, shared), word_at(text, shared + 8), word_at(text, shared + 16)},
                          text,
                          static_cast<std::uint32_t>(i)};
    }
    const auto same_key = [](const SortKey& a, const SortKey& b) {
        return a.prefix[0] == b.prefix[0] && a.prefix[1] == b.prefix[1] && a.prefix[2] == b.prefix[2] &&
               a.text == b.text;
    };
    // Equal keys keep their order of addition through the position.
    std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
        for (int w = 0; w < 3; ++w) {
            if (a.prefix[w] != b.prefix[w]) return a.prefix[w] < b.prefix[w];
        }
        const int order = a.text.compare(b.text);
        return order != 0 ? order < 0 : a.position < b.position;
    });
    // Of each run of equal keys keep the last position.
    std::vector<std::uint32_t> order;
    order.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i + 1 < keys.size() && same_key(keys[i + 1], keys[i])) continue;
        order.push_back(keys[i].position);
    }
    std::vector<SortKey>().swap(keys);
    // Move the kept records to the front in key order: records[i] becomes the old records[order[i]].
    // Dropped records are moved to the tail first so that the permutation is a bijection of the front.
    std::vector<std::uint32_t> target(records.size(), UINT32_MAX);
    for (std::size_t i = 0; i < order.size(); ++i) target[order[i]] = static_cast<std::uint32_t>(i);
    std::uint32_t next_free = static_cast<std::uint32_t>(order.size());
    for (std::uint32_t& t : target) {
        if (t == UINT32_MAX) t = next_free++;
    }
    // Apply: the record at position p goes to target[p], following cycles.
    for (std::size_t i = 0; i < target.size(); ++i) {
        while (target[i] != i) {
            const std::uint32_t j = target[i];
            std::swap(records[i], records[j]);
            std::swap(target[i], target[j]);
        }
    }
    records.resize(order.size());
    records.shrink_to_fit();
}

std::optional<std::uint64_t> non_negative(const std::optional<std::int64_t>& size) {
    if (!size || *size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*size);
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

}  // namespace

// ---- BaseMap ----

void BaseMap::Builder::add(const BaseEntry& entry) {
    BaseEntry stored = entry;
    stored.remote_id = pool_.store(entry.remote_id);
    stored.rel_path = pool_.store(entry.rel_path);
    stored.remote_updated_at = pool_.store(entry.remote_updated_at);
    stored.remote_hash = pool_.store_optional(entry.remote_hash);
    // A synced file has the same hash on both sides: keep that text once.
    stored.local_hash = entry.local_hash && stored.remote_hash && *entry.local_hash == *stored.remote_hash
                            ? stored.remote_hash
                            : pool_.store_optional(entry.local_hash);
    entries_.push_back(stored);
}

BaseMap BaseMap::Builder::build() && {
    BaseMap map;
    sort_keep_last(entries_, [](const BaseEntry& e) { return e.rel_path; });
    map.pool_ = std::move(pool_);
    map.shared_ = std::move(shared_);
    map.entries_ = std::move(entries_);
    return map;
}

const BaseEntry* BaseMap::find(std::string_view rel_path) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), rel_path,
                                     [](const BaseEntry& e, std::string_view key) { return e.rel_path < key; });
    return it != entries_.end() && it->rel_path == rel_path ? &*it : nullptr;
}

std::size_t BaseMap::memory_bytes() const {
    return entries_.capacity() * sizeof(BaseEntry) + pool_.capacity_bytes();
}

// ---- RemoteInventory ----

void RemoteInventory::Builder::add(std::string_view id, const RemoteItem& item) {
    TextPool& pool = *pool_;
    RemoteItem stored = item;
    stored.rel_path = pool.store_optional(item.rel_path);
    stored.name = pool.store(item.name);
    stored.parent_id = pool.store_optional(item.parent_id);
    stored.updated_at = pool.store(item.updated_at);
    stored.hash = pool.store_optional(item.hash);
    entries_.push_back(RemoteEntry{pool.store(id), stored});
}

RemoteInventory RemoteInventory::Builder::build() && {
    RemoteInventory inventory;
    sort_keep_last(entries_, [](const RemoteEntry& e) { return e.id; });
    inventory.pool_ = std::move(pool_);
    inventory.entries_ = std::move(entries_);
    inventory.index();
    return inventory;
}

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

RemoteItem* RemoteInventory::find(std::string_view id) {
    const auto n = position(id);
    return n ? &entries_[*n].item : nullptr;
}

std::size_t RemoteInventory::memory_bytes() const {
    return entries_.capacity() * sizeof(RemoteEntry) + pool_->capacity_bytes() + by_id_.memory_bytes();
}

// ---- RemoteNodeTable ----

void RemoteNodeTable::reserve(std::size_t count) {
    ids_.reserve(count);
    nodes_.reserve(count);
    by_id_.reserve(count);
    replaced_.reserve(count);
    parent_.reserve(count);
    memo_state_.reserve(count);
    memo_path_.reserve(count);
}

void RemoteNodeTable::insert(std::string_view id, const RemoteNode& node) {
    ids_.push_back(id);
    nodes_.push_back(node);
    replaced_.push_back(false);
    parent_.push_back(kParentUnknown);
    memo_state_.push_back(Memo::Unknown);
    memo_path_.emplace_back();
    const auto n = static_cast<std::uint32_t>(ids_.size() - 1);
    if (const auto earlier = by_id_.insert(n, [this](std::uint32_t k) { return ids_[k]; }, true)) {
        replaced_[*earlier] = true;
    }
}

std::optional<std::size_t> RemoteNodeTable::find(std::string_view id) const {
    const auto found = by_id_.find(id, [this](std::uint32_t k) { return ids_[k]; });
    if (!found) return std::nullopt;
    return *found;
}

std::optional<std::size_t> RemoteNodeTable::parent_position(std::size_t n) {
    if (parent_[n] == kParentUnknown) {
        const std::optional<std::string_view>& parent_id = nodes_[n].parent_id;
        const std::optional<std::size_t> found = parent_id ? find(*parent_id) : std::nullopt;
        parent_[n] = found ? static_cast<std::uint32_t>(*found) : kNoParent;
    }
    if (parent_[n] == kNoParent) return std::nullopt;
    return parent_[n];
}

std::optional<std::string_view> RemoteNodeTable::resolve_remote_path(std::string_view id) {
    const std::optional<std::size_t> n = find(id);
    if (!n) return std::nullopt;  // neither tracked nor in the feed
    return resolve_at(*n);
}

std::optional<std::string_view> RemoteNodeTable::resolve_at(std::size_t start) {
    // Walks up the parent chain without recursion (folders may nest deeply), marking the chain's
    // ids as in progress, which is the visited set of that chain, then builds the paths back down.
    std::vector<std::size_t>& chain = chain_;
    chain.clear();
    std::optional<std::string_view> path;
    std::optional<std::size_t> current = start;
    for (;;) {
        if (!current) {
            path = std::nullopt;  // neither tracked nor in the feed
            break;
        }
        const std::size_t n = *current;
        if (memo_state_[n] == Memo::Done) {
            path = memo_path_[n];
            break;
        }
        if (memo_state_[n] == Memo::InProgress) {
            path = std::nullopt;  // the chain loops
            break;
        }
        const RemoteNode& node = nodes_[n];
        if (node.trashed || !is_valid_local_name(node.name) || is_ignored_name(node.name)) {
            memo_state_[n] = Memo::Done;
            memo_path_[n] = std::nullopt;
            path = std::nullopt;
            break;
        }
        if (!node.parent_id) {
            memo_state_[n] = Memo::Done;
            path = pool_->store(node.name);
            memo_path_[n] = path;
            break;
        }
        memo_state_[n] = Memo::InProgress;
        chain.push_back(n);
        current = parent_position(n);
    }
    for (std::size_t i = chain.size(); i-- > 0;) {
        const std::size_t n = chain[i];
        if (path) path = pool_->store_joined(*path, nodes_[n].name);
        memo_state_[n] = Memo::Done;
        memo_path_[n] = path;
    }
    return path;
}

// ---- Builders of a pass ----

BaseMap index_entries_by_path(std::span<const TrackedEntry> entries, const RemoteInventory* share_texts_with) {
    BaseMap::Builder builder;
    builder.reserve(entries.size());
    if (share_texts_with != nullptr) builder.keep_alive(share_texts_with->texts());
    TextPool& pool = builder.pool();
    for (const TrackedEntry& e : entries) {
        if (e.status == "ignored") continue;
        const std::optional<std::size_t> position =
            share_texts_with != nullptr ? share_texts_with->position(e.remote_id) : std::nullopt;
        const RemoteEntry* shared = position ? &share_texts_with->at(*position) : nullptr;
        // Reuses the inventory's copy of a text when it is the same text, else stores it.
        const auto text = [&pool](std::string_view value, std::optional<std::string_view> same) {
            return same && *same == value ? *same : pool.store(value);
        };
        const auto optional_text = [&](const std::optional<std::string>& value,
                                       std::optional<std::string_view> same) -> std::optional<std::string_view> {
            if (!value) return std::nullopt;
            return text(*value, same);
        };
        const auto from_shared = [shared](auto field) -> std::optional<std::string_view> {
            if (shared == nullptr) return std::nullopt;
            return field(*shared);
        };
        BaseEntry entry{
            .remote_id = text(e.remote_id, from_shared([](const RemoteEntry& r) { return std::optional(r.id); })),
            .rel_path = text(e.rel_path, from_shared([](const RemoteEntry& r) { return r.item.rel_path; })),
            .is_folder = e.item_type == "folder",
            .remote_updated_at =
                text(e.remote_updated_at, from_shared([](const RemoteEntry& r) { return std::optional(r.item.updated_at); })),
            .remote_hash = optional_text(e.remote_hash, from_shared([](const RemoteEntry& r) { return r.item.hash; })),
            .local_size = e.local_size,
            .local_mtime_ns = e.local_mtime_ns,
            .local_hash = std::nullopt,
        };
        // A synced file has the same hash on both sides: keep that text once.
        entry.local_hash = optional_text(e.local_hash, entry.remote_hash);
        builder.add_stored(entry);
    }
    return std::move(builder).build();
}

RemoteInventory build_remote_inventory(std::span<const TrackedEntry> entries, std::span<const SyncItem> items) {
    RemoteInventory::Builder builder;
    TextPool& pool = *builder.pool_;
    // Names and parent ids are needed while paths are resolved; an item keeps its name as the
    // end of its path and its parent's id is the parent's own copy, so only the names of items
    // without a path and the ids of parents without a node are copied into the inventory.
    TextPool names;
    RemoteNodeTable nodes(pool);
    nodes.reserve(entries.size() + items.size());
    for (const TrackedEntry& e : entries) {
        nodes.insert(pool.store(e.remote_id), RemoteNode{
                                                  .size = non_negative(e.size_bytes),
                                                  .name = names.store(e.name),
                                                  .updated_at = pool.store(e.remote_updated_at),
                                                  .parent_id = names.store_optional(view_of(e.parent_remote_id)),
                                                  .hash = pool.store_optional(view_of(e.remote_hash)),
                                                  .is_dir = e.item_type == "folder",
                                                  .trashed = false,
                                              });
    }
    for (const SyncItem& item : items) {
        nodes.insert(pool.store(item.id), RemoteNode{
                                              .size = non_negative(item.size_bytes),
                                              .name = names.store(item.name),
                                              .updated_at = pool.store(item.updated_at),
                                              .parent_id = names.store_optional(view_of(item.parent_id)),
                                              .hash = pool.store_optional(view_of(item.content_hash)),
                                              .is_dir = item.type == ItemType::Folder,
                                              .trashed = item.trashed_at.has_value(),
                                          });
    }

    builder.reserve(nodes.size());
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        if (!nodes.is_current(n)) continue;  // replaced by a later entry or item
        const RemoteNode& node = nodes.node_at(n);
        const std::string_view id = nodes.id_at(n);
        std::optional<std::string_view> parent_id = node.parent_id;
        if (parent_id) {
            // Children of one folder share the folder's own copy of its id.
            if (const auto parent = nodes.parent_position(n)) {
                parent_id = nodes.id_at(*parent);
            } else {
                parent_id = pool.store(*parent_id);
            }
        }
        const std::optional<std::string_view> rel_path = node.trashed ? std::nullopt : nodes.resolve_at(n);
        const std::string_view name = rel_path ? rel_path->substr(rel_path->size() - node.name.size()) : pool.store(node.name);
        builder.entries_.push_back(RemoteEntry{
            id,
            RemoteItem{
                .size = node.size,
                .is_dir = node.is_dir,
                .rel_path = rel_path,
                .name = name,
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
