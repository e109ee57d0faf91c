/*
 * Gives the interface commands their shared steps: taking the pass lock, finding a space by its
 * slug and obtaining a client. The lookups build on one another, so slugs are compared in one
 * place and an unknown one gives the same text through each of them. The client for one space
 * likewise starts from the signed-in one and hands its refusal on unchanged.
 */
#include "app/commands/command_frame.hpp"

#include <utility>

#include "api/log.hpp"

namespace zorvik::app {

std::shared_ptr<spdlog::logger> commands_log() { return log::get(kCommandsLogTarget); }

std::unique_lock<FairMutex> stop_running_pass(AppState& state) {
    // Set before the lock is requested; the other way round, this thread would sit out the whole
    // pass before asking it to stop.
    state.cancel_flag->store(true);
    return std::unique_lock(state.sync_lock);
}

std::unique_lock<FairMutex> wait_for_pass(AppState& state) { return std::unique_lock(state.sync_lock); }

std::expected<std::size_t, std::string> find_context_index(const std::vector<SyncContext>& contexts,
                                                           const std::optional<std::string>& slug) {
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        // Two empty optionals are equal, so no slug finds the space without one; an empty string
        // does not.
        if (contexts[i].slug == slug) return i;
    }
    return std::unexpected(std::string(kUnknownContextText));
}

std::expected<SyncContext, std::string> find_context(const std::vector<SyncContext>& contexts,
                                                     const std::optional<std::string>& slug) {
    auto index = find_context_index(contexts, slug);
    if (!index) return std::unexpected(std::move(index.error()));
    // Copies the space out, so the result outlives the list, which find_stored_context passes as a
    // temporary.
    return contexts[*index];
}

std::expected<SyncContext, std::string> find_stored_context(AppState& state,
                                                            const std::optional<std::string>& slug) {
    return find_context(load_sync_contexts(*state.app_store), slug);
}

std::expected<api::ApiClient, std::string> signed_in_client(const AppState& state) {
    auto client = state.signed_in_client();
    if (!client) return std::unexpected(std::string(kNotSignedInText));
    return std::move(*client);
}

std::expected<api::ApiClient, std::string> context_client(const AppState& state,
                                                          const std::optional<std::string>& slug) {
    auto client = signed_in_client(state);
    if (!client) return client;
    return api::with_tenant(*client, slug);
}

}  // namespace zorvik::app
