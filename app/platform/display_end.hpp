#pragma once

// The end of the display (the X server or the Wayland compositor gone, as at many log-outs, also
// while the program starts), from the moment the display is opened: whichever watch sees it
// first runs the program's answer, once, and the process ends within a bound, even where GTK is
// caught in a call that never returns on a dead connection. Apart, as the X11 headers' macros
// clash with the program's names.

#include <gdk/gdk.h>

#include <chrono>
#include <functional>
#include <string_view>

namespace zorvik::app::platform {

// What a launch says when it has no display, or loses it before the program is set up; it then
// ends with status 0.
inline constexpr std::string_view kDisplayUnavailableText =
    "Impossible de démarrer Zorvik Fichiers : affichage indisponible";

// How long the main loop has to take the display's end itself before the watch outside it does:
// the loop may be busy, or caught in GTK on the dead connection.
inline constexpr std::chrono::seconds kDisplayEndLoopGrace{1};
// How long the process may take to end once its display has gone: past it, it ends at once with
// status 1 and kDisplayEndForcedText.
inline constexpr std::chrono::seconds kDisplayEndLimit{15};
// Says the limit in seconds.
inline constexpr std::string_view kDisplayEndForcedText =
    "Zorvik Fichiers s’est arrêtée sans finir sa fermeture : son affichage a pris fin et la fermeture "
    "n’a pas abouti en 15 s.";
static_assert(kDisplayEndLimit == std::chrono::seconds(15), "kDisplayEndForcedText says the limit");

// The program's answer to the display's end from now on, in place of the one before: `ended`
// runs once, on the thread that saw the end first (the main thread, or the watch's own), and
// never returns. Until it is given, the end says kDisplayUnavailableText and ends the process
// with status 0. Any thread.
void on_display_end(std::function<void()> ended);

// GTK initialised on the display of the environment (gtk_init_check); false without one. While GDK
// opens it, the display's end is that answer too: Xlib's and GDK's own ends of the process on a
// lost connection, and a fault of a library that meets the missing reply of a server gone (Mesa's GLX
// reads it unchecked), once the display's server is found gone; any other fault stays the fault
// it is, and a SIGSEGV or SIGBUS that a process sends ends the program as it asks.
bool open_display();

// From now on the display's connection is watched for its end: on the main loop ahead of GDK's
// own source, by Xlib's handler of a lost connection, at GDK's last words before it would end the
// process, and by a thread outside the main loop, which takes the end over when the loop does not
// within kDisplayEndLoopGrace and ends the process kDisplayEndLimit after the end. Once per
// process, right after `open_display`.
void watch_display_end(GdkDisplay* display);

}  // namespace zorvik::app::platform
