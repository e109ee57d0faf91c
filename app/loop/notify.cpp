#include "app/loop/notify.hpp"

#include <utility>

namespace zorvik::app {

namespace {

// Wake-ups are rare: one mutex and one condition variable serve every signal, which makes
// waiting on several signals at once simple.
std::mutex& bell_mutex() {
    static std::mutex m;
    return m;
}
std::condition_variable& bell() {
    static std::condition_variable cv;
    return cv;
}

}  // namespace

void Notify::notify() {
    {
        std::lock_guard lock(bell_mutex());
        pending_ = true;
    }
    bell().notify_all();
}

bool Notify::try_take() {
    std::lock_guard lock(bell_mutex());
    return std::exchange(pending_, false);
}

void Notify::wait() {
    std::unique_lock lock(bell_mutex());
    bell().wait(lock, [&] { return pending_; });
    pending_ = false;
}

bool Notify::wait_until(std::chrono::steady_clock::time_point deadline) {
    return wait_any({this}, deadline).has_value();
}

std::optional<std::size_t> Notify::wait_any(std::initializer_list<Notify*> signals,
                                            std::chrono::steady_clock::time_point deadline) {
    auto take_first = [&]() -> std::optional<std::size_t> {
        std::size_t index = 0;
        for (Notify* signal : signals) {
            if (std::exchange(signal->pending_, false)) return index;
            ++index;
        }
        return std::nullopt;
    };
    std::unique_lock lock(bell_mutex());
    for (;;) {
        if (auto taken = take_first()) return taken;
        // A notification may arrive together with the time-out: look once more before giving up.
        if (bell().wait_until(lock, deadline) == std::cv_status::timeout) return take_first();
    }
}

}  // namespace zorvik::app
