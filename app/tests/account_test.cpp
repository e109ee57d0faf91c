// Owner binding: which space list the application store holds for the signed-in account.

#include "app/account.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/auth.hpp"
#include "support/temp_dir.hpp"
#include "sync/store/settings.hpp"
#include "unsigned_jwt.hpp"

namespace zorvik::app {
namespace {

using namespace std::chrono_literals;

const std::string kBase = "https://drive.example.test";
const std::string kIssuer = "https://drive.example.test/realms/zorvik";
// Begins with kIssuer. The legacy case "older_token_endpoint_form" puts this address, not the
// issuer, before "|alice", and the binding has to recognise both forms as the same account.
const std::string kTokenEndpoint = "https://drive.example.test/realms/zorvik/protocol/openid-connect/token";

// A client of `base` whose access token names `sub`; nothing is ever sent.
api::ApiClient client_of(const std::string& sub, const std::string& base = kBase) {
    api::OidcConfig config;
    config.authorization_endpoint = kIssuer + "/protocol/openid-connect/auth";
    config.token_endpoint = kTokenEndpoint;
    config.client_id = "zorvik-web";
    config.issuer = kIssuer;
    auto http = api::build_http_client();
    auto session = std::make_shared<api::AuthSession>(config, http);
    // The subject reaches the client only through this token's "sub" claim; the configuration
    // above is the same for every account.
    const std::string token = testing::unsigned_jwt({{"sub", sub}});
    *session->tokens.lock() = api::TokenState{token, "r", std::chrono::steady_clock::now() + 1h};
    return api::new_api_client(http, base, session);
}

std::string owner_of(const std::string& sub, const std::string& base = kBase) {
    return owner_value(base + "|" + kIssuer + "|" + sub + "|");
}

class OwnerBinding : public ::testing::Test {
  protected:
    // Also called by hand for each case of the legacy test, so it must build everything anew and
    // rely on nothing left from an earlier call.
    void SetUp() override {
        auto store = sync::open_store(dir / "state.db");
        ASSERT_TRUE(store);
        state = std::make_unique<AppState>(dir.path(), *store);
    }

    // Two layers are flattened here: a failed read is reported as a test failure and then looks
    // like a missing key, while a key that was never set gives nullopt without a failure.
    std::optional<std::string> get(const std::string& key) {
        auto value = sync::get_config(*state->app_store, key);
        EXPECT_TRUE(value);
        return value.value_or(std::nullopt);
    }
    void set(const std::string& key, const std::string& value) {
        ASSERT_TRUE(sync::set_config(*state->app_store, key, value));
    }
    // A failed ASSERT leaves only this helper; the calling test goes on, and its later
    // expectations may then fail as a consequence.
    void bind(const std::string& sub) {
        auto bound = bind_account_owner(*state, client_of(sub));
        ASSERT_TRUE(bound) << bound.error();
    }
    // A null store is enough, since the tests look only at how many entries the map holds after a
    // binding.
    void cache_a_store() { state->context_stores["personal"] = nullptr; }
    std::size_t cached() {
        std::lock_guard lock(state->context_stores_mutex);
        return state->context_stores.size();
    }

    // Declared before `state`, so destroyed after it: the state lets go of the database before its
    // folder is removed.
    zorvik::testing::TempDir dir;
    std::unique_ptr<AppState> state;
};

TEST(OwnerValue, IsTheLowercaseHexSha256) {
    EXPECT_EQ(owner_value("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The store has settings but neither an owner nor a stored account that says whose they are, so
// the binding clears them instead of giving them to alice, and records no legacy owner.
TEST_F(OwnerBinding, FirstOwnerStartsWithAnEmptyListAndOnboarding) {
    set("sync_contexts", R"([{"slug":null}])");
    set("root_path", "/home/camille/Zorvik");
    set("onboarding_done", "1");
    cache_a_store();
    bind("alice");
    EXPECT_EQ(get("context_owner"), owner_of("alice"));
    EXPECT_EQ(get("sync_contexts"), "[]");
    EXPECT_EQ(get("root_path"), std::nullopt);
    EXPECT_EQ(get("onboarding_done"), std::nullopt);
    EXPECT_EQ(get("legacy_context_owner"), std::nullopt);
    EXPECT_EQ(cached(), 0u);
}

// Choosing the space "acme" leaves the owner value as it was, whereas a new base address changes
// it even though issuer and subject stay the same.
TEST_F(OwnerBinding, TheOwnerIsTheAccountWhateverTheSpace) {
    auto bound = bind_account_owner(*state, api::with_tenant(client_of("alice"), "acme"));
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ(get("context_owner"), owner_of("alice"));
    // Another server address is another owner.
    ASSERT_TRUE(bind_account_owner(*state, client_of("alice", "https://autre.example.test")));
    EXPECT_EQ(get("context_owner"), owner_of("alice", "https://autre.example.test"));
}

// Goes from alice to bob and back. At each change the list in "sync_contexts" is put away under
// "contexts:" plus the outgoing owner's value, and the incoming owner's list, or "[]" when there
// is none, takes its place.
TEST_F(OwnerBinding, EachOwnerGetsItsOwnListBack) {
    const std::string alice_list = R"([{"slug":null,"name":"Personnel","enabled":true,"root_path":"/a"}])";
    const std::string bob_list = R"([{"slug":"acme","name":"Acme","enabled":true,"root_path":"/b"}])";
    bind("alice");
    set("sync_contexts", alice_list);
    set("onboarding_done", "1");

    bind("bob");
    EXPECT_EQ(get("context_owner"), owner_of("bob"));
    EXPECT_EQ(get("contexts:" + owner_of("alice")), alice_list);
    EXPECT_EQ(get("sync_contexts"), "[]");
    EXPECT_EQ(get("onboarding_done"), std::nullopt);
    set("sync_contexts", bob_list);
    cache_a_store();

    bind("alice");
    EXPECT_EQ(get("context_owner"), owner_of("alice"));
    EXPECT_EQ(get("sync_contexts"), alice_list);
    EXPECT_EQ(get("contexts:" + owner_of("bob")), bob_list);
    // Restoring a list does not remove the copy it came from.
    EXPECT_EQ(get("contexts:" + owner_of("alice")), alice_list);
    // The opened stores belonged to bob's binding, so a change of owner empties the map even when
    // the incoming list is a known one.
    EXPECT_EQ(cached(), 0u);
    // Onboarding was done under the earlier binding, not this one.
    EXPECT_EQ(get("onboarding_done"), std::nullopt);
}

TEST_F(OwnerBinding, TheSameOwnerAgainChangesNothing) {
    bind("alice");
    set("sync_contexts", R"([{"slug":null}])");
    set("onboarding_done", "1");
    set("root_path", "/r");
    cache_a_store();
    bind("alice");
    EXPECT_EQ(get("sync_contexts"), R"([{"slug":null}])");
    EXPECT_EQ(get("onboarding_done"), "1");
    EXPECT_EQ(get("root_path"), "/r");
    // A list is put away only when the owner changes; a copy here would mean that the repeated
    // binding had run the switch.
    EXPECT_EQ(get("contexts:" + owner_of("alice")), std::nullopt);
    EXPECT_EQ(cached(), 1u);
}

// Data of the single-store layout stays with the account that was signed in when it was made.
TEST_F(OwnerBinding, LegacyDataIsAdoptedOnlyByItsOwnAccount) {
    struct Case {
        std::string name;
        std::optional<std::string> keychain_account;
        std::optional<std::string> context_owner;
        bool adopted;
    };
    // Adoption needs a stored account that matches the client's issuer (or its token endpoint) and
    // subject, and no owner recorded yet. In the last row the account does match alice, but bob is
    // already bound, so the data counts as his and alice starts empty.
    const std::vector<Case> cases = {
        {"account_key", kIssuer + "|alice", std::nullopt, true},
        {"older_token_endpoint_form", kTokenEndpoint + "|alice", std::nullopt, true},
        {"another_account", kIssuer + "|bob", std::nullopt, false},
        {"another_issuer", "https://ailleurs.test|alice", std::nullopt, false},
        {"no_stored_session", std::nullopt, std::nullopt, false},
        {"an_owner_is_already_bound", kIssuer + "|alice", owner_of("bob"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The state goes first so that the old database is released before its folder is deleted;
        // SetUp then opens an empty one, and no setting of the previous case can decide this one.
        state.reset();
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        SetUp();
        // Written only when the case has a value: the missing key is itself one of the situations
        // under test.
        if (c.keychain_account) set("keychain_account", *c.keychain_account);
        if (c.context_owner) set("context_owner", *c.context_owner);
        set("sync_contexts", R"([{"slug":null}])");
        set("root_path", "/r");
        set("onboarding_done", "1");
        cache_a_store();
        bind("alice");
        EXPECT_EQ(get("context_owner"), owner_of("alice"));
        // Adoption keeps list, root, onboarding and opened stores as they are and notes the owner
        // under "legacy_context_owner"; a refusal leaves the same state as a first binding.
        if (c.adopted) {
            EXPECT_EQ(get("legacy_context_owner"), owner_of("alice"));
            EXPECT_EQ(get("sync_contexts"), R"([{"slug":null}])");
            EXPECT_EQ(get("root_path"), "/r");
            EXPECT_EQ(get("onboarding_done"), "1");
            EXPECT_EQ(cached(), 1u);
        } else {
            EXPECT_EQ(get("legacy_context_owner"), std::nullopt);
            EXPECT_EQ(get("sync_contexts"), "[]");
            EXPECT_EQ(get("root_path"), std::nullopt);
            EXPECT_EQ(get("onboarding_done"), std::nullopt);
            EXPECT_EQ(cached(), 0u);
        }
    }
}

TEST_F(OwnerBinding, FailuresAreReportedAsText) {
    api::ApiClient signed_out = client_of("alice");
    // Empties the session's token state, so there is no access token left to read a subject from.
    // Checked while the store still works, so that the error can come only from the session.
    signed_out.auth->tokens.lock()->reset();
    EXPECT_EQ(bind_account_owner(*state, signed_out),
              std::unexpected(std::string("session expirée, reconnexion requise")));

    // Kept for the end, because the store answers with an error from here on; the next test opens
    // its own.
    state->app_store->poison();
    EXPECT_EQ(bind_account_owner(*state, client_of("alice")), std::unexpected(std::string("db verrouillée")));
}

}  // namespace
}  // namespace zorvik::app
