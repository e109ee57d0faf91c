#pragma once

// The tracked entries as a pass reads them: one fixed-size record per entry with its texts in a
// text pool, loaded in one walk over the table. A pass over a million items would otherwise hold
// a million `TrackedEntry` values with up to seven heap texts each, only to copy what it keeps
// into the remote inventory and the base map.

#include "sync/model/text_pool.hpp"
#include "sync/store/entries.hpp"
#include "sync/store/store.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace zorvik::sync {

// One tracked entry, reduced to what the inventory, the collision check and the base map read.
// Absent values are flags, so that each optional text costs a view and no more.
struct EntryRecord {
    std::string_view remote_id{};
    std::string_view name{};
    std::string_view rel_path{};
    std::string_view remote_updated_at{};

    bool is_folder() const { return (flags_ & kFolder) != 0; }  // item_type is exactly "folder"
    bool is_ignored() const { return (flags_ & kIgnored) != 0; }  // status is exactly "ignored"
    void set_ignored() { flags_ |= kIgnored; }

    std::optional<std::string_view> parent_remote_id() const { return text_if(kParent, parent_remote_id_); }
    std::optional<std::string_view> remote_hash() const { return text_if(kRemoteHash, remote_hash_); }
    std::optional<std::string_view> local_hash() const { return text_if(kLocalHash, local_hash_); }
    std::optional<std::int64_t> size_bytes() const { return number_if(kSize, size_bytes_); }
    std::optional<std::int64_t> local_mtime_ns() const { return number_if(kLocalMtime, local_mtime_ns_); }
    std::optional<std::int64_t> local_size() const { return number_if(kLocalSize, local_size_); }

    // The columns of an `entries` row, viewed where they are.
    struct Columns {
        std::string_view remote_id;
        std::string_view item_type;
        std::optional<std::string_view> parent_remote_id;
        std::string_view name;
        std::string_view rel_path;
        std::optional<std::int64_t> size_bytes;
        std::string_view remote_updated_at;
        std::optional<std::string_view> remote_hash;
        std::optional<std::int64_t> local_mtime_ns;
        std::optional<std::int64_t> local_size;
        std::optional<std::string_view> local_hash;
        std::string_view status;
    };
    // The record of a row, viewing the row's texts.
    static EntryRecord viewing(const Columns& row);
    // The record of an entry, viewing the entry's own texts.
    static EntryRecord of(const TrackedEntry& entry);

  private:
    friend class EntryTable;
    enum Flag : std::uint8_t {
        kFolder = 1,
        kIgnored = 2,
        kParent = 4,
        kRemoteHash = 8,
        kLocalHash = 16,
        kSize = 32,
        kLocalMtime = 64,
        kLocalSize = 128,
    };
    std::optional<std::string_view> text_if(Flag flag, std::string_view text) const {
        if ((flags_ & flag) == 0) return std::nullopt;
        return text;
    }
    std::optional<std::int64_t> number_if(Flag flag, std::int64_t number) const {
        if ((flags_ & flag) == 0) return std::nullopt;
        return number;
    }

    std::string_view parent_remote_id_{};
    std::string_view remote_hash_{};
    std::string_view local_hash_{};
    std::int64_t size_bytes_ = 0;
    std::int64_t local_mtime_ns_ = 0;
    std::int64_t local_size_ = 0;
    std::uint8_t flags_ = 0;
};

// The records of a set of tracked entries, with the pool that holds their texts.
class EntryTable {
  public:
    EntryTable() = default;
    EntryTable(EntryTable&&) noexcept = default;
    EntryTable& operator=(EntryTable&&) noexcept = default;

    // Records viewing the texts of `entries`, which must outlive the table.
    static EntryTable viewing(std::span<const TrackedEntry> entries);
    // Records of `entries` with their texts in the table's own pool, as a load makes them.
    static EntryTable copying(std::span<const TrackedEntry> entries);

    // Appends the record with its texts copied into the pool; a name that ends the path and a
    // local hash equal to the remote one, as well as the parent id of the record before, are
    // kept once.
    void add_copy(const EntryRecord& record);

    std::span<const EntryRecord> records() const { return records_; }
    std::span<EntryRecord> records() { return records_; }
    std::size_t size() const { return records_.size(); }
    BigVector<EntryRecord>::const_iterator begin() const { return records_.begin(); }
    BigVector<EntryRecord>::const_iterator end() const { return records_.end(); }
    BigVector<EntryRecord>::iterator begin() { return records_.begin(); }
    BigVector<EntryRecord>::iterator end() { return records_.end(); }

    // The pool that holds every text the records view, to keep them alive past the table; none
    // when the records view texts the table does not own.
    std::shared_ptr<const TextPool> texts() const { return views_outside_ ? nullptr : pool_; }

    // Drops the records for which `drop` holds, keeping the others in order.
    template <class Drop>
    void erase_if(Drop&& drop) {
        std::erase_if(records_, std::forward<Drop>(drop));
    }

  private:
    friend DbResult<EntryTable> load_entry_table(SyncStore& store);

    std::shared_ptr<TextPool> pool_;  // made by the first copy
    BigVector<EntryRecord> records_;
    std::string_view last_parent_{};
    bool views_outside_ = false;
};

// Every row of `entries`, in the order SQLite returns them, as `load_all_entries` reads them: a
// column of another SQL type than its field allows fails the load with `Sqlite`.
DbResult<EntryTable> load_entry_table(SyncStore& store);

}  // namespace zorvik::sync
