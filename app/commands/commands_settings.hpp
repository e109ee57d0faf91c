#pragma once

// Commands of the settings tab that concern the program rather than a space: start at log-in,
// the log folder and the diagnostic report for support.

#include <chrono>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "app/state.hpp"

namespace zorvik::app {

inline constexpr std::string_view kDiagnosticFileName = "zorvik-fichiers-diagnostic.json";
inline constexpr std::string_view kApplicationVersion = "0.1.0-beta.5";

// `get_autostart`: the desktop's actual state, not the stored preference.
std::expected<nlohmann::ordered_json, std::string> get_autostart(AppHandle& handle);
// `set_autostart`: changes the entry, then records the choice so start-up never undoes it.
std::expected<nlohmann::ordered_json, std::string> set_autostart(AppState& state, AppHandle& handle, bool enabled);
// `open_logs_folder`: creates the log folder when missing, then opens it.
std::expected<nlohmann::ordered_json, std::string> open_logs_folder(AppHandle& handle);

// The report: version, platform, time, pause, last successful pass and, per configured space,
// its position, whether it is enabled and three row counts of its store. It names no file,
// folder, space, account or server.
std::expected<nlohmann::json, std::string> build_diagnostics_report(
    AppState& state, std::chrono::sys_time<std::chrono::nanoseconds> now);
// The report as written to disk: two-space indentation, keys in byte order, no final newline.
std::string diagnostics_report_text(const nlohmann::json& report);

// Builds the report, asks where to save it and writes it; a cancelled dialog is a success.
std::expected<void, std::string> write_diagnostics_report(AppHandle& handle, AppState& state);
// `export_diagnostics`.
std::expected<nlohmann::ordered_json, std::string> export_diagnostics(AppState& state, AppHandle& handle);

}  // namespace zorvik::app
