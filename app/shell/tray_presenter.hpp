#pragma once

// What a published status shows in the notification area, and the small interface through
// which the desktop shell's tray icon receives it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/loop/status.hpp"

namespace zorvik::app {

// The tray icon's identifier.
inline constexpr std::string_view kTrayId = "main";

enum class TrayBadge : std::uint8_t { None = 0, Syncing = 1, Paused = 2, Error = 3 };

// Everything the tray icon shows of one status: the tray line (the menu's first entry), the badge
// drawn on the icon, whether the status line opens the window, the icon's title ("Zorvik
// Fichiers — {line}") and its accessible description, which is the title with an error's detail
// whole where the line shortens it.
struct TrayPresentation {
    std::string line;
    TrayBadge badge = TrayBadge::None;
    bool status_enabled = false;
    std::string title;
    std::string description;

    bool operator==(const TrayPresentation&) const = default;
};
TrayPresentation tray_presentation(const SyncStatus& status);

// "Zorvik Fichiers — {line}".
std::string tray_tooltip(std::string_view line);

// A detail of more than 60 characters cut after the last whole word that fits within 59
// characters (or after 59 characters when not even the first word fits), then "…". Shorter
// details come back unchanged.
std::string shorten_error_detail(std::string_view detail);

// The shell's tray icon "main". One status changes its image, title, accessible description and
// menu together, so that none of them can tell of an older status than the others. Each change
// may fail on its own: the others are still made, and the first failure is answered; the
// publisher ignores it.
class TrayPresenter {
  public:
    virtual ~TrayPresenter() = default;
    virtual std::expected<void, std::string> show(const TrayPresentation& shown) = 0;
};

}  // namespace zorvik::app
