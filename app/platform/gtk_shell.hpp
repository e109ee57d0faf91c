#pragma once

// The program's launch on the desktop: the instance of this log-on's display (the shell on GTK,
// gtk_host.hpp), a later launch that hands over to it, or "--quit" (quit_client.hpp).

#include <string>
#include <vector>

namespace zorvik::app::platform {

// The program's run routine, given its whole command line: returns the process's exit code, 2
// (with the sentence on standard error, before anything starts) for an argument it does not take.
int run(std::vector<std::string> args);

}  // namespace zorvik::app::platform
