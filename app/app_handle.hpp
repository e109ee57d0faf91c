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
                                                  const std::optional<nlohmann::json>& payload) = 0;
    // The tray icon "main", or nothing while it does not exist.
    virtual TrayPresenter* tray() { return nullptr; }
    // Shows a desktop notification; the error is the notification facility's text.
    virtual std::expected<void, std::string> notify_desktop(std::string_view title, std::string_view body) {
        (void)title;
        (void)body;
        return std::unexpected(std::string("notifications indisponibles"));
    }

    // Shows the native folder picker (no title, starting folder or filter) and waits for the
    // user: the chosen folder, none when the user cancels, or "channel closed" when the picker
    // went away without answering. Never called on the shell's main thread.
    virtual std::expected<std::optional<std::string>, std::string> pick_folder() = 0;

    // Opens a local path (made absolute) with the desktop's default handler: a folder in the
    // file manager. The error is the opener's own text.
    virtual std::expected<void, std::string> open_path(std::string_view path) = 0;
};

// Opens an address with the desktop's default handler for its scheme, through GIO; no shell
// is involved. The error is GIO's text.
std::expected<void, std::string> open_with_default_handler(std::string_view uri);

}  // namespace zorvik::app
