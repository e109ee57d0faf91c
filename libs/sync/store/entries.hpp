#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/store/store.hpp"

namespace zorvik::sync {

// Last-known state of one tracked item: one row of the `entries` table.
struct TrackedEntry {
    std::string remote_id;
    std::string item_type;  // "file" or "folder"
    std::optional<std::string> parent_remote_id;
    std::string name;
    std::string rel_path;
    std::optional<std::int64_t> size_bytes;
    std::string remote_updated_at;
    std::optional<std::string> remote_hash;
    std::optional<std::int64_t> local_mtime_ns;
    std::optional<std::int64_t> local_size;
    std::optional<std::string> local_hash;
    std::string status;  // "synced", "pending_up", "pending_down", "conflict", "error", "ignored"
    std::optional<std::string> last_error;

    bool operator==(const TrackedEntry&) const = default;
};

// The columns of a whole `entries` row, in `TrackedEntry` field order.
inline constexpr const char* kEntryColumns =
    "remote_id, item_type, parent_remote_id, name, rel_path, size_bytes,\n"
    "    remote_updated_at, remote_hash, local_mtime_ns, local_size, local_hash, status, last_error";

// Converts the current row of a statement that selects `kEntryColumns`. A column of another
// SQL type than its field allows fails the row with `Sqlite`.
DbResult<TrackedEntry> map_entry_row(const Statement& row);

// Every tracked entry, in the order SQLite returns them.
DbResult<std::vector<TrackedEntry>> load_all_entries(SyncStore& store);
// Whether the store tracks any item at all.
DbResult<bool> has_entries(SyncStore& store);
DbResult<std::optional<TrackedEntry>> get_entry_by_rel_path(SyncStore& store, std::string_view rel_path);
DbResult<std::optional<TrackedEntry>> get_entry_by_remote_id(SyncStore& store, std::string_view remote_id);

// Inserts the entry, or rewrites every column of the row with the same `remote_id`. A
// `rel_path` already held by another id fails with `Sqlite` and changes nothing.
DbResult<> upsert_entry(SyncStore& store, const TrackedEntry& entry);
// Deleting an absent id succeeds.
DbResult<> delete_entry(SyncStore& store, std::string_view remote_id);

// In one transaction: every row strictly under `old_path` moves under `new_path`, then the
// moved item itself is written when given. Any failure leaves the table as it was.
DbResult<> rename_subtree(SyncStore& store, std::string_view old_path, std::string_view new_path,
                          const std::optional<TrackedEntry>& moved);
// In one transaction: deletes the entry and every entry whose parent links lead to it. When
// `spared` is given, an entry below the first one for which it holds stays, and so does what
// lies below that entry.
DbResult<> delete_subtree(SyncStore& store, std::string_view remote_id,
                          const std::function<bool(std::string_view remote_id)>& spared = {});
// In one transaction: status "ignored" on each path and on everything under it.
DbResult<> mark_subtree_ignored(SyncStore& store, std::span<const std::string> rel_paths);

}  // namespace zorvik::sync
