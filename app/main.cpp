// zorvik-fichiers: the program, the core joined to its desktop shell (app/platform).

#include <string>
#include <vector>

#include "app/platform/gtk_shell.hpp"
#include "app/program_note.hpp"
#include "app/updates/program_mark.hpp"

// What tells this program's file from a wrapper or any other program (app/program_note.hpp).
[[gnu::used, gnu::section(".note.zorvik")]] alignas(4) const zorvik::app::ProgramNote kProgramNote{};

namespace {

// The program's mark on its own file, from the executable's pre-initialisation array: once the
// libraries are loaded, before any of their constructors and long before main, so that no
// installation removes the version it runs from, even one that cannot see this process (in a
// sandbox of its own). The instance's start says when it failed (app_setup).
__attribute__((no_sanitize("address", "undefined"))) void mark_this_program(int, char**, char**) {
    zorvik::app::take_program_mark_at_start();
}
[[gnu::used, gnu::section(".preinit_array")]] void (*mark_first)(int, char**, char**) = mark_this_program;

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return zorvik::app::platform::run(std::move(args));
}
