#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/store/store.hpp"

namespace zorvik::sync {

// Settings: text values of the `config` table. An absent key is not an error.
DbResult<std::optional<std::string>> get_config(SyncStore& store, std::string_view key);
// Inserts or replaces the value of `key`.
DbResult<> set_config(SyncStore& store, std::string_view key, std::string_view value);
// Deleting an absent key succeeds.
DbResult<> delete_config(SyncStore& store, std::string_view key);

// How many journal rows are kept: the newest ones.
inline constexpr int kActivityRowsKept = 500;

// One journal row as the interface receives it.
struct ActivityEntry {
    std::string ts;
    std::string action;
    std::string rel_path;
    std::optional<std::string> direction;
    std::optional<std::string> detail;

    bool operator==(const ActivityEntry&) const = default;
};

// Appends a journal row stamped with the store's own time, then trims the journal. The two
// statements run without a transaction: when only the trim fails, the new row stays.
DbResult<> log_activity(SyncStore& store, std::string_view action, std::string_view rel_path,
                        std::optional<std::string_view> direction, std::optional<std::string_view> detail);

// As `log_activity`, unless the newest row with the same action and path already carries the
// same detail (both absent counts as the same). The direction is not compared.
DbResult<> log_activity_dedup(SyncStore& store, std::string_view action, std::string_view rel_path,
                              std::optional<std::string_view> direction, std::optional<std::string_view> detail);

// The journal query of the interface, newest rows first; parameter 1 is the row count.
inline constexpr const char* kRecentActivitySql =
    "SELECT ts, action, rel_path, direction, detail FROM activity_log ORDER BY id DESC LIMIT ?1";

// Reads the rows of a prepared and bound journal query (columns as in `kRecentActivitySql`)
// in order; the first row that fails to convert fails the call.
DbResult<std::vector<ActivityEntry>> read_activity_rows(Statement& stmt);

}  // namespace zorvik::sync
