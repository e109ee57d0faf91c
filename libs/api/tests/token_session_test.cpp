// Token session: token claims, token replies, acceptance rules, the refresh-token grant and the
// forced refresh.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/auth.hpp"
#include "api/client.hpp"
#include "api/credentials.hpp"
#include "auth_support.hpp"

namespace zorvik::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::base64url;
using testing::LogCapture;
using testing::make_jwt;
using testing::ManualClock;
using testing::RecordingPersister;
using testing::respond;

// ---- claims -------------------------------------------------------------------------------

TEST(JwtClaims, ReadsThePayloadSegmentOrSaysWhyNot) {
    const std::string object = base64url(R"({"sub":"u1","n":[1,2]})");
    struct Case {
        std::string token;
        std::optional<json> claims;
        std::string error;  // the Auth text when refused
    };
    // Only the segment after the first dot is decoded: the header may be anything, even empty, and
    // the signature may be missing or followed by more segments. The payload may be any JSON
    // value, since the demand for an object with a subject comes later, in
    // accept_token_response(). Offsets count from the start of the payload: in "h.ey+J" the '+',
    // byte 43, is at 2. "eB" is refused because two characters carry 12 bits for one byte, and the
    // 4 bits left over must be zero, while B ends in 0001.
    const std::vector<Case> cases{
        {"h." + object + ".sig", json{{"sub", "u1"}, {"n", {1, 2}}}, {}},
        {"h." + object, json{{"sub", "u1"}, {"n", {1, 2}}}, {}},
        {"h." + object + ".sig.more", json{{"sub", "u1"}, {"n", {1, 2}}}, {}},
        {"." + base64url(" [1, \"a\"]\n"), json{1, "a"}, {}},
        {"h." + base64url("\"texte\""), json("texte"), {}},
        {"sans-point", std::nullopt, "JWT malformé"},
        {"", std::nullopt, "JWT malformé"},
        {"h." + base64url(R"({"a":1})") + "==", std::nullopt, "payload JWT illisible: Invalid padding"},
        {"h.ey+J", std::nullopt, "payload JWT illisible: Invalid symbol 43, offset 2."},
        {"h.ey=J", std::nullopt, "payload JWT illisible: Invalid symbol 61, offset 2."},
        {"h.eyJ/", std::nullopt, "payload JWT illisible: Invalid symbol 47, offset 3."},
        {"h.eyJhI", std::nullopt, "payload JWT illisible: Invalid input length: 5"},
        {"h.eB", std::nullopt, "payload JWT illisible: Invalid last symbol 66, offset 1."},
        {"h.eyJ", std::nullopt, "payload JWT illisible: Invalid last symbol 74, offset 2."},
        {"h.", std::nullopt, "claims JWT invalides: EOF while parsing a value at line 1 column 0"},
        {"h." + base64url("pas du json"), std::nullopt,
         "claims JWT invalides: expected value at line 1 column 1"},
        {"h." + base64url(R"({"sub":"a"} x)"), std::nullopt,
         "claims JWT invalides: trailing characters at line 1 column 13"},
        {"h." + base64url("\xEF\xBB\xBF{}"), std::nullopt,
         "claims JWT invalides: expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto claims = decode_jwt_claims(c.token);
        if (c.claims) {
            // ASSERT ends the test here, because reading the value of a refused result in the next
            // line would be undefined.
            ASSERT_TRUE(claims) << c.token << ": " << claims.error();
            EXPECT_EQ(*claims, *c.claims) << c.token;
        } else {
            ASSERT_FALSE(claims) << c.token;
            EXPECT_EQ(claims.error(), ApiError::auth(c.error)) << c.token;
        }
    }
}

// ---- token replies ------------------------------------------------------------------------

TEST(TokenReplies, AreReadStrictly) {
    struct Case {
        std::string text;
        std::optional<TokenResponse> reply;
        std::string error;
    };
    // refresh_token and expires_in may be absent or null, and both read as nullopt; an empty
    // refresh_token stays an empty string, a difference the acceptance rules depend on. expires_in
    // must be written as an unsigned integer: 3e2 is refused although it equals 300, and one more
    // than UINT64_MAX already counts as floating point. Columns count from 1, so a missing field
    // is reported at the closing brace, column 21 for the 21 characters of {"refresh_token":"r"}.
    const std::vector<Case> cases{
        {R"({"access_token":"a","refresh_token":"r","expires_in":300,"token_type":"Bearer"})",
         TokenResponse{"a", "r", 300},
         {}},
        {R"( {"access_token":"a","refresh_token":null,"expires_in":null} )",
         TokenResponse{"a", std::nullopt, std::nullopt},
         {}},
        {R"({"access_token":"a","expires_in":18446744073709551615})",
         TokenResponse{"a", std::nullopt, UINT64_MAX},
         {}},
        {R"({"access_token":"a","refresh_token":""})", TokenResponse{"a", "", std::nullopt}, {}},
        {R"({"refresh_token":"r"})", std::nullopt, "missing field `access_token` at line 1 column 21"},
        {R"({"access_token":5})", std::nullopt,
         "invalid type: integer `5`, expected a string at line 1 column 17"},
        {R"({"access_token":null})", std::nullopt,
         "invalid type: null, expected a string at line 1 column 20"},
        {R"({"access_token":"a","expires_in":-1})", std::nullopt,
         "invalid value: integer `-1`, expected u64 at line 1 column 35"},
        {R"({"access_token":"a","expires_in":1.5})", std::nullopt,
         "invalid type: floating point `1.5`, expected u64 at line 1 column 36"},
        {R"({"access_token":"a","expires_in":3e2})", std::nullopt,
         "invalid type: floating point `300.0`, expected u64 at line 1 column 36"},
        {R"({"access_token":"a","expires_in":18446744073709551616})", std::nullopt,
         "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 53"},
        {R"({"access_token":"a","expires_in":"300"})", std::nullopt,
         "invalid type: string \"300\", expected u64 at line 1 column 38"},
        {R"({"access_token":"a","access_token":"b"})", std::nullopt,
         "duplicate field `access_token` at line 1 column 34"},
        {R"({"access_token":"a"} {})", std::nullopt, "trailing characters at line 1 column 22"},
        {R"(["a","r",300])", std::nullopt,
         "invalid type: sequence, expected struct TokenResponse at line 1 column 1"},
        {"\xEF\xBB\xBF{\"access_token\":\"a\"}", std::nullopt, "expected value at line 1 column 1"},
        {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        auto reply = parse_token_response(c.text);
        if (c.reply) {
            ASSERT_TRUE(reply) << c.text << ": " << reply.error();
            EXPECT_EQ(reply->access_token, c.reply->access_token) << c.text;
            EXPECT_EQ(reply->refresh_token, c.reply->refresh_token) << c.text;
            EXPECT_EQ(reply->expires_in, c.reply->expires_in) << c.text;
        } else {
            ASSERT_FALSE(reply) << c.text;
            // The error is bare text here; the refresh grant puts "réponse refresh invalide: " in
            // front of it, as the refusal cases further down expect.
            EXPECT_EQ(reply.error(), c.error) << c.text;
        }
    }
}

// ---- acceptance ---------------------------------------------------------------------------

const std::string kIssuer = "https://id.example.com/realms/z";
// Built from kIssuer at start-up, so it must stay below it: globals of one source file are
// initialised in the order they are written.
const std::string kTokenEndpoint = kIssuer + "/protocol/openid-connect/token";

// Issuer and token endpoint are different strings, which lets a test tell which of the two went
// into a check or an account key.
OidcConfig offline_config() {
    OidcConfig config;
    config.authorization_endpoint = kIssuer + "/protocol/openid-connect/auth";
    config.token_endpoint = kTokenEndpoint;
    config.client_id = "zorvik-desktop";
    config.issuer = kIssuer;
    return config;
}

class Acceptance : public ::testing::Test {
  protected:
    // Each call gives a new session with no tokens and generation 0. It reads time from the
    // fixture's clock, so expiry times can be compared exactly.
    std::shared_ptr<AuthSession> make_session(OidcConfig config = offline_config()) {
        return std::make_shared<AuthSession>(std::move(config), http_client_builder().build(),
                                             clock.as_function());
    }
    // No test hands this object to a session: constructing it is enough for the session code to
    // send its stores there.
    RecordingPersister persister;
    ManualClock clock;
};

TEST_F(Acceptance, ChecksSubjectIssuerAndAccountBeforeChangingAnything) {
    struct Case {
        std::string name;
        json claims;
        std::optional<std::string> account;
        std::string error;  // empty: accepted
    };
    // The subject must be a non-empty string. The issuer is compared character for character, so
    // one trailing slash is a mismatch, but a token whose iss is missing or not a string passes.
    // An account key has the form issuer|subject, where the issuer part may be the configured
    // issuer or the token endpoint. A key without a bar, the empty one included, is not compared
    // with the subject, which is why u2 passes there.
    const std::vector<Case> cases{
        {"no_sub", json{{"iss", kIssuer}}, std::nullopt, "identité OIDC absente"},
        {"empty_sub", json{{"sub", ""}}, std::nullopt, "identité OIDC absente"},
        {"numeric_sub", json{{"sub", 42}}, std::nullopt, "identité OIDC absente"},
        {"claims_not_an_object", json::array({"sub", "u1"}), std::nullopt, "identité OIDC absente"},
        {"other_issuer", json{{"sub", "u1"}, {"iss", kIssuer + "/"}}, std::nullopt,
         "émetteur du jeton inattendu"},
        {"same_issuer", json{{"sub", "u1"}, {"iss", kIssuer}}, std::nullopt, ""},
        {"no_issuer", json{{"sub", "u1"}}, std::nullopt, ""},
        {"numeric_issuer", json{{"sub", "u1"}, {"iss", 7}}, std::nullopt, ""},
        {"account_of_this_subject", json{{"sub", "u1"}}, kIssuer + "|u1", ""},
        {"account_named_by_token_endpoint", json{{"sub", "u1"}}, kTokenEndpoint + "|u1", ""},
        {"account_of_another_subject", json{{"sub", "u2"}}, kIssuer + "|u1",
         "la session renouvelée appartient à un autre compte"},
        {"account_of_another_issuer", json{{"sub", "u1"}}, "https://autre.example.com|u1",
         "la session renouvelée appartient à un autre compte"},
        {"account_key_without_bar", json{{"sub", "u2"}}, "ancien-compte", ""},
        {"empty_account_key", json{{"sub", "u2"}}, "", ""},
    };
    for (const auto& c : cases) {
        // A new session for each case, so the generation checked below counts this case's reply
        // alone.
        auto session = make_session();
        *session->account.lock() = c.account;
        *session->tokens.lock() = TokenState{"old-access", "old-refresh", clock.now()};
        auto accepted =
            accept_token_response(*session, TokenResponse{make_jwt(c.claims), "new-refresh", 300});
        // Copies the state out, so the lock is held for this statement only and not during the
        // checks.
        const auto tokens = *session->tokens.lock();
        if (c.error.empty()) {
            ASSERT_TRUE(accepted) << c.name << ": " << accepted.error();
            EXPECT_EQ(session->generation.load(), 1u) << c.name;
            EXPECT_EQ(tokens->refresh_token, "new-refresh") << c.name;
        } else {
            ASSERT_FALSE(accepted) << c.name;
            EXPECT_EQ(accepted.error(), ApiError::auth(c.error)) << c.name;
            // A refusal must leave no trace: the generation and both old tokens are as they were
            // before the call.
            EXPECT_EQ(session->generation.load(), 0u) << c.name;
            EXPECT_EQ(tokens->access_token, "old-access") << c.name;
            EXPECT_EQ(tokens->refresh_token, "old-refresh") << c.name;
        }
    }
}

TEST_F(Acceptance, ExpectedIssuerIsTheTokenEndpointWhenTheConfigurationHasNone) {
    OidcConfig config = offline_config();
    // Without a configured issuer, the token endpoint stands in for it twice: in the comparison
    // with iss and in the account key. A key stored by such a configuration therefore names the
    // endpoint, the form that the case account_named_by_token_endpoint accepts.
    config.issuer.reset();
    auto session = make_session(config);
    const std::string token = make_jwt({{"sub", "u1"}, {"iss", kTokenEndpoint}});
    ASSERT_TRUE(accept_token_response(*session, TokenResponse{token, "r", 300}));
    EXPECT_EQ(account_key_from_token(*session), kTokenEndpoint + "|u1");
}

TEST_F(Acceptance, LifetimeIsCappedAndDefaultsToOneMinute) {
    struct Case {
        std::optional<std::uint64_t> expires_in;
        std::chrono::seconds lifetime;
    };
    // An absent lifetime means 60 s, but an explicit 0 stays 0 and expires at once. Anything above
    // 86,400 s, one day, is cut to that. The cap has to come before the conversion to a signed
    // duration, in which UINT64_MAX would turn negative.
    for (const Case& c : std::vector<Case>{{std::nullopt, 60s},
                                           {0, 0s},
                                           {300, 300s},
                                           {86'400, 86'400s},
                                           {1'000'000, 86'400s},
                                           {UINT64_MAX, 86'400s}}) {
        auto session = make_session();
        // Moves time on after the session is built, so an expiry counted from the session's
        // creation would come out 5 s short. The clock is shared by the cases and keeps advancing,
        // hence the new accepted_at each round.
        clock.advance(5s);
        const auto accepted_at = clock.now();
        ASSERT_TRUE(
            accept_token_response(*session, TokenResponse{make_jwt({{"sub", "u1"}}), "r", c.expires_in}));
        EXPECT_EQ(session->tokens.lock()->value().expires_at, accepted_at + c.lifetime)
            << c.expires_in.value_or(0);
    }
}

TEST_F(Acceptance, KeepsAndStoresTheRightRefreshToken) {
    struct Case {
        std::string name;
        std::optional<std::string> previous;  // refresh token held before, when tokens are held
        std::optional<std::string> account;
        std::optional<std::string> reply_refresh;
        std::string kept;
        std::vector<RecordingPersister::Call> stored;
    };
    const std::string key = kIssuer + "|u1";
    // A reply without a refresh token keeps the previous one and stores it again; a reply with an
    // empty one replaces the previous one by the empty string and stores nothing. Storing needs an
    // account key and a non-empty token. An empty key still counts as a key, and it is passed on
    // as held, never rebuilt from the token: "ancien" is stored as "ancien".
    const std::vector<Case> cases{
        {"rotated", "r-old", key, "r-new", "r-new", {{key, "r-new"}}},
        {"reply_without_refresh_keeps_previous_and_stores_it_again",
         "r-old",
         key,
         std::nullopt,
         "r-old",
         {{key, "r-old"}}},
        {"empty_refresh_kept_and_not_stored", "r-old", key, "", "", {}},
        {"nothing_to_keep", std::nullopt, key, std::nullopt, "", {}},
        {"no_account_key_nothing_stored", std::nullopt, std::nullopt, "r-new", "r-new", {}},
        {"empty_account_key_still_stored", std::nullopt, "", "r-new", "r-new", {{"", "r-new"}}},
        {"old_style_key_stored_as_it_is", std::nullopt, "ancien", "r-new", "r-new", {{"ancien", "r-new"}}},
    };
    for (const auto& c : cases) {
        // Takes over from the fixture's persister with an empty list, so each case sees its own
        // stores only.
        RecordingPersister recorder;
        auto session = make_session();
        *session->account.lock() = c.account;
        // Without a previous token the session holds no TokenState at all, which is how a first
        // sign-in starts.
        if (c.previous) *session->tokens.lock() = TokenState{"a-old", *c.previous, clock.now()};
        ASSERT_TRUE(
            accept_token_response(*session, TokenResponse{make_jwt({{"sub", "u1"}}), c.reply_refresh, 300}))
            << c.name;
        EXPECT_EQ(session->tokens.lock()->value().refresh_token, c.kept) << c.name;
        EXPECT_EQ(recorder.calls(), c.stored) << c.name;
    }
}

TEST_F(Acceptance, PersisterFailureKeepsTheNewTokensAndSaysSo) {
    persister.fail_with("trousseau indisponible: pas de service");
    LogCapture log;
    auto session = make_session();
    *session->account.lock() = kIssuer + "|u1";
    const std::string token = make_jwt({{"sub", "u1"}});
    // The store comes last, after the tokens are replaced and the generation raised. An error from
    // this call therefore does not mean that the old tokens are still held: the session goes on
    // with the new ones, and only the stored copy is behind. The caller gets a fixed sentence,
    // while the persister's own text goes to the log.
    auto accepted = accept_token_response(*session, TokenResponse{token, "r-secret", 300});
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error(),
              ApiError::protocol("Impossible d'enregistrer la session dans le trousseau de cet appareil."));
    EXPECT_EQ(session->tokens.lock()->value().access_token, token);
    EXPECT_EQ(session->generation.load(), 1u);
    EXPECT_EQ(
        log.lines(),
        std::vector<std::string>{
            "warning zorvik_api::auth échec écriture trousseau: trousseau indisponible: pas de service"});
}

TEST_F(Acceptance, WithoutPersisterNothingIsStored) {
    // Removes the recorder that the fixture installed. Having no persister is not an error, unlike
    // having one that fails.
    reset_session_persister_for_tests();
    auto session = make_session();
    *session->account.lock() = kIssuer + "|u1";
    EXPECT_TRUE(accept_token_response(*session, TokenResponse{make_jwt({{"sub", "u1"}}), "r", 300}));
    EXPECT_TRUE(persister.calls().empty());
}

TEST_F(Acceptance, FirstPersisterWins) {
    std::vector<std::string> later;
    // A persister is already installed by the fixture, so this call changes nothing. Replacing one
    // takes reset_session_persister_for_tests() first.
    set_session_persister(
        [&later](std::string_view, std::string_view token) -> std::expected<void, std::string> {
            later.emplace_back(token);
            return {};
        });
    auto session = make_session();
    *session->account.lock() = kIssuer + "|u1";
    ASSERT_TRUE(accept_token_response(*session, TokenResponse{make_jwt({{"sub", "u1"}}), "r", 300}));
    EXPECT_EQ(persister.calls().size(), 1u);
    EXPECT_TRUE(later.empty());
}

TEST_F(Acceptance, AccountKeyOfTheHeldToken) {
    auto session = make_session();
    // Holding no tokens is an expired session. Holding an empty access token, as a restored
    // session does before its first refresh, is a malformed JWT instead.
    EXPECT_EQ(account_key_from_token(*session), std::unexpected(ApiError::session_expired()));
    *session->tokens.lock() = TokenState{make_jwt(json::array()), "r", clock.now()};
    EXPECT_EQ(account_key_from_token(*session), std::unexpected(ApiError::auth("identité OIDC absente")));
    *session->tokens.lock() = TokenState{"", "r", clock.now()};
    EXPECT_EQ(account_key_from_token(*session), std::unexpected(ApiError::auth("JWT malformé")));
    *session->tokens.lock() = TokenState{make_jwt({{"sub", "u1"}, {"iss", "ignoré ici"}}), "r", clock.now()};
    // The issuer in the key comes from the configuration; the token's own iss is not read here, so
    // a different one changes nothing.
    EXPECT_EQ(account_key_from_token(*session), kIssuer + "|u1");
}

// ---- refresh grant against the fake provider ---------------------------------------------

class Refresh : public testing::SignedInTest {};

TEST_F(Refresh, RotatesTheRefreshTokenAndStoresTheNewOne) {
    // sign_in() leaves the session at generation 1 with one store recorded, so the counts of 2
    // below are one for the sign-in and one for the refresh.
    sign_in();
    const std::string first_refresh = issued.refresh_token;
    {
        // refresh_session() is called with refresh_lock held by its caller. force_refresh() takes
        // the lock itself, so the tests call it without.
        std::lock_guard hold(session->refresh_lock);
        ASSERT_TRUE(refresh_session(*session));
    }
    const auto requests = refresh_requests();
    ASSERT_EQ(requests.size(), 1u);
    // The client names itself by client_id in the body and sends no Authorization header, so the
    // access token being replaced does not travel with the grant.
    EXPECT_EQ(requests[0].body_head,
              "grant_type=refresh_token&client_id=zorvik-desktop&refresh_token=" + first_refresh);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);

    const auto now = tokens();
    ASSERT_TRUE(now);
    EXPECT_NE(now->refresh_token, first_refresh);
    EXPECT_NE(now->access_token, issued.access_token);
    EXPECT_EQ(now->expires_at, clock.now() + 300s);
    EXPECT_EQ(session->generation.load(), 2u);
    const auto stored = persister.calls();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored.back(), (RecordingPersister::Call{account_key, now->refresh_token}));
}

TEST_F(Refresh, CredentialStoreKeepsTheRotatedToken) {
    MemoryCredentialStore store;
    // The fixture's persister must go first, since a second registration would be ignored and the
    // store would stay empty.
    reset_session_persister_for_tests();
    set_session_persister([&store](std::string_view account, std::string_view token) {
        return write_secret(store, account, token);
    });
    sign_in();
    EXPECT_EQ(read_secret(store, account_key), issued.refresh_token);
    ASSERT_TRUE(force_refresh(*session));
    EXPECT_EQ(read_secret(store, account_key), tokens()->refresh_token);
    EXPECT_NE(tokens()->refresh_token, issued.refresh_token);
    // The rotated token overwrites the old one under the same account key, so no spent token is
    // left beside it.
    EXPECT_EQ(store.size(), 1u);
    // The installed lambda refers to the local store, so it has to be removed before the store is
    // destroyed.
    reset_session_persister_for_tests();
}

TEST_F(Refresh, WithoutTokensSendsNothing) {
    std::lock_guard hold(session->refresh_lock);
    // The missing session is noticed before anything is sent, as the empty request list shows.
    EXPECT_EQ(refresh_session(*session), std::unexpected(ApiError::session_expired()));
    EXPECT_TRUE(drive.requests().empty());
}

struct RefusalCase {
    std::string name;
    unsigned status;
    std::string body;
    ApiError error;
    // Whether the refusal ends the session. When false, both old tokens must survive, so that a
    // later attempt can still use them.
    bool tokens_emptied;
};

// Found by GoogleTest through the argument's type; without it, a failing case would be printed as
// raw bytes instead of by name.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class RefreshRefusals : public testing::SignedInTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefreshRefusals, EmptyTheTokensOnlyWhenTheGrantIsDead) {
    const auto& c = GetParam();
    sign_in();
    const auto before = tokens();
    // Injected after sign_in(), so the prepared reply meets the refresh and not the sign-in.
    drive.inject_fault(respond("POST", testing::kTokenPath, c.status, c.body));
    LogCapture log;
    {
        std::lock_guard hold(session->refresh_lock);
        auto refreshed = refresh_session(*session);
        ASSERT_FALSE(refreshed);
        EXPECT_EQ(refreshed.error(), c.error) << refreshed.error();
    }
    if (c.tokens_emptied) {
        EXPECT_FALSE(tokens());
    } else {
        ASSERT_TRUE(tokens());
        EXPECT_EQ(tokens()->access_token, before->access_token);
        EXPECT_EQ(tokens()->refresh_token, before->refresh_token);
    }
    // Still 1 even when the tokens were emptied: the generation counts accepted replies, not
    // changes of state.
    EXPECT_EQ(session->generation.load(), 1u);
    // A refused status is logged by its number alone, without the body. The 200 cases fail later,
    // when the reply is read or its token checked, so this line is not expected for them.
    if (c.status != 200) {
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   fmt::format("warning zorvik_api::auth refresh refusé ({})", c.status)});
    }
}

// Two refusals end the session: status 400 with invalid_grant, and 401, here even with an HTML
// body. The same invalid_grant under 403 does not, nor do a 503 or a 200 whose content can't be
// used. An OAuth error code becomes the text of a refused error; a body that is not one is quoted
// in unexpected_response. Case names become part of the test names, so they are limited to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Statuses, RefreshRefusals,
    ::testing::Values(
        RefusalCase{"invalid_grant", 400, R"({"error":"invalid_grant"})", ApiError::session_expired(), true},
        RefusalCase{"other_oauth_error", 400, R"({"error":"invalid_request"})",
                    ApiError::refused(400, "invalid_request"), false},
        RefusalCase{"bad_request_without_error", 400, "", ApiError::refused(400, "requête refusée"), false},
        RefusalCase{"invalid_grant_with_another_status", 403, R"({"error":"invalid_grant"})",
                    ApiError::refused(403, "invalid_grant"), false},
        RefusalCase{"unauthorized_html", 401, "<html><body>Non autorisé</body></html>",
                    ApiError::session_expired(), true},
        RefusalCase{"unavailable", 503, "maintenance", ApiError::unexpected_response(503, "maintenance"),
                    false},
        RefusalCase{
            "ok_but_not_a_token_reply", 200, R"({"token_type":"Bearer"})",
            ApiError::auth("réponse refresh invalide: missing field `access_token` at line 1 column 23"),
            false},
        RefusalCase{"ok_but_html", 200, "<html></html>",
                    ApiError::auth("réponse refresh invalide: expected value at line 1 column 1"), false},
        RefusalCase{"ok_with_unreadable_token", 200, R"({"access_token":"opaque"})",
                    ApiError::auth("JWT malformé"), false}),
    [](const auto& info) { return info.param.name; });

TEST_F(Refresh, TokensNeverReachErrorsOrLogs) {
    sign_in();
    const std::string refresh = issued.refresh_token;
    LogCapture log;
    // A provider that echoes what it received into its error page.
    drive.inject_fault(respond("POST", testing::kTokenPath, 500, "refresh_token=" + refresh + " refusé"));
    // An unexpected success is turned into an error that neither comparison below expects, so the
    // check fails cleanly instead of reading an error that isn't there.
    const auto refresh_error = [this] {
        std::lock_guard hold(session->refresh_lock);
        auto refreshed = refresh_session(*session);
        return refreshed ? ApiError::protocol("accepté") : refreshed.error();
    };
    // The refresh token is replaced by [masqué] before the body becomes error text; the rest of
    // the body is kept. The fault serves one request, so the next call reaches the provider
    // itself, which then refuses the revoked token.
    EXPECT_EQ(refresh_error(), ApiError::unexpected_response(500, "refresh_token=[masqué] refusé"));
    drive.revoke_tokens();
    EXPECT_EQ(refresh_error(), ApiError::session_expired());
    const std::string logged = log.text();
    EXPECT_EQ(logged.find(refresh), std::string::npos) << logged;
    EXPECT_EQ(logged.find(issued.access_token), std::string::npos) << logged;
}

// The grant's body carries the refresh token: a redirect, which would send it again wherever the
// reply points, is a refusal.
TEST_F(Refresh, ARedirectIsARefusalAndTheGrantIsNotSentAgain) {
    // 307 and 308 are the redirects that make a client repeat the same method and body.
    for (const unsigned status : {307u, 308u}) {
        SCOPED_TRACE(status);
        sign_in();
        const auto before = tokens();
        auto fault = respond("POST", testing::kTokenPath, status, "ailleurs");
        // Points back at the same provider, so a redirect that was followed would show up as a
        // second refresh request.
        fault.headers = {{"Location", drive.base_url() + testing::kTokenPath}};
        drive.inject_fault(fault);
        EXPECT_EQ(force_refresh(*session), std::unexpected(ApiError::unexpected_response(status, "ailleurs")));
        EXPECT_EQ(refresh_requests().size(), 1u);
        ASSERT_TRUE(tokens());
        EXPECT_EQ(tokens()->refresh_token, before->refresh_token);
    }
}

// Whether thread `tid` of this process sleeps in a futex: blocked on a lock, once it has started
// taking one.
bool waits_for_a_lock(pid_t tid) {
    // On Linux this file starts with the number of the system call the thread is blocked in. For a
    // running thread it holds the word "running", so reading a number fails and the answer is
    // false, as it is when the file can't be opened.
    std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return call >> number && number == SYS_futex;
}

// Two callers wait for the refresh lock, which the test holds until both are queued.
TEST_F(Refresh, ForcedRefreshesThatQueueShareOneSuccessfulGrant) {
    struct Case {
        std::string name;
        bool first_fails;
        std::size_t grants;
        std::uint64_t generation;
    };
    // When the first grant succeeds, the second caller finds the session renewed during its wait
    // and reports success without a request: 1 grant, generation 2. When the first fails, nothing
    // was renewed, so the second sends its own: 2 grants, but one accepted reply and again
    // generation 2.
    for (const Case& c : std::vector<Case>{{"first_succeeds", false, 1, 2}, {"first_fails", true, 2, 2}}) {
        sign_in();
        // Both rounds expect to end at 2, so each starts from 1, whatever the round before left.
        session->generation = 1;
        if (c.first_fails) drive.inject_fault(respond("POST", testing::kTokenPath, 503, "occupé"));
        std::vector<std::expected<void, ApiError>> results(2);
        {
            std::unique_lock hold(session->refresh_lock);
            // Zero means that the thread has not yet published its id.
            std::atomic<pid_t> tids[2] = {0, 0};
            const auto caller = [&](int n) {
                // n is copied because it is a parameter of the outer lambda, gone once that
                // returns; the rest is captured by reference and outlives the threads.
                return [&, n] {
                    // The kernel's thread id, the one used under /proc, which std::thread::id does
                    // not give.
                    tids[n] = ::gettid();
                    results[static_cast<std::size_t>(n)] = force_refresh(*session);
                };
            };
            std::jthread a(caller(0));
            std::jthread b(caller(1));
            // Both queued: each waits for the lock, whatever the load on the machine.
            const auto deadline = std::chrono::steady_clock::now() + 1min;
            for (const auto& tid : tids) {
                // Letting go too early would break the count: a caller arriving after the first
                // had finished would not have queued and could send a grant of its own. The
                // deadline keeps a failure from hanging the test.
                while ((tid == 0 || !waits_for_a_lock(tid)) && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(1ms);
                }
                // EXPECT and not ASSERT: an early return would destroy the jthreads, which join,
                // while hold still has the lock they wait for.
                EXPECT_TRUE(tid != 0 && waits_for_a_lock(tid)) << c.name << ": a caller never queued";
            }
            // Must come before the end of the scope. The jthreads are declared after hold and so
            // are joined before it is released; without this line the join would never end.
            hold.unlock();
        }
        EXPECT_EQ(refresh_requests().size(), c.grants) << c.name;
        EXPECT_EQ(session->generation.load(), c.generation) << c.name;
        // Both threads were joined at the end of the block above, so results can be read without a
        // lock.
        const auto successes =
            std::count_if(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
        EXPECT_EQ(successes, c.first_fails ? 1 : 2) << c.name;
        drive.clear_faults();
    }
}

TEST_F(Refresh, ForcedRefreshOfARestoredSession) {
    // A restore installs the stored refresh token with an empty access token, then forces.
    sign_in();
    *session->tokens.lock() = TokenState{"", issued.refresh_token, clock.now()};
    // Only the refresh token is needed: an empty access token does not count as a missing session.
    ASSERT_TRUE(force_refresh(*session));
    ASSERT_TRUE(tokens());
    EXPECT_FALSE(tokens()->access_token.empty());
    EXPECT_EQ(refresh_requests().size(), 1u);
    EXPECT_EQ(account_key_from_token(*session), account_key);
}

}  // namespace
}  // namespace zorvik::api
