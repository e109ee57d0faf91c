#pragma once

// The content hash of a local file: SHA-256 of its whole content as 64 lowercase hexadecimal
// characters, the one form the feed, the tracked entries, uploads and download checks use.
//
// The reading runs on the blocking worker pool. It stops before the next 1 MiB block when
// the pass's cancel flag is set, or when the caller stops waiting (a dropped `PendingHash`).
// Every failure is an `ApiError` of kind Protocol whose display text is one of:
//   "SYNC_CANCELLED: calcul d’empreinte interrompu"   the cancel or abort flag was set
//   "seek: {}"          rewinding the file failed (system error text)
//   "lecture: {}"       a read failed (system error text)
//   "tâche hash: {}"    the worker job ended without a result

#include <atomic>
#include <expected>
#include <future>
#include <memory>
#include <string>

#include "api/api_error.hpp"
#include "sync/root/io.hpp"
#include "sync/root/worker_pool.hpp"

namespace zorvik::sync {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using HashResult = std::expected<std::string, api::ApiError>;

// Bytes read per block, and the granularity at which a stop takes effect.
inline constexpr std::size_t kHashBlockSize = 1024 * 1024;

inline constexpr const char* kHashCancelledText = "SYNC_CANCELLED: calcul d’empreinte interrompu";

// Hashes the whole file from offset 0, whatever its current position, and closes it on every
// path. `abort` is tested before every read, then `cancel` (when present). Runs on the caller's
// thread: only `start_hash_file` and `hash_file` call it, from a pool thread.
HashResult hash_file_blocking(FileHandle file, const std::atomic<bool>& abort, const CancelFlag& cancel);

// A hash running on the pool. Waiting gives its result; destroying it without waiting (a
// caller that gave up) makes the job stop after the block it is reading and close the file.
class PendingHash {
  public:
    PendingHash(PendingHash&&) noexcept = default;
    PendingHash& operator=(PendingHash&&) noexcept;
    ~PendingHash();

    // Blocks until the job ends; call once.
    HashResult wait();

  private:
    friend PendingHash start_hash_file(FileHandle file, CancelFlag cancel, WorkerPool& pool);
    PendingHash(std::shared_ptr<std::atomic<bool>> abort, std::future<HashResult> result)
        : abort_(std::move(abort)), result_(std::move(result)) {}
    void abandon();

    std::shared_ptr<std::atomic<bool>> abort_;
    std::future<HashResult> result_;
};

// Starts hashing `file`, which the job owns from now on.
PendingHash start_hash_file(FileHandle file, CancelFlag cancel, WorkerPool& pool = blocking_pool());

// Hashes `file` on the pool and waits for the result.
HashResult hash_file(FileHandle file, CancelFlag cancel, WorkerPool& pool = blocking_pool());

}  // namespace zorvik::sync
