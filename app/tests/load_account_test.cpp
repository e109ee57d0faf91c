// Account restore: the stored session against the fake drive service, with an in-memory
// credential store behind the session persister.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/auth.hpp"
#include "api/client.hpp"
#include "api/credentials.hpp"
#include "app/account.hpp"
#include "app/errors.hpp"
#include "fake_drive/fake_drive.hpp"
#include "support/temp_dir.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::app {
namespace {

using zorvik::testing::Fault;

// Where the service's discovery document is asked for; tests count the requests to it or make it
// fail.
const std::string kDiscoveryPath = "/api/v1/auth/config/";

// A signed-out AppState over a fresh store in a temporary folder, next to a running fake drive and
// a credential store in memory. The members are public because the functions in LoadFailure reach
// them from outside the class. The state is declared after the folder, so it is destroyed before
// the folder that contains its store file.
class LoadAccount : public ::testing::Test {
  public:
    void SetUp() override {
        drive.start();
        auto store = sync::open_store(dir / "state.db");
        ASSERT_TRUE(store);
        state = std::make_unique<AppState>(dir.path(), *store);
        // The persister is shared by the whole process, so one left by an earlier test is dropped
        // first. The new one captures this fixture, which is why TearDown has to remove it before
        // the fixture goes.
        api::reset_session_persister_for_tests();
        api::set_session_persister([this](std::string_view account, std::string_view token) {
            return api::write_secret(credentials, account, token);
        });
    }
    void TearDown() override { api::reset_session_persister_for_tests(); }

    // The issuer and the user's subject joined by "|"; the same string names the credential entry
    // and is the value of "keychain_account".
    std::string account_key() const { return drive.issuer() + "|" + drive.user().sub; }

    // What a sign-in on the fake service leaves behind.
    void store_session() {
        // The state itself stays signed out: only the two settings and the credential entry are
        // written. The refresh token is kept in the fixture so that a test can tell it from its
        // successor. A failed ASSERT here leaves this helper only, and the test goes on.
        const auto tokens = drive.issue_tokens();
        ASSERT_FALSE(tokens.refresh_token.empty());
        refresh_token = tokens.refresh_token;
        set("server_url", drive.base_url());
        set("keychain_account", account_key());
        ASSERT_TRUE(api::write_secret(credentials, account_key(), refresh_token));
    }

    // A store that cannot be read fails the test here and then reads as an absent key, so callers
    // only have to tell a value from nullopt.
    std::optional<std::string> get(const std::string& key) {
        auto value = sync::get_config(*state->app_store, key);
        EXPECT_TRUE(value);
        return value.value_or(std::nullopt);
    }
    void set(const std::string& key, const std::string& value) {
        ASSERT_TRUE(sync::set_config(*state->app_store, key, value));
    }
    std::size_t requests_to(const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : drive.requests()) n += r.path == path ? 1 : 0;
        return n;
    }

    zorvik::testing::FakeDrive drive;
    zorvik::testing::TempDir dir;
    std::unique_ptr<AppState> state;
    api::MemoryCredentialStore credentials;
    std::string refresh_token;
};

TEST_F(LoadAccount, RestoresTheStoredSessionAndBindsItsOwner) {
    store_session();
    // The result has three outcomes: true for a restored session, false for nothing to restore,
    // and an error text. The first ASSERT rules out the error, the next line the false.
    auto restored = load_account(*state, credentials);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_TRUE(*restored);

    const auto client = state->signed_in_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->base_url, drive.base_url());
    EXPECT_EQ(client->tenant->read(), std::nullopt);
    EXPECT_EQ(*client->auth->account.lock(), account_key());
    const auto tokens = *client->auth->tokens.lock();
    ASSERT_TRUE(tokens);
    EXPECT_FALSE(tokens->access_token.empty());
    // The provider rotates refresh tokens: the new one replaces the old one in the credential store.
    EXPECT_NE(tokens->refresh_token, refresh_token);
    EXPECT_EQ(api::read_secret(credentials, account_key()), tokens->refresh_token);
    // Still one entry: the new token was written under the same account key, not beside the old
    // one.
    EXPECT_EQ(credentials.size(), 1u);

    EXPECT_TRUE(get("context_owner"));
    EXPECT_EQ(get("keychain_account"), account_key());
    EXPECT_EQ(get("server_url"), drive.base_url());
}

TEST_F(LoadAccount, TheSameAccountAgainKeepsItsSpacesAndStores) {
    store_session();
    ASSERT_TRUE(load_account(*state, credentials));
    const auto owner = get("context_owner");
    set("sync_contexts", R"([{"slug":null,"name":"Personnel","enabled":true,"root_path":"/r"}])");
    set("onboarding_done", "1");
    // A null entry is enough as a marker: the size check at the end shows whether the second
    // restore emptied the map.
    state->context_stores["cached"] = nullptr;
    // Signs out in memory only. The settings and the credential entry remain, so the second
    // restore starts from the token that the first one stored.
    state->set_session(std::nullopt);

    auto again = load_account(*state, credentials);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(*again);
    EXPECT_EQ(get("context_owner"), owner);
    EXPECT_EQ(get("onboarding_done"), "1");
    EXPECT_EQ(get("sync_contexts"), R"([{"slug":null,"name":"Personnel","enabled":true,"root_path":"/r"}])");
    EXPECT_EQ(state->context_stores.size(), 1u);
}

TEST_F(LoadAccount, NothingToRestoreWithoutBothKeys) {
    struct Case {
        std::string name;
        bool server_url;
        bool keychain_account;
    };
    const std::vector<Case> cases = {
        {"neither", false, false}, {"only_server_url", true, false}, {"only_keychain_account", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both keys go before each case, so that nothing set by the case before counts.
        for (const char* key : {"server_url", "keychain_account"})
            ASSERT_TRUE(sync::delete_config(*state->app_store, key));
        if (c.server_url) set("server_url", drive.base_url());
        if (c.keychain_account) set("keychain_account", account_key());
        // The secret is there in each case, so the answer false comes from the missing setting and
        // not from a missing credential.
        ASSERT_TRUE(api::write_secret(credentials, account_key(), "r"));
        drive.clear_requests();

        // Comparing with false also rules out an error: an expected that contains an error is not
        // equal to a plain value.
        EXPECT_EQ(load_account(*state, credentials), false);
        EXPECT_FALSE(state->signed_in_client());
        EXPECT_TRUE(drive.requests().empty());
        EXPECT_EQ(credentials.size(), 1u);
        // The key is neither removed nor invented: it is present afterwards only in
        // "only_keychain_account".
        EXPECT_EQ(get("keychain_account").has_value(), c.keychain_account);
    }
}

// Unlike an expired session, a missing entry does not unbind the account: "keychain_account"
// stays, and the answer is given before discovery is asked for.
TEST_F(LoadAccount, AMissingCredentialEntryRestoresNothingAndKeepsTheKey) {
    store_session();
    ASSERT_TRUE(api::delete_secret(credentials, account_key()));
    EXPECT_EQ(load_account(*state, credentials), false);
    EXPECT_EQ(get("keychain_account"), account_key());
    EXPECT_FALSE(state->signed_in_client());
    EXPECT_EQ(requests_to(kDiscoveryPath), 0u);
}

// A keyring locked at start-up holds the session without giving it: the restore says so in the
// sentence a sign-in uses, keeps the account bound and its entry, and works once unlocked.
TEST_F(LoadAccount, ALockedKeyringKeepsTheSessionForLater) {
    store_session();
    // This first restore binds the owner, so that the checks below have a "context_owner" to find
    // unchanged.
    ASSERT_TRUE(load_account(*state, credentials));
    set("onboarding_done", "1");
    const auto owner = get("context_owner");
    state->set_session(std::nullopt);
    credentials.set_locked(true);
    drive.clear_requests();

    EXPECT_EQ(load_account(*state, credentials), std::unexpected(std::string(kKeyringLockedAtStartText)));
    EXPECT_FALSE(state->signed_in_client());
    // The keyring is read before the server is asked, so a locked one costs no request.
    EXPECT_TRUE(drive.requests().empty());
    EXPECT_EQ(get("keychain_account"), account_key());
    EXPECT_EQ(get("context_owner"), owner);
    EXPECT_EQ(get("onboarding_done"), "1");
    EXPECT_EQ(credentials.size(), 1u);

    credentials.set_locked(false);
    EXPECT_EQ(load_account(*state, credentials), true);
    EXPECT_TRUE(state->signed_in_client());
    EXPECT_EQ(get("context_owner"), owner);
    EXPECT_EQ(get("onboarding_done"), "1");
}

TEST_F(LoadAccount, AnExpiredSessionIsForgottenForGood) {
    store_session();
    // The stored refresh token is now refused by the service. That counts as the end of the
    // session, not as a failure: the answer is false, and the account key and the secret are
    // deleted while the server address stays.
    drive.revoke_tokens();
    EXPECT_EQ(load_account(*state, credentials), false);
    EXPECT_EQ(get("keychain_account"), std::nullopt);
    EXPECT_EQ(get("server_url"), drive.base_url());
    EXPECT_EQ(api::read_secret(credentials, account_key()), std::unexpected(api::SecretError::missing()));
    EXPECT_FALSE(state->signed_in_client());
    // No restore had succeeded before, so no owner was bound, and the refused one binds none.
    EXPECT_EQ(get("context_owner"), std::nullopt);

    // Later passes find nothing to restore and ask the server nothing.
    drive.clear_requests();
    EXPECT_EQ(load_account(*state, credentials), false);
    EXPECT_TRUE(drive.requests().empty());
}

// One way for a restore to fail: arrange spoils the fixture after the session was stored, and text
// gives the exact error expected, worked out while the test runs.
struct LoadFailure {
    std::string name;
    std::function<void(LoadAccount&)> arrange;
    std::function<std::string(LoadAccount&)> text;
};

// GoogleTest finds this by its name and prints the case's name instead of the bytes of the struct.
void PrintTo(const LoadFailure& c, std::ostream* os) { *os << c.name; }

class LoadAccountFailures : public LoadAccount, public ::testing::WithParamInterface<LoadFailure> {};

// Every failure leaves the stored session in place, so that the next pass tries again.
TEST_P(LoadAccountFailures, AnswerTheirTextAndDeleteNothing) {
    const auto& c = GetParam();
    store_session();
    state->set_session(std::nullopt);
    c.arrange(*this);
    auto restored = load_account(*state, credentials);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), c.text(*this));
    EXPECT_FALSE(state->signed_in_client());
    // A poisoned store cannot be read back: get() expects its read to succeed and would fail the
    // test by itself.
    if (c.name != "store_locked") {
        EXPECT_TRUE(get("keychain_account"));
        EXPECT_TRUE(get("server_url"));
        EXPECT_EQ(credentials.size(), 1u);
    }
}

// Makes the fake service answer one path with this status and body; the other fields of the fault
// keep their defaults.
Fault status_reply(std::string path, unsigned status, std::string body) {
    Fault fault;
    fault.path = std::move(path);
    fault.status = status;
    fault.body = std::move(body);
    return fault;
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores. "store_locked" is also compared in the test body and has to be renamed in both
// places.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadAccountFailures,
    ::testing::Values(
        LoadFailure{"plain_http_to_another_host",
                    [](LoadAccount& t) { t.set("server_url", "http://drive.example.test"); },
                    [](LoadAccount&) {
                        // The validator's own error comes first, then the sentence that asks for a
                        // new sign-in, so a change in the validator's wording does not break this
                        // case.
                        return api::validate_server_address("http://drive.example.test").error() +
                               " L'adresse enregistrée est refusée — reconnectez-vous.";
                    }},
        LoadFailure{"credential_store_unavailable",
                    [](LoadAccount& t) { t.credentials.fail_with("bus fermé"); },
                    [](LoadAccount&) { return std::string("trousseau indisponible: bus fermé"); }},
        LoadFailure{"discovery_fails",
                    [](LoadAccount& t) { t.drive.inject_fault(status_reply(kDiscoveryPath, 500, "panne")); },
                    [](LoadAccount&) {
                        return api::ApiError::unexpected_response(500, "panne").display();
                    }},
        LoadFailure{"refresh_fails_otherwise",
                    [](LoadAccount& t) {
                        // A 503 from the token endpoint says nothing about the session, so the
                        // secret and the key stay, whereas a revoked token removes both.
                        t.drive.inject_fault(status_reply("/realms/zorvik/protocol/openid-connect/token", 503, "occupé"));
                    },
                    [](LoadAccount&) {
                        return api::ApiError::unexpected_response(503, "occupé").display();
                    }},
        LoadFailure{"store_locked", [](LoadAccount& t) { t.state->app_store->poison(); },
                    [](LoadAccount&) { return std::string("db verrouillée"); }}),
    [](const ::testing::TestParamInfo<LoadFailure>& info) { return info.param.name; });

TEST_F(LoadAccount, TheBaseAddressComesFromDiscoveryWithoutTrailingSlashes) {
    struct Case {
        std::string name;
        std::function<void(nlohmann::json&)> edit;
        std::string expected_suffix;
    };
    // With the drive at B, no "api_base_url" gives B itself, and "B/api//" gives "B/api": both
    // slashes at the end go, the one inside the path stays.
    const std::vector<Case> cases = {
        {"absent", [](nlohmann::json& d) { d.erase("api_base_url"); }, ""},
        {"trailing_slashes", [this](nlohmann::json& d) { d["api_base_url"] = drive.base_url() + "/api//"; },
         "/api"},
    };
    // Stored once for both cases: the second restore uses the token that the first one left in the
    // credential store.
    store_session();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Back to the service's own document first, so that each edit starts from a complete one
        // and not from the previous case's.
        drive.set_discovery(std::nullopt);
        auto discovery = drive.discovery();
        c.edit(discovery);
        drive.set_discovery(discovery);
        // Signed out again, so that the address checked below can only come from this restore.
        state->set_session(std::nullopt);
        auto restored = load_account(*state, credentials);
        ASSERT_TRUE(restored) << restored.error();
        EXPECT_EQ(state->signed_in_client()->base_url, drive.base_url() + c.expected_suffix);
        drive.set_discovery(std::nullopt);
    }
}

}  // namespace
}  // namespace zorvik::app
