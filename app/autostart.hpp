#pragma once

// Start at log-in through the desktop's autostart folder: one entry that launches the program
// with the single argument "--autostart".

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zorvik::app {

// A quoted argument of an Exec line: double quotes, with ", `, $ and \ escaped by a backslash;
// the backslashes are doubled once more because the value is itself an escaped string.
std::string exec_quoted(std::string_view text);

// Writes a desktop entry whole (under a fresh name beside it, synced, then renamed over it: a
// link at the entry is replaced, never followed), creating its folder; the error is
// "{} (os error {})".
std::expected<void, std::string> write_desktop_file(const std::filesystem::path& path, std::string_view text);

// "$XDG_CONFIG_HOME/autostart/quebec.zorvik.fichiers.desktop" (else ~/.config/...).
std::filesystem::path autostart_entry_path(const std::filesystem::path& config_dir);

// The entry's text for the program at `program`.
std::string autostart_entry_text(const std::filesystem::path& program);

// Writes the entry (replacing it whole); the error is "{} (os error {})".
std::expected<void, std::string> enable_start_at_login(const std::filesystem::path& config_dir,
                                                       const std::filesystem::path& program);
// Removes the entry; an absent entry is not an error.
std::expected<void, std::string> disable_start_at_login(const std::filesystem::path& config_dir);
// True when the entry exists and is not hidden or disabled.
std::expected<bool, std::string> start_at_login_state(const std::filesystem::path& config_dir);

}  // namespace zorvik::app
