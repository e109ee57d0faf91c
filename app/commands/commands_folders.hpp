#pragma once

// Commands that open a space's folders in the file manager.

#include <optional>
#include <string>

#include "app/app_handle.hpp"
#include "app/commands/command_frame.hpp"
#include "app/state.hpp"

namespace zorvik::app {

inline constexpr std::string_view kNoLegacyFolderText = "Aucun ancien dossier local pour cet espace.";
inline constexpr std::string_view kNoRecoveryCopyText = "Aucune copie dans la quarantaine de cet espace.";

// Opens the space's root as stored, without checking it first (a missing folder fails in the
// opener). Also serves the tray's "open folder" item.
std::expected<void, std::string> open_context_root(AppHandle& handle, AppState& state,
                                                   const std::optional<std::string>& slug);

// `open_context_folder`.
CommandResult open_context_folder(AppState& state, AppHandle& handle, const std::optional<std::string>& slug);
// `open_legacy_folder`: the root, only when it is a real folder.
CommandResult open_legacy_folder(AppState& state, AppHandle& handle, const std::optional<std::string>& slug);
// `open_recovery_folder`: the space's quarantine folder ".zorvik/trash", only when it is a real folder.
CommandResult open_recovery_folder(AppState& state, AppHandle& handle, const std::optional<std::string>& slug);

}  // namespace zorvik::app
