// The program's one quit, started by whichever asker comes first; a signal during it ends the
// program at once.

#include "app/shell/program_quit.hpp"

#include <fmt/format.h>
#include <string.h>

#include <string>

#include "api/log.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/tray.hpp"

namespace zorvik::app {

namespace {

std::string signal_name(int signal_number) {
    const char* abbreviation = ::sigabbrev_np(signal_number);
    return abbreviation != nullptr ? fmt::format("SIG{}", abbreviation) : fmt::format("{}", signal_number);
}

}  // namespace

ProgramQuit::ProgramQuit(ShellHost& host, Exit request_exit, Exit end_now)
    : host_(host), request_exit_(std::move(request_exit)), end_now_(std::move(end_now)) {}

void ProgramQuit::request(std::string_view origin) {
    if (!under_way_.exchange(true)) start(origin);
}

void ProgramQuit::start(std::string_view origin) {
    log::get("zorvik_drive_lib")->info("fermeture demandée ({})", origin);
    auto state = host_.state();
    if (!state) {
        request_exit_(0);
        return;
    }
    // A quit whose task cannot run (no thread left, or it failed before asking for the exit) still
    // ends the program, without the checkpoint: the write-ahead logs stay and the next start
    // replays them.
    host_.spawn([state, request_exit = request_exit_] { tray_quit_task(*state, request_exit); },
                [request_exit = request_exit_](const std::string& text) {
                    log::get("zorvik_drive_lib::tray")->warn("fermeture sans checkpoint: {}", text);
                    request_exit(0);
                });
}

void ProgramQuit::on_signal(int signal_number) {
    const std::string name = signal_name(signal_number);
    if (!under_way_.exchange(true)) {
        start(fmt::format("signal {}", name));
        return;
    }
    log::get("zorvik_drive_lib")->warn("signal {} pendant la fermeture : arrêt immédiat", name);
    end_now_(128 + signal_number);
}

}  // namespace zorvik::app
