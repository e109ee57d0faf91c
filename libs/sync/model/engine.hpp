#pragma once

// The per-context engine object that one synchronisation pass works on. The sync loop fills
// every member when it builds the engine; the pass only reads them, except the locked ones.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "api/client.hpp"
#include "sync/root/io.hpp"
#include "sync/root/name_folding.hpp"
#include "sync/root/sync_root.hpp"
#include "sync/store/store.hpp"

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

// The counters of one pass, which plan execution adds to.
struct ApplyStats {
    std::uint64_t downloaded = 0;
    std::uint64_t uploaded = 0;
    std::uint64_t folders_created = 0;  // local and remote
    std::uint64_t moved = 0;            // local and remote
    std::uint64_t deleted = 0;          // remote trash and local deletions
    std::uint64_t conflicts = 0;        // conflict copies and uploads refused by a precondition
    std::uint64_t adopted = 0;
    std::uint64_t failed = 0;
    // Of the failed, the uploads put off because the file was still being written: they go at
    // the first pass after the file has stayed unchanged for the settle delay.
    std::uint64_t unsettled = 0;

    bool operator==(const ApplyStats&) const = default;
};

// How much the quarantine (".zorvik/trash" of the root) may hold before its oldest items go.
struct QuarantineBound {
    // The quarantine's items together may fill this share of the disk the root lies on.
    unsigned share_percent = 10;
    // Over the share, an item quarantined less than this long ago still never goes.
    std::chrono::milliseconds min_age = std::chrono::days(7);
    // In place of the disk's size and of the clock (milliseconds since 1970), for tests.
    std::optional<std::uint64_t> disk_bytes;
    std::optional<std::int64_t> now_ms;
};

struct SyncEngine {
    // The context's client, bound to the space's tenant; absent only in tests of local work.
    std::optional<api::ApiClient> client;
    // The computer's name that conflict copies carry.
    std::string device_name = "cet appareil";
    // A local file modified more recently than this is not uploaded yet; zero disables the test.
    std::chrono::nanoseconds upload_settle_delay = std::chrono::seconds(2);
    // The base of the per-file transfer back-off.
    std::chrono::nanoseconds retry_base_delay = std::chrono::seconds(30);
    // Remote ids the account may only read; replaced by every pass after the change feed.
    RwLock<std::set<std::string>> read_only_ids;
    // The loop wants the local folder scanned in this pass (no fast path).
    bool scan_requested = true;

    // The open sync root, or the text of the error met when opening it.
    std::expected<SyncRoot, std::string> root =
        std::unexpected(std::string("racine de synchronisation non ouverte"));
    // The root folder's path, as configured.
    std::string root_path;
    // How the root's disk compares names. A pass asks the disk when this is absent; work done
    // outside a pass, with nothing asked, takes a disk that folds both kinds.
    std::optional<NameFolding> name_folding;
    // The context's store.
    std::shared_ptr<SyncStore> store;
    // Receives the pass's progress; may be empty.
    ProgressCallback progress;
    // Relative path -> hash recorded by the latest scan.
    RwLock<ScanHashes> scan_hashes;
    // Set by other threads to stop the pass at its next check; may be absent.
    std::shared_ptr<std::atomic<bool>> cancel_flag;
    // The quarantine's bound, and how many items this engine has put into the quarantine.
    QuarantineBound quarantine_bound;
    mutable std::atomic<std::uint64_t> quarantined_items{0};

    // Opens the root folder at `path`, keeping the failure's text when it cannot be opened.
    void open_root(std::string path);

    bool cancel_requested() const { return cancel_flag && cancel_flag->load(); }
};

// The engine's name folding, or a disk that folds both kinds when nothing was asked.
inline NameFolding name_folding_of(const SyncEngine& engine) {
    return engine.name_folding.value_or(kFoldsCaseAndForm);
}

// The engine's open root, or an error of kind Other holding the text stored when opening
// the root failed. No effect; the pointer stays valid as long as the engine does.
std::expected<const SyncRoot*, IoError> sync_root_dir(const SyncEngine& engine);

// Hands one progress event to the engine's callback, after checking the cancel flag: when
// the flag is set nothing is called and the result is the cancellation text
// "SYNC_CANCELLED: synchronisation interrompue à la demande de l’utilisateur".
// `phase` must be static text.
inline constexpr std::string_view kPassCancelledText =
    "SYNC_CANCELLED: synchronisation interrompue à la demande de l’utilisateur";

// The cancellation checkpoint alone, for the long steps of a pass that report no progress:
// `kPassCancelledText` when the cancel flag is set.
std::expected<void, std::string> check_cancelled(const SyncEngine& engine);

std::expected<void, std::string> report_progress(const SyncEngine& engine, std::string_view phase,
                                                 std::uint64_t done, std::uint64_t total,
                                                 std::optional<std::string_view> current = std::nullopt);

}  // namespace zorvik::sync
