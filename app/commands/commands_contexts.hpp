#pragma once

// Commands of the list of spaces: the list itself (seeded with the personal space and completed
// with the account's organisations), switching spaces on and off, the end of the first-run
// choice, and the choice of a space's folder.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "app/commands/command_frame.hpp"
#include "app/contexts.hpp"
#include "app/state.hpp"

namespace zorvik::app {

inline constexpr std::string_view kPersonalName = "Personnel";
inline constexpr std::string_view kAccountPath = "/api/v1/accounts/me/";

// One item of the argument of `save_sync_contexts`.
struct SyncContextUpdate {
    std::optional<std::string> slug;  // none for the personal space
    bool enabled = false;

    bool operator==(const SyncContextUpdate&) const = default;
};

// Decodes the "contexts" argument: an array of objects with "slug" (string or null; absent is
// null) and "enabled" (boolean, required); other keys are ignored. The error is the reason
// that the frame reports.
std::expected<std::vector<SyncContextUpdate>, std::string> parse_context_updates(const nlohmann::json& value);

// Writes the list in its stored form under `sync_contexts`; the error is the store's text.
std::expected<void, std::string> store_sync_contexts(AppState& state, const std::vector<SyncContext>& contexts);

// The organisations (slug, name) of a reply of the account request, in order.
std::vector<std::pair<std::string, std::string>> read_organisations(const nlohmann::json& reply);

// `list_sync_contexts`: waits for the running pass, creates the personal space on first use,
// adds the account's new organisations and renames the known ones, stores the list and answers
// it in its stored form.
CommandResult list_sync_contexts(AppState& state);

// `save_sync_contexts`: stops the running pass, sets the `enabled` flag of the spaces named by
// the updates, checks the enabled roots, creates their folders, stores the list and wakes the
// loop.
CommandResult save_sync_contexts(AppState& state, const std::vector<SyncContextUpdate>& updates);

// `complete_onboarding`: stops the running pass, checks the enabled roots, creates their
// folders, records that the choice of spaces is done and wakes the loop.
CommandResult complete_onboarding(AppState& state);

// Clears a space's local state so that the next pass starts afresh from the server; the error
// is the text the command answers.
using ResetContext = std::function<std::expected<void, std::string>(AppState& state, const SyncContext& context)>;

// Moves a space's folder to `new_root` in one rename when the old root is a real folder and
// nothing is at the new root; otherwise (or when the rename fails) resets the space. Nothing
// happens when both roots are the same path.
std::expected<void, std::string> move_context_root(AppState& state, const SyncContext& old_context,
                                                   const std::string& new_root, const ResetContext& reset);

// `choose_context_folder`: the user picks a folder; the space's new root is its default folder
// there. Answers the new root, or null when the user cancelled. `reset` clears a space that
// starts afresh (the space store's reset unless a test gives another).
CommandResult choose_context_folder(AppState& state, AppHandle& handle, const std::optional<std::string>& slug,
                                    const ResetContext& reset);
CommandResult choose_context_folder(AppState& state, AppHandle& handle, const std::optional<std::string>& slug);

// True when the path is an existing folder, read through links, and not itself a link.
bool is_real_folder(const std::filesystem::path& path);

}  // namespace zorvik::app
