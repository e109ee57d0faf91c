#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace zorvik::sync
