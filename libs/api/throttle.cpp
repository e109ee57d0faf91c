#include "api/throttle.hpp"

#include <algorithm>
#include <thread>

namespace zorvik::api {

RequestThrottle::RequestThrottle()
    : RequestThrottle([] { return std::chrono::steady_clock::now(); },
                      [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }) {}

RequestThrottle::RequestThrottle(Clock clock, Sleep sleep)
    : clock_(std::move(clock)), sleep_(std::move(sleep)), last_refill_(clock_()) {}

std::chrono::nanoseconds RequestThrottle::reserve() {
    std::lock_guard lock(mu_);
    const Instant now = clock_();
    // A clock that reads earlier than the last refill adds nothing.
    const double elapsed =
        now > last_refill_ ? std::chrono::duration<double>(now - last_refill_).count() : 0.0;
    available_ = std::min(kCapacity, available_ + elapsed * kRefillPerSecond);
    last_refill_ = now;
    if (available_ >= 1.0) {
        available_ -= 1.0;
        return std::chrono::nanoseconds::zero();
    }
    const double wait_seconds = (1.0 - available_) / kRefillPerSecond;
    available_ -= 1.0;  // keeps this caller's place in the queue
    return std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(wait_seconds));
}

bool RequestThrottle::acquire(const std::shared_ptr<const std::atomic<bool>>& abort) {
    // The lock covers the arithmetic only; the wait happens outside it.
    auto wait = reserve();
    if (!abort) {
        if (wait > std::chrono::nanoseconds::zero()) sleep_(wait);
        return true;
    }
    // In slices, so that the user's stop is not held back by the queue.
    constexpr std::chrono::nanoseconds kSlice = std::chrono::milliseconds(50);
    for (;;) {
        if (abort->load()) return false;
        if (wait <= std::chrono::nanoseconds::zero()) return true;
        const auto slice = std::min(wait, kSlice);
        sleep_(slice);
        wait -= slice;
    }
}

double RequestThrottle::available() const {
    std::lock_guard lock(mu_);
    return available_;
}

}  // namespace zorvik::api
