// A stand-in for a program of a version whose mark comes late (a start slowed by a loaded
// machine): it waits the seconds of its argument, takes the mark on its own file as the program
// does (hold_program_lock), then waits to be ended.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/updates/program_lock.hpp"

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 0.0;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    auto mark = zorvik::app::hold_program_lock();
    if (!mark) {
        std::fprintf(stderr, "%s\n", mark.error().c_str());
        return 1;
    }
    (void)mark->release();
    for (;;) ::pause();
}
