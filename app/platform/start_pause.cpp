// The start's test pauses (see start_pause.hpp).

#include "app/platform/start_pause.hpp"

#include <signal.h>

#include <atomic>
#include <cstdlib>

#include "app/updates/update_settings.hpp"

namespace zorvik::app::platform {

void pause_at_start_step(std::string_view step) {
    // One flag for all steps: the process pauses here once at most.
    static std::atomic<bool> paused = false;
    if (!update_settings_from_environment()) return;
    const char* at = std::getenv("ZORVIK_TEST_PAUSE_AT");
    // The exchange comes last, so a step that isn't named leaves the pause unspent, and of several
    // threads one stops.
    if (at == nullptr || step != at || paused.exchange(true)) return;
    ::raise(SIGSTOP);
}

}  // namespace zorvik::app::platform
