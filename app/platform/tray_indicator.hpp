#pragma once

// The tray's indicator: libayatana-appindicator's status notifier item, which falls back to an
// XEmbed status icon while no status notifier host is on the bus. Apart, as the X11 headers'
// macros clash with the program's names.

#include <libayatana-appindicator/app-indicator.h>

namespace zorvik::app::platform {

// A new application-status indicator named `id`, showing `icon`. While no host is on the bus it
// falls back to GTK's XEmbed status icon on an X11 display only: elsewhere that icon has no tray
// widget, and each image it is given asks the scale factor of that missing widget (a
// Gtk-CRITICAL under Wayland at each change of the tray's image).
AppIndicator* new_tray_indicator(const char* id, const char* icon);

}  // namespace zorvik::app::platform
