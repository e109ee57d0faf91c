#pragma once

// Commands that act on one space's store: resynchronisation from nothing, confirmation of a
// held-back mass deletion, and the choice of top-level folders left out of synchronisation.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.hpp"
#include "app/commands/command_frame.hpp"
#include "app/contexts.hpp"
#include "app/state.hpp"

namespace zorvik::app {

inline constexpr std::string_view kResetRefusedText =
    "Un déplacement interrompu doit être récupéré avant toute réinitialisation. Conservez le journal, "
    "la base et le dossier .zorvik/moves ; la synchronisation reste suspendue.";
inline constexpr std::string_view kNoPendingDeletionText = "aucune suppression en attente";

// Configuration keys of a space store shared with the sync pass.
inline constexpr std::string_view kPendingDeletionPlanKey = "pending_deletion_plan";
inline constexpr std::string_view kConfirmedDeletionPlanKey = "confirmed_deletion_plan";
inline constexpr std::string_view kSelectiveSyncExcludedKey = "selective_sync_excluded";

// Empties the space's merge base, pending remote changes, upload sessions, transfer back-offs,
// feed position and deletion plans in one transaction; keeps the journal and every other
// setting. Refused while a local move journal is unfinished. The caller holds `sync_lock`.
std::expected<void, std::string> reset_context_database(AppState& state, const SyncContext& context);

// `resync_context`: stops the pass, resets the space and wakes the loop.
std::expected<nlohmann::ordered_json, std::string> resync_context(AppState& state, const std::optional<std::string>& slug);

// `confirm_deletions`: shows the held-back plan's size and, on the user's yes, confirms that
// exact plan for the next pass. Holds `sync_lock` while the box is open.
std::expected<nlohmann::ordered_json, std::string> confirm_deletions(AppState& state, AppHandle& handle,
                                                             const std::optional<std::string>& slug);

// The box's message for `count` elements of the space named `name`.
std::string deletion_confirmation_message(std::size_t count, std::string_view name);

// `list_root_folders`: the space's top-level folders, each with whether it is left out (keys
// in the order "id", "name", "excluded", hence an ordered object).
std::expected<nlohmann::ordered_json, std::string> list_root_folders(AppState& state, const std::optional<std::string>& slug);

// The folders of a root-folder reply marked against the stored set (`RootFolder` objects).
nlohmann::ordered_json root_folders_json(const nlohmann::json& reply, const std::vector<std::string>& excluded);

// `set_selective_sync`: stores the folder ids to leave out, as given, and wakes the loop.
std::expected<nlohmann::ordered_json, std::string> set_selective_sync(AppState& state, const std::optional<std::string>& slug,
                                                              const std::vector<std::string>& excluded);

}  // namespace zorvik::app
