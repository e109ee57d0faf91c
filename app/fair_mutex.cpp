// A mutex handed over in the order of asking: a ticket per caller, served one after the other.

#include "app/fair_mutex.hpp"

namespace zorvik::app {

void FairMutex::lock() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
}

bool FairMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (serving_ != next_ticket_) return false;
    ++next_ticket_;
    return true;
}

void FairMutex::unlock() {
    // The waiters are woken under the lock: once it is let go, the next holder may already have
    // had its turn and destroyed this mutex (a waiter woken by an earlier hand-over sees its turn
    // at once), so nothing here may touch it any more.
    std::lock_guard lock(mutex_);
    ++serving_;
    turn_.notify_all();
}

std::uint64_t FairMutex::waiting() const {
    std::lock_guard lock(mutex_);
    return next_ticket_ - serving_ - (next_ticket_ != serving_ ? 1 : 0);
}

}  // namespace zorvik::app
