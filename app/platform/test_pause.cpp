// The test build's pauses (see test_pause.hpp).

#include "app/platform/test_pause.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "app/updates/update_settings.hpp"

namespace zorvik::app::platform {

namespace {

// An unset variable names no step; the null test must come before the comparison, which would read
// through the pointer.
bool names(const char* variable, std::string_view step) {
    const char* named = std::getenv(variable);
    return named != nullptr && step == named;
}

}  // namespace

void pause_at_step(std::string_view step) {
    static std::atomic<bool> paused = false;
    if (!update_settings_from_environment()) return;
    const bool hold = names("ZORVIK_TEST_HOLD_AT", step);
    // Holding wins when both variables name the step. The flag is taken only by a named step, and
    // once taken, later arrivals, other threads included, pass through.
    if ((!hold && !names("ZORVIK_TEST_PAUSE_AT", step)) || paused.exchange(true)) return;
    ::raise(SIGSTOP);
    while (hold) ::pause();
}

}  // namespace zorvik::app::platform
