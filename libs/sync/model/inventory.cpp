#include "sync/model/inventory.hpp"

#include "sync/root/names.hpp"
#include "sync/root/sorted_runs.hpp"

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

// The positions of keys that come as a few runs in strictly ascending order, `starts` holding
// where each run begins, merged into one ascending order keeping of equal keys the one added
// last. Each run is read front to back.
template <class KeyAt>
BigVector<std::uint32_t> merge_ascending_runs(std::size_t count, std::span<const std::size_t> starts, KeyAt key_at) {
    BigVector<std::uint32_t> order(count);
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    const auto by_key = [&key_at](std::uint32_t a, std::uint32_t b) { return key_at(a) < key_at(b); };
    // Equal keys keep the order in which they were added, the later one after.
    std::vector<std::size_t> bounds(starts.begin(), starts.end());
    bounds.push_back(count);
    merge_runs(order.begin(), std::move(bounds), by_key);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && !(key_at(order[i]) < key_at(order[i + 1]))) continue;
        order[kept++] = order[i];
    }
    order.resize(kept);
    return order;
}

// The positions of `count` keys in ascending byte order of the key, keeping of equal keys the
// one added last. Keys that come as a few ascending runs, as the ids of the tracked entries do
// (the store holds the entries each pass wrote in the order of their ids, one pass after the
// other), are merged run by run. Others are sorted as small (prefix, key, position) records on
// 24 bytes of the key at a time, read as three numbers, starting past the part that every key
// shares (paths under one folder share a long start). Records that agree on those bytes are
// sorted again on the next 24, and so on: each text is read once per round instead of at every
// comparison, which on a million keys scattered in memory is what costs.
template <class KeyAt>
BigVector<std::uint32_t> key_order_keep_last(std::size_t count, KeyAt key_at) {
    constexpr std::size_t kMostRuns = 16;
    std::vector<std::size_t> run_starts = {0};
    for (std::size_t i = 1; i < count && run_starts.size() <= kMostRuns; ++i) {
        if (!(key_at(i - 1) < key_at(i))) run_starts.push_back(i);
    }
    if (count == 0 || run_starts.size() <= kMostRuns) return merge_ascending_runs(count, run_starts, key_at);
    struct SortKey {
        std::uint64_t prefix[3];
        std::string_view text;
        std::uint32_t position;
        bool duplicate;  // an equal key was added later
    };
    std::size_t shared = count == 0 ? 0 : key_at(0).size();
    if (count != 0) {
        const std::string_view first = key_at(0);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string_view text = key_at(i);
            std::size_t n = 0;
            const std::size_t limit = std::min(shared, text.size());
            while (n < limit && text[n] == first[n]) ++n;
            shared = n;
            if (shared == 0) break;
        }
    }
    const auto load = [](SortKey& key, std::size_t offset) {
        key.prefix[0] = word_at(key.text, offset);
        key.prefix[1] = word_at(key.text, offset + 8);
        key.prefix[2] = word_at(key.text, offset + 16);
    };
    BigVector<SortKey> keys(count);
    for (std::size_t i = 0; i < count; ++i) {
        keys[i].text = key_at(i);
        keys[i].position = static_cast<std::uint32_t>(i);
        keys[i].duplicate = false;
        load(keys[i], shared);
    }
    const auto same_prefix = [](const SortKey& a, const SortKey& b) {
        return a.prefix[0] == b.prefix[0] && a.prefix[1] == b.prefix[1] && a.prefix[2] == b.prefix[2];
    };
    const auto by_prefix = [](const SortKey& a, const SortKey& b) {
        for (int w = 0; w < 3; ++w) {
            if (a.prefix[w] != b.prefix[w]) return a.prefix[w] < b.prefix[w];
        }
        return a.position < b.position;
    };
    struct Run {
        std::size_t begin, end, offset;  // keys [begin, end) agree on their bytes before offset + 24
    };
    std::vector<Run> runs;
    const auto add_runs = [&](std::size_t begin, std::size_t end, std::size_t offset) {
        for (std::size_t i = begin; i < end;) {
            std::size_t j = i + 1;
            while (j < end && same_prefix(keys[j], keys[i])) ++j;
            if (j - i > 1) runs.push_back(Run{i, j, offset});
            i = j;
        }
    };
    std::sort(keys.begin(), keys.end(), by_prefix);
    add_runs(0, keys.size(), shared);
    while (!runs.empty()) {
        const Run run = runs.back();
        runs.pop_back();
        const auto begin = keys.begin() + static_cast<std::ptrdiff_t>(run.begin);
        const auto end = keys.begin() + static_cast<std::ptrdiff_t>(run.end);
        const std::size_t next = run.offset + 24;
        const bool all_ended = std::all_of(begin, end, [next](const SortKey& k) { return k.text.size() <= next; });
        if (all_ended) {
            // The keys agree on every byte they hold (the words are padded with zero bytes): a
            // shorter key comes first, and keys of one length are equal, kept in order of addition.
            std::sort(begin, end, [](const SortKey& a, const SortKey& b) {
                return a.text.size() != b.text.size() ? a.text.size() < b.text.size() : a.position < b.position;
            });
            for (auto k = begin; k + 1 != end; ++k) k->duplicate = k->text.size() == (k + 1)->text.size();
            continue;
        }
        for (auto k = begin; k != end; ++k) load(*k, next);
        std::sort(begin, end, by_prefix);
        add_runs(run.begin, run.end, next);
    }
    // Of each run of equal keys keep the last position.
    BigVector<std::uint32_t> order;
    order.reserve(keys.size());
    for (const SortKey& key : keys) {
        if (!key.duplicate) order.push_back(key.position);
    }
    return order;
}

// Sorts records by key in ascending byte order and keeps, of records with equal keys, the one
// added last. The records are permuted in place: a million records need no second copy. Records
// that already come in strictly ascending order are left as they are; answers whether they were.
template <class Records, class KeyOf>
bool sort_keep_last(Records& records, KeyOf key_of) {
    const auto out_of_order = std::adjacent_find(records.begin(), records.end(), [&key_of](const auto& a, const auto& b) {
        return !(key_of(a) < key_of(b));
    });
    if (out_of_order == records.end()) return true;
    const BigVector<std::uint32_t> order =
        key_order_keep_last(records.size(), [&records, &key_of](std::size_t i) { return key_of(records[i]); });
    // Move the kept records to the front in key order: records[i] becomes the old records[order[i]].
    // Dropped records are moved to the tail first so that the permutation is a bijection of the front.
    BigVector<std::uint32_t> target(records.size(), UINT32_MAX);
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
    return false;
}

std::optional<std::uint64_t> non_negative(const std::optional<std::int64_t>& size) {
    if (!size || *size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*size);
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
    const bool in_order = sort_keep_last(entries_, [](const BaseEntry& e) { return e.rel_path; });
    // Sources are kept for entries added in order, one each.
    if (in_order && sources_.size() == entries_.size()) map.sources_ = std::move(sources_);
    map.pool_ = std::move(pool_);
    map.shared_ = std::move(shared_);
    map.entries_ = std::move(entries_);
    return map;
}

std::optional<std::size_t> BaseMap::source_of(std::size_t position) const {
    if (position >= sources_.size()) return std::nullopt;
    return sources_[position];
}

const BaseEntry* BaseMap::find(std::string_view rel_path) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), rel_path,
                                     [](const BaseEntry& e, std::string_view key) { return e.rel_path < key; });
    return it != entries_.end() && it->rel_path == rel_path ? &*it : nullptr;
}

std::size_t BaseMap::memory_bytes() const {
    return entries_.capacity() * sizeof(BaseEntry) + sources_.capacity() * sizeof(std::uint32_t) +
           pool_.capacity_bytes();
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

std::vector<std::shared_ptr<const TextPool>> RemoteInventory::texts() const {
    std::vector<std::shared_ptr<const TextPool>> pools{pool_};
    if (entry_texts_) pools.push_back(entry_texts_);
    if (item_texts_) pools.push_back(item_texts_);
    return pools;
}

std::size_t RemoteInventory::memory_bytes() const {
    return entries_.capacity() * sizeof(RemoteEntry) + pool_->capacity_bytes() +
           (entry_texts_ ? entry_texts_->capacity_bytes() : 0) + (item_texts_ ? item_texts_->capacity_bytes() : 0) +
           by_id_.memory_bytes() +
           entry_positions_.capacity() * sizeof(std::uint32_t);
}

// ---- RemoteNodeTable ----

RemoteNodeTable::RemoteNodeTable(TextPool& pool, std::span<const EntryRecord> entries,
                                 std::span<const FeedItems::Record> items, bool entry_texts_stay)
    : pool_(&pool), entry_texts_stay_(entry_texts_stay), entries_(entries), items_(items) {
    const std::size_t count = entries.size() + items.size();
    ids_.reserve(count);
    by_id_.reserve(count);
    replaced_.assign(count, false);
    parent_.assign(count, kNoParent);
    memo_state_.assign(count, Memo::Unknown);
    memo_path_.resize(count);
    for (const EntryRecord& e : entries) ids_.push_back(e.remote_id);
    for (const FeedItems::Record& item : items) ids_.push_back(item.id());
    const auto key_of = [this](std::uint32_t k) { return ids_[k]; };
    for (std::uint32_t n = 0; n < count; ++n) {
        if (const auto earlier = by_id_.insert(n, key_of, true)) replaced_[*earlier] = true;
    }
    // Every parent looked up now that all nodes are in: the entries of one folder mostly follow
    // one another, so a node whose parent id is the one of the node before takes its answer
    // without a lookup.
    std::optional<std::string_view> previous;
    std::uint32_t previous_parent = kNoParent;
    for (std::size_t n = 0; n < count; ++n) {
        const std::optional<std::string_view> parent_id = parent_id_at(n);
        if (!parent_id) {
            parent_[n] = kNoParent;
            continue;
        }
        if (!previous || *previous != *parent_id) {
            const std::optional<std::size_t> found = find(*parent_id);
            previous = parent_id;
            previous_parent = found ? static_cast<std::uint32_t>(*found) : kNoParent;
        }
        parent_[n] = previous_parent;
    }
}

RemoteNode RemoteNodeTable::node_at(std::size_t n) const {
    if (n < entries_.size()) {
        const EntryRecord& e = entries_[n];
        return RemoteNode{
            .size = non_negative(e.size_bytes()),
            .name = e.name,
            .updated_at = e.remote_updated_at,
            .parent_id = e.parent_remote_id(),
            .hash = e.remote_hash(),
            .is_dir = e.is_folder(),
            .trashed = false,
        };
    }
    const FeedItems::Record& item = items_[n - entries_.size()];
    return RemoteNode{
        .size = non_negative(item.size_bytes()),
        .name = item.name(),
        .updated_at = item.updated_at(),
        .parent_id = item.parent_id(),
        .hash = item.content_hash(),
        .is_dir = item.type() == ItemType::Folder,
        .trashed = item.trashed_at().has_value(),
    };
}

std::optional<std::string_view> RemoteNodeTable::parent_id_at(std::size_t n) const {
    if (n < entries_.size()) return entries_[n].parent_remote_id();
    return items_[n - entries_.size()].parent_id();
}

TextIndex RemoteNodeTable::take_index(std::span<const std::uint32_t> to) && {
    TextIndex index = std::move(by_id_);
    index.remap(to);
    *this = RemoteNodeTable(*pool_, {}, {}, entry_texts_stay_);
    return index;
}

std::optional<std::size_t> RemoteNodeTable::find(std::string_view id) const {
    const auto found = by_id_.find(id, [this](std::uint32_t k) { return ids_[k]; });
    if (!found) return std::nullopt;
    return *found;
}

std::optional<std::size_t> RemoteNodeTable::parent_position(std::size_t n) const {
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
        const RemoteNode node = node_at(n);
        if (node.trashed || !is_valid_local_name(node.name) || is_ignored_name(node.name)) {
            memo_state_[n] = Memo::Done;
            memo_path_[n] = std::nullopt;
            path = std::nullopt;
            break;
        }
        if (!node.parent_id) {
            memo_state_[n] = Memo::Done;
            path = joined_path(std::nullopt, n);
            memo_path_[n] = path;
            break;
        }
        memo_state_[n] = Memo::InProgress;
        chain.push_back(n);
        current = parent_position(n);
    }
    for (std::size_t i = chain.size(); i-- > 0;) {
        const std::size_t n = chain[i];
        if (path) path = joined_path(*path, n);
        memo_state_[n] = Memo::Done;
        memo_path_[n] = path;
    }
    return path;
}

std::string_view RemoteNodeTable::joined_path(std::optional<std::string_view> parent_path, std::size_t n) {
    if (entry_texts_stay_ && n < entries_.size()) {
        // A tracked item that has not moved already holds this very path.
        const EntryRecord& e = entries_[n];
        const std::string_view own = e.rel_path;
        if (!parent_path) {
            if (own == e.name) return own;
        } else if (own.size() == parent_path->size() + 1 + e.name.size() && own[parent_path->size()] == '/' &&
                   own.starts_with(*parent_path) && own.ends_with(e.name)) {
            return own;
        }
    }
    const std::string_view name = n < entries_.size() ? entries_[n].name : items_[n - entries_.size()].name();
    return parent_path ? pool_->store_joined(*parent_path, name) : pool_->store(name);
}

// ---- Builders of a pass ----

BaseMap index_entries_by_path(std::span<const EntryRecord> entries, const RemoteInventory* share_texts_with) {
    BaseMap::Builder builder;
    builder.reserve(entries.size(), true);
    if (share_texts_with != nullptr) {
        for (auto& pool : share_texts_with->texts()) builder.keep_alive(std::move(pool));
    }
    TextPool& pool = builder.pool();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const EntryRecord& e = entries[i];
        if (e.is_ignored()) continue;
        const std::optional<std::size_t> position =
            share_texts_with != nullptr ? share_texts_with->position_of_entry(i, e.remote_id) : std::nullopt;
        const RemoteEntry* shared = position ? &share_texts_with->at(*position) : nullptr;
        // Reuses the inventory's copy of a text when it is the same text, else stores it.
        const auto text = [&pool](std::string_view value, std::optional<std::string_view> same) {
            return same && *same == value ? *same : pool.store(value);
        };
        const auto optional_text = [&](const std::optional<std::string_view>& value,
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
            .is_folder = e.is_folder(),
            .remote_updated_at =
                text(e.remote_updated_at, from_shared([](const RemoteEntry& r) { return std::optional(r.item.updated_at); })),
            .remote_hash = optional_text(e.remote_hash(), from_shared([](const RemoteEntry& r) { return r.item.hash; })),
            .local_size = e.local_size(),
            .local_mtime_ns = e.local_mtime_ns(),
            .local_hash = std::nullopt,
        };
        // A synced file has the same hash on both sides: keep that text once.
        entry.local_hash = optional_text(e.local_hash(), entry.remote_hash);
        builder.add_stored(static_cast<std::uint32_t>(i), entry);
    }
    return std::move(builder).build();
}

BaseMap index_entries_by_path(const EntryTable& table, const RemoteInventory* share_texts_with) {
    std::shared_ptr<const TextPool> texts = table.texts();
    if (!texts) return index_entries_by_path(table.records(), share_texts_with);
    // Every text is the table's own: viewed where it is, but for the paths. The entries are
    // taken in path order, so that the map is built sorted instead of sorted once built, and
    // their paths are copied into the map's own pool in that order: the scan and the reconciler
    // walk the map beside the local map, comparing paths, and read them front to back rather
    // than scattered over the table's texts in the order of the store's rows.
    const std::span<const EntryRecord> records = table.records();
    BigVector<std::uint32_t> kept;
    kept.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!records[i].is_ignored()) kept.push_back(static_cast<std::uint32_t>(i));
    }
    const BigVector<std::uint32_t> order =
        key_order_keep_last(kept.size(), [&](std::size_t i) { return records[kept[i]].rel_path; });
    BaseMap::Builder builder;
    builder.reserve(order.size(), true);
    builder.keep_alive(std::move(texts));
    TextPool& paths = builder.pool();
    // The records lie in the order of the store's rows: each is fetched well ahead, and its path
    // once the record is there.
    constexpr std::size_t kAhead = 8;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k + 2 * kAhead < order.size()) {
            const char* const record = reinterpret_cast<const char*>(&records[kept[order[k + 2 * kAhead]]]);
            for (std::size_t line = 0; line < sizeof(EntryRecord); line += 64) __builtin_prefetch(record + line);
        }
        if (k + kAhead < order.size()) __builtin_prefetch(records[kept[order[k + kAhead]]].rel_path.data());
        const EntryRecord& e = records[kept[order[k]]];
        builder.add_stored(kept[order[k]], BaseEntry{
            .remote_id = e.remote_id,
            .rel_path = paths.store(e.rel_path),
            .is_folder = e.is_folder(),
            .remote_updated_at = e.remote_updated_at,
            .remote_hash = e.remote_hash(),
            .local_size = e.local_size(),
            .local_mtime_ns = e.local_mtime_ns(),
            .local_hash = e.local_hash(),
        });
    }
    return std::move(builder).build();
}

BaseMap index_entries_by_path(std::span<const TrackedEntry> entries, const RemoteInventory* share_texts_with) {
    return index_entries_by_path(EntryTable::viewing(entries).records(), share_texts_with);
}

RemoteInventory build_remote_inventory(std::span<const EntryRecord> entries, const FeedItems& items,
                                       std::shared_ptr<const TextPool> entry_texts) {
    RemoteInventory inventory;
    TextPool& pool = *inventory.pool_;
    // While paths are resolved the nodes view the texts of the entries and items, which outlive
    // this call. What the inventory keeps of a feed item is viewed where it is, the items' pool
    // kept alive with the inventory; what it keeps of an entry too when the entries' own pool is
    // kept alive, and is copied into the inventory's pool otherwise. An item keeps its name as
    // the end of its path and its parent's id is the parent's own text, so only the names of
    // entries without a path and the ids of parents without a node are copied apart.
    const bool shared = entry_texts != nullptr;
    inventory.entry_texts_ = std::move(entry_texts);
    inventory.item_texts_ = items.texts();
    RemoteNodeTable nodes(pool, entries, items.records(), shared);
    const auto kept = [&](std::size_t n, std::string_view text) {
        return n >= entries.size() || shared ? text : pool.store(text);
    };

    // The current nodes (those not replaced by a later entry or item) in ascending id order;
    // their ids are unique.
    BigVector<std::uint32_t> current;
    current.reserve(nodes.size());
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        if (nodes.is_current(n)) current.push_back(static_cast<std::uint32_t>(n));
    }
    const BigVector<std::uint32_t> order =
        key_order_keep_last(current.size(), [&](std::size_t i) { return nodes.id_at(current[i]); });
    BigVector<std::uint32_t> position_of_node(nodes.size(), UINT32_MAX);
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::uint32_t n = current[order[k]];
        position_of_node[n] = static_cast<std::uint32_t>(k);
        nodes.rebind_id(n, kept(n, nodes.id_at(n)));  // children take their parent's kept id
    }
    BigVector<std::uint32_t>().swap(current);

    // Filled in the nodes' own order, which reads the entries and their texts front to back;
    // each lands at its place in id order.
    inventory.entries_.resize(order.size());
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        if (position_of_node[n] == UINT32_MAX) continue;
        const RemoteNode node = nodes.node_at(n);
        std::optional<std::string_view> parent_id = node.parent_id;
        if (parent_id) {
            // Children of one folder share the folder's own copy of its id.
            if (const auto parent = nodes.parent_position(n)) {
                parent_id = nodes.id_at(*parent);
            } else {
                parent_id = kept(n, *parent_id);
            }
        }
        const std::optional<std::string_view> rel_path = node.trashed ? std::nullopt : nodes.resolve_at(n);
        const std::string_view name = rel_path ? rel_path->substr(rel_path->size() - node.name.size()) : kept(n, node.name);
        inventory.entries_[position_of_node[n]] = RemoteEntry{
            nodes.id_at(n),
            RemoteItem{
                .size = node.size,
                .is_dir = node.is_dir,
                .rel_path = rel_path,
                .name = name,
                .parent_id = parent_id,
                .updated_at = kept(n, node.updated_at),
                .hash = node.hash ? std::optional(kept(n, *node.hash)) : std::nullopt,
                .deleted = node.trashed,
            },
        };
    }

    // Where each entry's id ended up, for the builders that walk the entries again.
    inventory.entry_positions_.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t n = nodes.is_current(i) ? i : *nodes.find(nodes.id_at(i));
        inventory.entry_positions_[i] = position_of_node[n];
    }
    // The table's index holds exactly the current nodes: renumbered, it is the inventory's.
    inventory.by_id_ = std::move(nodes).take_index(position_of_node);
    return inventory;
}

RemoteInventory build_remote_inventory(const EntryTable& entries, const FeedItems& items) {
    return build_remote_inventory(entries.records(), items, entries.texts());
}

RemoteInventory build_remote_inventory(std::span<const EntryRecord> entries, std::span<const SyncItem> items) {
    return build_remote_inventory(entries, FeedItems::of(items));
}

RemoteInventory build_remote_inventory(const EntryTable& entries, std::span<const SyncItem> items) {
    return build_remote_inventory(entries, FeedItems::of(items));
}

RemoteInventory build_remote_inventory(std::span<const TrackedEntry> entries, std::span<const SyncItem> items) {
    return build_remote_inventory(EntryTable::viewing(entries).records(), items);
}

}  // namespace zorvik::sync
