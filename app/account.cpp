#include "app/account.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <optional>

#include "api/auth.hpp"
#include "api/authorized.hpp"
#include "app/errors.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::app {

namespace {

std::string db_text(const sync::DbError& error) {
    return sync::format_db_error(error);
}

}  // namespace

std::string owner_value(std::string_view owner_identity) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(owner_identity.data(), owner_identity.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::expected<void, std::string> bind_account_owner(AppState& state, const api::ApiClient& client) {
    sync::SyncStore& store = *state.app_store;

    // The owner is the account on this server, whatever space the client speaks for.
    auto identity = api::owner_identity(api::with_tenant(client, std::nullopt));
    if (!identity) return std::unexpected(std::move(identity.error()));
    const std::string owner = owner_value(*identity);

    auto stored_owner = sync::get_config(store, "context_owner");
    if (!stored_owner) return std::unexpected(db_text(stored_owner.error()));
    auto keychain_account = sync::get_config(store, "keychain_account");
    if (!keychain_account) return std::unexpected(db_text(keychain_account.error()));

    auto account_key = api::account_key_from_token(*client.auth);
    if (!account_key) return std::unexpected(account_key.error().display());
    const auto bar = account_key->rfind('|');
    const std::string subject = bar == std::string::npos ? std::string() : account_key->substr(bar + 1);
    // Sessions stored by older versions named the account after the token endpoint.
    const bool legacy_match =
        *keychain_account &&
        (**keychain_account == *account_key ||
         **keychain_account == api::make_account_key(client.auth->config.token_endpoint, subject));

    if (*stored_owner == owner) return {};
    if (*stored_owner) {
        auto current = sync::get_config(store, "sync_contexts");
        if (!current) return std::unexpected(db_text(current.error()));
        if (*current) {
            if (auto kept = sync::set_config(store, fmt::format("contexts:{}", **stored_owner), **current);
                !kept) {
                return std::unexpected(db_text(kept.error()));
            }
        }
    } else if (legacy_match) {
        // The spaces, folders and single-store data were this account's: they stay, now
        // attributed to this owner.
        if (auto set = sync::set_config(store, "legacy_context_owner", owner); !set) {
            return std::unexpected(db_text(set.error()));
        }
        if (auto set = sync::set_config(store, "context_owner", owner); !set) {
            return std::unexpected(db_text(set.error()));
        }
        return {};
    }

    // The owner's own spaces. Nothing is undone on failure: `context_owner` is written last,
    // so the next call does the whole binding again.
    auto own = sync::get_config(store, fmt::format("contexts:{}", owner));
    if (!own) return std::unexpected(db_text(own.error()));
    if (auto set = sync::set_config(store, "sync_contexts", own->value_or("[]")); !set) {
        return std::unexpected(db_text(set.error()));
    }
    for (const char* key : {"root_path", "onboarding_done"}) {
        if (auto deleted = sync::delete_config(store, key); !deleted)
            return std::unexpected(db_text(deleted.error()));
    }
    {
        std::lock_guard lock(state.context_stores_mutex);
        state.context_stores.clear();
    }
    if (auto set = sync::set_config(store, "context_owner", owner); !set)
        return std::unexpected(db_text(set.error()));
    return {};
}

std::expected<bool, std::string> load_account(AppState& state, api::CredentialStore& credentials) {
    sync::SyncStore& store = *state.app_store;
    auto server_url = sync::get_config(store, "server_url");
    if (!server_url) return std::unexpected(db_text(server_url.error()));
    auto keychain_account = sync::get_config(store, "keychain_account");
    if (!keychain_account) return std::unexpected(db_text(keychain_account.error()));
    if (!*server_url || !*keychain_account) return false;
    const std::string& address = **server_url;
    const std::string& account = **keychain_account;

    // The stored address must pass the same policy as a new sign-in before any token goes to it.
    if (auto allowed = api::validate_server_address(address); !allowed) {
        return std::unexpected(
            fmt::format("{} L'adresse enregistrée est refusée — reconnectez-vous.", allowed.error()));
    }

    auto refresh_token = api::read_secret(credentials, account);
    if (!refresh_token) {
        if (refresh_token.error().kind == api::SecretError::Kind::Missing) return false;
        // The session stays bound: once the keyring is unlocked, a later restore or a sign-in
        // takes it up again.
        if (refresh_token.error().kind == api::SecretError::Kind::Locked) {
            return std::unexpected(std::string(kKeyringLockedAtStartText));
        }
        return std::unexpected(api::keychain_error_text(refresh_token.error()));
    }

    api::HttpClient http = api::build_http_client();
    auto discovered = api::fetch_oidc_config(http, address);
    if (!discovered) return std::unexpected(discovered.error().display());
    std::shared_ptr<api::AuthSession> session = std::move(*discovered);
    *session->account.lock() = account;
    // An empty access token that is already due: the refresh below replaces it.
    *session->tokens.lock() = api::TokenState{std::string(), std::move(*refresh_token), session->now()};

    if (auto refreshed = api::force_refresh(*session); !refreshed) {
        if (refreshed.error().kind != api::ApiError::Kind::SessionExpired)
            return std::unexpected(refreshed.error().display());
        // The provider will never accept this session again: forget it for good.
        if (auto deleted = sync::delete_config(store, "keychain_account"); !deleted)
            return std::unexpected(db_text(deleted.error()));
        (void)api::delete_secret(credentials, account);
        return false;
    }

    std::string_view base_url = address;
    if (const auto& api_base = session->config.api_base_url; api_base) {
        std::string_view trimmed = *api_base;
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
        if (!trimmed.empty()) base_url = trimmed;
    }
    api::ApiClient client = api::new_api_client(http, base_url, session);
    if (auto bound = bind_account_owner(state, client); !bound) return std::unexpected(std::move(bound.error()));
    state.set_session(std::move(client));
    return true;
}

std::expected<bool, std::string> load_account(AppState& state) {
    return load_account(state, api::system_credential_store());
}

}  // namespace zorvik::app
