#pragma once

// The local scan: one sync root turned into the local map (relative path -> LocalItem) that
// the reconciler compares with the stored and the remote state.
//
// The walk reads metadata only and runs on the blocking worker pool (a walk started for a
// pass that tracks nothing also hashes every file); the scan then hashes, several at once,
// the files whose size or modification time differ from the stored values; the pass keeps
// those of the files it sends in the engine's `scan_hashes` for the upload step. Files of a
// forbidden type that are not tracked are left out and journalled once as "blocked". Items
// never listed are: ignored names (".zorvik" among them, so its content is never entered),
// symbolic links (never followed) and pipes, sockets and devices, which can be neither
// hashed nor sent.

#include <atomic>
#include <cstddef>
#include <climits>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/model/engine.hpp"
#include "sync/model/inventory.hpp"
#include "sync/model/local_item.hpp"
#include "sync/root/io.hpp"
#include "sync/root/sync_root.hpp"
#include "sync/root/worker_pool.hpp"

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

// The walk of a whole sync root, started on the pool ahead of the rest of the scan so that it
// runs while the pass thread does other work. It walks over its own duplicate of the root's
// handle into its own map, and only `take` hands that map over. A walk never taken is stopped
// and waited for when the object goes away: no way out of a pass leaves it running.
class LocalWalk {
  public:
    // Whether the walk also hashes the files it lists: a pass that tracks nothing yet must hash
    // every file, and a walk started early does it while the pass waits on the service.
    enum class Hashing { None, EveryFile };

    // Starts the walk of the engine's root, stopped by the engine's cancel flag. A root that
    // cannot be opened or duplicated starts nothing; `take` then returns why.
    static LocalWalk start(const SyncEngine& engine, WorkerPool& pool = blocking_pool(),
                           Hashing hashing = Hashing::None);

    LocalWalk(LocalWalk&&) noexcept = default;
    LocalWalk& operator=(LocalWalk&&) = delete;
    LocalWalk(const LocalWalk&) = delete;
    LocalWalk& operator=(const LocalWalk&) = delete;
    ~LocalWalk();

    // Waits for the walk and returns its map, once. Errors: the root's own text, "tâche scan:
    // {}" when the job failed to run, "scan: {}" for a failed walk. A cancel flag found set
    // once the walk is over counts as seen by the walk ("scan: SYNC_CANCELLED"): the walk may
    // have run at any time before this call, and the answer must not depend on when.
    std::expected<LocalMap, std::string> take();

  private:
    // What the walk found, held compact while the walk runs: the paths in a text pool, a
    // fixed-size record per item, neither ever moved nor doubled as it grows. Once the walk is
    // over the walk's own thread sorts it into the map, which takes the pool over as it is.
    class List {
      public:
        void add_folder(const std::string& path, const LocalItem& item) { add(path, item); }
        void add_files(const std::vector<std::pair<std::string, LocalItem>>& files) {
            for (const auto& [path, item] : files) add(path, item);
        }
        // The map of the listed items, in byte order; the list is emptied.
        LocalMap into_map() &&;
        // Takes over the items of another list, which is left empty.
        void append(List&& other);
        // Hashes every listed file on `threads` threads, each file opened anew below `root`. A
        // file that cannot be hashed now keeps no hash: the scan hashes it in its turn and
        // meets the failure there. Ends early, leaving the rest without hash, once `stop` holds.
        void hash_files(const SyncRoot& root, const std::function<bool()>& stop, const std::atomic<bool>& abort,
                        const std::shared_ptr<std::atomic<bool>>& cancel, unsigned threads);

      private:
        static constexpr std::uint32_t kNoHash = UINT32_MAX;
        struct Item {
            std::uint64_t size;
            std::int64_t mtime_ns;
            const char* path;
            std::uint32_t length;
            std::uint32_t hash = kNoHash;  // its place in `hashes_`
            bool is_dir;

            std::string_view path_view() const { return {path, length}; }
        };
        void add(std::string_view path, const LocalItem& item);

        TextPool texts_;
        std::deque<Item> items_;
        std::vector<HashText> hashes_;
    };

    LocalWalk() = default;

    std::shared_ptr<std::atomic<bool>> cancel_;
    std::shared_ptr<std::atomic<bool>> abandoned_;
    std::future<std::expected<LocalMap, IoError>> job_;
    std::optional<std::string> not_started_;
};

// Builds the local map of the engine's sync root for one pass.
//
// Progress: ("scan", 0, 0) before the walk; then, for the i-th item of n in key order,
// ("scan", i, n, path), followed by ("hash", i, n, path) when the file is hashed.
// A file is hashed unless `base` holds its exact path with a stored size and time equal to
// what the walk saw; the map then carries no hash for it.
// An untracked file with a forbidden ending is left out and journalled as "blocked" (once
// while the newest such row for the path says the same). A tracked item that the walk did not
// report but that still exists (it became a link, for example) is put back with its stored
// values; an item whose name differs from a reported one only in a kind of spelling variant
// that the root's disk folds (letter case, Unicode form: the engine's `name_folding`) counts as
// reported.
//
// Errors are the French texts shown to the user: the cancellation texts, "scan: {}" for a
// failed walk, "tâche scan: {}", "lecture {}: {}", the hash's own texts and
// "chemin suivi inaccessible {}: {}". No partial map is returned. `remote` is not consulted.
// The walk and the hashes run on `pool`: each file is opened and its hash started when the
// scan meets it, several run while the scan goes on, and they are settled in key order (the
// first failure in that order is the one answered). A file the walk already hashed is not
// read again.
std::expected<LocalMap, std::string> scan_local_tree(SyncEngine& engine, const BaseMap& base,
                                                     const RemoteInventory& remote,
                                                     WorkerPool& pool = blocking_pool());

// The same scan over a walk started earlier by `LocalWalk::start`; the walk is taken after the
// ("scan", 0, 0) report, as the scan's own walk would be started.
std::expected<LocalMap, std::string> scan_local_tree(SyncEngine& engine, const BaseMap& base,
                                                     const RemoteInventory& remote, LocalWalk walk,
                                                     WorkerPool& pool = blocking_pool());

}  // namespace zorvik::sync
