#pragma once

// The configured spaces (sync contexts) and the checks that decide, before every use, whether a
// space's folder may be synchronised at all.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/store/store.hpp"

namespace zorvik::app {

struct AppState;

// One configured space.
struct SyncContext {
    std::optional<std::string> slug;  // the organisation's identifier; none for the personal space
    std::string name;
    bool enabled = false;
    std::string root_path;

    bool operator==(const SyncContext&) const = default;
};

// Configuration key of the application store that holds the list.
inline constexpr std::string_view kSyncContextsKey = "sync_contexts";

// Refusals of the root check.
inline constexpr std::string_view kNoHomeText = "répertoire personnel introuvable";
inline constexpr std::string_view kLinkRootText =
    "Un lien symbolique ne peut pas être une racine de synchronisation.";
inline constexpr std::string_view kReservedRootText =
    "Choisissez un dossier distinct du dossier personnel et des données de l’application.";
inline constexpr std::string_view kNestedRootsText =
    "Les dossiers des espaces synchronisés ne peuvent être identiques ou imbriqués.";

// Reads the stored form: a JSON array of objects with `slug` (text or null, absent reads as
// null), `name`, `enabled` and `root_path` (required), keys in any order, unknown keys skipped.
// A repeated key, a wrong type, a missing required key or anything after the array makes the
// whole list unreadable; the error is the reader's text.
std::expected<std::vector<SyncContext>, std::string> parse_sync_contexts(std::string_view text);

// The stored form of a list: one object per space with the keys `slug`, `name`, `enabled`,
// `root_path` in this order, null for the personal space's slug.
std::string sync_contexts_json(const std::vector<SyncContext>& contexts);

// The stored list, in its order. Never fails: an absent key, a store error or an unreadable
// list all give the empty list, silently.
std::vector<SyncContext> load_sync_contexts(sync::SyncStore& app_store);

// The home folder from HOME, else USERPROFILE (an empty value counts, a value that is not
// valid UTF-8 does not); otherwise "répertoire personnel introuvable".
std::expected<std::filesystem::path, std::string> home_dir();

// One optional refusal per context, in the same order. Disabled contexts are never refused
// and take no part in the nesting test.
std::vector<std::optional<std::string>> check_context_roots(const AppState& state,
                                                            const std::vector<SyncContext>& contexts);
std::vector<std::optional<std::string>> check_context_roots(const std::filesystem::path& data_dir,
                                                            const std::vector<SyncContext>& contexts);

// The enabled spaces of the stored list, split into accepted ones and refused ones (each with
// its refusal), both in the stored order.
struct ActiveContexts {
    std::vector<SyncContext> accepted;
    std::vector<std::pair<SyncContext, std::string>> refused;
};
ActiveContexts load_active_contexts(const AppState& state);

}  // namespace zorvik::app
