#pragma once

// The one window and when it shows: closing only hides it and remembers that the user
// dismissed it; the program's own requests to show it respect that, the user's requests (tray,
// a second launch) do not. Also the name under which the instance of a log-on answers later
// launches, and the texts of the start-up failure dialog.

#include <atomic>
#include <expected>
#include <string>
#include <string_view>

namespace zorvik::app {

inline constexpr std::string_view kMainWindowLabel = "onboarding";

// The presentation state, one per process, never saved. Read and written on the main thread.
struct Presentation {
    std::atomic<bool> user_dismissed{false};
};

// The name under which the instance of one log-on answers the later launches of that log-on,
// which hand it their arguments: the application identifier and an element naming the display
// (":0", "wayland-0"), its letters and digits kept and every other byte as "_" and two
// hexadecimal digits ("d_3a0"), or "h" and its SHA-256 when that would be long. The display is
// named in one spelling whatever the launch's: ":0", ":0.0", "unix:0" and "unix:0.1" are ":0",
// and a Wayland socket given by its path in the runtime folder `runtime_dir` is its name there
// ("wayland-0"); "localhost:0", reached through TCP like a forwarded display, stays its own.
// All the log-ons of a user may share one session bus (systemd's user bus): keyed to the
// display, a launch in another log-on starts an instance of its own there, which the user's
// instance lock then keeps from syncing, instead of raising the window on the first log-on's
// display. Without a display name, the identifier alone.
std::string instance_application_id(std::string_view application_id, std::string_view display,
                                    std::string_view runtime_dir);

// What the presentation needs of the window; the errors are the toolkit's texts.
class WindowControl {
  public:
    virtual ~WindowControl() = default;
    virtual std::expected<void, std::string> hide() = 0;
    virtual std::expected<void, std::string> unminimize() = 0;
    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> focus() = 0;
};

// A close request of the window labelled `label`: answers true when the close must be refused
// (the main window, which is hidden instead and marked dismissed); false leaves the close to
// the toolkit's default.
bool on_close_requested(Presentation& presentation, std::string_view label, WindowControl* window);

// Shows the window (none: only the flag changes). An unforced request does nothing while the
// user has dismissed the window. Main thread only.
void show_main_window_now(Presentation& presentation, WindowControl* window, bool force);

// The start-up failure dialog.
inline constexpr std::string_view kStartupFailureTitle = "Impossible de démarrer Zorvik Fichiers";
inline constexpr std::string_view kRecoveryMarker = "RECOVERY_REQUIRED:";
inline constexpr std::string_view kRecoveryAdvice =
    "Conservez les données locales et contactez l’assistance pour une récupération accompagnée. "
    "Ne supprimez pas la base ni les copies de fichiers pour forcer une reprise.";
inline constexpr std::string_view kGeneralAdvice =
    "Vérifiez l’espace disque et les permissions, puis relancez l’application. Ne supprimez pas la base d’état.";

// The advice for a failure message: the recovery advice when the marker occurs anywhere in it
// (case-sensitive), the general advice otherwise.
std::string_view startup_failure_advice(std::string_view message);
// The dialog's text: fixed sentence, empty line, the message, empty line, the advice.
std::string startup_failure_text(std::string_view message);

}  // namespace zorvik::app
