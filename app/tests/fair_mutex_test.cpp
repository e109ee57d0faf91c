// The fair mutex: waiters get it in the order they asked, before a holder that lets it go and
// asks again at once; its last holder may destroy it as soon as it lets it go.

#include "app/fair_mutex.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace zorvik::app {
namespace {

using namespace std::chrono_literals;

// Waits until `count` threads wait for `mutex`; false after 10 s.
bool until_waiting(const FairMutex& mutex, std::uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (mutex.waiting() != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(FairMutex, WaitersGoFirstInTheOrderTheyAsked) {
    FairMutex mutex;
    std::mutex order_mutex;
    std::vector<std::string> order;
    const auto note = [&](const std::string& who) {
        std::lock_guard lock(order_mutex);
        order.push_back(who);
    };
    mutex.lock();  // a pass
    std::vector<std::thread> waiters;
    for (const std::string name : {"pause", "quit"}) {
        waiters.emplace_back([&, name] {
            std::lock_guard lock(mutex);
            note(name);
        });
        EXPECT_TRUE(until_waiting(mutex, waiters.size())) << name;
    }
    // The holder lets the lock go and asks for it again at once, as the loop between two passes.
    mutex.unlock();
    mutex.lock();
    note("next pass");
    mutex.unlock();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(order, (std::vector<std::string>{"pause", "quit", "next pass"}));
    EXPECT_EQ(mutex.waiting(), 0u);
}

// One page of memory for one object, sealed once the object is destroyed: any later touch, also
// from the C library's condition variable that the address sanitizer does not watch, stops the
// test at once with a SEGV at the culprit.
class SealedPage {
  public:
    SealedPage() = default;
    SealedPage(const SealedPage&) = delete;
    SealedPage& operator=(const SealedPage&) = delete;
    ~SealedPage() {
        if (page_ != MAP_FAILED) munmap(page_, size_);
    }

    void* get() const { return page_; }
    void seal() { ASSERT_EQ(mprotect(page_, size_, PROT_NONE), 0); }

  private:
    std::size_t size_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* page_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
};

// The last of the waiters destroys the mutex as soon as it lets it go, as an owner that knows no
// one else holds or waits for it does. The holder before it must be done with the mutex by then,
// also when that last waiter, woken by an earlier hand-over, takes its turn before that holder's
// wake-up has run. A few hundred rounds, each with a few waiters woken together, show it.
TEST(FairMutex, ItsLastHolderMayDestroyItOnceItLetsItGo) {
    constexpr int kRounds = 300;
    constexpr int kWaiters = 6;
    for (int round = 0; round < kRounds; ++round) {
        SealedPage page;
        ASSERT_NE(page.get(), MAP_FAILED);
        auto* mutex = new (page.get()) FairMutex;
        mutex->lock();
        int held = 0;  // how many waiters have had the lock, counted under it
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i) {
            waiters.emplace_back([&] {
                mutex->lock();
                const bool last = ++held == kWaiters;
                mutex->unlock();
                if (last) {
                    mutex->~FairMutex();
                    page.seal();
                }
            });
        }
        EXPECT_TRUE(until_waiting(*mutex, kWaiters)) << round;
        mutex->unlock();
        for (auto& waiter : waiters) waiter.join();
    }
}

TEST(FairMutex, TryLockTakesOnlyAFreeLock) {
    FairMutex mutex;
    EXPECT_TRUE(mutex.try_lock());
    EXPECT_FALSE(mutex.try_lock());
    std::thread waiter([&] { std::lock_guard lock(mutex); });
    EXPECT_TRUE(until_waiting(mutex, 1));
    EXPECT_FALSE(mutex.try_lock());  // held, and asked for
    mutex.unlock();
    waiter.join();
    EXPECT_TRUE(mutex.try_lock());
    EXPECT_EQ(mutex.waiting(), 0u);
    mutex.unlock();
}

}  // namespace
}  // namespace zorvik::app
