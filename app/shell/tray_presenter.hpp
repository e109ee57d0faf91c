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

// The tray line of a status (the menu's first entry and the tooltip's text), the badge drawn on
// the icon, and whether the status line opens the window.
struct TrayPresentation {
    std::string line;
    TrayBadge badge = TrayBadge::None;
    bool status_enabled = false;

    bool operator==(const TrayPresentation&) const = default;
};
TrayPresentation tray_presentation(const SyncStatus& status);

// "Zorvik Fichiers — {line}".
std::string tray_tooltip(std::string_view line);

// A detail of more than 60 characters cut after the last whole word that fits within 59
// characters (or after 59 characters when not even the first word fits), then "…". Shorter
// details come back unchanged.
std::string shorten_error_detail(std::string_view detail);

// The shell's tray icon "main". Each change may fail on its own; the publisher ignores the
// failure and still makes the next change.
class TrayPresenter {
  public:
    virtual ~TrayPresenter() = default;
    // Replaces the icon's image by the glyph with this badge.
    virtual std::expected<void, std::string> set_badge(TrayBadge badge) = 0;
    virtual std::expected<void, std::string> set_tooltip(std::string_view tooltip) = 0;
    // Installs a new menu whose status line shows `line`, clickable when `status_enabled`.
    virtual std::expected<void, std::string> set_status_line(std::string_view line, bool status_enabled) = 0;
};

}  // namespace zorvik::app
