/*
 * Answers the interface's questions about sign-in, progress and pause, and applies the pause
 * setting and the immediate retry. The reads copy what they need under a short lock or from the
 * application store, then build JSON in which a missing value shows as null or false. The two
 * writes share one order: change the store first and wake the sync loop last, so that the loop
 * starts from what was just written and a failed write wakes nothing.
 */
#include "app/commands/commands_status.hpp"

#include <sqlite3.h>

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "app/context_stores.hpp"
#include "app/contexts.hpp"
#include "app/loop/publish.hpp"
#include "app/loop/status.hpp"
#include "app/loop/sync_loop.hpp"
#include "app/other_session.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::app {

namespace {

// A setting, with a failed read taken as absent.
std::optional<std::string> read_setting(AppState& state, std::string_view key) {
    // The outer layer of the result says whether the read worked, the inner one whether the key
    // exists; callers get one optional and cannot tell the two cases apart.
    auto value = sync::get_config(*state.app_store, key);
    if (!value) return std::nullopt;
    return std::move(*value);
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// The shared session lock stays held while the token lock is taken, so a writer holding it
// exclusively cannot replace the session between the checks.
bool signed_in(const AppState& state) {
    std::shared_lock lock(state.session_mutex);
    if (!state.session || !state.session->auth) return false;
    return state.session->auth->tokens.lock()->has_value();
}

sync::DbResult<> delete_retry_records(sync::SyncStore& store) {
    return store.with_connection([](sqlite3* db) -> sync::DbResult<> {
        // The prefix `transfer_retry:` is 15 characters long, hence substr(key,1,15). A LIKE
        // pattern would read its underscore as a wildcard.
        if (sqlite3_exec(db, "DELETE FROM config WHERE substr(key,1,15) = 'transfer_retry:'", nullptr, nullptr,
                         nullptr) != SQLITE_OK) {
            return std::unexpected(sync::DbError::from_connection(db));
        }
        return {};
    });
}

}  // namespace

nlohmann::ordered_json get_app_status(AppState& state) {
    // Both session locks are released before any store read.
    const bool is_signed_in = signed_in(state);
    const auto server_url = read_setting(state, "server_url");
    const auto user_email = read_setting(state, "user_email");
    const auto user_name = read_setting(state, "user_name");
    const auto onboarding_done = read_setting(state, kOnboardingDoneKey);

    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["finder_integration"] = false;
    out["finder_legacy_folders"] = false;
    out["server_url"] = text_or_null(server_url);
    out["signed_in"] = is_signed_in;
    out["user_email"] = text_or_null(user_email);
    out["user_name"] = text_or_null(user_name);
    out["onboarding_done"] = onboarding_done == "1";
    out["resume_pending"] = state.resume_pending.load();
    if (auto notice = other_session_notice(state)) {
        // Both inner pairs start with a string, so nlohmann builds an object here, not an array of
        // arrays.
        out["other_session"] = {{"title", notice->title}, {"note", notice->note}};
    } else {
        out["other_session"] = nullptr;
    }
    return out;
}

CommandResult get_sync_status(AppState& state) {
    std::optional<SyncStatus> status;
    {
        // Only the copy is made under the lock; serialising works on the copy and does not hold up
        // a publisher.
        std::lock_guard lock(state.last_status_mutex);
        status = state.last_status;
    }
    if (!status) return nlohmann::ordered_json(nullptr);
    return serialize_sync_status(*status);
}

bool get_paused(AppState& state) { return read_setting(state, kPausedKey) == "1"; }

CommandResult set_paused(AppState& state, AppHandle& handle, bool paused) {
    auto pass = stop_running_pass(state);
    if (auto written = sync::set_config(*state.app_store, kPausedKey, paused ? "1" : "0"); !written)
        return std::unexpected(sync::format_db_error(written.error()));
    // "syncing" only when a pass will run; otherwise what keeps it from running, which the
    // loop would not publish.
    publish_coming_status(state, handle);
    state.sync_wake->notify();
    return nlohmann::ordered_json(nullptr);
}

CommandResult sync_now(AppState& state) {
    for (const SyncContext& context : load_sync_contexts(*state.app_store)) {
        if (!context.enabled) continue;
        auto store = open_context_store(state, context);
        if (!store) return std::unexpected(std::move(store.error()));
        if (auto deleted = delete_retry_records(**store); !deleted)
            return std::unexpected(sync::format_db_error(deleted.error()));
    }
    state.sync_wake->notify();
    return nlohmann::ordered_json(nullptr);
}

}  // namespace zorvik::app
