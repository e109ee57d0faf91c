#include "sync/root/worker_pool.hpp"

#include <algorithm>

namespace zorvik::sync {

namespace {

// Passes run one blocking job at a time per context; a few threads cover several contexts
// and the interface's own file work without competing with the machine's other work.
constexpr std::size_t kBlockingThreads = 4;

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) : size_(std::max<std::size_t>(threads, 1)) {
    threads_.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::enqueue(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void WorkerPool::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Every job stores its own exception in its promise; nothing escapes here.
        job(true);
    }
}

void WorkerPool::shutdown() {
    std::deque<Job> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& thread : threads) thread.join();
    // Outside the lock: a dropped job reports that it never ran, then releases what it owns.
    for (Job& job : dropped) job(false);
    dropped.clear();
}

WorkerPool& blocking_pool() {
    static WorkerPool pool(kBlockingThreads);
    return pool;
}

}  // namespace zorvik::sync
