#pragma once

// Nothing that synchronisation takes out of a sync root is deleted outright: it is moved into
// the quarantine folder ".zorvik/trash" of the same root under a name that never clashes.
// Only the bound of quarantine_trim.hpp ever takes anything out of the quarantine.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sync/model/engine.hpp"
#include "sync/root/io.hpp"
#include "sync/store/store.hpp"

namespace zorvik::sync {

// The quarantine folder, relative to the sync root.
inline constexpr std::string_view kQuarantineFolder = ".zorvik/trash";

// "{unix ms}-{identifier}-{last name}": the last name made valid text (stray bytes become
// U+FFFD) and cut to at most 150 bytes on a character boundary.
std::string quarantine_name(std::string_view last_name, std::int64_t unix_ms, std::string_view identifier);

// The quarantine's clock: milliseconds since 1970.
std::int64_t unix_millis_now();

// The last name of a path ("a/b/" gives "b"); empty when the path has none (the root, "..").
std::string_view last_path_name(std::string_view path);

// Moves the item at `path` (relative to the sync root, or the root's path joined with it) into
// the quarantine folder, creating that folder when missing, under a new quarantine name, and
// counts it in the engine's `quarantined_items`. A missing item is a failed rename (not
// found): callers that may meet one test for it first.
std::expected<void, IoError> quarantine_local_copy(const SyncEngine& engine, std::string_view path);

// Moves the item at `path` into quarantine only while it is the one `seen` describes (the same
// file, kind, size and modification time): what went in is looked at, and anything else, saved
// at the path since `seen` was read, goes back there, never over what was saved there again
// meanwhile (it then stays in the quarantine, and the log says where); the error is then of kind
// AlreadyExists, `kChangedWhileQuarantinedText`. A missing item is no error.
inline constexpr std::string_view kChangedWhileQuarantinedText =
    "modifié pendant sa mise en quarantaine — laissé en place";
std::expected<void, IoError> quarantine_as_seen(const SyncEngine& engine, std::string_view path,
                                                const Metadata& seen);

// Moves the item at `path` into quarantine when it exists; a missing item is no error.
std::expected<void, IoError> quarantine_if_present(const SyncEngine& engine, std::string_view path);

// Whether the local file described by `metadata` differs from what the store last recorded
// for `rel_path` (modification time to the 100 ns, then size). Never fails: no entry, an
// entry without a recorded size, or a store error all count as changed, so that doubt always
// keeps local data in place.
bool local_changed_since_entry(SyncStore& store, std::string_view rel_path, const Metadata& metadata);

// False when the examination failed; otherwise whether the file still matches its entry.
bool unchanged_since_entry(const std::expected<Metadata, IoError>& stat, const SyncEngine& engine,
                           std::string_view rel_path);

}  // namespace zorvik::sync
