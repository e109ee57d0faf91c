#pragma once

// The per-context engine object that one synchronisation pass works on. Only the members the
// sync-root layer and the local scan need are here so far; the pass adds its own.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "sync/io.hpp"
#include "sync/store.hpp"
#include "sync/sync_root.hpp"

namespace zorvik::sync {

// One progress report of a pass. `phase` is static text: "scan", "hash", "plan", "apply",
// "done".
struct ProgressEvent {
    std::string_view phase;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::optional<std::string> current;  // relative path of the item at hand

    bool operator==(const ProgressEvent&) const = default;
};

using ProgressCallback = std::function<void(const ProgressEvent&)>;

// A value behind a read-write lock: shared readers, one exclusive writer. The callable runs
// with the lock held; it must not wait on anything else.
template <class T>
class RwLock {
  public:
    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(std::as_const(value_));
    }
    template <class F>
    decltype(auto) write(F&& f) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(f)(value_);
    }

  private:
    mutable std::shared_mutex mutex_;
    T value_{};
};

// What the latest scan hashed for one file, with the size and time it saw then. A later
// reader reuses the hash only when its own look at the file gives the same size and time.
struct ScanHash {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string hash;

    bool operator==(const ScanHash&) const = default;
};

using ScanHashes = std::map<std::string, ScanHash>;

struct SyncEngine {
    // The open sync root, or the text of the error met when opening it.
    std::expected<SyncRoot, std::string> root =
        std::unexpected(std::string("racine de synchronisation non ouverte"));
    // The root folder's path, as configured.
    std::string root_path;
    // The context's store.
    std::shared_ptr<SyncStore> store;
    // Receives the pass's progress; may be empty.
    ProgressCallback progress;
    // Relative path -> hash recorded by the latest scan.
    RwLock<ScanHashes> scan_hashes;
    // Set by other threads to stop the pass at its next check; may be absent.
    std::shared_ptr<std::atomic<bool>> cancel_flag;

    // Opens the root folder at `path`, keeping the failure's text when it cannot be opened.
    void open_root(std::string path);

    bool cancel_requested() const { return cancel_flag && cancel_flag->load(); }
};

// The engine's open root, or an error of kind Other holding the text stored when opening
// the root failed. No effect; the pointer stays valid as long as the engine does.
std::expected<const SyncRoot*, IoError> sync_root_dir(const SyncEngine& engine);

// Hands one progress event to the engine's callback, after checking the cancel flag: when
// the flag is set nothing is called and the result is the cancellation text
// "SYNC_CANCELLED: synchronisation interrompue à la demande de l’utilisateur".
// `phase` must be static text.
std::expected<void, std::string> report_progress(const SyncEngine& engine, std::string_view phase,
                                                 std::uint64_t done, std::uint64_t total,
                                                 std::optional<std::string_view> current = std::nullopt);

}  // namespace zorvik::sync
