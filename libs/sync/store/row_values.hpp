#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sync/store/store.hpp"

namespace zorvik::sync {

// Strict column readers: a value of another SQL type than the one asked for fails the row
// with `Sqlite` instead of being converted silently.
DbResult<std::string> column_text(const Statement& stmt, int column);
DbResult<std::optional<std::string>> column_optional_text(const Statement& stmt, int column);
// The same for texts read in place: the view is valid until the statement steps or resets.
DbResult<std::string_view> column_text_view(const Statement& stmt, int column);
DbResult<std::optional<std::string_view>> column_optional_text_view(const Statement& stmt, int column);
DbResult<std::int64_t> column_int64(const Statement& stmt, int column);
DbResult<std::optional<std::int64_t>> column_optional_int64(const Statement& stmt, int column);

}  // namespace zorvik::sync
