#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>

namespace zorvik::app {

// A wake-up signal that keeps at most one pending notification: notifying while nobody
// waits stores it, the next wait returns at once and consumes it, and notifying again before
// that changes nothing. A request made during a pass therefore causes exactly one more pass.
class Notify {
public:
    void notify();
    // Consumes a pending notification, if any.
    bool try_take();
    // Waits until notified.
    void wait();
    // Waits until notified or until the deadline; true when notified.
    bool wait_until(std::chrono::steady_clock::time_point deadline);

    // Waits for the first of several signals (or the deadline) and consumes it; answers its
    // position in the list, or nothing when the deadline passed first. When several are
    // pending, the first in the list wins.
    static std::optional<std::size_t> wait_any(std::initializer_list<Notify*> signals,
                                               std::chrono::steady_clock::time_point deadline);

private:
    bool pending_ = false;  // guarded by the shared mutex
};

}  // namespace zorvik::app
