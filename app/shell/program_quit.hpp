#pragma once

// The program's one quit, whoever asks for it: the tray's "Quitter Zorvik Fichiers", a later
// launch with "--quit" (the launcher's own "Quitter Zorvik Fichiers"), the desktop's "Quitter"
// (the application's action "quit"), the signals that end a program (the session's end, Ctrl+C
// or a closed terminal) and the end of its display, which would otherwise end it without its
// quit.

#include <atomic>
#include <functional>
#include <string_view>

namespace zorvik::app {

class ShellHost;

// Any thread: the askers come on the main loop, and the display's end also from a watch outside
// it while the loop is caught in GTK.
class ProgramQuit {
  public:
    using Exit = std::function<void(int exit_code)>;
    // `request_exit` asks the event loop to end with a code, after which the process ends as it
    // always does (the tray's images removed, the log flushed); `end_now` does that at once,
    // without waiting for anything.
    ProgramQuit(ShellHost& host, Exit request_exit, Exit end_now);

    // The quit: `tray_quit_task` on the shell's runtime (the pass stopped, the dialogs and other
    // waits for the user answered as cancelled, the pass lock awaited, the stores checkpointed, exit
    // code 0); when its thread cannot start, the exit without the checkpoint; without the
    // application state (a start-up that failed), the exit at once. A quit under way is left to
    // finish. `origin` names the asker in the log.
    void request(std::string_view origin);

    // SIGTERM, SIGINT or SIGHUP: the quit, as `request`. One that comes while the quit is under
    // way (it waits for a pass to stop) ends the program at once, with 128 plus its number as the
    // exit code, as the signal itself would have.
    void on_signal(int signal_number);

  private:
    // The quit, once `under_way_` is set by its first asker.
    void start(std::string_view origin);

    ShellHost& host_;
    Exit request_exit_;
    Exit end_now_;
    std::atomic<bool> under_way_ = false;
};

}  // namespace zorvik::app
