#pragma once

// The upload and download actions of a plan: one local file sent to the drive service, or one
// remote file brought to its place in the sync root, with everything around the transfer that
// touches the sync root and the store (stability and hash of the file to send, temporary file of
// a download, protection of a changed local file, quarantine of the replaced one, tracked entry
// and activity row). Each runs its transfer against the user's stop (`race_against_cancel`).

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sync/model/engine.hpp"
#include "sync/model/inventory.hpp"
#include "sync/root/io.hpp"
#include "sync/store/entries.hpp"
#include "sync/transfer/upload_error.hpp"

namespace zorvik::sync {

inline constexpr const char* kUploadInterruptedText = "upload interrompu ; session conservée pour reprise";
inline constexpr const char* kDownloadInterruptedText = "téléchargement interrompu ; fichier temporaire conservé";
inline constexpr const char* kDownloadSizeMissingText = "taille distante absente ou invalide ; téléchargement refusé";
inline constexpr const char* kTemporaryFileKindText = "fichier temporaire ordinaire requis";

// Sends the local file at `rel_path`: a new file (no `file_id`), or new content for the remote
// file `file_id` replacing the version `expected_updated_at`. On success the file is tracked as
// in sync with what was sent and an "upload" activity row is written.
std::expected<void, UploadError> run_upload_action(const SyncEngine& engine, std::string_view rel_path,
                                                   std::optional<std::string> file_id,
                                                   std::optional<std::string> expected_updated_at);

// Whether a file may still be being written at `now`: its modification time lies after `now`
// or less than `window` before it (an age equal to the window passes), and so does its change
// time when the system gives one. Every write sets both; a program can set the modification time
// to any value but not the change time, so a file dated in the future is sent once it has
// stayed unchanged for the window. A zero window, or a file without a modification time, holds
// nothing back.
bool modified_too_recently(const Metadata& meta, std::chrono::nanoseconds window,
                           std::chrono::sys_time<std::chrono::nanoseconds> now);

// Brings the remote file `remote_id` (as the inventory describes it) to `rel_path`, verified
// against `expected_hash` when there is one. A local file there that changed since it was last
// in sync becomes a conflict copy; whatever stands there is kept in quarantine before it is
// replaced. The failure is a French message; the temporary file stays for the next attempt.
std::expected<void, std::string> run_download_action(const SyncEngine& engine, const RemoteInventory& remote,
                                                     std::string_view remote_id, std::string_view rel_path,
                                                     std::optional<std::string> expected_hash);

// The temporary file of a download, in ".zorvik/tmp": "{file key}.{version key}.part", the file
// key being the SHA-256 hex of the remote id, the version key the first 16 hex digits of the
// SHA-256 of "{updated_at}\n{size}\n{expected hash or empty}".
std::string download_file_key(std::string_view remote_id);
std::string download_temp_name(std::string_view remote_id, std::string_view updated_at, std::uint64_t size,
                               std::optional<std::string_view> expected_hash);
inline constexpr std::string_view kDownloadTempFolder = ".zorvik/tmp";

// The reference entry of a download's destination: the entry of the remote id when it names the
// same path; otherwise the entry at the path when its own remote item is reported deleted.
std::optional<TrackedEntry> entry_if_path_matches(std::optional<TrackedEntry> entry, std::string_view rel_path);
std::optional<TrackedEntry> fallback_entry_for_path(std::optional<TrackedEntry> entry, const SyncEngine& engine,
                                                    std::string_view rel_path, const RemoteInventory& remote);

// The messages of the download action's file failures: nothing without an error.
std::optional<std::string> keep_before_replace_error_text(const std::optional<IoError>& error);
std::optional<std::string> final_rename_error_text(const std::optional<IoError>& error);
std::optional<std::string> keep_old_location_error_text(const std::optional<IoError>& error);

}  // namespace zorvik::sync
