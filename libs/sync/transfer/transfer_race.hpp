#pragma once

// A transfer raced against the user's stop. The transfer runs on a thread of its own while the
// calling thread watches the engine's cancel flag every 100 ms (`wait_for_cancel`); the
// transfer is looked at first at every wake-up. When the stop wins, the transfer is given up:
// its abandon flag is set, which ends a request in flight within about 50 ms and stops the
// transfer before its next step, and the call waits for it to wind down, so that nothing it
// does (a write to a temporary file, a session row) happens after the race is decided.
//
// A transfer may last hours without a store call: the batch of the engine's store is committed
// before it starts (`commit_before_slow_work`), so that a crash during it loses none of the work
// written before it.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "sync/model/engine.hpp"
#include "sync/root/content_hash.hpp"
#include "sync/root/internal_error.hpp"

namespace zorvik::sync {

inline constexpr std::chrono::milliseconds kCancelPollInterval{100};

// Commits what the batch of the engine's store holds, before work that may take minutes without
// a store call (a transfer, hashing a large file): a crash during it then loses none of the rows
// written before it. A failure to commit is the batch's loss, which the pass answers when its
// batch ends.
inline void commit_before_slow_work(const SyncEngine& engine) {
    if (engine.store) (void)engine.store->commit_batch();
}

// Blocks until the engine's cancel flag is set (true) or `work` is ready (false), testing the
// flag every 100 ms and `work` first at every wake-up. Without a cancel flag only `work` ends
// the wait.
template <class T>
bool wait_for_cancel(const SyncEngine& engine, const std::future<T>& work) {
    for (;;) {
        if (work.wait_for(std::chrono::nanoseconds::zero()) == std::future_status::ready) return false;
        if (engine.cancel_requested()) return true;
        work.wait_for(kCancelPollInterval);
    }
}

// Runs `transfer(abandon)` against the cancel flag; nothing when the stop won. What the
// transfer throws becomes `failed(text)` with "erreur interne: {}": the transfer's own failure,
// which the plan records and counts like any other.
template <class T>
std::optional<T> race_against_cancel(const SyncEngine& engine,
                                     std::function<T(const CancelFlag& abandon)> transfer,
                                     std::function<T(std::string text)> failed) {
    commit_before_slow_work(engine);
    const auto abandon = std::make_shared<std::atomic<bool>>(false);
    std::packaged_task<T()> task([&transfer, &failed, abandon]() -> T {
        try {
            return transfer(abandon);
        } catch (...) {
            return failed(internal_error_text());
        }
    });
    std::future<T> result = task.get_future();
    std::thread worker(std::move(task));
    const bool stopped = wait_for_cancel(engine, result);
    if (stopped) abandon->store(true);
    worker.join();
    if (stopped) return std::nullopt;
    return result.get();
}

}  // namespace zorvik::sync
