#pragma once

// The local scan: one sync root turned into the local map (relative path -> LocalItem) that
// the reconciler compares with the stored and the remote state.
//
// The walk reads metadata only and runs on the blocking worker pool; the scan then hashes,
// one at a time, the files whose size or modification time differ from the stored values,
// and records those hashes in the engine's `scan_hashes` for the upload step. Files of a
// forbidden type that are not tracked are left out and journalled once as "blocked". Items
// never listed are: ignored names (".zorvik" among them, so its content is never entered),
// symbolic links (never followed) and pipes, sockets and devices, which can be neither
// hashed nor sent.

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sync/engine.hpp"
#include "sync/io.hpp"
#include "sync/local_item.hpp"
#include "sync/sync_root.hpp"

namespace zorvik::sync {

// The walk's own error texts.
inline constexpr const char* kWalkCancelledText = "SYNC_CANCELLED";
inline constexpr const char* kNonUtf8NameText = "nom non-UTF8 dans le miroir";

// True when a file at this relative path may not be synchronised for its type (programs and
// scripts), judged on the lower-cased end of the path. Folders are never judged.
bool has_forbidden_ending(std::string_view rel_path);

// Lists one folder of the root (the empty path is the root) in the system's order, with each
// entry's metadata read relative to the folder without following links. Before each entry
// the cancel flag is tested: set, it ends the listing with "SYNC_CANCELLED" (kind
// Interrupted). The folder is closed before the call returns.
std::expected<std::vector<DirEntry>, IoError> read_dir_entries(const SyncRoot& root, std::string_view rel_path,
                                                               const std::shared_ptr<std::atomic<bool>>& cancel);

// Walks the folder at `rel_path` and everything below it, adding one LocalItem without hash
// per file and folder. Depth-first; a folder's listing is complete and closed before any of
// its subfolders is opened. Blocking: meant for a worker thread.
// Errors: "SYNC_CANCELLED" (Interrupted) when the cancel flag is seen set, "nom non-UTF8 dans
// le miroir" (Other) for a name that is not UTF-8 anywhere in a walked folder (even one that
// would be skipped), or the error of a folder or entry that cannot be read.
std::expected<void, IoError> scan_tree_blocking(const SyncRoot& root, std::string_view rel_path, LocalMap& map,
                                                const std::shared_ptr<std::atomic<bool>>& cancel);

}  // namespace zorvik::sync
