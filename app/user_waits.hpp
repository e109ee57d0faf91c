#pragma once

// The waits for the user that hold a command open (a native dialog, the browser of a sign-in): a
// quit ends each one as cancelled, and every one that would begin after it, so that no quit waits
// for the user.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "app/one_shot.hpp"

namespace zorvik::app {

class UserWaits {
  public:
    // A wait under way, which leaves the set when destroyed.
    class Entry {
      public:
        Entry(Entry&& other) noexcept : waits_(std::exchange(other.waits_, nullptr)), id_(other.id_) {}
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        Entry& operator=(Entry&&) = delete;
        ~Entry();

      private:
        friend class UserWaits;
        Entry(UserWaits* waits, std::uint64_t id) : waits_(waits), id_(id) {}
        UserWaits* waits_;
        std::uint64_t id_;
    };

    UserWaits() = default;
    UserWaits(const UserWaits&) = delete;
    UserWaits& operator=(const UserWaits&) = delete;

    // Enters a wait that `cancel` ends; none once the waits have ended, when the caller answers as
    // cancelled at once. `cancel` runs at most once, under the set's lock, on the thread that ends
    // the waits: it only signals (sends an answer, sets a flag, posts work).
    [[nodiscard]] std::optional<Entry> enter(std::function<void()> cancel);

    // Ends every wait under way, each through its `cancel`, and every later one at its start.
    void end();
    bool ended() const;

  private:
    mutable std::mutex mutex_;
    bool ended_ = false;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, std::function<void()>> cancels_;
};

// Puts a question to the user through `show`, which hands the sender to what answers it (a
// dialog's response), and waits for the answer: `cancelled` when the waits end before it (or have
// ended), "channel closed" when every sender went away without one.
template <class R, class Show>
R ask_user(UserWaits& waits, const R& cancelled, Show&& show) {
    auto [sender, receiver] = one_shot<R>();
    // The set holds no sender: a question that goes away unanswered still closes the channel.
    const auto entry = waits.enter([weak = sender.weak(), cancelled] { weak.send(cancelled); });
    if (!entry) return cancelled;
    std::forward<Show>(show)(std::move(sender));
    return receive_answer(receiver);
}

}  // namespace zorvik::app
