/*
 * Stores, reads and removes text secrets keyed by a service name and an account, either in the
 * desktop's Secret Service through libsecret or in an in-memory map. The free functions turn an
 * account name into an entry and hand it to a CredentialStore; the overloads without a store
 * argument use the system one. Reading, writing and removing on the Secret Service each take their
 * own service reference, work by the two attributes and release what GLib handed out before
 * returning. The in-memory store keeps its entries and its two failure switches under one mutex.
 */
#include "api/credentials.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <optional>

#include "api/api_error.hpp"

namespace zorvik::api {

// Missing and Locked get fixed texts and their description is ignored; the store's own description
// is shown for Unavailable alone.
std::string keychain_error_text(const SecretError& error) {
    if (error.kind == SecretError::Kind::Missing) return "aucune entrée pour ce compte";
    if (error.kind == SecretError::Kind::Locked) return "trousseau verrouillé";
    return fmt::format("trousseau indisponible: {}", error.description);
}

namespace {

// Texts handed to D-Bus must be UTF-8 without NUL.
bool dbus_text(std::string_view text) {
    // Both tests are needed: NUL is valid UTF-8, yet a C string ends at it.
    return is_valid_utf8(text) && text.find('\0') == std::string_view::npos;
}

// With SECRET_SCHEMA_NONE the schema name takes part in the match, so changing it or an attribute
// name would hide entries that are already stored.
const SecretSchema* schema() {
    // Built once and kept for the life of the process.
    static const SecretSchema* const s =
        secret_schema_new("quebec.zorvik.fichiers.Credential", SECRET_SCHEMA_NONE, "service",
                          SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return s;
}

// Owns the GError that a GLib call writes through `&error`. GLib expects the pointer to be null on
// entry, so a holder serves further calls only while none has failed.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
    // Returns a copy, so the text outlives the GError; the fallback covers a call that failed
    // without setting an error.
    std::string text(std::string_view fallback) const {
        return error && error->message ? std::string(error->message) : std::string(fallback);
    }
};

// The lookup table that libsecret matches on. It borrows the entry's character buffers and frees
// neither keys nor values, so the entry must outlive it unchanged.
struct Attributes {
    GHashTable* table;
    explicit Attributes(const CredentialEntry& entry) : table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
        g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(entry.account.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
};

// The Secret Service itself, over D-Bus, never libsecret's file-backed fallback.
std::expected<SecretService*, SecretError> connect() {
    ErrorHolder err;
    // The caller owns the returned reference and must unref it on every path. The open session is
    // what secrets are transferred through.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.error);
    if (service == nullptr) {
        return std::unexpected(SecretError::unavailable(err.text("aucun service de secrets ne répond")));
    }
    return service;
}

}  // namespace

std::expected<std::string, SecretError> SecretServiceStore::read(const CredentialEntry& entry) {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    Attributes attrs(entry);
    ErrorHolder err;
    // Locked items are listed too (their attributes show) but never unlocked here: a read asks
    // the user nothing, and an entry in a locked keyring is told apart from a missing one.
    GList* items = secret_service_search_sync(
        *service, schema(), attrs.table, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &err.error);
    g_object_unref(*service);
    // The error decides, not the list: a null list is also how GLib represents a search without
    // matches.
    if (err.error) {
        g_list_free_full(items, g_object_unref);
        return std::unexpected(SecretError::unavailable(err.text("lecture impossible")));
    }
    SecretValue* value = nullptr;
    bool locked = false;
    // Stops at the first item that yields a secret. A locked item is only noted, so with one
    // locked and one unlocked match the unlocked secret is returned; Locked is reported when no
    // item gave a value.
    for (GList* item = items; item != nullptr && value == nullptr; item = item->next) {
        auto* secret_item = static_cast<SecretItem*>(item->data);
        if (secret_item_get_locked(secret_item)) {
            locked = true;
        } else {
            value = secret_item_get_secret(secret_item);
        }
    }
    // `value` holds its own reference, so it stays usable after the items are released.
    g_list_free_full(items, g_object_unref);
    if (value == nullptr) return std::unexpected(locked ? SecretError::locked() : SecretError::missing());
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // Built from pointer and length rather than up to the first NUL, so that the check below sees
    // an embedded NUL instead of a silently shortened secret.
    std::string secret(data ? data : "", data ? length : 0);
    secret_value_unref(value);
    if (!dbus_text(secret)) {
        return std::unexpected(SecretError::unavailable("le secret enregistré n’est pas un texte valide"));
    }
    return secret;
}

std::expected<void, SecretError> SecretServiceStore::write(const CredentialEntry& entry,
                                                           std::string_view secret) {
    // Checked before connecting, so an invalid secret is refused without contacting the service.
    if (!dbus_text(secret))
        return std::unexpected(SecretError::unavailable("le secret n’est pas un texte valide"));
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    Attributes attrs(entry);
    // The label is what keyring tools display; lookups go by the attributes. Account "a" under the
    // program's service name gives "a.quebec.zorvik.fichiers".
    const std::string label = fmt::format("{}.{}", entry.account, entry.service);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    ErrorHolder err;
    const gboolean stored =
        secret_service_store_sync(*service, schema(), attrs.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                  value, nullptr, &err.error);
    secret_value_unref(value);
    g_object_unref(*service);
    if (!stored) return std::unexpected(SecretError::unavailable(err.text("écriture refusée")));
    return {};
}

std::expected<void, SecretError> SecretServiceStore::remove(const CredentialEntry& entry) {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    Attributes attrs(entry);
    ErrorHolder err;
    // Every matching item, locked ones included: clearing by attributes alone passes over the
    // items of a locked keyring and reports nothing. Unlocking asks the user (the keyring's own
    // prompt); an item that stays locked is a failure, never a silent success.
    GList* items = secret_service_search_sync(
        *service, schema(), attrs.table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, &err.error);
    g_object_unref(*service);
    if (err.error) {
        g_list_free_full(items, g_object_unref);
        return std::unexpected(SecretError::unavailable(err.text("suppression impossible")));
    }
    std::optional<SecretError> failure;
    // Ends at the first failure, and deletions made before it stay done: of three items with the
    // second locked, the first is gone and the third untouched. Stopping there also keeps a filled
    // `err` from being passed to another call.
    for (GList* item = items; item != nullptr && !failure; item = item->next) {
        auto* secret_item = static_cast<SecretItem*>(item->data);
        if (secret_item_get_locked(secret_item)) {
            failure = SecretError::unavailable("trousseau verrouillé : entrée non supprimée");
        } else if (!secret_item_delete_sync(secret_item, nullptr, &err.error)) {
            failure = SecretError::unavailable(err.text("suppression impossible"));
        }
    }
    g_list_free_full(items, g_object_unref);
    // Nothing to remove is not an error: only a reported failure is.
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

std::expected<std::string, SecretError> MemoryCredentialStore::read(const CredentialEntry& entry) {
    std::lock_guard lock(mu_);
    if (failure_) return std::unexpected(SecretError::unavailable(*failure_));
    auto it = entries_.find({entry.service, entry.account});
    // Tested before `locked_`, so an absent entry is Missing even while the store is set as
    // locked.
    if (it == entries_.end()) return std::unexpected(SecretError::missing());
    if (locked_) return std::unexpected(SecretError::locked());
    return it->second;
}

std::expected<void, SecretError> MemoryCredentialStore::write(const CredentialEntry& entry,
                                                              std::string_view secret) {
    std::lock_guard lock(mu_);
    if (failure_) return std::unexpected(SecretError::unavailable(*failure_));
    // The same text rule as the Secret Service store. The locked switch is not consulted here or
    // in `remove`.
    if (!dbus_text(secret))
        return std::unexpected(SecretError::unavailable("le secret n’est pas un texte valide"));
    entries_[{entry.service, entry.account}] = std::string(secret);
    return {};
}

std::expected<void, SecretError> MemoryCredentialStore::remove(const CredentialEntry& entry) {
    std::lock_guard lock(mu_);
    if (failure_) return std::unexpected(SecretError::unavailable(*failure_));
    // Erasing an absent key does nothing, which gives the success that the interface promises for
    // a missing entry.
    entries_.erase({entry.service, entry.account});
    return {};
}

// An empty optional ends the simulated failure. The entries are kept meanwhile and can be read
// again afterwards.
void MemoryCredentialStore::fail_with(std::optional<std::string> description) {
    std::lock_guard lock(mu_);
    failure_ = std::move(description);
}

void MemoryCredentialStore::set_locked(bool locked) {
    std::lock_guard lock(mu_);
    locked_ = locked;
}

std::size_t MemoryCredentialStore::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

CredentialStore& system_credential_store() {
    // Created on first use, which the language makes thread-safe, and shared by all callers; the
    // class has no data members to guard.
    static SecretServiceStore store;
    return store;
}

// Looks at the same default collection that `write` stores into. With `unlock`, the call is
// synchronous and blocks its thread while the user is being asked.
std::expected<KeyringState, std::string> secret_service_state(bool unlock) {
    auto service = connect();
    if (!service) return std::unexpected(service.error().description);
    ErrorHolder err;
    SecretCollection* keyring =
        secret_collection_for_alias_sync(*service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err.error);
    // Null without an error means that no collection carries the default alias, which is not a
    // failure.
    if (keyring == nullptr) {
        g_object_unref(*service);
        if (err.error) return std::unexpected(err.text("trousseau par défaut illisible"));
        return KeyringState::Ready;
    }
    bool locked = secret_collection_get_locked(keyring);
    if (locked && unlock) {
        GList* objects = g_list_append(nullptr, keyring);
        GList* unlocked = nullptr;
        ErrorHolder declined;  // a prompt that could not be shown: still locked
        // The list holds one object, so a count below 1 means it was not unlocked, whether the
        // user declined or the call failed.
        locked = secret_service_unlock_sync(*service, objects, nullptr, &unlocked, &declined.error) < 1;
        // The objects in `unlocked` are references given to us and are released with the list.
        // `objects` merely borrows `keyring`, so only its node is freed; releasing the element too
        // would unref the keyring twice.
        g_list_free_full(unlocked, g_object_unref);
        g_list_free(objects);
    }
    g_object_unref(keyring);
    g_object_unref(*service);
    return locked ? KeyringState::Locked : KeyringState::Ready;
}

std::expected<CredentialEntry, SecretError> new_credential_entry(std::string_view account) {
    // Without this check, an account "a" followed by NUL and "b" would reach the attribute table
    // as plain "a" and match another account's entry.
    if (!dbus_text(account)) return std::unexpected(SecretError::unavailable("nom de compte invalide"));
    return CredentialEntry{std::string(kCredentialService), std::string(account)};
}

// Keeps the SecretError, so that callers can tell a missing entry from a locked keyring or an
// unreachable store.
std::expected<std::string, SecretError> read_secret(CredentialStore& store, std::string_view account) {
    auto entry = new_credential_entry(account);
    if (!entry) return std::unexpected(entry.error());
    return store.read(*entry);
}

// Unlike reading and deleting, reduces the error to display text, so the caller can no longer tell
// its kind.
std::expected<void, std::string> write_secret(CredentialStore& store, std::string_view account,
                                              std::string_view secret) {
    auto entry = new_credential_entry(account);
    if (!entry) return std::unexpected(keychain_error_text(entry.error()));
    auto written = store.write(*entry, secret);
    if (!written) return std::unexpected(keychain_error_text(written.error()));
    return {};
}

std::expected<void, SecretError> delete_secret(CredentialStore& store, std::string_view account) {
    auto entry = new_credential_entry(account);
    if (!entry) return std::unexpected(entry.error());
    return store.remove(*entry);
}

std::expected<std::string, SecretError> read_secret(std::string_view account) {
    return read_secret(system_credential_store(), account);
}

std::expected<void, std::string> write_secret(std::string_view account, std::string_view secret) {
    return write_secret(system_credential_store(), account, secret);
}

std::expected<void, SecretError> delete_secret(std::string_view account) {
    return delete_secret(system_credential_store(), account);
}

}  // namespace zorvik::api
