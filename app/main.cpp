// zorvik-fichiers: the program, the core joined to its desktop shell (app/platform).

#include <cstdio>
#include <string>
#include <vector>

#include "app/platform/gtk_shell.hpp"
#include "app/program_note.hpp"
#include "app/updates/program_lock.hpp"

// What tells this program's file from a wrapper or any other program (app/program_note.hpp).
[[gnu::used, gnu::section(".note.zorvik")]] alignas(4) const zorvik::app::ProgramNote kProgramNote{};

int main(int argc, char** argv) {
    // The mark of a running program on its own file, before anything else starts: no
    // installation removes the version it runs from, even one that cannot see this process (in
    // a sandbox of its own). Released from its handle, the descriptor stays open, and the lock
    // held, until the process ends.
    if (auto mark = zorvik::app::hold_program_lock()) {
        (void)mark->release();
    } else {
        std::fprintf(stderr, "Zorvik Fichiers : %s\n", mark.error().c_str());
    }
    std::vector<std::string> args(argv, argv + argc);
    return zorvik::app::platform::run(std::move(args));
}
