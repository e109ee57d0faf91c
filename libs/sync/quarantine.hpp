#pragma once

// Nothing that synchronisation takes out of a sync root is deleted outright: it is moved into
// the quarantine folder ".zorvik/trash" of the same root under a name that never clashes.
// Nothing here ever removes anything from the quarantine.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sync/engine.hpp"
#include "sync/io.hpp"

namespace zorvik::sync {

// The quarantine folder, relative to the sync root.
inline constexpr std::string_view kQuarantineFolder = ".zorvik/trash";

// "{unix ms}-{identifier}-{last name}": the last name made valid text (stray bytes become
// U+FFFD) and cut to at most 150 bytes on a character boundary.
std::string quarantine_name(std::string_view last_name, std::int64_t unix_ms, std::string_view identifier);

// The last name of a path ("a/b/" gives "b"); empty when the path has none (the root, "..").
std::string_view last_path_name(std::string_view path);

// Moves the item at `path` (relative to the sync root, or the root's path joined with it) into
// the quarantine folder, creating that folder when missing, under a new quarantine name. A
// missing item is a failed rename (not found): callers that may meet one test for it first.
std::expected<void, IoError> quarantine_local_copy(const SyncEngine& engine, std::string_view path);

}  // namespace zorvik::sync
