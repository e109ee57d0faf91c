// The tray icon on the desktop (see gtk_tray.hpp).

#include "app/platform/gtk_tray.hpp"

#include <unistd.h>

#include "app/platform/glib_calls.hpp"
#include "app/platform/tray_indicator.hpp"

namespace zorvik::app::platform {

namespace fs = std::filesystem;

namespace {

// Puts a status in the desktop's tray as an image file, a title and a menu. The indicator is given
// its image by file path, so an image is first written to disk and its path then handed over.
// `create` does this once and builds the first menu; each later `show` writes on the calling
// thread and posts the rest to the main loop, which alone changes the indicator, `last_icon_` and
// the menu lists. A click comes back through `clicked_` with the entry's identifier.
std::string_view badge_name(TrayBadge badge) {
    switch (badge) {
        case TrayBadge::Syncing:
            return "syncing";
        case TrayBadge::Paused:
            return "paused";
        case TrayBadge::Error:
            return "error";
        case TrayBadge::None:
            break;
    }
    return "none";
}

}  // namespace

// `id` is kept as a pointer, not copied, so its text must outlive the tray.
GtkTray::GtkTray(const char* id, std::function<void(std::string_view)> clicked)
    : id_(id),
      clicked_(std::move(clicked)),
      icon_files_(fs::path(g_get_user_runtime_dir()) / id / "icons", ::getpid()) {}

std::expected<void, std::string> GtkTray::create(const TrayImage& icon, std::string_view tooltip,
                                                 const std::vector<TrayMenuItem>& menu) {
    TrayIconFiles::remove_stale(icon_files_.folder().parent_path());
    auto icon_name = write_icon(icon, TrayBadge::None);
    // A failure here or just below leaves `created_` false, so `created()` keeps reporting that
    // there is no tray.
    if (!icon_name) return std::unexpected(icon_name.error());
    // The icon is named by its absolute path: no icon theme folder is added.
    indicator_ = new_tray_indicator(id_, icon_name->c_str());
    if (indicator_ == nullptr) return std::unexpected(std::string("indicateur indisponible"));
    last_icon_ = *icon_name;
    const std::string title(tooltip);
    app_indicator_set_icon_full(indicator_, last_icon_.c_str(), title.c_str());
    app_indicator_set_title(indicator_, title.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    install_menu(menu);
    // Set last: another thread that sees true finds the indicator and its menu already in place.
    created_ = true;
    return {};
}

std::expected<void, std::string> GtkTray::show(const TrayPresentation& shown) {
    // A failed write travels to the main thread as an empty path, and the caller still gets the
    // error below.
    auto path = write_icon(render_tray_icon(shown.badge), shown.badge);
    post_to_main([this, shown, path = path ? *path : std::string()] {
        if (indicator_ == nullptr) return;
        // An image that could not be written keeps the last one, with this status's words.
        const std::string previous = last_icon_;
        if (!path.empty()) last_icon_ = path;
        app_indicator_set_icon_full(indicator_, last_icon_.c_str(), shown.description.c_str());
        app_indicator_set_title(indicator_, shown.title.c_str());
        show_menu(build_tray_menu_items(shown.line, shown.status_enabled));
        // Removed only after the indicator has the new path; when both paths are equal the file is
        // still in use and stays.
        if (previous != last_icon_) icon_files_.remove(previous);  // no longer shown
    });
    if (!path) return std::unexpected(path.error());
    return {};
}

std::expected<std::string, std::string> GtkTray::write_icon(const TrayImage& icon, TrayBadge badge) {
    auto path = icon_files_.write(icon, badge_name(badge));
    if (!path) return std::unexpected(path.error());
    return path->string();
}

// The menu's entries as a status gives them: changed in place (tray_menu_changes), so that a
// click on the menu that is under way still finds its entry.
void GtkTray::show_menu(const std::vector<TrayMenuItem>& items) {
    // No value means the entries can't be matched one to one, so the menu is rebuilt. Otherwise
    // each index serves both lists: with {2}, only `menu_widgets_[2]` takes the text and state of
    // `items[2]`.
    const auto changed = tray_menu_changes(menu_items_, items);
    if (!changed) {
        install_menu(items);
        return;
    }
    for (const std::size_t i : *changed) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(menu_widgets_[i]), items[i].text.c_str());
        gtk_widget_set_sensitive(menu_widgets_[i], items[i].enabled);
    }
    menu_items_ = items;
}

void GtkTray::install_menu(const std::vector<TrayMenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    menu_items_ = items;
    menu_widgets_.clear();
    for (const auto& item : items) {
        GtkWidget* widget =
            item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
        if (!item.separator) {
            gtk_widget_set_sensitive(widget, item.enabled);
            // The widget owns a copy of the identifier, freed with it, so a click never depends on
            // `items`.
            g_object_set_data_full(G_OBJECT(widget), "zorvik-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer self) {
                                 const char* id = static_cast<const char*>(
                                     g_object_get_data(G_OBJECT(menu_item), "zorvik-id"));
                                 static_cast<GtkTray*>(self)->clicked_(id != nullptr ? id : "");
                             }),
                             this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        // Separators are added too, so that widget and entry positions stay equal.
        menu_widgets_.push_back(widget);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
}

}  // namespace zorvik::app::platform
