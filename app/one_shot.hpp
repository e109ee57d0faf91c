#pragma once

// A one-shot channel between a desktop callback and the command task that waits for it: the
// sender may be copied into callbacks that run on other threads, only the first value sent
// counts, and when every copy of the sender is gone without a value the waiting side gets
// "channel closed" (a dialog that was never shown, or that went away without answering).

#include <expected>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zorvik::app {

inline constexpr std::string_view kChannelClosedText = "channel closed";

template <class T>
class WeakOneShotSender;

template <class T>
class OneShotSender {
  public:
    explicit OneShotSender(std::shared_ptr<std::promise<T>> promise) : promise_(std::move(promise)) {}

    // A sender that does not keep the channel open: it delivers only while a sender still does.
    WeakOneShotSender<T> weak() const { return WeakOneShotSender<T>(promise_); }

    // Delivers the value; later values are dropped.
    void send(T value) const {
        try {
            promise_->set_value(std::move(value));
        } catch (const std::future_error&) {
            // Already answered: the first answer stands.
        }
    }

  private:
    std::shared_ptr<std::promise<T>> promise_;
};

template <class T>
class WeakOneShotSender {
  public:
    explicit WeakOneShotSender(std::weak_ptr<std::promise<T>> promise) : promise_(std::move(promise)) {}

    void send(T value) const {
        if (auto promise = promise_.lock()) OneShotSender<T>(std::move(promise)).send(std::move(value));
    }

  private:
    std::weak_ptr<std::promise<T>> promise_;
};

template <class T>
struct OneShot {
    OneShotSender<T> sender;
    std::future<T> receiver;
};

template <class T>
OneShot<T> one_shot() {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    return {OneShotSender<T>(std::move(promise)), std::move(future)};
}

// Waits for the answer; "channel closed" when no sender is left to give one. `R` is the
// expected result of the facility, whose error is a text.
template <class R>
R receive_answer(std::future<R>& receiver) {
    try {
        return receiver.get();
    } catch (const std::future_error&) {
        return std::unexpected(std::string(kChannelClosedText));
    }
}

}  // namespace zorvik::app
