// The identity provider: authorization redirects, the code exchange with PKCE, refresh-token
// rotation, revocation, and the bearer checks of the drive API.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "fixture.hpp"

namespace zorvik::testing {
namespace {

using nlohmann::json;

// Plays the part of a desktop client against the fake identity provider. A test asks for
// authorization, takes the code from the redirect, exchanges it for tokens together with the PKCE
// verifier, and then tries the tokens on the drive API. Each step has a helper that starts from
// valid values, so that a test can change one field and see that field refused. The verifier held
// by the fixture ties the steps together: its hash goes out with the authorization and the
// verifier itself with the exchange. Other tests begin from the session that the base fixture has
// already signed in.
constexpr const char* kRedirect = "http://127.0.0.1:50123/callback";

// Keeps the valid parameters as maps, so that a test can replace or erase a field by name before
// sending.
class IdentityTest : public FakeDriveTest {
protected:
    // Addresses are read from the discovery document at each call, as a client would find them,
    // rather than written into the tests.
    std::string endpoint(const char* key) const { return drive.discovery()[key].get<std::string>(); }

    // The challenge is the base64url form of the raw SHA-256 digest of the verifier, not of its
    // hex text. The offline_access scope is what later earns a refresh token.
    std::map<std::string, std::string> authorize_params() const {
        return {{"response_type", "code"},
                {"prompt", "login"},
                {"client_id", "zorvik-desktop"},
                {"redirect_uri", kRedirect},
                {"scope", "openid profile email offline_access"},
                {"state", "etat-123"},
                {"code_challenge", fake::base64url_encode(fake::sha256_raw(verifier))},
                {"code_challenge_method", "S256"}};
    }

    // Returns the redirect itself instead of following it, so tests can read its status and
    // Location.
    HttpResponse authorize(const std::map<std::string, std::string>& params) const {
        std::vector<std::pair<std::string, std::string>> pairs(params.begin(), params.end());
        return http_get(endpoint("authorization_endpoint") + "?" + form_encode(pairs));
    }

    // The code from a successful authorization.
    std::string code(std::map<std::string, std::string> params = {}) const {
        auto all = authorize_params();
        // Given values replace the defaults one by one; the rest stays valid.
        for (auto& [k, v] : params) all[k] = v;
        const auto res = authorize(all);
        EXPECT_EQ(res.status, 302u) << res.body;
        // at() throws when the redirect carries no code, which fails the test here rather than
        // later with an empty code.
        return query_params(res.header("Location").value_or("")).at("code");
    }

    // The redirect address must repeat the one used for the authorization, and the verifier must
    // be the one whose hash was sent there.
    std::map<std::string, std::string> exchange_fields(const std::string& c) const {
        return {{"grant_type", "authorization_code"},
                {"client_id", "zorvik-desktop"},
                {"code", c},
                {"redirect_uri", kRedirect},
                {"code_verifier", verifier}};
    }

    HttpResponse token(const std::map<std::string, std::string>& fields) const {
        return http_post_form(endpoint("token_endpoint"),
                              std::vector<std::pair<std::string, std::string>>(fields.begin(), fields.end()));
    }

    // The client can be changed to present a refresh token under a client it was not issued to.
    HttpResponse refresh(const std::string& refresh_token, const std::string& client = "zorvik-desktop") const {
        return token({{"grant_type", "refresh_token"}, {"client_id", client}, {"refresh_token", refresh_token}});
    }

    // A simple probe for whether an access token is accepted. It takes the token as an argument,
    // so tests can try one other than the fixture's own.
    HttpResponse me(const std::string& access_token) const {
        return http_get(url("/api/v1/accounts/me/"), {{"Authorization", "Bearer " + access_token}});
    }

    // Drawn anew for each test and then left alone, so that challenge and verifier match across
    // calls.
    std::string verifier = fake::random_token(48);
};

TEST_F(IdentityTest, AuthorizationRefusalsThatMustNotRedirect) {
    struct Case {
        const char* what;
        const char* key;
        const char* value;
    };
    // In these cases the client or the redirect address itself cannot be relied on, so the answer
    // must be a plain 400. Sending a Location would direct the browser to an address that was
    // never accepted. The 127.0.0.1.exemple.test case catches a check that compares only the start
    // of the host.
    const Case cases[] = {
        {"unknown client", "client_id", "inconnu"},
        {"https redirect elsewhere", "redirect_uri", "https://exemple.test/callback"},
        {"http redirect to another host", "redirect_uri", "http://192.168.1.5:8080/callback"},
        {"host that only starts like the loopback", "redirect_uri", "http://127.0.0.1.exemple.test/callback"},
        {"credentials in the redirect", "redirect_uri", "http://user@127.0.0.1:8080/callback"},
        {"fragment in the redirect", "redirect_uri", "http://127.0.0.1:8080/callback#x"},
    };
    for (const auto& c : cases) {
        auto params = authorize_params();
        // One parameter is replaced per case, so the refusal can be traced to it.
        params[c.key] = c.value;
        const auto res = authorize(params);
        EXPECT_EQ(res.status, 400u) << c.what;
        EXPECT_FALSE(res.header("Location").has_value()) << c.what;
    }
}

TEST_F(IdentityTest, AuthorizationErrorsGoBackToTheClientWithState) {
    struct Case {
        const char* what;
        // A function rather than a key and value, because one case removes a parameter instead of
        // changing it.
        std::function<void(std::map<std::string, std::string>&)> change;
        const char* error;
    };
    // Client and redirect address are valid here, so the error can travel back to the client in
    // the redirect. Only S256 passes as a method, and a challenge as short as "abc" is refused
    // even though the method is right.
    const Case cases[] = {
        {"token flow", [](auto& p) { p["response_type"] = "token"; }, "unsupported_response_type"},
        {"no challenge", [](auto& p) { p.erase("code_challenge"); }, "invalid_request"},
        {"plain method", [](auto& p) { p["code_challenge_method"] = "plain"; }, "invalid_request"},
        {"short challenge", [](auto& p) { p["code_challenge"] = "abc"; }, "invalid_request"},
        {"no openid scope", [](auto& p) { p["scope"] = "profile"; }, "invalid_scope"},
    };
    for (const auto& c : cases) {
        auto params = authorize_params();
        c.change(params);
        const auto res = authorize(params);
        ASSERT_EQ(res.status, 302u) << c.what;
        const std::string location = res.header("Location").value_or("");
        // rfind with position 0 looks for a match at the start alone, which makes this a prefix
        // check.
        EXPECT_EQ(location.rfind(std::string(kRedirect) + "?", 0), 0u) << c.what;
        const auto q = query_params(location);
        EXPECT_EQ(q.count("code"), 0u) << c.what;
        EXPECT_EQ(q.at("error"), c.error) << c.what;
        // The state must come back unchanged even on an error, since the client uses it to pair
        // the answer with its request.
        EXPECT_EQ(q.at("state"), "etat-123") << c.what;
    }
}

TEST_F(IdentityTest, DeniedAuthorizationsRedirectWithTheChosenError) {
    // The count of 1 limits the denial to the next authorization, so the call to code() afterwards
    // succeeds.
    drive.deny_authorizations("access_denied", 1);
    const auto denied = authorize(authorize_params());
    ASSERT_EQ(denied.status, 302u);
    EXPECT_EQ(query_params(denied.header("Location").value_or("")).at("error"), "access_denied");
    // Only the next one was denied.
    EXPECT_FALSE(code().empty());
}

TEST_F(IdentityTest, CodeExchangeRefusals) {
    struct Case {
        const char* what;
        const char* key;
        const char* value;  // nullptr: field left out
        unsigned status;
        const char* error;
    };
    // A known client with someone else's code gets 400 invalid_grant, while a client that does not
    // exist gets 401 invalid_client. A missing verifier is treated like a wrong one.
    const Case cases[] = {
        {"wrong verifier", "code_verifier", "ceci-n-est-pas-le-bon-verificateur-de-code-pkce-0123456789", 400,
         "invalid_grant"},
        {"no verifier", "code_verifier", nullptr, 400, "invalid_grant"},
        {"other redirect", "redirect_uri", "http://127.0.0.1:50124/callback", 400, "invalid_grant"},
        {"other known client", "client_id", "zorvik-web", 400, "invalid_grant"},
        {"unknown client", "client_id", "inconnu", 401, "invalid_client"},
        {"unknown code", "code", "pas-un-code", 400, "invalid_grant"},
        {"other grant", "grant_type", "password", 400, "unsupported_grant_type"},
    };
    for (const auto& c : cases) {
        // A fresh code per case is necessary: a failed exchange uses the code up, and a shared one
        // would make the later cases fail for that reason instead of their own.
        auto fields = exchange_fields(code());
        if (c.value) {
            fields[c.key] = c.value;
        } else {
            fields.erase(c.key);
        }
        const auto res = token(fields);
        EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
        EXPECT_EQ(res.json()["error"], c.error) << c.what;
    }
}

TEST_F(IdentityTest, CodeIsBurntByItsFirstExchangeEvenAFailedOne) {
    const std::string c = code();
    auto wrong = exchange_fields(c);
    // A different random verifier makes the first exchange fail while the code itself is still
    // good.
    wrong["code_verifier"] = fake::random_token(48);
    EXPECT_EQ(token(wrong).status, 400u);
    // Every field is now correct, so the refusal can only come from the code having been used up
    // by the failed attempt.
    const auto retry = token(exchange_fields(c));
    EXPECT_EQ(retry.status, 400u);
    EXPECT_EQ(retry.json()["error"], "invalid_grant");

    const std::string good = code();
    EXPECT_EQ(token(exchange_fields(good)).status, 200u);
    // The same holds after a success: the second identical exchange is refused.
    EXPECT_EQ(token(exchange_fields(good)).status, 400u);
}

TEST_F(IdentityTest, RefreshTokenOnlyWithOfflineAccess) {
    // Same flow with offline_access left out of the scope. The exchange still succeeds but brings
    // no refresh token.
    const auto without = token(exchange_fields(code({{"scope", "openid profile email"}})));
    ASSERT_EQ(without.status, 200u);
    EXPECT_FALSE(without.json().contains("refresh_token"));

    const auto with = token(exchange_fields(code()));
    ASSERT_EQ(with.status, 200u);
    const json body = with.json();
    EXPECT_TRUE(body["refresh_token"].is_string());
    EXPECT_EQ(body["token_type"], "Bearer");
    // The lifetime in seconds when a test has not changed it: five minutes.
    EXPECT_EQ(body["expires_in"], 300);
    // The reply contains tokens, so caches must be told not to keep it.
    EXPECT_EQ(with.header("Cache-Control"), "no-store");
    EXPECT_EQ(me(body["access_token"]).status, 200u);
}

TEST_F(IdentityTest, RefreshRotatesAndRefusesTheOldToken) {
    const auto first = refresh(tokens.refresh_token);
    ASSERT_EQ(first.status, 200u) << first.body;
    // Each refresh hands out a new refresh token and retires the one presented.
    const std::string second_refresh = first.json()["refresh_token"];
    EXPECT_NE(second_refresh, tokens.refresh_token);
    EXPECT_EQ(me(first.json()["access_token"]).status, 200u);

    const auto reused = refresh(tokens.refresh_token);
    EXPECT_EQ(reused.status, 400u);
    EXPECT_EQ(reused.json()["error"], "invalid_grant");
    // Runs after the old token was tried again: that attempt is refused but does not end the
    // session, and the newer token goes on working.
    EXPECT_EQ(refresh(second_refresh).status, 200u);
}

TEST_F(IdentityTest, RefreshRefusals) {
    EXPECT_EQ(refresh("inconnu").json()["error"], "invalid_grant");
    // A known client presenting a token issued to another one fails on the token, with 400. The
    // unknown client below fails on its own identity, with 401.
    const auto other_client = refresh(tokens.refresh_token, "zorvik-web");
    EXPECT_EQ(other_client.status, 400u);
    EXPECT_EQ(other_client.json()["error"], "invalid_grant");
    const auto unknown_client = refresh(tokens.refresh_token, "inconnu");
    EXPECT_EQ(unknown_client.status, 401u);
}

TEST_F(IdentityTest, LogoutEndsTheSession) {
    // A second session, to show that logout reaches no further than the one whose refresh token
    // was sent.
    const auto other = drive.issue_tokens();
    const auto out = http_post_form(endpoint("logout_endpoint"),
                                    {{"client_id", "zorvik-desktop"}, {"refresh_token", tokens.refresh_token}});
    EXPECT_EQ(out.status, 204u);
    EXPECT_EQ(refresh(tokens.refresh_token).json()["error"], "invalid_grant");
    // The access token stops at once, although its lifetime has not run out.
    EXPECT_EQ(me(tokens.access_token).status, 401u);
    // Other sessions live on; revoking an unknown token is not an error.
    EXPECT_EQ(me(other.access_token).status, 200u);
    EXPECT_EQ(http_post_form(endpoint("logout_endpoint"), {{"client_id", "zorvik-desktop"}, {"refresh_token", "x"}})
                  .status,
              204u);
}

TEST_F(IdentityTest, BearerRefusals) {
    std::string tampered = tokens.access_token;
    // Flips the lowest bit of the third character after the first dot, so that a J would become a
    // K. The length and the dots stay as they were, which leaves the signature as the part that no
    // longer fits.
    tampered[tampered.find('.') + 3] ^= 1;
    struct Case {
        const char* what;
        HttpHeaders headers;
    };
    const Case cases[] = {
        {"no header", {}},
        {"other scheme", {{"Authorization", "Basic " + tokens.access_token}}},
        {"not a token", {{"Authorization", "Bearer abc"}}},
        {"payload changed", {{"Authorization", "Bearer " + tampered}}},
        {"signature cut", {{"Authorization", "Bearer " + tokens.access_token.substr(0, tokens.access_token.size() - 4)}}},
    };
    for (const auto& c : cases) {
        // Sends the headers of the case alone, without auth(), so nothing valid slips in.
        const auto res = http_get(url("/api/v1/drive/quota/"), c.headers);
        EXPECT_EQ(res.status, 401u) << c.what;
        // A 401 has to name the expected scheme in this header.
        EXPECT_TRUE(res.header("WWW-Authenticate").has_value()) << c.what;
    }
    // The untouched token passes on the same address, so the refusals above are due to the
    // headers.
    EXPECT_EQ(http_get(url("/api/v1/drive/quota/"), auth()).status, 200u);
}

TEST_F(IdentityTest, ExpiredAccessTokensAreRefusedUntilRefreshed) {
    // Affects access tokens alone: the refresh token stays good and brings a working replacement.
    drive.expire_access_tokens();
    const auto refused = me(tokens.access_token);
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.json()["error"], "jeton expiré");
    const auto renewed = refresh(tokens.refresh_token);
    ASSERT_EQ(renewed.status, 200u);
    EXPECT_EQ(me(renewed.json()["access_token"]).status, 200u);

    // With a lifetime of zero a token has already expired when it is issued.
    drive.set_access_token_lifetime(std::chrono::seconds(0));
    EXPECT_EQ(me(drive.issue_tokens().access_token).status, 401u);
}

TEST_F(IdentityTest, RevokedTokensStopEverySession) {
    // Goes further than expiry: the refresh token is refused too, so the client has no way back
    // except a new sign-in.
    drive.revoke_tokens();
    EXPECT_EQ(drive.active_sessions(), 0u);
    EXPECT_EQ(me(tokens.access_token).status, 401u);
    EXPECT_EQ(refresh(tokens.refresh_token).json()["error"], "invalid_grant");
}

TEST_F(IdentityTest, TokensCarryTheUserSignedInAtAuthorization) {
    // Must come before code(), because the tokens take the user who is set when the authorization
    // happens.
    drive.set_user({"0c9d8e7f-1111-4222-8333-944455566677", "dominique@exemple.test", "Dominique Roy"});
    const auto res = token(exchange_fields(code()));
    ASSERT_EQ(res.status, 200u);
    const auto who = me(res.json()["access_token"]).json();
    EXPECT_EQ(who["id"], "0c9d8e7f-1111-4222-8333-944455566677");
    EXPECT_EQ(who["email"], "dominique@exemple.test");
    EXPECT_EQ(who["name"], "Dominique Roy");

    // The identity provider's own user address has to agree with what the drive API reports for
    // the same token.
    const auto info = http_get(endpoint("userinfo_endpoint"), {{"Authorization", "Bearer " + res.json()["access_token"].get<std::string>()}});
    ASSERT_EQ(info.status, 200u);
    EXPECT_EQ(info.json()["email"], "dominique@exemple.test");
}

TEST_F(IdentityTest, ABrowserReachesTheLoopbackListener) {
    // Any loopback server stands in for the client's callback listener here.
    FakeDrive listener;
    // A second drive on its own port. Its request log does the work of a listener, recording what
    // the browser delivered.
    listener.start();
    auto params = authorize_params();
    // Replaces the fixed address with the listener's real one, since nothing answers at the port
    // in kRedirect.
    params["redirect_uri"] = listener.base_url() + "/callback";
    std::vector<std::pair<std::string, std::string>> pairs(params.begin(), params.end());
    // Unlike authorize(), this follows the redirect, which is how the request reaches the
    // listener.
    browse(endpoint("authorization_endpoint") + "?" + form_encode(pairs));

    const auto seen = listener.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/callback");
    // The log stores the query without its question mark, and query_params expects an address, so
    // a minimal one is put in front.
    const auto q = query_params("/?" + seen[0].query);
    EXPECT_EQ(q.at("state"), "etat-123");
    // The exchange must name the listener's address as well: the default kRedirect would not match
    // the authorization and would be refused.
    EXPECT_EQ(token([&] {
                  auto f = exchange_fields(q.at("code"));
                  f["redirect_uri"] = params["redirect_uri"];
                  return f;
              }())
                  .status,
              200u);
}

TEST_F(IdentityTest, DiscoveryCanBeReplaced) {
    // The replacement is served exactly as given. It has no endpoint entries, so endpoint() is of
    // no use meanwhile and the address is built with url().
    drive.set_discovery(json{{"client_id", "autre"}});
    EXPECT_EQ(http_get(url("/api/v1/auth/config/")).json(), (json{{"client_id", "autre"}}));
    // Passing no value brings back the drive's own document, recognised by its issuer.
    drive.set_discovery(std::nullopt);
    EXPECT_EQ(http_get(url("/api/v1/auth/config/")).json()["issuer"], drive.issuer());
}

}  // namespace
}  // namespace zorvik::testing
