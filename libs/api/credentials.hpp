#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorvik::api {

// Every entry of the program lives under this service name.
inline constexpr std::string_view kCredentialService = "quebec.zorvik.fichiers";

struct SecretError {
    // Locked: the entry is there, but its keyring is locked and nobody unlocked it.
    enum class Kind { Missing, Unavailable, Locked };
    Kind kind = Kind::Unavailable;
    std::string description;  // Unavailable: the store's own description of the failure

    static SecretError missing() { return SecretError{Kind::Missing, {}}; }
    static SecretError locked() { return SecretError{Kind::Locked, {}}; }
    static SecretError unavailable(std::string description) {
        return SecretError{Kind::Unavailable, std::move(description)};
    }
    bool operator==(const SecretError&) const = default;
};

std::string keychain_error_text(const SecretError& error);

struct CredentialEntry {
    std::string service;
    std::string account;
};

// The operating system's credential store, or a stand-in for tests. Secrets never go to logs
// or error texts.
class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // The stored secret; `Missing` when the store holds none for the entry, `Locked` when it
    // holds one that cannot be read until its keyring is unlocked (no prompt is shown).
    virtual std::expected<std::string, SecretError> read(const CredentialEntry& entry) = 0;
    // Stores the secret, replacing any earlier one.
    virtual std::expected<void, SecretError> write(const CredentialEntry& entry, std::string_view secret) = 0;
    // Removes the entry; an entry that does not exist counts as removed.
    virtual std::expected<void, SecretError> remove(const CredentialEntry& entry) = 0;
};

// The desktop's Secret Service over D-Bus. When no Secret Service answers, every operation
// fails with `Unavailable`: nothing is ever written to a plain file instead.
class SecretServiceStore final : public CredentialStore {
  public:
    std::expected<std::string, SecretError> read(const CredentialEntry& entry) override;
    std::expected<void, SecretError> write(const CredentialEntry& entry, std::string_view secret) override;
    std::expected<void, SecretError> remove(const CredentialEntry& entry) override;
};

// Keeps entries in memory; `fail_with` makes every operation fail as an unreachable store,
// `set_locked` makes reads of existing entries fail as a locked keyring.
class MemoryCredentialStore final : public CredentialStore {
  public:
    std::expected<std::string, SecretError> read(const CredentialEntry& entry) override;
    std::expected<void, SecretError> write(const CredentialEntry& entry, std::string_view secret) override;
    std::expected<void, SecretError> remove(const CredentialEntry& entry) override;

    void fail_with(std::optional<std::string> description);
    void set_locked(bool locked);
    std::size_t size() const;

  private:
    mutable std::mutex mu_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    std::optional<std::string> failure_;
    bool locked_ = false;
};

// The store the program uses: the Secret Service.
CredentialStore& system_credential_store();

// Whether the default keyring, where sessions are kept, can take a secret now.
enum class KeyringState { Ready, Locked };

// The state of the Secret Service's default keyring (Ready when there is none yet: the first
// write creates it); the error is the client's description when no Secret Service answers. With
// `unlock`, a locked keyring is first handed to the Secret Service to unlock, which asks the user
// with the desktop's own password prompt; it stays Locked when the user declines or no prompt can
// be shown.
std::expected<KeyringState, std::string> secret_service_state(bool unlock);

std::expected<CredentialEntry, SecretError> new_credential_entry(std::string_view account);

std::expected<std::string, SecretError> read_secret(CredentialStore& store, std::string_view account);
std::expected<void, std::string> write_secret(CredentialStore& store, std::string_view account,
                                              std::string_view secret);
std::expected<void, SecretError> delete_secret(CredentialStore& store, std::string_view account);

// The same on the system store.
std::expected<std::string, SecretError> read_secret(std::string_view account);
std::expected<void, std::string> write_secret(std::string_view account, std::string_view secret);
std::expected<void, SecretError> delete_secret(std::string_view account);

}  // namespace zorvik::api
