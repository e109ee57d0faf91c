#pragma once

// The change feed's items of one pass by remote id, a later item replacing an earlier one. A
// first pass holds every item of the service: each is one small record with its texts side by
// side in a text pool, not a `SyncItem` with a heap text per field, and a `SyncItem` is made
// again only for the few items a pass stores for the next one.

#include "sync/model/feed.hpp"
#include "sync/model/text_pool.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace zorvik::sync {

class FeedItems {
  public:
    // One item, its texts viewed where the pool holds them.
    class Record {
      public:
        std::string_view id() const { return text(kId); }
        ItemType type() const { return type_; }
        std::string_view name() const { return text(kName); }
        std::optional<std::string_view> mime_type() const { return optional_text(kMimeType); }
        std::optional<std::int64_t> size_bytes() const {
            if ((present_ & kSizePresent) == 0) return std::nullopt;
            return size_bytes_;
        }
        std::optional<std::string_view> content_hash() const { return optional_text(kContentHash); }
        std::optional<std::string_view> parent_id() const { return optional_text(kParentId); }
        std::string_view created_at() const { return text(kCreatedAt); }
        std::string_view updated_at() const { return text(kUpdatedAt); }
        std::optional<std::string_view> trashed_at() const { return optional_text(kTrashedAt); }
        std::optional<std::string_view> role() const { return optional_text(kRole); }

        // The item as the feed gave it.
        SyncItem item() const;

      private:
        friend class FeedItems;
        enum Text : std::uint8_t {
            kId,
            kName,
            kMimeType,
            kContentHash,
            kParentId,
            kCreatedAt,
            kUpdatedAt,
            kTrashedAt,
            kRole,
            kTexts,
        };
        static constexpr std::uint16_t kSizePresent = 1u << kTexts;

        std::string_view text(Text which) const {
            std::size_t offset = 0;
            for (std::uint8_t t = 0; t < which; ++t) offset += lengths_[t];
            return {texts_ + offset, lengths_[which]};
        }
        std::optional<std::string_view> optional_text(Text which) const {
            if ((present_ & (1u << which)) == 0) return std::nullopt;
            return text(which);
        }

        const char* texts_ = nullptr;  // the item's texts one after the other, in `Text` order
        std::int64_t size_bytes_ = 0;
        std::array<std::uint32_t, kTexts> lengths_{};
        std::uint16_t present_ = 0;  // bit t: the optional text t is there; kSizePresent: the size
        ItemType type_ = ItemType::File;
    };

    explicit FeedItems();
    // The items of the other object move here; it is left empty.
    FeedItems(FeedItems&& other) noexcept;
    FeedItems& operator=(FeedItems&& other) noexcept;

    // The items in the order given, as `put` one after the other.
    static FeedItems of(std::span<const SyncItem> items);

    // Puts the item in; an item with the same id is replaced where it stands.
    void put(const SyncItem& item);
    void clear();

    bool empty() const { return records_.empty(); }
    std::size_t size() const { return records_.size(); }
    bool contains(std::string_view id) const { return position(id).has_value(); }
    // The item of that id, made again; none when absent.
    std::optional<SyncItem> find(std::string_view id) const;
    // In the order the items were first put in.
    std::span<const Record> records() const { return records_; }

    // Drops the records for which `drop` holds, keeping the others in order.
    template <class Drop>
    void erase_if(Drop&& drop) {
        if (std::erase_if(records_, std::forward<Drop>(drop)) != 0) index();
    }

    // The pool that holds every text the records view, to keep them alive past this object; none
    // before the first item.
    std::shared_ptr<const TextPool> texts() const { return pool_; }

  private:
    std::optional<std::size_t> position(std::string_view id) const;
    void index();

    std::shared_ptr<TextPool> pool_;  // made by the first item
    BigVector<Record> records_;
    TextIndex by_id_;
};

}  // namespace zorvik::sync
