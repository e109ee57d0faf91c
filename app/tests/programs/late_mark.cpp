// A stand-in for a program of a version whose mark comes late (a start slowed by a loaded
// machine): it waits the seconds of its argument, takes the mark on its own file as the program
// does at its start (take_program_mark_at_start), then waits to be ended.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/updates/program_mark.hpp"

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 0.0;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    zorvik::app::take_program_mark_at_start();
    if (const auto failure = zorvik::app::program_mark_failure_at_start()) {
        std::fprintf(stderr, "%s\n", failure->c_str());
        return 1;
    }
    for (;;) ::pause();
}
