/*
 * Hands a space's stored paths to the desktop's opener on behalf of the interface's commands. Each
 * entry point looks up the space by its optional slug, returns the lookup's error text unchanged,
 * and then opens either the root itself or the quarantine folder below it. Two commands test the
 * folder first, so that a missing one gives a specific message instead of the opener's error.
 * Nothing here writes to the stores or stops a pass.
 */
#include "app/commands/commands_folders.hpp"

#include <filesystem>

#include "app/commands/commands_contexts.hpp"
#include "app/contexts.hpp"

namespace zorvik::app {

namespace {

CommandResult open(AppHandle& handle, const std::string& path) {
    if (auto opened = handle.open_path(path); !opened) return std::unexpected(std::move(opened.error()));
    return nlohmann::ordered_json(nullptr);
}

}  // namespace

std::expected<void, std::string> open_context_root(AppHandle& handle, AppState& state,
                                                   const std::optional<std::string>& slug) {
    auto context = find_stored_context(state, slug);
    if (!context) return std::unexpected(std::move(context.error()));
    return handle.open_path(context->root_path);
}

// Wraps open_context_root, whose success carries no value, and answers JSON null as a command
// must.
CommandResult open_context_folder(AppState& state, AppHandle& handle, const std::optional<std::string>& slug) {
    if (auto opened = open_context_root(handle, state, slug); !opened) return std::unexpected(std::move(opened.error()));
    return nlohmann::ordered_json(nullptr);
}

CommandResult open_legacy_folder(AppState& state, AppHandle& handle, const std::optional<std::string>& slug) {
    auto context = find_stored_context(state, slug);
    if (!context) return std::unexpected(std::move(context.error()));
    if (!is_real_folder(context->root_path)) return std::unexpected(std::string(kNoLegacyFolderText));
    return open(handle, context->root_path);
}

CommandResult open_recovery_folder(AppState& state, AppHandle& handle, const std::optional<std::string>& slug) {
    auto context = find_stored_context(state, slug);
    if (!context) return std::unexpected(std::move(context.error()));
    // With a root of "/home/u/Espace" this gives "/home/u/Espace/.zorvik/trash".
    const std::string trash = (std::filesystem::path(context->root_path) / ".zorvik" / "trash").string();
    if (!is_real_folder(trash)) return std::unexpected(std::string(kNoRecoveryCopyText));
    return open(handle, trash);
}

}  // namespace zorvik::app
