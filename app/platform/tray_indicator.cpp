// The tray's indicator: a subclass of the library's indicator whose status icon fallback acts on
// an X11 display only.

#include "app/platform/tray_indicator.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace zorvik::app::platform {

namespace {

AppIndicatorClass* library_class = nullptr;  // the parent class, set when the subclass is made

bool on_x11_display() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    return display != nullptr && GDK_IS_X11_DISPLAY(display);
#else
    return false;
#endif
}

// No status notifier host on the bus: the library's XEmbed status icon on X11, none elsewhere.
GtkStatusIcon* fallback(AppIndicator* indicator) {
    return on_x11_display() ? library_class->fallback(indicator) : nullptr;
}

// A host came: the status icon made by the fallback, if any, goes.
void unfallback(AppIndicator* indicator, GtkStatusIcon* status_icon) {
    if (status_icon != nullptr) library_class->unfallback(indicator, status_icon);
}

GType tray_indicator_type() {
    static const GType type = g_type_register_static_simple(
        APP_INDICATOR_TYPE, "ZorvikTrayIndicator", sizeof(AppIndicatorClass),
        [](gpointer klass, gpointer) {
            library_class = static_cast<AppIndicatorClass*>(g_type_class_peek_parent(klass));
            auto* own = static_cast<AppIndicatorClass*>(klass);
            own->fallback = fallback;
            own->unfallback = unfallback;
        },
        sizeof(AppIndicator), nullptr, static_cast<GTypeFlags>(0));
    return type;
}

}  // namespace

AppIndicator* new_tray_indicator(const char* id, const char* icon) {
    // The category property takes the category's nick, as app_indicator_new gives it.
    auto* categories = static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
    const GEnumValue* category = g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    auto* indicator = g_object_new(tray_indicator_type(), "id", id, "category",
                                   category != nullptr ? category->value_nick : nullptr, "icon-name", icon, nullptr);
    g_type_class_unref(categories);
    return APP_INDICATOR(indicator);
}

}  // namespace zorvik::app::platform
