// The fair mutex: waiters get it in the order they asked, before a holder that lets it go and
// asks again at once.

#include "app/fair_mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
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
