#pragma once

// What every interface command shares: the answer type, the stop of a running pass before a
// command changes what it works on, the lookup of a space by its slug, the signed-in client
// (for the account or for one space) and the commands' log target.
//
// Arguments are decoded and names matched by the shell's dispatcher; a command body receives
// the decoded values and answers one JSON value or the text the interface shows.

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "api/client.hpp"
#include "app/contexts.hpp"
#include "app/state.hpp"

namespace zorvik::app {

// One answer: the JSON value (records keep their keys in order), or the error text that the
// interface receives as a JSON string.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

inline constexpr std::string_view kNotSignedInText = "non connecté";
inline constexpr std::string_view kUnknownContextText = "contexte inconnu";
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

// Log target of the commands.
inline constexpr std::string_view kCommandsLogTarget = "zorvik_drive_lib::commands";
std::shared_ptr<spdlog::logger> commands_log();

// For a command that changes what a pass works on: asks the running pass to stop at its next
// checkpoint, then waits for `sync_lock` and hands it over. The flag stays set; the loop clears
// it when its next pass begins.
[[nodiscard]] std::unique_lock<FairMutex> stop_running_pass(AppState& state);

// For a command that must not overlap a pass but lets a running one finish.
[[nodiscard]] std::unique_lock<FairMutex> wait_for_pass(AppState& state);

// The position of the first space with that slug (none designates the personal space), compared
// byte for byte; otherwise "contexte inconnu". The `enabled` flag plays no part.
std::expected<std::size_t, std::string> find_context_index(const std::vector<SyncContext>& contexts,
                                                           const std::optional<std::string>& slug);
std::expected<SyncContext, std::string> find_context(const std::vector<SyncContext>& contexts,
                                                     const std::optional<std::string>& slug);
// The same lookup in the list of spaces as stored now.
std::expected<SyncContext, std::string> find_stored_context(AppState& state,
                                                            const std::optional<std::string>& slug);

// A copy of the signed-in client (sharing its session, HTTP clients and throttle), or
// "non connecté". The session lock is held only for the copy, never across a request.
std::expected<api::ApiClient, std::string> signed_in_client(const AppState& state);

// The signed-in client speaking for one space: the personal space (no slug) sends no tenant.
std::expected<api::ApiClient, std::string> context_client(const AppState& state,
                                                          const std::optional<std::string>& slug);

}  // namespace zorvik::app
