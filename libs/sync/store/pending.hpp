#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/store/store.hpp"

namespace zorvik::sync {

// A remote change-feed item whose application failed, kept for replay at the next pass.
struct PendingRemoteRow {
    std::string remote_id;
    std::string item_json;  // the item in the change feed's JSON form

    bool operator==(const PendingRemoteRow&) const = default;
};

// Every pending row, in the order SQLite returns them.
DbResult<std::vector<PendingRemoteRow>> list_pending_remote(SyncStore& store);
// A new id starts at one attempt; a pending id gets the new JSON and one more attempt.
DbResult<> upsert_pending_remote(SyncStore& store, std::string_view remote_id, std::string_view item_json);
// Removes every pending row.
DbResult<> delete_pending_remote(SyncStore& store);

// Closes the processing of a feed page in one transaction: records the failed items, settles
// the applied ids, moves the feed position when `anchor` is given and records the selective-sync
// exclusion that was applied. On any failure nothing of it remains.
DbResult<> commit_remote_page(SyncStore& store, std::span<const PendingRemoteRow> failed_items,
                              std::span<const std::string> applied_ids, std::optional<std::string_view> anchor,
                              std::string_view applied_exclusion);

// A resumable chunked upload in progress; at most one per path.
struct UploadSession {
    std::string upload_id;
    std::string rel_path;
    std::int64_t total_size = 0;
    std::int64_t part_size = 0;
    std::vector<std::uint32_t> parts_done;
    std::optional<std::string> file_hash;
    std::string expires_at;

    bool operator==(const UploadSession&) const = default;
};

// Stored form of the finished parts: "[1,2,5]", "[]" when empty.
std::string serialize_parts_done(std::span<const std::uint32_t> parts);
// Reads a JSON array of integers from 0 to 4294967295 (JSON white space allowed around and
// between tokens); anything else is refused with the JSON reader's error text.
std::expected<std::vector<std::uint32_t>, std::string> parse_parts_done(std::string_view text);

// Writes the session of its path, replacing every column of an existing one.
DbResult<> upsert_upload_session(SyncStore& store, const UploadSession& session);
// Deleting an absent path succeeds.
DbResult<> delete_upload_session(SyncStore& store, std::string_view rel_path);

// The read of one path's session, columns in `UploadSession` order (`parts_done` as text, to be
// read with `parse_parts_done`); parameter 1 is the path.
inline constexpr const char* kSelectUploadSessionSql =
    "SELECT upload_id, rel_path, total_size, part_size, parts_done, file_hash, expires_at\n"
    "FROM upload_sessions WHERE rel_path = ?1";

}  // namespace zorvik::sync
