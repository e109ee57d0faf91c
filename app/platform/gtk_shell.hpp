#pragma once

// The desktop shell on GTK: the single-instance application, the window with its web view and
// command bridge, the tray indicator, notifications, dialogs, folders and start at log-in.

#include <string>
#include <vector>

namespace zorvik::app::platform {

// The program's run routine, given its whole command line: returns the process's exit code, 2
// (with the sentence on standard error, before anything starts) for an argument it does not take.
int run(std::vector<std::string> args);

}  // namespace zorvik::app::platform
