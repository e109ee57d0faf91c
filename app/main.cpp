#include <string>
#include <vector>

#include "app/platform/gtk_shell.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return zorvik::app::platform::run(std::move(args));
}
