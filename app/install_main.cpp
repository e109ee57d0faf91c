// zorvik-fichiers-install: the installer of update packages, a command beside the program (see
// app/updates/install_command.hpp); it needs no display.

#include <iostream>
#include <string_view>
#include <vector>

#include "app/updates/install_command.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    return zorvik::app::run_install_command(args, std::cout, std::cerr);
}
