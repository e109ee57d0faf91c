#pragma once

// The mark a running program keeps on its own file, which an installation reads across PID and
// mount namespaces where it cannot see the program: two read locks on its executable, taken
// before anything else of the program runs and held until it ends.
//
// Which homes the mark covers: the local file systems (ext4, btrfs, XFS, tmpfs, an overlay), where
// both locks are the kernel's own; and NFS with its lock service (NLM, or NFSv4's own locks),
// where the server carries them, so that a program on another machine of the same home counts
// too. The mark is a shared flock, which installers of earlier versions test, and a read lock of
// the open file description (fcntl F_OFD_SETLK), which needs only read access everywhere; an
// installation tests the second without taking anything (F_OFD_GETLK), and the first by trying
// an exclusive flock. On NFS a flock is a lock of the server's too, and an exclusive one needs a
// descriptor open for writing (EBADF here); without a lock service both fail (ENOLCK). Where no
// test can tell (MarkTest::untold), the mark says nothing and only the look at /proc tells what
// runs.

#include <expected>
#include <optional>
#include <string>

namespace zorvik::app {

// Takes the mark on the file `program`, with system calls alone (no allocation, no instrumented
// code), so that it is safe before anything of the process is set up: the file opened read-only
// and close-on-exec on a descriptor above 2 (a standard stream the program was started without
// stays closed), then locked shared with flock (waiting the moment an installation that tests the
// mark holds it) and with a read lock of its open file description over the whole file. The mark
// is taken when either lock is: 0, with its descriptor in `held`, which holds it until closed;
// else the errno, and nothing is left open.
int take_program_mark(const char* program, int& held) noexcept;

// The program's own mark on its executable, taken from its pre-initialisation array (main.cpp),
// before any shared library's constructor: its descriptor stays open for the life of the process.
// A failure is kept for program_mark_failure_at_start.
void take_program_mark_at_start() noexcept;

// The sentence of the mark this process could not take at its start; none when it was taken, or
// never asked for.
std::optional<std::string> program_mark_failure_at_start();

// What the test of a program's mark found: no mark, a program's mark, or nothing that can be
// told (no lock of the file's system can be tested from here; `code` is then the errno).
struct MarkTest {
    enum State { none, held, untold };
    State state = none;
    int code = 0;
    bool operator==(const MarkTest&) const = default;
};

// Whether a program holds the mark on the file `name` of the folder open as `dir`: the file,
// opened read-only (never through a link, never waiting on a fifo), has a read lock that a write
// lock would meet (F_OFD_GETLK), or cannot be locked exclusively with flock; the opening and both
// locks go through the disk in use (sync::disk()), which a test fails as a file system does whose
// locks cannot be tested from here. An open file description of this very process counts as any
// other. None too when the name is gone or is no regular file; the errno when it cannot be opened.
std::expected<MarkTest, int> program_mark_held(int dir, const char* name);

}  // namespace zorvik::app
