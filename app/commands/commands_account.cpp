/*
 * Signs the account out, gathers the recent activity of the enabled spaces and answers the storage
 * quota. Sign-out runs under the pass lock and goes from memory to server to local storage: the
 * client leaves the shared state, its session is revoked, then the credential entries and identity
 * settings are deleted and the new status is published. A failure on that way does not end it but
 * decides which notice is answered. The other two commands stop at their first error and answer it
 * as text.
 */
#include "app/commands/commands_account.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "api/quota.hpp"
#include "api/sign_out.hpp"
#include "app/commands/command_frame.hpp"
#include "app/context_stores.hpp"
#include "app/contexts.hpp"
#include "app/loop/publish.hpp"
#include "sync/store/settings.hpp"
#include "sync/store/store.hpp"

namespace zorvik::app {

namespace {

// The "server_url" that `login` also writes is not listed, so it outlives a sign-out.
constexpr std::string_view kIdentityKeys[] = {"keychain_account", "user_email", "user_name", "onboarding_done"};

// An entry that is already gone counts as deleted, so an account without a second entry raises no
// cleanup notice.
bool delete_entry(api::CredentialStore& credentials, std::string_view account) {
    auto removed = api::delete_secret(credentials, account);
    return removed || removed.error().kind == api::SecretError::Kind::Missing;
}

nlohmann::ordered_json activity_json(const sync::ActivityEntry& entry) {
    auto optional = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["ts"] = entry.ts;
    out["action"] = entry.action;
    out["rel_path"] = entry.rel_path;
    out["direction"] = optional(entry.direction);
    out["detail"] = optional(entry.detail);
    return out;
}

}  // namespace

nlohmann::ordered_json logout(AppState& state, AppHandle& handle, api::CredentialStore& credentials) {
    const auto sync_guard = stop_running_pass(state);

    std::optional<api::ApiClient> client;
    {
        std::unique_lock lock(state.session_mutex);
        // Takes the client out and leaves the state signed out in one step; the braces release the
        // mutex before the revocation, so no reader of the session waits for the server.
        client = std::exchange(state.session, std::nullopt);
    }

    // Read before the identity keys are deleted below: with no client in memory, this setting is
    // the only clue to the entries to remove.
    std::vector<std::string> keys;
    if (auto stored = sync::get_config(*state.app_store, "keychain_account"); stored && *stored)
        keys.push_back(**stored);

    std::optional<std::string_view> notice;
    if (client) {
        if (client->auth) {
            auto outcome = api::revoke_session(*client->auth);
            if (!outcome.confirmed) notice = kUnconfirmedLogoutNotice;
            // The session may name another key than the stored one, so both are collected and the
            // entries of both go.
            if (outcome.account_key) keys.push_back(std::move(*outcome.account_key));
        }
        client.reset();
    } else if (!keys.empty()) {
        // A stored key without a client means a session that cannot be revoked from here; with
        // neither, no notice is due.
        notice = kOfflineLogoutNotice;
    }

    std::sort(keys.begin(), keys.end());
    // `unique` drops only neighbours, hence the sort. When both sources gave the same key, its
    // entries are deleted once.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

    bool cleanup_failed = false;
    for (const auto& key : keys) {
        if (!delete_entry(credentials, key)) cleanup_failed = true;
        if (!delete_entry(credentials, key + std::string(kTwoFactorTrustSuffix))) cleanup_failed = true;
    }
    for (const auto key : kIdentityKeys) {
        if (!sync::delete_config(*state.app_store, key)) cleanup_failed = true;
    }
    // Set last, so it replaces an offline or unconfirmed notice: only one can be answered.
    if (cleanup_failed) notice = kCleanupFailedNotice;
    publish_status(state, handle, "signed_out");

    if (!notice) return nullptr;
    return std::string(*notice);
}

nlohmann::ordered_json logout(AppState& state, AppHandle& handle) {
    return logout(state, handle, api::system_credential_store());
}

std::expected<nlohmann::ordered_json, std::string> recent_activity(AppState& state) {
    std::vector<SyncContext> enabled;
    for (auto& context : load_sync_contexts(*state.app_store)) {
        if (context.enabled) enabled.push_back(std::move(context));
    }
    // Counts enabled spaces, not those with rows: with two enabled and one of them silent, paths
    // still carry the name.
    const bool prefixed = enabled.size() >= 2;

    std::vector<sync::ActivityEntry> merged;
    for (const auto& context : enabled) {
        auto store = open_context_store(state, context);
        if (!store) return std::unexpected(std::move(store.error()));
        auto rows = (*store)->with_connection([](sqlite3* db) -> sync::DbResult<std::vector<sync::ActivityEntry>> {
            auto stmt = sync::Statement::prepare(db, "SELECT ts, action, rel_path, direction, detail\n"
                                                     "FROM activity_log ORDER BY id DESC LIMIT ?1");
            if (!stmt) return std::unexpected(stmt.error());
            // The full limit applies to each space, since one space alone may fill the answer;
            // three spaces give at most 60 rows to merge.
            stmt->bind(1, kRecentActivityRows);
            return sync::read_activity_rows(*stmt);
        });
        if (!rows) return std::unexpected(sync::format_db_error(rows.error()));
        for (auto& row : *rows) {
            if (prefixed) row.rel_path = fmt::format("{} \u203a {}", context.name, row.rel_path);
            merged.push_back(std::move(row));
        }
    }

    // Stable: equal times keep the list order of the spaces, then the store's newest first.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const sync::ActivityEntry& a, const sync::ActivityEntry& b) { return b.ts < a.ts; });
    if (merged.size() > static_cast<std::size_t>(kRecentActivityRows)) merged.resize(kRecentActivityRows);

    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& row : merged) out.push_back(activity_json(row));
    return out;
}

std::expected<nlohmann::ordered_json, std::string> get_quota(AppState& state) {
    auto client = signed_in_client(state);
    if (!client) return std::unexpected(std::move(client.error()));
    auto quota = api::fetch_quota(*client);
    if (!quota) return std::unexpected(quota.error().display());
    return api::quota_json(*quota);
}

}  // namespace zorvik::app
