#pragma once

// A mutex that goes to its waiters in the order they asked for it. A thread that lets it go and
// asks again at once (the sync loop between two passes) queues behind those already waiting
// (a quit, a pause), where a plain mutex would let it take the lock again before them as often
// as the scheduler allows.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zorvik::app {

class FairMutex {
  public:
    FairMutex() = default;
    FairMutex(const FairMutex&) = delete;
    FairMutex& operator=(const FairMutex&) = delete;

    void lock();
    // Takes the lock only when no one holds it or waits for it.
    bool try_lock();
    void unlock();

    // How many threads wait for the lock, its holder aside.
    std::uint64_t waiting() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;  // the ticket the next caller of lock() draws
    std::uint64_t serving_ = 0;      // the ticket whose holder may have the lock
};

}  // namespace zorvik::app
