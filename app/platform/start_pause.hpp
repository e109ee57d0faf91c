#pragma once

// Named steps of the program's start where a test build can stop it, so that a test ends the
// display at that very step.

#include <string_view>

namespace zorvik::app::platform {

// In test builds only (update_settings_from_environment), when ZORVIK_TEST_PAUSE_AT names `step`,
// the process stops itself (SIGSTOP) the first time it reaches it, and goes on once continued
// (SIGCONT). The steps: "display" (before the display is opened), "registration" (before the
// launch meets the others of its display on the session bus), "window" (before the main window
// is made), "present" (before the window is first shown), "tray" (before the tray is made).
void pause_at_start_step(std::string_view step);

}  // namespace zorvik::app::platform
