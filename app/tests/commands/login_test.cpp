// The `login` command against the fake drive service, with a test browser as the system opener
// and an in-memory credential store behind the session persister.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/auth.hpp"
#include "api/credentials.hpp"
#include "api/form.hpp"
#include "app/commands/commands.hpp"
#include "app/tests/scoped_env.hpp"
#include "app/tests/scripted_app_handle.hpp"
#include "app/tests/unsigned_jwt.hpp"
#include "fake_drive/fake_drive.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"
#include "support/test_browser.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::app {
namespace {

using namespace std::chrono_literals;
using zorvik::app::testing::ScopedEnv;
using zorvik::testing::Fault;

const std::string kTokenPath = "/realms/zorvik/protocol/openid-connect/token";
const std::string kMePath = "/api/v1/accounts/me/";
// Base address of the client that SetUp installs. Finding it again after a sign-in shows that the
// published client was not replaced.
const std::string kPreviousBase = "https://avant.example.test";
using KeyringAnswer = std::expected<api::KeyringState, std::string>;

// The shell as the command sees it: the test browser opens addresses, events are recorded.
class FakeAppHandle final : public zorvik::app::testing::ScriptedAppHandle {
  public:
    // The browser's result is passed on unchanged, so a failure set on the browser reaches the
    // command as a failure of the system opener.
    std::expected<void, std::string> open_url(std::string_view url) override { return browser.open_url(url); }
    std::expected<void, std::string> emit(std::string_view event,
                                          const std::optional<nlohmann::ordered_json>& payload) override {
        // Some tests run the command on another thread while the test thread holds the same
        // handle, hence the lock here and in events().
        std::lock_guard lock(mu_);
        // Recorded before the failure is returned, so an emit that fails still counts as
        // attempted. An event without payload is its bare name; one with a payload is the name, a
        // space and the JSON.
        events_.push_back(std::string(event) + (payload ? " " + payload->dump() : ""));
        if (emit_failure) return std::unexpected(*emit_failure);
        return {};
    }
    std::expected<std::optional<std::string>, std::string> pick_folder() override { return std::nullopt; }
    std::expected<void, std::string> open_path(std::string_view) override { return {}; }
    std::vector<std::string> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }

    zorvik::testing::TestBrowser browser;
    // Read under the lock but set without it, so a test must set it before the sign-in starts.
    std::optional<std::string> emit_failure;

  private:
    mutable std::mutex mu_;
    std::vector<std::string> events_;
};

std::string sha256_base64url(std::string_view text) {
    // The buffer has room for the longest digest OpenSSL offers. SHA-256 fills 32 bytes, and
    // length cuts the view to those.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    // The view is given its length explicitly because a digest may contain zero bytes.
    return testing::base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

api::FormPairs query_pairs(std::string_view url) {
    // An address without a question mark gives no pairs, so later lookups report "<absent>"
    // instead of failing.
    const auto q = url.find('?');
    return q == std::string_view::npos ? api::FormPairs{} : api::form_decode(url.substr(q + 1));
}

std::string value_of(const api::FormPairs& pairs, std::string_view key) {
    for (const auto& [k, v] : pairs) {
        if (k == key) return v;
    }
    // A visible marker and not an empty string, so that a missing parameter differs from one sent
    // empty. When a key is repeated, the first value wins.
    return "<absent>";
}

Fault request_reply(std::string method, std::string path, unsigned status, std::string body, int times = 1) {
    // Describes a canned reply that the fake service gives in place of its own when method and
    // path match. It has no effect until it is passed to inject_fault.
    Fault fault;
    fault.method = std::move(method);
    fault.path = std::move(path);
    fault.status = status;
    fault.body = std::move(body);
    fault.times = times;
    return fault;
}

TEST(SignInServerUrl, TheEnvironmentWinsWhenItHoldsText) {
    struct Case {
        std::optional<std::string> value;
        std::string expected;
    };
    // Unset, empty and undecodable values fall back to the default address; the bytes FF FE cannot
    // occur in UTF-8. Text is kept exactly as given, with its spaces and final slash, so trimming
    // is not the job of this function.
    const std::vector<Case> cases = {
        {std::nullopt, "https://drive.zorvik.quebec"},
        {"", "https://drive.zorvik.quebec"},
        {"\xff\xfe", "https://drive.zorvik.quebec"},
        {"https://mon-espace.example.test", "https://mon-espace.example.test"},
        {" https://mon-espace.example.test/ ", " https://mon-espace.example.test/ "},
    };
    for (const auto& c : cases) {
        // Lives for one turn of the loop, so each row starts without the value of the row before.
        ScopedEnv env(kServerUrlVariable, c.value);
        EXPECT_EQ(sign_in_server_url(), c.expected) << c.value.value_or("<unset>");
    }
}

TEST(SignedInUserJson, EmailThenNameWithNulls) {
    EXPECT_EQ(serialize_signed_in_user({"a@b.test", "Nom"}).dump(), R"({"email":"a@b.test","name":"Nom"})");
    // A missing field is written as null and not left out, so the reader finds both keys in either
    // case.
    EXPECT_EQ(serialize_signed_in_user({std::nullopt, std::nullopt}).dump(), R"({"email":null,"name":null})");
}

// Sets up a complete sign-in: a fake drive service, a state in a temporary directory, a credential
// store in memory and a scripted shell. Members are public because the failure table changes them
// from lambdas outside the class.
class Login : public ::testing::Test {
  public:
    void SetUp() override {
        // Started first, because the next line puts its address in the environment, which is where
        // the sign-in looks for the server.
        drive.start();
        server_env.set(drive.base_url());
        auto store = sync::open_store(dir / "state.db");
        ASSERT_TRUE(store);
        state = std::make_unique<AppState>(dir.path(), *store);
        // The persister belongs to the process and not to the fixture, so one that is already
        // installed is cleared before this test installs its own.
        api::reset_session_persister_for_tests();
        api::set_session_persister([this](std::string_view account, std::string_view token) {
            return api::write_secret(credentials, account, token);
        });
        // The sign-in begins with a client already published. Success has to replace it, and
        // failure has to leave it in place.
        state->set_session(api::new_api_client(api::build_http_client(), kPreviousBase, nullptr));
    }
    // The installed lambda captures this fixture, so it must be gone before the fixture is
    // destroyed.
    void TearDown() override { api::reset_session_persister_for_tests(); }

    std::expected<SignedInUser, std::string> run_login(std::chrono::milliseconds limit = 20s) {
        auto result = login(*state, handle, limit, keyring);
        // Done after login has returned and before the caller looks at what the browser received.
        // It runs on failures too, including those where no page was opened.
        handle.browser.finish();
        return result;
    }

    // A setting as another connection finds it in state.db.
    std::optional<std::string> setting(const std::string& key) {
        // A new connection and not the state's own, so the tests see what has really been written
        // to the file.
        auto store = sync::open_store(dir / "state.db");
        EXPECT_TRUE(store);
        if (!store) return std::nullopt;
        auto value = sync::get_config(**store, key);
        EXPECT_TRUE(value);
        // A read error and an absent key both come back as nullopt. The expectation above has
        // already marked the test as failed in the first case.
        return value.value_or(std::nullopt);
    }

    std::vector<zorvik::testing::RecordedRequest> requests_to(const std::string& method,
                                                              const std::string& path) {
        auto all = drive.requests();
        // Filters a local copy. What remains keeps its order, so [0] is the first matching
        // request.
        std::erase_if(all, [&](const auto& r) { return r.method != method || r.path != path; });
        return all;
    }

    // Issuer and subject joined by a bar. The same text is the keychain_account setting, the
    // client's account and the name of the secret, so tests compare all three with it.
    std::string account_key() const { return drive.issuer() + "|" + drive.user().sub; }

    bool sync_lock_free() {
        // Takes the lock just to see whether it can, then releases it. The answer means something
        // once the sign-in has returned.
        if (!state->sync_lock.try_lock()) return false;
        state->sync_lock.unlock();
        return true;
    }

    zorvik::testing::FakeDrive drive;
    // Starts with the variable unset; SetUp fills it in once the service is running.
    ScopedEnv server_env{kServerUrlVariable, std::nullopt};
    // Declared before the state, so the state and its open database go away before the directory
    // does.
    zorvik::testing::TempDir dir;
    std::unique_ptr<AppState> state;
    api::MemoryCredentialStore credentials;
    // A desktop whose keyring answers, unlocked; cases replace it.
    KeyringCheck keyring = [](bool) -> KeyringAnswer { return api::KeyringState::Ready; };
    FakeAppHandle handle;
};

TEST_F(Login, SignsInThroughTheBrowserAndPublishesTheClient) {
    auto user = run_login();
    ASSERT_TRUE(user) << user.error();
    const auto fake_user = drive.user();
    EXPECT_EQ(*user, (SignedInUser{fake_user.email, fake_user.name}));

    // The authorization address, in the order of its parameters, and PKCE.
    const auto opened = handle.browser.opened();
    ASSERT_EQ(opened.size(), 1u);
    const api::FormPairs asked = query_pairs(opened[0]);
    std::vector<std::string> keys;
    for (const auto& pair : asked) keys.push_back(pair.first);
    // Compared as a sequence, so a change in the order of the parameters fails the test as much as
    // a missing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"response_type", "prompt", "client_id", "redirect_uri", "scope",
                                              "state", "code_challenge", "code_challenge_method"}));
    const auto exchanges = requests_to("POST", kTokenPath);
    ASSERT_EQ(exchanges.size(), 1u);
    // The browser's address carried the hash alone; the verifier itself is first sent here, in the
    // form body of the code exchange.
    const std::string verifier = value_of(api::form_decode(exchanges[0].body_head), "code_verifier");
    EXPECT_EQ(verifier.size(), 64u);
    // The S256 method of PKCE: the challenge is the SHA-256 of the verifier's text, in base64url.
    // Recomputing it proves that both requests belong to the same attempt.
    EXPECT_EQ(value_of(asked, "code_challenge"), sha256_base64url(verifier));

    // What the browser shows.
    ASSERT_TRUE(handle.browser.final_reply()) << handle.browser.error();
    const auto& page = *handle.browser.final_reply();
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    EXPECT_EQ(
        page.body,
        "<html lang=\"fr\"><meta charset=\"utf-8\"><title>Zorvik Drive</title><body>Connexion reçue. Vous "
        "pouvez revenir à Zorvik Drive.</body></html>");

    // The account check went out with the new token.
    const auto me = requests_to("GET", kMePath);
    ASSERT_EQ(me.size(), 1u);
    // The fake service answered this itself, without an injected reply, so it recognised the token
    // that was sent.
    EXPECT_EQ(me[0].status, 200u);

    // state.db and the credential store.
    EXPECT_EQ(setting("server_url"), drive.base_url());
    EXPECT_EQ(setting("keychain_account"), account_key());
    EXPECT_EQ(setting("user_email"), fake_user.email);
    EXPECT_EQ(setting("user_name"), fake_user.name);
    // An empty JSON list and not an absent setting: no space has been chosen yet. The client's
    // tenant is empty for the same reason.
    EXPECT_EQ(setting("sync_contexts"), "[]");
    EXPECT_TRUE(setting("context_owner"));

    const auto client = state->signed_in_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->base_url, drive.base_url());
    EXPECT_EQ(client->tenant->read(), std::nullopt);
    EXPECT_EQ(*client->auth->account.lock(), account_key());
    // Copies the tokens while the lock is held. The lock is a temporary and is released at the end
    // of the statement.
    const auto tokens = *client->auth->tokens.lock();
    ASSERT_TRUE(tokens);
    EXPECT_EQ(api::read_secret(credentials, account_key()), tokens->refresh_token);
    // One secret in total, so nothing was stored under a second name.
    EXPECT_EQ(credentials.size(), 1u);

    // The loop and the interface are told; the pass that ran was asked to stop. No space is
    // chosen yet, so no pass will run: the status says so rather than keeping the signed-out one.
    EXPECT_TRUE(state->sync_wake->try_take());
    // The first take consumed the wake-up. A second one pending would mean that the loop had been
    // woken twice for one sign-in.
    EXPECT_FALSE(state->sync_wake->try_take());
    EXPECT_EQ(handle.events(),
              (std::vector<std::string>{R"(sync-status {"state":"idle","detail":null,"last_sync":null,)"
                                        R"("progress":null,"guard":null,"needs_2fa":false})",
                                        "app://status-changed"}));
    EXPECT_TRUE(state->cancel_flag->load());
    EXPECT_TRUE(sync_lock_free());
}

TEST_F(Login, AnIdentityWithoutEmailDeletesTheStoredOne) {
    // Plants the address of an earlier account. If the sign-in merely skipped a missing email,
    // this address would stay beside the new account's name.
    ASSERT_TRUE(sync::set_config(*state->app_store, "user_email", "ancien@exemple.test"));
    // No "email" claim. The subject u-2 makes the account key the issuer followed by "|u-2", which
    // is checked below in both the settings and the credential store.
    const nlohmann::json claims = {{"iss", drive.issuer()}, {"sub", "u-2"}, {"name", "Sans Courriel"}};
    // The name and the subject found after the sign-in come from the claims of this access token,
    // not from the fake service's own user.
    const nlohmann::json reply = {
        {"access_token", testing::unsigned_jwt(claims)}, {"refresh_token", "r-2"}, {"expires_in", 300}};
    drive.inject_fault(request_reply("POST", kTokenPath, 200, reply.dump()));
    // The fake service does not know this unsigned token.
    drive.inject_fault(request_reply("GET", kMePath, 200, "{}"));
    auto user = run_login();
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(serialize_signed_in_user(*user).dump(), R"({"email":null,"name":"Sans Courriel"})");
    // Deleted, not stored as an empty text.
    EXPECT_EQ(setting("user_email"), std::nullopt);
    EXPECT_EQ(setting("user_name"), "Sans Courriel");
    EXPECT_EQ(setting("keychain_account"), drive.issuer() + "|u-2");
    EXPECT_EQ(api::read_secret(credentials, drive.issuer() + "|u-2"), "r-2");
}

TEST_F(Login, TheApiBaseComesFromDiscoveryWithoutTrailingSlashes) {
    struct Case {
        std::string name;
        std::function<void(nlohmann::json&)> edit;
        std::string server_suffix;  // appended to the fake service's address in the environment
        std::string expected_base_suffix;
    };
    // In the first row ".../autre//" loses both slashes and becomes ".../autre". In the second,
    // discovery names no base, so the server's own address is used, without its final slash.
    const std::vector<Case> cases = {
        {"two_trailing_slashes",
         [this](nlohmann::json& d) { d["api_base_url"] = drive.base_url() + "/autre//"; }, "", "/autre"},
        {"absent", [](nlohmann::json& d) { d.erase("api_base_url"); }, "/", ""},
    };
    // The rows share one fixture, so the second sign-in runs on top of the first and also shows
    // that a published client is replaced by the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto discovery = drive.discovery();
        c.edit(discovery);
        drive.set_discovery(discovery);
        drive.clear_faults();
        // Answers the account check of the first row, which goes out under the discovered base.
        // The second row asks the plain path, so this reply does not match it.
        drive.inject_fault(request_reply("GET", "/autre" + kMePath, 200, "{}"));
        server_env.set(drive.base_url() + c.server_suffix);
        auto user = run_login();
        ASSERT_TRUE(user) << user.error();
        EXPECT_EQ(state->signed_in_client()->base_url, drive.base_url() + c.expected_base_suffix);
        // The address is stored as it was given.
        EXPECT_EQ(setting("server_url"), drive.base_url() + c.server_suffix);
    }
}

TEST_F(Login, AFailedEmitChangesNothing) {
    handle.emit_failure = "fenêtre fermée";
    auto user = run_login();
    ASSERT_TRUE(user) << user.error();
    // Both events were attempted: the failure of the first does not prevent the second, and the
    // sign-in still succeeds.
    EXPECT_EQ(handle.events().size(), 2u);
    EXPECT_EQ(state->signed_in_client()->base_url, drive.base_url());
}

// One way for a sign-in to fail, with what it may leave behind. The test body is the same for each
// row, so whatever differs between failures has to be expressed in these fields.
struct FailureCase {
    std::string name;
    // Runs after SetUp and before the sign-in, on the live fixture. It can therefore replace the
    // keyring check, script the browser or prepare the database.
    std::function<void(Login&)> arrange;
    std::string sentence;
    bool refresh_token_stored;  // the provider's tokens were accepted before the failure
    // Of the four settings the test looks at, those not listed here must be absent.
    std::vector<std::string> settings_written;
    // Placed last with a default so that a row can leave it out. The row that waits for a browser
    // that does not return shortens it to 300ms.
    std::chrono::milliseconds limit = 20s;
};

// GoogleTest looks for this function by name and uses it to print a parameter. Without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class LoginFailures : public Login, public ::testing::WithParamInterface<FailureCase> {};

// Checks what failures have in common: one exact sentence, the previous client still published, no
// wake-up, no event and the pass lock released. The stored token and the settings depend on how
// far the sign-in got.
TEST_P(LoginFailures, LeaveThePreviousClientAndAnswerOneSentence) {
    const auto& c = GetParam();
    c.arrange(*this);
    auto user = run_login(c.limit);
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error(), c.sentence);

    const auto client = state->signed_in_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->base_url, kPreviousBase);
    EXPECT_FALSE(state->sync_wake->try_take());
    EXPECT_TRUE(handle.events().empty());
    EXPECT_TRUE(sync_lock_free());
    // The refresh token is stored before the account check, so a refusal at that step or later
    // leaves one secret behind.
    EXPECT_EQ(credentials.size(), c.refresh_token_stored ? 1u : 0u);
    // One row poisons the store to make the sign-in fail; the settings are not looked at there.
    if (!state->app_store->poisoned()) {
        for (const char* key : {"server_url", "keychain_account", "user_email", "user_name"}) {
            const bool written = std::find(c.settings_written.begin(), c.settings_written.end(), key) !=
                                 c.settings_written.end();
            EXPECT_EQ(setting(key).has_value(), written) << key;
        }
    }
}

// Stands in for a failure whose detail is not shown to the user: the discovery row answers 500
// with "panne", and that word does not appear in the answer.
const std::string kGeneric = "Une erreur est survenue — détails dans les journaux de l'application.";

// The rows stop the sign-in at successive points. Up to and including the code exchange no secret
// remains; from the account check on, the refresh token is already stored. The last row also
// leaves the settings written before the refused one.
INSTANTIATE_TEST_SUITE_P(
    Steps, LoginFailures,
    ::testing::Values(
        FailureCase{
            "address_refused",
            [](Login& t) { t.server_env.set("http://drive.example.test"); },
            "erreur d'authentification: adresse refusée : HTTPS sans identifiants requis (HTTP seulement sur "
            "le loopback local)",
            false,
            {}},
        FailureCase{"server_unreachable",
                    [](Login& t) { t.server_env.set("http://127.0.0.1:1"); },
                    "Impossible de joindre le serveur. Vérifiez votre connexion Internet, puis réessayez.",
                    false,
                    {}},
        FailureCase{
            "discovery_fails",
            [](Login& t) { t.drive.inject_fault(request_reply("GET", "/api/v1/auth/config/", 500, "panne")); },
            kGeneric,
            false,
            {}},
        FailureCase{"provider_refuses",
                    [](Login& t) { t.drive.deny_authorizations("access_denied"); },
                    "autorisation refusée: access_denied",
                    false,
                    {}},
        FailureCase{"browser_never_comes_back",
                    [](Login& t) { t.handle.browser.follow = false; },
                    "délai de connexion dépassé",
                    false,
                    {},
                    300ms},
        FailureCase{"no_browser",
                    [](Login& t) {
                        // The opener's own text has to come back in parentheses after the advice,
                        // so it is spelled the same in both places.
                        t.handle.browser.failure =
                            "Failed to find default application for content type ‘x-scheme-handler/https’";
                    },
                    "Aucun navigateur web n’est configuré pour ouvrir la connexion. Choisissez un navigateur par "
                    "défaut dans les réglages du système, puis réessayez. (Failed to find default application for "
                    "content type ‘x-scheme-handler/https’)",
                    false,
                    {}},
        // No Secret Service on the bus: the browser is not even opened.
        FailureCase{"no_keyring",
                    [](Login& t) {
                        // An error, as opposed to a Locked state, means that no keyring answered.
                        // The two lead to different sentences.
                        t.keyring = [](bool) -> KeyringAnswer {
                            return std::unexpected(std::string("The name org.freedesktop.secrets was not provided"));
                        };
                        // A trap: if the sign-in opened the browser regardless, the answer would
                        // be the sentence about the browser and the row would fail.
                        t.handle.browser.failure = "ne doit pas être ouvert";
                    },
                    std::string(kKeyringUnavailableText),
                    false,
                    {}},
        // A locked keyring that stays locked once asked to unlock (the user declined its prompt):
        // the browser is not opened either.
        FailureCase{"keyring_stays_locked",
                    [](Login& t) {
                        // Locked whatever the argument, so asking it to unlock changes nothing.
                        t.keyring = [](bool) -> KeyringAnswer { return api::KeyringState::Locked; };
                        t.handle.browser.failure = "ne doit pas être ouvert";
                    },
                    std::string(kKeyringLockedText),
                    false,
                    {}},
        // The keyring answered at first and is gone when the tokens arrive.
        FailureCase{"keyring_gone_before_the_tokens",
                    [](Login& t) {
                        // The count lives inside the closure, hence mutable. The first call is the
                        // check made before the browser opens and must succeed for the sign-in to
                        // get as far as the tokens.
                        t.keyring = [calls = 0](bool) mutable -> KeyringAnswer {
                            if (++calls == 1) return api::KeyringState::Ready;
                            return std::unexpected(std::string("Could not connect: No such file or directory"));
                        };
                        // The store has to fail as well: the check alone does not stop a write to
                        // the store in memory.
                        t.credentials.fail_with("Could not connect: No such file or directory");
                    },
                    std::string(kKeyringUnavailableText),
                    false,
                    {}},
        // Locked meanwhile: the write meets a locked collection.
        FailureCase{"keyring_locked_before_the_tokens",
                    [](Login& t) {
                        t.keyring = [calls = 0](bool) mutable -> KeyringAnswer {
                            // Ready on call 1, Locked from call 2 on.
                            return ++calls == 1 ? api::KeyringState::Ready : api::KeyringState::Locked;
                        };
                        // The same store error as in the next row, yet the expected sentences
                        // differ. The sentence therefore follows the keyring's state when it is
                        // asked again, and not the text of the error.
                        t.credentials.fail_with("Cannot create an item in a locked collection");
                    },
                    std::string(kKeyringLockedText),
                    false,
                    {}},
        // The keyring answers, unlocked, but refuses the write.
        FailureCase{"keyring_refuses_the_write",
                    [](Login& t) { t.credentials.fail_with("Cannot create an item in a locked collection"); },
                    std::string(kKeyringRefusedText),
                    false,
                    {}},
        FailureCase{"exchange_answers_created",
                    [](Login& t) {
                        // The body looks like a usable token reply, but the status is 201 and not
                        // 200. The sign-in must go by the status, store nothing from the body and
                        // quote the number alone.
                        t.drive.inject_fault(request_reply("POST", kTokenPath, 201,
                                                     R"({"access_token":"a.b.c","refresh_token":"secret"})"));
                    },
                    "échange de code refusé (201)",
                    false,
                    {}},
        FailureCase{"account_check_refused",
                    [](Login& t) {
                        // The service's own "error" text becomes the answer word for word. The
                        // tokens were accepted before this check, so the secret is already stored.
                        t.drive.inject_fault(request_reply("GET", kMePath, 403, R"({"error":"Compte suspendu."})"));
                    },
                    "Compte suspendu.",
                    true,
                    {}},
        FailureCase{"account_check_session_expired",
                    [](Login& t) { t.drive.inject_fault(request_reply("GET", kMePath, 401, "", 2)); },
                    "Session expirée — reconnectez-vous.",
                    true,
                    {}},
        FailureCase{"owner_binding_fails",
                    [](Login& t) { (*t.state).app_store->poison(); },
                    "db verrouillée",
                    true,
                    {}},
        FailureCase{
            "a_settings_write_fails",
            [](Login& t) {
                // The trigger is stored in the database file and refuses the insertion of one key,
                // user_name. The three settings written before it stay, which shows that these
                // writes are not undone together.
                auto made = (*t.state).app_store->with_connection([](sqlite3* db) -> sync::DbResult<> {
                    const char* sql =
                        "CREATE TRIGGER no_name BEFORE INSERT ON config WHEN NEW.key = 'user_name' "
                        "BEGIN SELECT RAISE(ABORT, 'écriture refusée'); END";
                    // No message pointer is passed, so the error text is read from the connection
                    // before it is used for something else.
                    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
                        return std::unexpected(sync::DbError::from_connection(db));
                    return {};
                });
                // Leaves this lambda alone when it fails. The sign-in would still run afterwards,
                // but the test is already marked as failed.
                ASSERT_TRUE(made);
            },
            "sqlite: écriture refusée",
            true,
            {"server_url", "keychain_account", "user_email"}}),
    [](const auto& info) { return info.param.name; });

// A locked keyring is asked to unlock (its own prompt) before the browser opens; once unlocked
// the sign-in goes on.
TEST_F(Login, ALockedKeyringIsAskedToUnlockBeforeTheBrowserOpens) {
    // Keeps the argument of each call, so that both the number of calls and their order can be
    // checked.
    std::vector<bool> asked;
    keyring = [&](bool unlock) -> KeyringAnswer {
        asked.push_back(unlock);
        // Checked inside the callback because the order is the point: after the sign-in the
        // browser will have been opened in any case.
        EXPECT_TRUE(handle.browser.opened().empty());
        return unlock ? api::KeyringState::Ready : api::KeyringState::Locked;
    };
    auto user = run_login();
    ASSERT_TRUE(user) << user.error();
    // One call, with true: the sign-in asks for the unlocking straight away, without a first look
    // that would have answered Locked.
    EXPECT_EQ(asked, std::vector<bool>{true});
    EXPECT_EQ(credentials.size(), 1u);
}

// The persister the program installs: the refresh token lands in the desktop's Secret Service.
TEST_F(Login, TheRefreshTokenReachesTheSecretService) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Without a session bus there is no Secret Service to write to, so the test is skipped and
    // does not fail. An empty variable counts as unset.
    if (bus == nullptr || *bus == '\0') GTEST_SKIP() << "no session bus";
    // Replaces the persister from SetUp, which writes to the store in memory.
    api::reset_session_persister_for_tests();
    api::set_session_persister(
        [](std::string_view account, std::string_view token) { return api::write_secret(account, token); });
    auto user = run_login();
    ASSERT_TRUE(user) << user.error();
    const auto tokens = *state->signed_in_client()->auth->tokens.lock();
    ASSERT_TRUE(tokens);
    // The overload without a store argument reads from the desktop's keyring, the counterpart of
    // the write_secret call installed above.
    EXPECT_EQ(api::read_secret(account_key()), tokens->refresh_token);
    // This entry is outside the temporary directory and would remain on the desktop after the
    // test.
    EXPECT_TRUE(api::delete_secret(account_key()));
}

// Uses the fixture against a real keyring that it locks. It runs only when the environment says
// that the keyring is its own.
class LockedKeyringLogin : public Login {
  protected:
    void SetUp() override {
        // Locks the default keyring, which no other test may share: the test "login_locked_keyring"
        // gives it a session and a keyring of its own, without a display, so that the keyring's
        // unlock prompt cannot appear (as when the user declines it).
        if (std::getenv("ZORVIK_OWN_KEYRING") == nullptr) GTEST_SKIP() << "needs a keyring of its own";
        // Called after the skip check, so a skipped test starts no service and opens no database.
        // TearDown still runs then, and merely resets the persister.
        Login::SetUp();
        api::reset_session_persister_for_tests();
        api::set_session_persister(
            [](std::string_view account, std::string_view token) { return api::write_secret(account, token); });
    }
};

// The real Secret Service, locked: locked while the browser signs in (the write of the tokens
// fails), then locked before the sign-in (the browser is not opened).
TEST_F(LockedKeyringLogin, TheSentenceSaysTheKeyringIsLocked) {
    keyring = [](bool unlock) -> KeyringAnswer {
        auto ready = api::secret_service_state(unlock);
        // The keyring is locked behind the back of the sign-in: the answer still says Ready, so
        // the browser opens, and the later write finds the collection locked. A keyring that is
        // already locked or not answering is left alone.
        if (ready == KeyringAnswer(api::KeyringState::Ready)) {
            EXPECT_TRUE(zorvik::testing::lock_default_keyring());
        }
        return ready;
    };
    EXPECT_EQ(run_login(), std::unexpected(std::string(kKeyringLockedText)));
    EXPECT_EQ(handle.browser.opened().size(), 1u);
    // The secret is reported as missing, so the refused write left nothing in the keyring.
    EXPECT_EQ(api::read_secret(account_key()), std::unexpected(api::SecretError::missing()));

    // Nothing locks the keyring here: it is still locked from the first half, so this sign-in is
    // stopped by its first check.
    keyring = [](bool unlock) { return api::secret_service_state(unlock); };
    EXPECT_EQ(run_login(), std::unexpected(std::string(kKeyringLockedText)));
    // The count covers both sign-ins. It was 1 after the first, so the second opened nothing.
    EXPECT_EQ(handle.browser.opened().size(), 1u);
}

// A second sign-in waits for the first to end, then makes an attempt of its own.
TEST_F(Login, SignInsNeverOverlap) {
    // A handle of its own, so that the addresses opened by the two sign-ins can be told apart. The
    // state is shared, since that is where they have to wait for each other.
    FakeAppHandle second;
    // The first sign-in's browser stays on the page: it ends when the test comes back from it.
    handle.browser.follow = false;
    std::atomic<bool> first_done{false};
    // The async policy is needed: a deferred call would not start before get(), and the loop below
    // would wait for a browser that nobody opens.
    auto first = std::async(std::launch::async, [&] {
        auto result = login(*state, handle, 60s);
        first_done = true;
        return result;
    });
    while (handle.browser.opened().empty()) std::this_thread::sleep_for(5ms);

    auto later = std::async(std::launch::async, [&] { return login(*state, second, 60s); });
    // Time for a second sign-in that did not wait to open its browser.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(second.browser.opened().empty());
    // Shows that the first sign-in was still pending during the pause. Without this, an unopened
    // second browser would prove nothing about waiting.
    EXPECT_FALSE(first_done.load());

    // Plays the user coming back: another browser visits the first sign-in's address and follows
    // it to the end, which lets that sign-in finish and the second one begin.
    zorvik::testing::TestBrowser back;
    ASSERT_TRUE(back.open_url(handle.browser.opened()[0]));
    back.finish();
    auto first_result = first.get();
    EXPECT_TRUE(first_result) << first_result.error();
    auto second_result = later.get();
    // The second browser follows its page unaided, so it is finished once its sign-in has answered
    // and before its addresses are read.
    second.browser.finish();
    ASSERT_TRUE(second_result) << second_result.error();
    ASSERT_EQ(second.browser.opened().size(), 1u);
    // A different state value means that the second sign-in built its own request and did not
    // reuse the result of the first.
    EXPECT_NE(value_of(query_pairs(second.browser.opened()[0]), "state"),
              value_of(query_pairs(handle.browser.opened()[0]), "state"));
    EXPECT_EQ(state->signed_in_client()->base_url, drive.base_url());
}

// A quit ends the wait for the browser, as it answers an open box, and a sign-in that comes after
// it opens no browser: either way the sign-in answers at once, changes nothing and lets the pass
// lock go, which the quit waits for.
TEST_F(Login, AQuitEndsTheWaitForTheBrowser) {
    handle.browser.follow = false;  // the user never comes back from the browser
    auto waiting = std::async(std::launch::async, [&] { return login(*state, handle, 60s); });
    while (handle.browser.opened().empty()) std::this_thread::sleep_for(5ms);
    // Taken just before the wait is ended, so the time spent opening the browser is not counted.
    const auto quit_at = std::chrono::steady_clock::now();
    state->user_waits.end();
    const auto ended = waiting.get();
    // Far below the limit of 60s, so a sign-in that merely ran into its own limit could not pass.
    // The sentence also differs from the one for an exceeded delay.
    EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 5s);
    EXPECT_EQ(ended, std::unexpected(std::string("attente de la connexion arrêtée")));

    FakeAppHandle later;
    // The end of the waits is lasting: nothing is reset in between, and a new sign-in gets the
    // same answer without opening its browser.
    EXPECT_EQ(login(*state, later, 60s), std::unexpected(std::string("attente de la connexion arrêtée")));
    later.browser.finish();
    EXPECT_TRUE(later.browser.opened().empty());
    // Neither of the two sign-ins published a client; the one from SetUp is still there.
    EXPECT_EQ(state->signed_in_client()->base_url, kPreviousBase);
    EXPECT_EQ(credentials.size(), 0u);
    // Checked last, after both attempts, so a lock kept by either of them would show.
    EXPECT_TRUE(sync_lock_free());
}

}  // namespace
}  // namespace zorvik::app
