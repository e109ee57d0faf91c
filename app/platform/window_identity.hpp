#pragma once

// The identifier by which a desktop ties a window to its launcher
// ("quebec.zorvik.fichiers.desktop"): GTK gives a window the name of its application's instance,
// which names the log-on's display too. Apart, as the X11 headers' macros clash with the
// program's names.

#include <gtk/gtk.h>

namespace zorvik::app::platform {

// Before GTK starts: the program's name for the toolkit is `id`. GTK gives that name to every
// window it shows: under Wayland as the xdg-toplevel application id, which it sets anew each
// time a window is shown after a hide (the toplevel is made again); under X11 as WM_CLASS.
// Without it, the program's executable name would be used. The name shown to people is
// `display_name`: GTK titles with it the windows opened without a title of their own (the file
// dialogs, so that the system's title applies), which would otherwise show `id`.
void use_desktop_identity(const char* id, const char* display_name);

// Once `window` is realised, X11's _GTK_APPLICATION_ID is `id`, where GtkApplication puts the
// name of the instance.
void keep_desktop_identity(GtkWidget* window, const char* id);

}  // namespace zorvik::app::platform
