// The waits for the user that a quit ends: a set of cancels behind one lock.

#include "app/user_waits.hpp"

namespace zorvik::app {

UserWaits::Entry::~Entry() {
    if (waits_ == nullptr) return;
    std::lock_guard lock(waits_->mutex_);
    waits_->cancels_.erase(id_);
}

std::optional<UserWaits::Entry> UserWaits::enter(std::function<void()> cancel) {
    std::lock_guard lock(mutex_);
    if (ended_) return std::nullopt;
    const std::uint64_t id = next_id_++;
    cancels_.emplace(id, std::move(cancel));
    return Entry(this, id);
}

void UserWaits::end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    // Under the lock: an entry that leaves meanwhile waits until its cancel has run, so that what
    // the cancel uses is still there.
    for (auto& [id, cancel] : cancels_) cancel();
    cancels_.clear();
}

bool UserWaits::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

}  // namespace zorvik::app
