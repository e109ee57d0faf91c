// The window's application identifier, set after GTK has set its own on realisation.

#include "app/platform/window_identity.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace zorvik::app::platform {

void keep_desktop_identity(GtkWidget* window, const char* id) {
    g_signal_connect_after(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                               GdkWindow* realized = gtk_widget_get_window(widget);
                               const auto* identifier = static_cast<const char*>(data);
#ifdef GDK_WINDOWING_X11
                               if (GDK_IS_X11_WINDOW(realized)) {
                                   gdk_x11_window_set_utf8_property(realized, "_GTK_APPLICATION_ID", identifier);
                               }
#endif
#ifdef GDK_WINDOWING_WAYLAND
                               if (GDK_IS_WAYLAND_WINDOW(realized)) {
                                   gdk_wayland_window_set_application_id(realized, identifier);
                               }
#endif
                           }),
                     const_cast<char*>(id));
}

}  // namespace zorvik::app::platform
