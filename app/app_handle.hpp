#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/sign_in.hpp"
#include "app/shell/tray_presenter.hpp"

namespace zorvik::app {

// Sent to the interface, without payload, whenever the signed-in account changes.
inline constexpr std::string_view kStatusChangedEvent = "app://status-changed";

// One entry of a save dialog's file-type list: its name and the extensions it lets through
// (without the dot).
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

// What commands and tasks need of the desktop shell: the system opener (addresses and folders
// opened with the default handler), the events sent to the web interface, the tray icon,
// desktop notifications, the native dialogs, start at log-in and the log folder. The shell
// gives its own; tests give a stand-in.
class AppHandle : public api::SystemOpener {
  public:
    // Sends an event to the interface; the error is the shell's text.
    virtual std::expected<void, std::string> emit(std::string_view event,
                                                  const std::optional<nlohmann::ordered_json>& payload) = 0;
    // The tray icon "main", or nothing while it does not exist.
    virtual TrayPresenter* tray() { return nullptr; }
    // Shows a desktop notification; the error is the notification facility's text.
    virtual std::expected<void, std::string> notify_desktop(std::string_view title, std::string_view body) = 0;

    // The desktop facilities below are pure: a shell that lacks one does not build. Those that
    // wait for the user are called from command tasks, never on the shell's main thread.

    // Shows the native folder picker (no title, starting folder or filter) and waits for the
    // user: the chosen folder, none when the user cancels, or "channel closed" when the picker
    // went away without answering.
    virtual std::expected<std::optional<std::string>, std::string> pick_folder() = 0;

    // A message box with `title`, `message` and two buttons labelled `confirm_label` and
    // `cancel_label`; waits for the user. True only when the confirm button was chosen (closing
    // the box otherwise is false); "channel closed" when the box never answered.
    virtual std::expected<bool, std::string> ask_confirmation(std::string_view title, std::string_view message,
                                                              std::string_view confirm_label,
                                                              std::string_view cancel_label) = 0;

    // The native save dialog, offering `default_name` and the given file types, without a title
    // or starting folder of the program's, asking before it replaces a file; waits for the user.
    // Nothing when the user cancels; "channel closed" when the dialog never answered, or the
    // facility's text for a location that is not a local file path.
    virtual std::expected<std::optional<std::filesystem::path>, std::string> choose_save_path(
        std::string_view default_name, const std::vector<FileFilter>& filters) = 0;

    // Whether the per-user start-at-log-in entry is present and allowed by the desktop.
    virtual std::expected<bool, std::string> start_at_login_state() = 0;
    // Writes the entry that starts the program at log-in with the single argument "--autostart".
    virtual std::expected<void, std::string> enable_start_at_login() = 0;
    // Removes that entry.
    virtual std::expected<void, std::string> disable_start_at_login() = 0;

    // The folder that holds the daily log files (not created here); "unknown path" when the
    // desktop's local data folder cannot be found.
    virtual std::expected<std::filesystem::path, std::string> log_folder_path() = 0;

    // Opens a local folder or file with the desktop's default handler (a folder in the file
    // manager); the error is the opener's text.
    virtual std::expected<void, std::string> open_path(std::string_view path) = 0;
};

// Environment variables that a program started for the user gets instead of the program's own:
// (name, value), no value removing the variable.
using LaunchEnvironment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Opens an address with the desktop's default handler for its scheme, through GIO; no shell
// is involved. The handler gets `environment` over the program's own. The error is GIO's text.
std::expected<void, std::string> open_with_default_handler(std::string_view uri,
                                                           const LaunchEnvironment& environment = {});

}  // namespace zorvik::app
