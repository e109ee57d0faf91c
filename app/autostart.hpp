#pragma once

// Start at log-in through the desktop's autostart folder: one entry that launches the program
// with the single argument "--autostart".

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zorvik::app {

// A quoted argument of an Exec line: double quotes, with ", `, $ and \ escaped by a backslash;
// the backslashes are doubled once more because the value is itself an escaped string.
std::string exec_quoted(std::string_view text);

// Writes a desktop entry whole, creating its folder: under a fresh hidden name beside it
// (".{name}.XXXXXX", created exclusively, so nothing planted there is opened), synced, then
// renamed over it through the disk in use, so that whatever stands at the entry (a link, a
// second name of another file, a pipe) is replaced, never opened or followed. A failure leaves
// no temporary behind; the error is "{} (os error {})".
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
// What stands at the entry. It is opened without following a link and without waiting (a pipe
// or a device answers at once), its kind checked before anything is read, and no more than
// kStartAtLoginEntryReadLimit bytes of it are read.
enum class StartAtLoginEntry {
    absent,
    enabled,     // a file that is neither hidden nor disabled
    disabled,    // a file with "Hidden=true" or "X-GNOME-Autostart-enabled=false"
    not_a_file,  // a link, pipe, device, socket or folder: never read; writing replaces it
};
inline constexpr std::size_t kStartAtLoginEntryReadLimit = 64 * 1024;
std::expected<StartAtLoginEntry, std::string> read_start_at_login_entry(const std::filesystem::path& config_dir);

// True when the entry is a file that is not hidden or disabled.
std::expected<bool, std::string> start_at_login_state(const std::filesystem::path& config_dir);

}  // namespace zorvik::app
