#include "app/commands/commands.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "api/auth.hpp"
#include "api/authorized.hpp"
#include "api/client.hpp"
#include "api/sign_in.hpp"
#include "app/account.hpp"
#include "app/commands/command_frame.hpp"
#include "app/errors.hpp"
#include "app/loop/sync_loop.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::app {

namespace {

std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

std::expected<void, std::string> write_setting(sync::SyncStore& store, std::string_view key,
                                               const std::optional<std::string>& value) {
    auto written = value ? sync::set_config(store, key, *value) : sync::delete_config(store, key);
    if (!written) return std::unexpected(sync::format_db_error(written.error()));
    return {};
}

// The handle's opener, noting its failure: a sign-in that could not open the browser says so.
class WatchedOpener final : public api::SystemOpener {
  public:
    explicit WatchedOpener(AppHandle& handle) : handle_(handle) {}
    std::expected<void, std::string> open_url(std::string_view url) override {
        auto opened = handle_.open_url(url);
        if (!opened) failure = opened.error();
        return opened;
    }
    std::optional<std::string> failure;

  private:
    AppHandle& handle_;
};

// Why the keyring cannot keep a session now, as the sentence the sign-in answers; none when it can.
std::optional<std::string> keyring_refusal(const KeyringCheck& keyring, bool unlock) {
    if (!keyring) return std::nullopt;
    auto state = keyring(unlock);
    if (!state) {
        commands_log()->warn("trousseau indisponible: {}", state.error());
        return std::string(kKeyringUnavailableText);
    }
    if (*state == api::KeyringState::Locked) {
        commands_log()->warn("trousseau verrouillé");
        return std::string(kKeyringLockedText);
    }
    return std::nullopt;
}

}  // namespace

std::string no_browser_text(std::string_view system_text) {
    return fmt::format(
        "Aucun navigateur web n’est configuré pour ouvrir la connexion. Choisissez un navigateur par défaut dans "
        "les réglages du système, puis réessayez. ({})",
        system_text);
}

std::string sign_in_server_url() {
    if (const char* value = std::getenv(kServerUrlVariable); value != nullptr) {
        const std::string_view text(value);
        if (!text.empty() && api::is_valid_utf8(text)) return std::string(text);
    }
    return std::string(kBuiltInServerUrl);
}

nlohmann::ordered_json serialize_signed_in_user(const SignedInUser& user) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["email"] = user.email ? nlohmann::ordered_json(*user.email) : nlohmann::ordered_json(nullptr);
    out["name"] = user.name ? nlohmann::ordered_json(*user.name) : nlohmann::ordered_json(nullptr);
    return out;
}

std::expected<SignedInUser, std::string> login(AppState& state, AppHandle& handle,
                                               std::chrono::milliseconds callback_limit, const KeyringCheck& keyring) {
    // A running pass stops at its next checkpoint; the loop clears the flag at its next pass.
    state.cancel_flag->store(true);
    std::lock_guard sync_guard(state.sync_lock);

    const std::string server_url = sign_in_server_url();
    if (auto allowed = api::validate_server_address(server_url); !allowed)
        return std::unexpected(allowed.error());
    if (auto refusal = keyring_refusal(keyring, true)) return std::unexpected(std::move(*refusal));

    api::HttpClient http = api::build_http_client();
    auto session = api::fetch_oidc_config(http, server_url);
    if (!session) return std::unexpected(user_message_for_api_error(session.error()));

    // A quit ends the wait for the browser, as it answers a box: the lock is let go at once.
    std::atomic<bool> quitting{false};
    const auto wait = state.user_waits.enter([&quitting] { quitting = true; });
    if (!wait) {
        return std::unexpected(
            user_message_for_api_error(api::ApiError::auth(std::string(api::kCallbackStoppedText))));
    }
    WatchedOpener opener(handle);
    auto identity = api::sign_in_with_browser(**session, opener, callback_limit, &quitting);
    if (!identity) {
        if (opener.failure) return std::unexpected(no_browser_text(*opener.failure));
        // The tokens could not be stored: the keyring went away or was locked meanwhile, or
        // refused the write.
        if (identity.error() == api::session_not_kept_error()) {
            return std::unexpected(keyring_refusal(keyring, false).value_or(std::string(kKeyringRefusedText)));
        }
        return std::unexpected(user_message_for_api_error(identity.error()));
    }

    std::string_view base_url = server_url;
    if (const auto& api_base = (*session)->config.api_base_url; api_base) {
        if (const auto trimmed = without_trailing_slashes(*api_base); !trimmed.empty()) base_url = trimmed;
    }
    api::ApiClient client = api::new_api_client(http, base_url, *session);

    if (auto me = api::request_json(client, api::HttpMethod::Get, "/api/v1/accounts/me/"); !me) {
        return std::unexpected(user_message_for_api_error(me.error()));
    }
    if (auto bound = bind_account_owner(state, client); !bound)
        return std::unexpected(std::move(bound.error()));

    sync::SyncStore& store = *state.app_store;
    for (const auto& [key, value] : {
             std::pair<std::string_view, std::optional<std::string>>{"server_url", server_url},
             {"keychain_account", identity->account_key},
             {"user_email", identity->email},
             {"user_name", identity->name},
         }) {
        if (auto written = write_setting(store, key, value); !written)
            return std::unexpected(std::move(written.error()));
    }

    state.set_session(std::move(client));
    // The status of the signed-out account no longer holds.
    publish_coming_status(state, handle);
    state.sync_wake->notify();
    // The interface asks for the status again; a failure to tell it changes nothing here.
    (void)handle.emit(kStatusChangedEvent, std::nullopt);
    return SignedInUser{identity->email, identity->name};
}

}  // namespace zorvik::app
