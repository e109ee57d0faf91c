// The windows' application identifier: the program's name for GTK, set before GTK starts with
// the name shown to people, and X11's _GTK_APPLICATION_ID, set after GtkApplication has set its
// own on realisation.

#include "app/platform/window_identity.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace zorvik::app::platform {

void use_desktop_identity(const char* id, const char* display_name) {
    g_set_prgname(id);
    g_set_application_name(display_name);
}

void keep_desktop_identity(GtkWidget* window, const char* id) {
    g_signal_connect_after(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                               GdkWindow* realized = gtk_widget_get_window(widget);
                               const auto* identifier = static_cast<const char*>(data);
#ifdef GDK_WINDOWING_X11
                               if (GDK_IS_X11_WINDOW(realized)) {
                                   gdk_x11_window_set_utf8_property(realized, "_GTK_APPLICATION_ID", identifier);
                               }
#endif
                           }),
                     const_cast<char*>(id));
}

}  // namespace zorvik::app::platform
