#pragma once

// "--quit": the launch that asks the instance of its log-on to quit, and never becomes an instance
// itself (no window, tray, set-up or file).

#include <chrono>
#include <string>
#include <vector>

namespace zorvik::app::platform {

// How long the whole launch may take, its wait for the instance's end included.
inline constexpr std::chrono::seconds kQuitLimit{15};

// The instance of this log-on's display is asked to quit and the launch waits for its end: 0 once
// it has ended (also when it ended since this launch began, by its record: instance_end); 1,
// saying so, when it is still there at the bound. A program of this session (launch_session) that
// has no name on the bus yet, one that starts, is waited for until it takes it, and one that
// ends meanwhile is a quit done (0); once this session's display has gone, its programs, told by
// the session bus, are waited for until they end. Where none answers in this session, the
// program's processes of other sessions (by /proc, or the mark of a version's program) are named
// with how to end them (1); else it says that it does not run here (0), or that the session bus
// cannot be reached (1), as it does when a program of this session runs while the bus cannot be
// reached. The bound counts from the launch's start and holds whatever the launch's outputs do (a
// full pipe that nobody reads): the answer decided by then, else 1. `application_id` is the
// program's; `args` the launch's.
int quit_running_instance(const char* application_id, const std::vector<std::string>& args);

}  // namespace zorvik::app::platform
