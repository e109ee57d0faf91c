#pragma once

// The unit of work of a synchronisation pass. An action owns copies of its texts, so a plan
// outlives the maps it was computed from.

#include "sync/model/inventory.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorvik::sync {

// Size and modification time of a local file: as the retry fingerprint sees them, and as a
// tracked entry records the file in sync.
struct LocalFileMetadata {
    std::uint64_t size = 0;
    std::optional<std::int64_t> mtime_ns;  // nanoseconds since 1970-01-01 UTC

    bool operator==(const LocalFileMetadata&) const = default;
};

// Create the local folder at rel_path for the remote folder remote_id.
struct MkdirLocal {
    std::string remote_id;
    std::string rel_path;
    bool operator==(const MkdirLocal&) const = default;
};

// Create on the drive service the folder for the new local folder at rel_path.
struct MkdirRemote {
    std::string rel_path;
    bool operator==(const MkdirRemote&) const = default;
};

// Download the remote file, which has no local copy yet, to rel_path.
struct DownloadNew {
    std::string remote_id;
    std::string rel_path;
    std::optional<std::string> hash;
    bool operator==(const DownloadNew&) const = default;
};

// Download newer remote content over the unchanged local file at rel_path.
struct DownloadEdit {
    std::string remote_id;
    std::string rel_path;
    std::optional<std::string> hash;
    bool operator==(const DownloadEdit&) const = default;
};

// Upload the new local file at rel_path.
struct UploadNew {
    std::string rel_path;
    bool operator==(const UploadNew&) const = default;
};

// Upload the changed local content at rel_path as the new content of remote_id, replacing the
// version expected_updated_at.
struct UploadEdit {
    std::string remote_id;
    std::string rel_path;
    std::string expected_updated_at;
    bool operator==(const UploadEdit&) const = default;
};

// Move the local item, following a move made on the drive service.
struct MoveLocal {
    std::string remote_id;
    std::string from_rel;
    std::string to_rel;
    bool operator==(const MoveLocal&) const = default;
};

// Move the remote item, following a local move.
struct MoveRemote {
    std::string remote_id;
    std::string from_rel;
    std::string to_rel;
    bool operator==(const MoveRemote&) const = default;
};

// Remove the local copy of an item that is gone from the drive service.
struct DeleteLocal {
    std::string remote_id;
    std::string rel_path;
    bool operator==(const DeleteLocal&) const = default;
};

// Move the remote item into the drive service's trash: its local copy was deleted.
struct TrashRemote {
    std::string remote_id;
    std::string rel_path;
    bool operator==(const TrashRemote&) const = default;
};

// Both sides changed the file and the contents differ or cannot be compared.
struct Conflict {
    std::string remote_id;
    std::string rel_path;
    std::optional<std::string> remote_hash;
    bool operator==(const Conflict&) const = default;
};

// Both sides hold the same content: adopt that state without transferring anything. `seen` is
// the size and time the scan saw the local file at when it read the content found the same; none
// when unknown. It is not part of the action's rendering.
struct AdoptConverged {
    std::string remote_id;
    std::string rel_path;
    std::optional<LocalFileMetadata> seen;
    bool operator==(const AdoptConverged&) const = default;
};

// Drop the tracked entry of remote_id.
struct ForgetEntry {
    std::string remote_id;
    bool operator==(const ForgetEntry&) const = default;
};

// The alternatives stand in tag order: the index of an action is its kind's tag.
using SyncAction = std::variant<MkdirLocal, MkdirRemote, DownloadNew, DownloadEdit, UploadNew, UploadEdit, MoveLocal,
                                MoveRemote, DeleteLocal, TrashRemote, Conflict, AdoptConverged, ForgetEntry>;

enum class ActionKind : std::uint8_t {
    MkdirLocal,
    MkdirRemote,
    DownloadNew,
    DownloadEdit,
    UploadNew,
    UploadEdit,
    MoveLocal,
    MoveRemote,
    DeleteLocal,
    TrashRemote,
    Conflict,
    AdoptConverged,
    ForgetEntry,
};

inline ActionKind action_kind(const SyncAction& action) { return static_cast<ActionKind>(action.index()); }
std::string_view action_kind_name(ActionKind kind);

// The single-line rendering of an action, e.g. `MkdirRemote { rel_path: "Docs" }`. It enters the
// per-file retry fingerprint, so it must not change from one version to the next.
std::string render_action(const SyncAction& action);

// `None`, or `Some((size, Some(SystemTime { intervals: N })))` with N the modification time in
// 100-nanosecond intervals since 1601-01-01 UTC (`None` in place of the time when it is absent).
std::string render_local_metadata(const std::optional<LocalFileMetadata>& metadata);

// `None`, or `Some(RemoteItem { size: ..., ..., deleted: ... })` with the eight fields in order.
std::string render_remote_item(const RemoteItem* item);

}  // namespace zorvik::sync
