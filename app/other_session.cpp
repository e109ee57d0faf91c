// The notice of an instance that waits for another session's instance to end, and the failure of
// that wait, kept in the application state.

#include "app/other_session.hpp"

#include <fmt/format.h>

#include <mutex>

#include "app/state.hpp"

namespace zorvik::app {

std::string OtherSessionNotice::text() const { return fmt::format("{} {}", title, note); }

std::optional<OtherSessionNotice> other_session_notice(AppState& state) {
    if (!state.other_session) return std::nullopt;
    std::lock_guard lock(state.take_over_mutex);
    if (state.take_over_failure) {
        return OtherSessionNotice{
            std::string(kTakeOverFailedTitle),
            fmt::format(fmt::runtime(kTakeOverFailedNote), *state.take_over_failure, kTakeOverRetryDelay.count()),
            true};
    }
    return OtherSessionNotice{std::string(kOtherSessionTitle), std::string(kOtherSessionNote)};
}

void set_take_over_failure(AppState& state, std::string text) {
    std::lock_guard lock(state.take_over_mutex);
    state.take_over_failure = std::move(text);
}

bool clear_take_over_failure(AppState& state) {
    std::lock_guard lock(state.take_over_mutex);
    return std::exchange(state.take_over_failure, std::nullopt).has_value();
}

}  // namespace zorvik::app
