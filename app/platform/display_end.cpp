// The display's end, watched on its connection's descriptor ahead of GDK's own source, and under
// X11 through Xlib's handler of a lost connection, which GDK's would otherwise be.

#include "app/platform/display_end.hpp"

#include <glib-unix.h>

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>
#endif

#include <cstdlib>

namespace zorvik::app::platform {

namespace {

std::function<void()>& on_end() {
    static std::function<void()> ended;
    return ended;
}

[[noreturn]] void display_ended() {
    on_end()();
    std::abort();  // `ended` never returns
}

int connection_of(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) return ConnectionNumber(gdk_x11_display_get_xdisplay(display));
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display))
        return wl_display_get_fd(gdk_wayland_display_get_wl_display(display));
#endif
    return -1;
}

}  // namespace

void watch_display_end(GdkDisplay* display, std::function<void()> ended) {
    on_end() = std::move(ended);
    const int connection = connection_of(display);
    if (connection >= 0) {
        // Ahead of GDK's source: when this one is ready, the loop checks no source after it in the
        // same turn, so GDK's reads nothing from the closed connection.
        GSource* source = g_unix_fd_source_new(connection, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
        g_source_set_priority(source, G_PRIORITY_HIGH);
        g_source_set_callback(
            source, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer) -> gboolean { display_ended(); }),
            nullptr, nullptr);
        g_source_attach(source, nullptr);
        g_source_unref(source);
    }
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) XSetIOErrorHandler(+[](Display*) -> int { display_ended(); });
#endif
}

}  // namespace zorvik::app::platform
