#pragma once

// Named steps of the program where a test build can stop it, so that a test acts at that very
// step: ends the display, sends a signal, holds a thread there, or looks at what a launch has
// decided.

#include <string_view>

namespace zorvik::app::platform {

// In test builds only (update_settings_from_environment), the first time the process reaches
// `step`: when ZORVIK_TEST_PAUSE_AT names it, the process stops itself (SIGSTOP) and goes on once
// continued (SIGCONT); when ZORVIK_TEST_HOLD_AT names it, the process stops there likewise, and
// once continued the thread that reached the step stays there for good while the others go on (a
// main loop caught in a call that never returns, a quit that never ends). The steps of the start:
// "display" (as the display is opened, before GTK connects to it), "registration" (before the
// launch meets the others of its display on the session bus), "window" (before the main window
// is made), "present" (before the window is first shown, on the main loop once the program is set
// up), "tray" (before the tray is made); of its end: "quit" (before the quit that the display's end
// asks for); of a launch with "--quit": "wait" (before it first waits for a program of its session
// that has no name on the bus).
void pause_at_step(std::string_view step);

}  // namespace zorvik::app::platform
