#pragma once

// The end of the display's connection (the X server or the Wayland compositor gone, as at many
// log-outs), told to the program before GDK would end the process on it with status 1, none of
// the program's own end run. Apart, as the X11 headers' macros clash with the program's names.

#include <gdk/gdk.h>

#include <functional>

namespace zorvik::app::platform {

// From now on, `ended` runs on the main thread when `display`'s connection closes, before GDK
// reads from it again: when the closed connection wakes the idle loop, and under X11 also when
// Xlib finds it closed anywhere. `ended` never returns: GTK can no longer run. Once per process.
// Under Wayland a close that GDK finds first, while the loop is busy, still ends the process in
// GDK (status 1).
void watch_display_end(GdkDisplay* display, std::function<void()> ended);

}  // namespace zorvik::app::platform
