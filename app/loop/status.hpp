#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zorvik::app {

struct SyncProgress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::optional<std::string> current;  // relative path of the item being processed

    bool operator==(const SyncProgress&) const = default;
};

// The space whose pass is suspended for safety.
struct SyncGuard {
    std::optional<std::string> slug;  // none for the personal space
    std::string name;
    std::string message;

    bool operator==(const SyncGuard&) const = default;
};

// The published synchronisation status.
struct SyncStatus {
    std::string state;  // "idle", "syncing", "paused", "error", "signed_out"
    std::optional<std::string> detail;
    std::optional<std::string> last_sync;  // RFC 3339
    std::optional<SyncProgress> progress;
    std::optional<SyncGuard> guard;
    bool needs_2fa = false;

    bool operator==(const SyncStatus&) const = default;
};

// The JSON form: every key present, in the record's order, absent values as null.
nlohmann::ordered_json serialize_sync_status(const SyncStatus& status);

}  // namespace zorvik::app
