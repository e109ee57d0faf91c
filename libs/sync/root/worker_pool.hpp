#pragma once

// A small fixed set of threads for blocking file work (hashing, folder walks, transfers'
// local reads). The sync thread hands a job over with `submit` and waits on the returned
// future, so that a long read never runs on the thread that drives a pass.
//
// A job must not wait on another job of the same pool: with every thread waiting, nothing
// would be left to run the job it waits for.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorvik::sync {

// What the future of a job that never ran holds: the pool was shut down before it began, or had
// been when the job was handed over.
struct PoolStopped : std::runtime_error {
    PoolStopped() : std::runtime_error("pool de travail arrêté") {}
};

class WorkerPool {
  public:
    // Starts `threads` threads (at least one).
    explicit WorkerPool(std::size_t threads);
    // Shuts the pool down (see `shutdown`).
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `fn` and returns the future of its result. An exception thrown by `fn` is
    // stored in the future. A job that never runs (handed to a pool already shut down, or
    // still queued when it shuts down) holds `PoolStopped`.
    template <class F>
    auto submit(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
        using Result = std::invoke_result_t<std::decay_t<F>&>;
        std::promise<Result> promise;
        std::future<Result> result = promise.get_future();
        // The job owns the callable: a job dropped unrun destroys it at once, so whatever it
        // holds (an open file) is released then and not when the future goes away.
        auto job = [promise = std::move(promise), fn = std::forward<F>(fn)](bool run) mutable {
            try {
                if (!run) throw PoolStopped();
                if constexpr (std::is_void_v<Result>) {
                    fn();
                    promise.set_value();
                } else {
                    promise.set_value(fn());
                }
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        };
        if (!enqueue(Job(std::move(job)))) {
            std::promise<Result> refused;
            refused.set_exception(std::make_exception_ptr(PoolStopped()));
            return refused.get_future();
        }
        return result;
    }

    // Refuses new jobs, lets the jobs already running finish and joins the threads. Queued
    // jobs that have not started are dropped: their futures hold `PoolStopped`, and whatever
    // they own (open files) is released. Safe to call more than once and from several threads,
    // but never from one of the pool's own jobs.
    void shutdown();

    std::size_t size() const { return size_; }

  private:
    // Called once: with true to run the work, with false to report it dropped.
    using Job = std::move_only_function<void(bool)>;

    bool enqueue(Job job);
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::size_t size_ = 0;
    std::vector<std::thread> threads_;
};

// The process's pool for blocking file work, started on first use.
WorkerPool& blocking_pool();

}  // namespace zorvik::sync
