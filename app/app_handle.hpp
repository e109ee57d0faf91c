#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/sign_in.hpp"
#include "app/tray_presenter.hpp"

namespace zorvik::app {

// Sent to the interface, without payload, whenever the signed-in account changes.
inline constexpr std::string_view kStatusChangedEvent = "app://status-changed";

// What commands and tasks need of the desktop shell: the system opener (addresses and folders
// opened with the default handler), the events sent to the web interface, the tray icon and
// desktop notifications. The shell gives its own; tests give a stand-in.
class AppHandle : public api::SystemOpener {
  public:
    // Sends an event to the interface; the error is the shell's text.
    virtual std::expected<void, std::string> emit(std::string_view event,
                                                  const std::optional<nlohmann::ordered_json>& payload) = 0;
    // The tray icon "main", or nothing while it does not exist.
    virtual TrayPresenter* tray() { return nullptr; }
    // Shows a desktop notification; the error is the notification facility's text.
    virtual std::expected<void, std::string> notify_desktop(std::string_view title, std::string_view body) {
        (void)title;
        (void)body;
        return std::unexpected(std::string("notifications indisponibles"));
    }
};

// Opens an address with the desktop's default handler for its scheme, through GIO; no shell
// is involved. The error is GIO's text.
std::expected<void, std::string> open_with_default_handler(std::string_view uri);

}  // namespace zorvik::app
