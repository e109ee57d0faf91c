#pragma once

// The identifier by which a desktop ties a window to its launcher
// ("quebec.zorvik.fichiers.desktop"): GTK gives a window the name of its application's instance,
// which names the log-on's display too. Apart, as the X11 headers' macros clash with the
// program's names.

#include <gtk/gtk.h>

namespace zorvik::app::platform {

// Once `window` is realised, its application identifier (X11's _GTK_APPLICATION_ID, Wayland's
// application id) is `id`.
void keep_desktop_identity(GtkWidget* window, const char* id);

}  // namespace zorvik::app::platform
