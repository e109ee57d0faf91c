#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace zorvik::api {

// Token bucket that paces the authorised requests of one signed-in account: a burst of
// `kCapacity`, then `kRefillPerSecond` requests per second. Shared by every copy of a client.
class RequestThrottle {
  public:
    using Instant = std::chrono::steady_clock::time_point;
    using Clock = std::function<Instant()>;
    using Sleep = std::function<void(std::chrono::nanoseconds)>;

    static constexpr double kCapacity = 24.0;
    static constexpr double kRefillPerSecond = 4.0;

    // Starts full, on the monotonic clock.
    RequestThrottle();
    // For tests: a clock and a sleep of their own.
    RequestThrottle(Clock clock, Sleep sleep);

    // Takes one token, sleeping first when the bucket is empty. With an abort flag the sleep
    // looks at it every 50 ms and ends once it is set: false then, and the token stays taken
    // (the place in the queue is not given back).
    bool acquire(const std::shared_ptr<const std::atomic<bool>>& abort = {});

    // Takes one token and answers how long its holder must wait before using it. Callers
    // that arrive while the bucket is empty each reserve the next free slot.
    std::chrono::nanoseconds reserve();

    double available() const;

  private:
    mutable std::mutex mu_;
    Clock clock_;
    Sleep sleep_;
    double available_ = kCapacity;
    Instant last_refill_;
};

}  // namespace zorvik::api
