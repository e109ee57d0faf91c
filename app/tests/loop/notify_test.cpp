/*
 * Checks a wake-up signal that holds at most one pending notification, first alone, then through
 * wait_any, which waits on several signals and returns the index of the one it took. A deadline
 * equal to the present turns a wait into a poll, so these tests need no other thread except where
 * waking one is the point.
 */
#include "app/loop/notify.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zorvik::app {
namespace {

using namespace std::chrono_literals;

TEST(Notify, KeepsAtMostOnePendingNotification) {
    Notify n;
    n.notify();
    n.notify();
    n.notify();
    EXPECT_TRUE(n.try_take());
    EXPECT_FALSE(n.try_take());
    EXPECT_FALSE(n.wait_until(std::chrono::steady_clock::now()));
}

TEST(Notify, WaitAnyTakesTheFirstPendingSignalOnly) {
    Notify sync, watch;
    watch.notify();
    sync.notify();
    // Both are pending, and sync wins although watch was notified first: the order of the list
    // decides, not the order of arrival. The loser stays pending, so the next call returns 1.
    EXPECT_EQ(Notify::wait_any({&sync, &watch}, std::chrono::steady_clock::now()), 0u);
    EXPECT_EQ(Notify::wait_any({&sync, &watch}, std::chrono::steady_clock::now()), 1u);
    EXPECT_EQ(Notify::wait_any({&sync, &watch}, std::chrono::steady_clock::now()), std::nullopt);
}

TEST(Notify, WakesAWaiterOnAnotherThread) {
    Notify sync, watch;
    std::jthread notifier([&] {
        std::this_thread::sleep_for(20ms);
        watch.notify();
    });
    // The 30 s are a ceiling against a lost wake-up; the notifier ends the wait after about 20 ms.
    EXPECT_EQ(Notify::wait_any({&sync, &watch}, std::chrono::steady_clock::now() + 30s), 1u);
}

}  // namespace
}  // namespace zorvik::app
