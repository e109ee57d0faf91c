// zorvik-fichiers: the program, the core joined to its desktop shell (app/platform).

#include <cstdio>
#include <string>
#include <vector>

#include "app/platform/gtk_shell.hpp"
#include "app/program_note.hpp"
#include "app/updates/program_lock.hpp"

// What tells this program's file from a wrapper or any other program (app/program_note.hpp).
[[gnu::used, gnu::section(".note.zorvik")]] alignas(4) const zorvik::app::ProgramNote kProgramNote{};

namespace {

// The mark of a running program on its own file, taken before anything else starts: no
// installation removes the version it runs from, even one that cannot see this process (in a
// sandbox of its own). The executable's pre-initialisation array runs once the libraries are
// loaded, before any of their constructors and long before main; an installation that cannot see
// this process waits for the mark (RunningCheck::late_mark_grace). Its descriptor stays open, and
// the locks held, until the process ends.
int mark_failure = 0;
__attribute__((no_sanitize("address", "undefined"))) void take_mark(int, char**, char**) {
    mark_failure = zorvik::app::take_program_mark_first();
}
[[gnu::used, gnu::section(".preinit_array")]] void (*take_mark_first)(int, char**, char**) = take_mark;

}  // namespace

int main(int argc, char** argv) {
    if (mark_failure != 0) {
        std::fprintf(stderr, "Zorvik Fichiers : %s\n",
                     zorvik::app::program_mark_failure(mark_failure).c_str());
    }
    std::vector<std::string> args(argv, argv + argc);
    return zorvik::app::platform::run(std::move(args));
}
