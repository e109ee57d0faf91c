#pragma once

// Start at log-in through the desktop's autostart folder: one entry that launches the program
// with the single argument "--autostart".

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zorvik::app {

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
