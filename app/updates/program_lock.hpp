#pragma once

// The mark a running program keeps on its own file, which an installation reads across PID and
// mount namespaces where it cannot see the program: a shared lock (flock) on its executable,
// taken first thing and held until the program ends.

#include <expected>
#include <string>

#include "sync/root/io.hpp"

namespace zorvik::app {

// Takes the mark on `program` (this process's executable unless told): the file opened
// read-only and close-on-exec, then locked shared, waiting the moment an installation that tests
// the mark holds it. The lock lasts while the descriptor stays open: the program never closes it.
// The error is a French sentence; without the mark, only the look at /proc tells the program.
std::expected<sync::FileHandle, std::string> hold_program_lock(const char* program = "/proc/self/exe");

// Whether a program holds the mark on the file `name` of the folder open as `dir`: the file,
// opened through the disk in use (never through a link, never waiting on a fifo), cannot be
// locked exclusively. An open file description of this very process counts as any other. False
// too when the name is gone or is no regular file, or when its file system has no such locks
// (no program could take the mark there either); the errno when it cannot be opened.
std::expected<bool, int> program_lock_held(int dir, const char* name);

}  // namespace zorvik::app
