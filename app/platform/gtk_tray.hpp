#pragma once

// The tray icon on the desktop: the indicator, its image files (a folder of this process's under
// the user's runtime folder) and its menu, which each published status changes.

#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/tray.hpp"
#include "app/shell/tray_icon_files.hpp"

namespace zorvik::app::platform {

class GtkTray : public TrayPresenter {
  public:
    // `id` names the indicator; `clicked` gets the identifier of a menu entry the user chose (main
    // thread).
    GtkTray(const char* id, std::function<void(std::string_view item_id)> clicked);

    // Main thread: the indicator with its first image, tooltip and menu; the images left by
    // instances that ended without removing theirs go first.
    std::expected<void, std::string> create(const TrayImage& icon, std::string_view tooltip,
                                            const std::vector<TrayMenuItem>& menu);
    // Whether `create` has made the indicator; any thread.
    bool created() const { return created_.load(); }
    // Any thread: the image is written here; image, title, description and menu then change
    // together on the main thread, all from this one status.
    std::expected<void, std::string> show(const TrayPresentation& shown) override;
    // The images go, and a status shown by a thread still running writes none again; any thread.
    void remove_images() { icon_files_.close(); }

  private:
    std::expected<std::string, std::string> write_icon(const TrayImage& icon, TrayBadge badge);
    void show_menu(const std::vector<TrayMenuItem>& items);
    void install_menu(const std::vector<TrayMenuItem>& items);

    const char* id_;
    std::function<void(std::string_view)> clicked_;
    AppIndicator* indicator_ = nullptr;
    std::atomic<bool> created_ = false;
    TrayIconFiles icon_files_;
    std::string last_icon_;  // main thread only
    // The menu's entries and their widgets (owned by the indicator's menu); main thread only.
    std::vector<TrayMenuItem> menu_items_;
    std::vector<GtkWidget*> menu_widgets_;
};

}  // namespace zorvik::app::platform
