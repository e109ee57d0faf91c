/*
 * Runs RequestThrottle on a clock and a sleep function supplied by the tests, so that waits of
 * seconds are checked as exact durations without real time passing. FakeClock provides both
 * callbacks and records the sleeps. reserve() takes a token at once and returns the wait it costs,
 * while acquire() also sleeps that wait and can be stopped by an abort flag. The balance may go
 * below zero: past the 24 stored tokens, each one owed adds 250 ms. The final test alone uses the
 * real clock.
 */
#include "api/throttle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zorvik::api {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A clock that only moves when told to; a sleep on it moves it forward.
class FakeClock {
  public:
    RequestThrottle::Instant now() const {
        std::lock_guard lock(mu_);
        return now_;
    }
    void advance(nanoseconds d) {
        std::lock_guard lock(mu_);
        now_ += d;
    }
    void set(RequestThrottle::Instant t) {
        std::lock_guard lock(mu_);
        now_ = t;
    }

    // Both callbacks capture this, so the clock must outlive the throttle; the tests declare it
    // first, which destroys it last. With sleep_advances false, time stands still unless a test
    // moves it.
    RequestThrottle throttle(bool sleep_advances) {
        return RequestThrottle([this] { return now(); },
                               [this, sleep_advances](nanoseconds d) {
                                   // slept is written without the mutex, unlike now_, so one
                                   // thread at a time may sleep on this clock. The concurrent test
                                   // keeps to that by calling reserve(), which never sleeps.
                                   slept.push_back(d);
                                   if (sleep_advances) advance(d);
                               });
    }

    std::vector<nanoseconds> slept;

  private:
    mutable std::mutex mu_;
    // Starting far from zero leaves room to move the clock back by 10 s.
    RequestThrottle::Instant now_{std::chrono::hours(1000)};
};

std::shared_ptr<const std::atomic<bool>> abort_set() {
    return std::make_shared<std::atomic<bool>>(true);
}

TEST(RequestThrottle, BurstOf24ThenCallersAreSpaced250msApart) {
    FakeClock clock;
    RequestThrottle throttle = clock.throttle(false);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(throttle.reserve(), 0ns) << "request " << i + 1;
    // Requests prepared at the same instant queue up behind each other.
    EXPECT_EQ(throttle.reserve(), 250ms);
    EXPECT_EQ(throttle.reserve(), 500ms);
    EXPECT_EQ(throttle.reserve(), 750ms);
    // 27 reservations against 24 tokens: 24 - 27 = -3.
    EXPECT_EQ(throttle.available(), -3.0);
}

TEST(RequestThrottle, SustainedRateIsOneEvery250ms) {
    FakeClock clock;
    RequestThrottle throttle = clock.throttle(true);
    const auto start = clock.now();
    std::vector<nanoseconds> passed_at;
    for (int i = 0; i < 32; ++i) {
        throttle.acquire();
        passed_at.push_back(clock.now() - start);
    }
    for (int i = 0; i < 24; ++i) EXPECT_EQ(passed_at[static_cast<std::size_t>(i)], 0ns) << i;
    // From the 25th call on, each sleep of 250 ms refills just the token that call had taken in
    // advance, so the next one waits 250 ms again. Index 24 passes at 250 ms, index 31 at 2 s.
    for (int i = 24; i < 32; ++i) {
        EXPECT_EQ(passed_at[static_cast<std::size_t>(i)], (i - 23) * 250ms) << "request " << i + 1;
    }
    EXPECT_EQ(clock.slept.size(), 8u);
    for (auto d : clock.slept) EXPECT_EQ(d, 250ms);
}

TEST(RequestThrottle, AWaitLooksAtItsAbortFlag) {
    FakeClock clock;
    const auto abort = std::make_shared<std::atomic<bool>>(false);
    nanoseconds slept{0};
    // The flag is set once the caller has slept 100 ms.
    RequestThrottle throttle([&clock] { return clock.now(); },
                             [&](nanoseconds d) {
                                 // The fake clock is not moved here, so nothing refills: after 28
                                 // reservations and one acquire the balance is 24 - 29 = -5.
                                 slept += d;
                                 if (slept >= 100ms) abort->store(true);
                             });
    for (int i = 0; i < 28; ++i) throttle.reserve();
    // This caller's turn would come 1.25 s later; it stops within one 50 ms look after the flag.
    EXPECT_FALSE(throttle.acquire(abort));
    EXPECT_EQ(slept, 100ms);
    EXPECT_EQ(throttle.available(), -5.0);  // its place stays taken

    // A flag that stays clear: the whole wait, then the token.
    abort->store(false);
    slept = 0ns;
    RequestThrottle quiet([&clock] { return clock.now(); }, [&](nanoseconds d) { slept += d; });
    for (int i = 0; i < 24; ++i) quiet.reserve();
    EXPECT_TRUE(quiet.acquire(std::make_shared<std::atomic<bool>>(false)));
    EXPECT_EQ(slept, 250ms);
    // A flag already set: no wait at all.
    slept = 0ns;
    EXPECT_FALSE(quiet.acquire(abort_set()));
    EXPECT_EQ(slept, 0ns);
}

TEST(RequestThrottle, RefillsToCapacityAndNoMore) {
    FakeClock clock;
    RequestThrottle throttle = clock.throttle(false);
    for (int i = 0; i < 24; ++i) throttle.reserve();
    // At one token per 250 ms, 6 s gives back exactly 24.
    clock.advance(6s);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(throttle.reserve(), 0ns) << "after 6 s, token " << i + 1;
    EXPECT_EQ(throttle.reserve(), 250ms);

    FakeClock idle;
    RequestThrottle rested = idle.throttle(false);
    // Five hours would be worth 72,000 tokens without the cap.
    idle.advance(std::chrono::hours(5));
    for (int i = 0; i < 24; ++i) rested.reserve();
    EXPECT_EQ(rested.reserve(), 250ms) << "a long rest never stores more than 24 tokens";
}

TEST(RequestThrottle, PartialRefillShortensTheWait) {
    FakeClock clock;
    RequestThrottle throttle = clock.throttle(false);
    for (int i = 0; i < 24; ++i) throttle.reserve();
    clock.advance(100ms);  // 0.4 token
    // 0.6 of a token is still missing, and 0.6 * 250 ms = 150 ms.
    EXPECT_EQ(throttle.reserve(), 150ms);
}

TEST(RequestThrottle, ClockGoingBackwardsAddsNothing) {
    FakeClock clock;
    RequestThrottle throttle = clock.throttle(false);
    for (int i = 0; i < 24; ++i) throttle.reserve();
    clock.set(clock.now() - 10s);
    EXPECT_EQ(throttle.reserve(), 250ms);
    EXPECT_EQ(throttle.available(), -1.0);
}

TEST(RequestThrottle, ConcurrentCallersEachGetTheirOwnSlot) {
    FakeClock clock;
    RequestThrottle throttle = clock.throttle(false);
    std::mutex mu;
    std::vector<nanoseconds> waits;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                // Called outside mu, so the throttle has to do its own locking.
                const auto w = throttle.reserve();
                std::lock_guard lock(mu);
                waits.push_back(w);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Threads finish in no fixed order; sorted, the 40 waits must be 24 zeros, then 250 ms to 4 s
    // with no slot given twice.
    std::sort(waits.begin(), waits.end());
    ASSERT_EQ(waits.size(), 40u);
    for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(waits[i], 0ns);
    for (std::size_t i = 24; i < 40; ++i) EXPECT_EQ(waits[i], static_cast<long>(i - 23) * 250ms);
}

TEST(RequestThrottle, RealClockPassesTheBurstWithoutSleeping) {
    RequestThrottle throttle;
    for (int i = 0; i < 24; ++i) EXPECT_EQ(throttle.reserve(), 0ns);
    // Real time refills a little during the loop, hence a lower bound in place of exactly 250 ms.
    EXPECT_GT(throttle.reserve(), 200ms);
}

}  // namespace
}  // namespace zorvik::api
