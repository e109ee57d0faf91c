/*
 * Keeps feed items as compact records over a shared text pool, with an index from remote id to
 * record number. The index works with numbers and asks for the id through a callback into
 * `records_`, so the two must change together. `put` adds or replaces, `find` makes a full item
 * again, and `index` renumbers after records are dropped.
 */
#include "sync/model/feed_items.hpp"

#include <utility>

namespace zorvik::sync {
namespace {


}  // namespace

// The result has strings of its own and so outlives the pool.
SyncItem FeedItems::Record::item() const {
    return SyncItem{
        .id = std::string(id()),
        .type = type(),
        .name = std::string(name()),
        .mime_type = owned(mime_type()),
        .size_bytes = size_bytes(),
        .content_hash = owned(content_hash()),
        .parent_id = owned(parent_id()),
        .created_at = std::string(created_at()),
        .updated_at = std::string(updated_at()),
        .trashed_at = owned(trashed_at()),
        .role = owned(role()),
    };
}

FeedItems::FeedItems() = default;

// The records' pointers stay valid, because the pool itself stays where it is and just its owner
// changes. Records and index of the other object are emptied together, so it can take new items
// through `put`.
FeedItems::FeedItems(FeedItems&& other) noexcept
    : pool_(std::move(other.pool_)),
      records_(std::exchange(other.records_, BigVector<Record>())),
      by_id_(std::exchange(other.by_id_, TextIndex())) {}

FeedItems& FeedItems::operator=(FeedItems&& other) noexcept {
    pool_ = std::move(other.pool_);
    records_ = std::exchange(other.records_, BigVector<Record>());
    by_id_ = std::exchange(other.by_id_, TextIndex());
    return *this;
}

FeedItems FeedItems::of(std::span<const SyncItem> items) {
    FeedItems all;
    for (const SyncItem& item : items) all.put(item);
    return all;
}

void FeedItems::put(const SyncItem& item) {
    const auto optional = [](const std::optional<std::string>& text) {
        return text ? std::string_view(*text) : std::string_view();
    };
    // This order must be that of `Text`, as accessors find a text by adding up the lengths before
    // it. With id "a1", name "x.txt" and no MIME type, the lengths 2, 5, 0 put the content hash at
    // offset 7.
    const std::array<std::string_view, Record::kTexts> texts = {
        item.id,         item.name,       optional(item.mime_type), optional(item.content_hash),
        optional(item.parent_id), item.created_at, item.updated_at,  optional(item.trashed_at),
        optional(item.role),
    };
    if (!pool_) pool_ = std::make_shared<TextPool>();
    Record record;
    record.texts_ = pool_->store_together(texts).data();
    for (std::size_t t = 0; t < texts.size(); ++t) record.lengths_[t] = static_cast<std::uint32_t>(texts[t].size());
    const std::array<bool, Record::kTexts> present = {
        true, true, item.mime_type.has_value(), item.content_hash.has_value(), item.parent_id.has_value(),
        true, true, item.trashed_at.has_value(), item.role.has_value(),
    };
    for (std::size_t t = 0; t < present.size(); ++t) {
        // An item without optional texts sets bits 0, 1, 5 and 6, which is 99; a known size adds
        // bit 9, 512, for 611.
        if (present[t]) record.present_ |= static_cast<std::uint16_t>(1u << t);
    }
    if (item.size_bytes) {
        record.present_ |= Record::kSizePresent;
        record.size_bytes_ = *item.size_bytes;
    }
    record.type_ = item.type;

    if (const auto at = position(item.id)) {
        // The id is equal, so the index entry still fits. The replaced texts stay in the pool.
        records_[*at] = record;
        return;
    }
    // Pushed before the index insertion, whose callback may read this record.
    records_.push_back(record);
    by_id_.insert(static_cast<std::uint32_t>(records_.size() - 1),
                  [this](std::uint32_t n) { return records_[n].id(); }, false);
}

void FeedItems::clear() {
    // Gives up this object's share only; a pool handed out by `texts()` lives on with its holder.
    pool_.reset();
    records_ = BigVector<Record>();
    by_id_ = TextIndex();
}

std::optional<std::size_t> FeedItems::position(std::string_view id) const {
    const auto found = by_id_.find(id, [this](std::uint32_t n) { return records_[n].id(); });
    if (!found) return std::nullopt;
    return *found;
}

std::optional<SyncItem> FeedItems::find(std::string_view id) const {
    const auto at = position(id);
    if (!at) return std::nullopt;
    return records_[*at].item();
}

// Dropping a record shifts those behind it: of a, b, c, removing b moves c from 2 to 1. Hence the
// index is rebuilt from nothing.
void FeedItems::index() {
    by_id_ = TextIndex();
    by_id_.reserve(records_.size());
    for (std::uint32_t n = 0; n < records_.size(); ++n) {
        by_id_.insert(n, [this](std::uint32_t k) { return records_[k].id(); }, false);
    }
}

}  // namespace zorvik::sync
