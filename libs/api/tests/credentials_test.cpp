#include "api/credentials.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "support/keyring.hpp"

namespace zorvik::api {
namespace {

TEST(KeychainErrorText, NamesBothCases) {
    EXPECT_EQ(keychain_error_text(SecretError::missing()), "aucune entrée pour ce compte");
    EXPECT_EQ(keychain_error_text(SecretError::unavailable("bus absent")),
              "trousseau indisponible: bus absent");
}

TEST(NewCredentialEntry, UsesTheProgramServiceName) {
    auto entry = new_credential_entry("https://id.example.com/realms/z|sub-1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->service, "quebec.zorvik.fichiers");
    EXPECT_EQ(entry->account, "https://id.example.com/realms/z|sub-1");

    auto bad = new_credential_entry("compte\xFF");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, SecretError::Kind::Unavailable);
}

// The same behaviour is required of the in-memory store and of the real Secret Service.
enum class Backend { Memory, SecretService };

void PrintTo(Backend b, std::ostream* os) {
    *os << (b == Backend::Memory ? "Memory" : "SecretService");
}

class CredentialStoreContract : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        if (GetParam() == Backend::SecretService) {
            // Runs wherever a session bus exists (scripts/test provides one with an unlocked
            // keyring); a bus without a Secret Service is a failure, not a skip.
            const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
            if (bus == nullptr || *bus == '\0') GTEST_SKIP() << "no session bus";
            store_ = &system_credential_store();
        } else {
            memory_ = std::make_unique<MemoryCredentialStore>();
            store_ = memory_.get();
        }
        std::random_device rd;
        prefix_ = "zorvik-test-" + std::to_string(rd()) + "|";
    }

    void TearDown() override {
        if (store_ == nullptr) return;
        for (const auto& account : used_) (void)delete_secret(*store_, account);
    }

    std::string account(const std::string& name) {
        used_.push_back(prefix_ + name);
        return used_.back();
    }

    CredentialStore& store() { return *store_; }

  private:
    std::unique_ptr<MemoryCredentialStore> memory_;
    CredentialStore* store_ = nullptr;
    std::string prefix_;
    std::vector<std::string> used_;
};

TEST_P(CredentialStoreContract, WriteReadOverwriteDeleteRoundTrip) {
    const std::string key = account("sub-1");

    auto missing = read_secret(store(), key);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), SecretError::missing());
    EXPECT_EQ(keychain_error_text(missing.error()), "aucune entrée pour ce compte");

    ASSERT_TRUE(write_secret(store(), key, "refresh-1"));
    EXPECT_EQ(read_secret(store(), key), "refresh-1");

    ASSERT_TRUE(write_secret(store(), key, "refresh-2"));
    EXPECT_EQ(read_secret(store(), key), "refresh-2") << "a second write replaces the first";

    ASSERT_TRUE(delete_secret(store(), key));
    EXPECT_EQ(read_secret(store(), key).error(), SecretError::missing());
    EXPECT_TRUE(delete_secret(store(), key)) << "deleting twice succeeds";
}

TEST_P(CredentialStoreContract, AccountsAreIndependent) {
    const std::string a = account("sub-a");
    const std::string b = account("sub-b");
    const std::string trust = account("sub-a#2fa-trust");
    ASSERT_EQ(trust, a + "#2fa-trust");
    ASSERT_TRUE(write_secret(store(), a, "jeton a"));
    ASSERT_TRUE(write_secret(store(), b, "jeton b"));
    EXPECT_TRUE(delete_secret(store(), trust)) << "an entry never created deletes cleanly";
    EXPECT_EQ(read_secret(store(), a), "jeton a");
    ASSERT_TRUE(delete_secret(store(), a));
    EXPECT_EQ(read_secret(store(), b), "jeton b");
}

TEST_P(CredentialStoreContract, KeepsTextExactly) {
    const std::string key = account("é|ü|日本");
    std::string long_secret;
    for (int i = 0; i < 1281; ++i) long_secret += "é";
    for (const std::string& secret :
         {std::string("eyJhbGciOi.x-y_z"), long_secret, std::string(" espaces ")}) {
        ASSERT_TRUE(write_secret(store(), key, secret));
        EXPECT_EQ(read_secret(store(), key), secret);
    }
}

TEST_P(CredentialStoreContract, RefusesSecretsThatAreNotText) {
    const std::string key = account("sub-bin");
    auto written = write_secret(store(), key, "\xFF\xFE");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("trousseau indisponible: ")) << written.error();
    EXPECT_EQ(read_secret(store(), key).error(), SecretError::missing());
}

INSTANTIATE_TEST_SUITE_P(Backends, CredentialStoreContract,
                         ::testing::Values(Backend::Memory, Backend::SecretService), [](const auto& info) {
                             return info.param == Backend::Memory ? std::string("Memory")
                                                                  : std::string("SecretService");
                         });

TEST(MemoryCredentialStore, UnreachableStoreGivesUnavailable) {
    MemoryCredentialStore store;
    store.fail_with("service arrêté");
    EXPECT_EQ(read_secret(store, "k").error(), SecretError::unavailable("service arrêté"));
    EXPECT_EQ(write_secret(store, "k", "s").error(), "trousseau indisponible: service arrêté");
    EXPECT_EQ(delete_secret(store, "k").error(), SecretError::unavailable("service arrêté"));
}

// Locks the default keyring, which no other test may share: it runs only where the keyring is
// its own (the test "locked_keyring" starts a session of its own and sets ZORVIK_OWN_KEYRING).
TEST(LockedKeyring, AnEntryThatCannotBeRemovedIsReported) {
    if (std::getenv("ZORVIK_OWN_KEYRING") == nullptr) GTEST_SKIP() << "needs a keyring of its own";
    const std::string key = "zorvik-test|verrouillé";
    ASSERT_TRUE(write_secret(key, "jeton"));
    ASSERT_EQ(secret_service_state(false), KeyringState::Ready);

    ASSERT_TRUE(zorvik::testing::lock_default_keyring());

    // Nobody can unlock it here (no prompt can be shown): the keyring says it is locked, also
    // once asked to unlock; a write is refused; the entry stays, and says so.
    EXPECT_EQ(secret_service_state(false), KeyringState::Locked);
    EXPECT_EQ(secret_service_state(true), KeyringState::Locked);
    // The entry is there but cannot be read: locked, not missing, and no prompt is asked for.
    EXPECT_EQ(read_secret(key), std::unexpected(SecretError::locked()));
    EXPECT_EQ(read_secret("zorvik-test|jamais-écrit"), std::unexpected(SecretError::missing()));
    const auto written = write_secret("zorvik-test|autre", "jeton");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("trousseau indisponible: ")) << written.error();
    EXPECT_EQ(delete_secret(key),
              std::unexpected(SecretError::unavailable("trousseau verrouillé : entrée non supprimée")));
    // An entry that does not exist is still removed without a word.
    EXPECT_TRUE(delete_secret("zorvik-test|jamais-écrit"));
}

TEST(SecretServiceState, AnUnlockedKeyringIsReady) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') GTEST_SKIP() << "no session bus";
    EXPECT_EQ(secret_service_state(false), KeyringState::Ready);
    EXPECT_EQ(secret_service_state(true), KeyringState::Ready);
}

TEST(SecretServiceStore, WithoutASecretServiceNothingIsStoredElsewhere) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child process pointed at a bus that does not exist, and with libsecret asked for
    // its file backend, every operation must fail as unavailable.
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zorvik-bus", 1);
            setenv("SECRET_BACKEND", "file", 1);
            unsetenv("DISPLAY");
            const auto written = write_secret("zorvik-test|sans-service", "jeton");
            const auto read = read_secret("zorvik-test|sans-service");
            const auto removed = delete_secret("zorvik-test|sans-service");
            const bool ok = !written && written.error().starts_with("trousseau indisponible: ") && !read &&
                            read.error().kind == SecretError::Kind::Unavailable && !removed &&
                            removed.error().kind == SecretError::Kind::Unavailable && !secret_service_state(true);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zorvik::api
