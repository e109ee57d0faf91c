#include "app/account.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <optional>

#include "api/auth.hpp"
#include "api/authorized.hpp"
#include "sync/settings.hpp"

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

}  // namespace zorvik::app
