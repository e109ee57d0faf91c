// Browser sign-in: random texts, the PKCE challenge, the authorization address, and whole
// sign-ins against the fake drive service with a test browser in place of the system opener.

#include "api/sign_in.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/form.hpp"
#include "auth_support.hpp"
#include "loopback_server.hpp"
#include "status_line.hpp"
#include "support/test_browser.hpp"

namespace zorvik::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::base64url;
using testing::make_jwt;
using testing::RecordingPersister;
using testing::respond;
using testing::status_line;
using zorvik::testing::TestBrowser;

// Holds the 64 characters that base64url uses. The "+", "/" and "=" of ordinary base64 are left
// out, so a text that kept them fails url_safe.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// An empty text passes, because nothing in it lies outside the alphabet. The tests therefore check
// the length of a text as well.
bool url_safe(std::string_view text) {
    return text.find_first_not_of(kAlphabet) == std::string_view::npos;
}

// Works out the expected challenge through OpenSSL, so that pkce_code_challenge is not compared
// with itself. The buffer has room for the largest digest, and only the first `length` bytes are
// encoded. For SHA-256 that is 32, and encoding the whole array would add zero bytes to the text.
std::string sha256_base64url(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

// The query of an address as ordered, decoded pairs.
FormPairs query_pairs(std::string_view url) {
    const auto q = url.find('?');
    if (q == std::string_view::npos) return {};
    url.remove_prefix(q + 1);
    // The fragment is cut after the part before "?" is gone. With no "#" in the address, find
    // gives npos and substr keeps everything to the end.
    return form_decode(url.substr(0, url.find('#')));
}

// The first pair with the key wins. The marker keeps a missing key apart from a key with an empty
// value, which a returned empty string could not do.
std::string value_of(const FormPairs& pairs, std::string_view key) {
    for (const auto& [k, v] : pairs) {
        if (k == key) return v;
    }
    return "<absent>";
}

// Order and duplicates are kept, so comparing the whole list also catches a parameter that is
// extra, repeated or out of place, which value_of would not notice.
std::vector<std::string> keys_of(const FormPairs& pairs) {
    std::vector<std::string> keys;
    for (const auto& pair : pairs) keys.push_back(pair.first);
    return keys;
}

// ---- random texts and the challenge --------------------------------------------------------

TEST(RandomUrlSafeString, HasTheLengthAskedForAndOnlyUrlSafeCharacters) {
    // Base64 output comes in groups of four characters, so the list mixes multiples of four with
    // lengths such as 1, 43 and 86, which a generator built on it can reach only by cutting. Zero
    // must give an empty text.
    for (const std::size_t length : {0u, 1u, 2u, 3u, 4u, 32u, 43u, 64u, 86u, 200u}) {
        const std::string text = random_url_safe_string(length);
        EXPECT_EQ(text.size(), length);
        EXPECT_TRUE(url_safe(text)) << text;
    }
    // The set drops repeats, so a size of 50 means that no two draws were equal. Thirty-two
    // characters with 64 choices each make 192 bits, too many for a chance repeat to upset the
    // test.
    std::set<std::string> drawn;
    for (int i = 0; i < 50; ++i) drawn.insert(random_url_safe_string(32));
    EXPECT_EQ(drawn.size(), 50u);
}

TEST(PkceChallenge, IsTheUnpaddedBase64urlOfTheSha256) {
    // Both fixed results contain "-" and "_", so the ordinary base64 alphabet would fail here. The
    // digest's 32 bytes are 256 bits, which at 6 bits a character need 43 characters once the
    // padding "=" is dropped.
    EXPECT_EQ(pkce_code_challenge("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
    EXPECT_EQ(pkce_code_challenge(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
    const std::string verifier = random_url_safe_string(64);
    EXPECT_EQ(pkce_code_challenge(verifier).size(), 43u);
    EXPECT_EQ(pkce_code_challenge(verifier), sha256_base64url(verifier));
}

// ---- authorization address -----------------------------------------------------------------

TEST(AuthorizationAddress, AppendsTheParametersInOrder) {
    OidcConfig config;
    config.client_id = "zorvik-web";
    // The two client ids differ, so the expected parameters show that the desktop one is preferred
    // when both are set.
    config.desktop_client_id = "zorvik-desktop";
    struct Case {
        std::string endpoint;
        std::string prefix;  // what comes before the parameters
        std::string suffix;  // what follows them
    };
    // The rows cover how the parameters join an endpoint. A bare path gets "?", an existing query
    // is kept and followed by "&", and an empty query gets no second "?". A fragment stays behind
    // the parameters. The host comes out in lower case and the default port 443 disappears, while
    // 8080 is kept.
    const std::vector<Case> cases = {
        {"https://idp.example/realms/z/auth", "https://idp.example/realms/z/auth?", ""},
        {"https://IDP.example:443/auth?kc_idp_hint=x", "https://idp.example/auth?kc_idp_hint=x&", ""},
        {"https://idp.example/auth?", "https://idp.example/auth?", ""},
        {"http://127.0.0.1:8080/auth#frag", "http://127.0.0.1:8080/auth?", "#frag"},
    };
    // The redirect address is percent-encoded and the spaces of the scope become "+", while "-"
    // and "_" stay as they are. One "%2F" is split between two adjacent literals, which the
    // compiler joins again.
    const std::string parameters =
        "response_type=code&prompt=login&client_id=zorvik-desktop&redirect_uri=http%3A%2F%2F127.0.0.1%3A4242%"
        "2Fcallback"
        "&scope=openid+profile+email+offline_access&state=S-t_a&code_challenge=C_h-al&code_challenge_method="
        "S256";
    for (const auto& c : cases) {
        config.authorization_endpoint = c.endpoint;
        auto address = authorization_address(config, "http://127.0.0.1:4242/callback", "S-t_a", "C_h-al");
        // This has to be an ASSERT, since the next line dereferences the result, which must not
        // happen when it holds an error.
        ASSERT_TRUE(address) << c.endpoint << ": " << address.error();
        EXPECT_EQ(*address, c.prefix + parameters + c.suffix);
    }

    // Without a desktop client id the address falls back to client_id.
    config.desktop_client_id.reset();
    config.authorization_endpoint = "https://idp.example/auth";
    auto web = authorization_address(config, "r", "s", "c");
    ASSERT_TRUE(web);
    EXPECT_EQ(value_of(query_pairs(*web), "client_id"), "zorvik-web");

    // A text without a scheme comes back as an Auth error that names the field, and no address is
    // built.
    config.authorization_endpoint = "pas une adresse";
    EXPECT_EQ(authorization_address(config, "r", "s", "c"),
              std::unexpected(ApiError::auth("authorization_endpoint invalide: schéma absent")));
}

// ---- whole sign-ins against the fake drive service ------------------------------------------

const std::string kPage =
    "<html lang=\"fr\"><meta charset=\"utf-8\"><title>Zorvik Drive</title><body>Connexion reçue. Vous pouvez "
    "revenir à Zorvik Drive.</body></html>";

// Gives each test its own fake drive, a session discovered from it and a test browser. A test sets
// up the browser or the drive first, then calls sign_in, and only afterwards looks at the session,
// the persister and the recorded requests.
class BrowserSignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        // The drive has to be running before discovery, which sends requests to its base address.
        drive.start();
        auto discovered = fetch_oidc_config(http, drive.base_url());
        ASSERT_TRUE(discovered) << discovered.error();
        session = std::move(*discovered);
        account_key = make_account_key(drive.issuer(), drive.user().sub);
        // Clearing comes last, so that the requests of discovery are not counted. The opener
        // failure test relies on this when it expects no request at all.
        drive.clear_requests();
    }

    // finish is called before the result is handed back, so tests look at the browser's replies
    // only after it is done. The limit is an upper bound that a successful sign-in does not wait
    // out; the time-out test passes a short one.
    std::expected<SignInIdentity, ApiError> sign_in(std::chrono::milliseconds limit = 20s) {
        auto result = sign_in_with_browser(*session, browser, limit);
        browser.finish();
        return result;
    }

    // Filters a local list down to the POSTs on the token path, so page loads and other calls do
    // not disturb the counts.
    std::vector<zorvik::testing::RecordedRequest> token_requests() const {
        auto all = drive.requests();
        std::erase_if(all, [](const auto& r) { return r.method != "POST" || r.path != testing::kTokenPath; });
        return all;
    }

    // Nothing of a failed attempt stays in the session or the credential store.
    void expect_nothing_kept() {
        // Tokens and account are optional values behind locks, and false here means that nothing
        // was set. An empty call list shows that the store was not asked to save anything either.
        EXPECT_FALSE(*session->tokens.lock());
        EXPECT_FALSE(*session->account.lock());
        EXPECT_TRUE(persister.calls().empty());
    }

    // The body that the token endpoint answers with `claims` in the access token.
    std::string token_body(json claims, std::optional<std::string> refresh = "r-1") const {
        // The issuer is written over whatever the claims hold, because the account key is made
        // from issuer and subject. The claims are passed by value, so the caller's object keeps
        // its content.
        claims["iss"] = drive.issuer();
        json body = {{"access_token", make_jwt(claims)}, {"expires_in", 300}};
        // nullopt leaves the field out of the body, which is a different case from sending an
        // empty refresh token.
        if (refresh) body["refresh_token"] = *refresh;
        return body.dump();
    }

    RecordingPersister persister;
    zorvik::testing::FakeDrive drive;
    HttpClient http = build_http_client();
    std::shared_ptr<AuthSession> session;
    TestBrowser browser;
    // The key expected for the fake user, made in SetUp from the drive's issuer and the user's
    // subject.
    std::string account_key;
};

TEST_F(BrowserSignIn, SignsInAndInstallsTheTokens) {
    auto identity = sign_in();
    ASSERT_TRUE(identity) << identity.error();
    const auto user = drive.user();
    EXPECT_EQ(*identity, (SignInIdentity{user.sub, user.email, user.name, account_key}));

    // The address opened: the provider's endpoint and the parameters in their order.
    const auto opened = browser.opened();
    ASSERT_EQ(opened.size(), 1u);
    const std::string endpoint = drive.discovery()["authorization_endpoint"];
    ASSERT_TRUE(opened[0].starts_with(endpoint + "?")) << opened[0];
    // This looks at the raw address because decoding turns both "+" and "%20" into a space. The
    // check on the decoded scope further down could not tell the two apart.
    EXPECT_NE(opened[0].find("&scope=openid+profile+email+offline_access&"), std::string::npos) << opened[0];
    const FormPairs asked = query_pairs(opened[0]);
    EXPECT_EQ(keys_of(asked),
              (std::vector<std::string>{"response_type", "prompt", "client_id", "redirect_uri", "scope",
                                        "state", "code_challenge", "code_challenge_method"}));
    EXPECT_EQ(value_of(asked, "response_type"), "code");
    EXPECT_EQ(value_of(asked, "prompt"), "login");
    EXPECT_EQ(value_of(asked, "client_id"), "zorvik-desktop");
    // The port is not known in advance, so only the start and end of the address are fixed. The
    // value is kept to compare with the code exchange and to find the listener's port at the end.
    const std::string redirect_uri = value_of(asked, "redirect_uri");
    EXPECT_TRUE(redirect_uri.starts_with("http://127.0.0.1:") && redirect_uri.ends_with("/callback"))
        << redirect_uri;
    EXPECT_EQ(value_of(asked, "scope"), "openid profile email offline_access");
    const std::string state = value_of(asked, "state");
    EXPECT_EQ(state.size(), 32u);
    EXPECT_TRUE(url_safe(state)) << state;
    EXPECT_EQ(value_of(asked, "code_challenge_method"), "S256");

    // The code exchange: its pairs in order, the challenge matching the verifier.
    const auto exchanges = token_requests();
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].header("Content-Type"), "application/x-www-form-urlencoded");
    const FormPairs sent = form_decode(exchanges[0].body_head);
    EXPECT_EQ(keys_of(sent),
              (std::vector<std::string>{"grant_type", "client_id", "code", "redirect_uri", "code_verifier"}));
    EXPECT_EQ(value_of(sent, "grant_type"), "authorization_code");
    EXPECT_EQ(value_of(sent, "client_id"), "zorvik-desktop");
    // OAuth requires the exchange to repeat the redirect address of the authorization request, so
    // this compares the two requests with each other and not with a constant.
    EXPECT_EQ(value_of(sent, "redirect_uri"), redirect_uri);
    const std::string verifier = value_of(sent, "code_verifier");
    EXPECT_EQ(verifier.size(), 64u);
    EXPECT_TRUE(url_safe(verifier)) << verifier;
    // This ties the two requests together: the challenge sent through the browser must be the hash
    // of the verifier that is sent later to the token endpoint. If the two were drawn separately,
    // a provider that checks PKCE would refuse the code.
    EXPECT_EQ(value_of(asked, "code_challenge"), sha256_base64url(verifier));

    // The page the browser ends on.
    ASSERT_TRUE(browser.final_reply()) << browser.error();
    const auto& page = *browser.final_reply();
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    EXPECT_EQ(page.body, kPage);

    // The session holds the tokens under the account, and the refresh token went to the store.
    const auto tokens = *session->tokens.lock();
    ASSERT_TRUE(tokens);
    EXPECT_FALSE(tokens->access_token.empty());
    EXPECT_FALSE(tokens->refresh_token.empty());
    EXPECT_EQ(*session->account.lock(), account_key);
    // Exactly one save is expected, holding the account key and the refresh token. The access
    // token is not part of it.
    EXPECT_EQ(persister.calls(),
              (std::vector<RecordingPersister::Call>{{account_key, tokens->refresh_token}}));

    // The listener is gone once the attempt is over.
    const auto port = static_cast<std::uint16_t>(std::stoi(redirect_uri.substr(redirect_uri.rfind(':') + 1)));
    EXPECT_EQ(zorvik::testing::raw_roundtrip(port, "GET /callback HTTP/1.1\r\n\r\n"), "<pas de connexion>");
}

TEST_F(BrowserSignIn, StrayRequestsAreAnsweredAndTheRedirectStillCounts) {
    // The strays are another path, a callback with the wrong state, bytes that are not HTTP and a
    // callback without a state. The first is answered with 404 and the other three with 400, and
    // none of them may end the attempt or supply its code.
    browser.stray_requests = {
        "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "GET /callback?state=pas-le-bon&code=vole HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "n'importe quoi\r\n\r\n",
        "GET /callback?code=sans-etat HTTP/1.1\r\n\r\n",
    };
    auto identity = sign_in();
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(identity->account_key, account_key);
    // The count is asserted first because the lines below index the replies.
    ASSERT_EQ(browser.stray_replies().size(), 4u);
    EXPECT_EQ(status_line(browser.stray_replies()[0]), "HTTP/1.1 404 Not Found");
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(status_line(browser.stray_replies()[i]), "HTTP/1.1 400 Bad Request");
    ASSERT_TRUE(browser.final_reply()) << browser.error();
    EXPECT_EQ(browser.final_reply()->body, kPage);
    // Only the provider's code was exchanged.
    const auto exchanges = token_requests();
    ASSERT_EQ(exchanges.size(), 1u);
    // "vole" is the code of the stray with the wrong state. The real code is made by the fake
    // drive, so the test can only rule this one out.
    EXPECT_NE(value_of(form_decode(exchanges[0].body_head), "code"), "vole");
}

TEST_F(BrowserSignIn, ARefusalFromTheProviderEndsTheAttempt) {
    // The provider's error code must reappear in the Auth text after "autorisation refusée: ".
    drive.deny_authorizations("access_denied");
    auto identity = sign_in();
    EXPECT_EQ(identity, std::unexpected(ApiError::auth("autorisation refusée: access_denied")));
    ASSERT_TRUE(browser.final_reply()) << browser.error();
    EXPECT_EQ(browser.final_reply()->status, 400u);
    EXPECT_EQ(browser.final_reply()->header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(browser.final_reply()->body, "Connexion annulée.");
    // A refusal brings no code, so the token endpoint must not be contacted.
    EXPECT_TRUE(token_requests().empty());
    expect_nothing_kept();
}

TEST_F(BrowserSignIn, NoRedirectBeforeTheLimitIsATimeOut) {
    // With follow off, the browser does not go through the provider, so the only callback is the
    // stray with a wrong state. That one must not count as the redirect, and the attempt has to
    // run into its limit.
    browser.follow = false;
    browser.stray_requests = {"GET /callback?state=x&code=y HTTP/1.1\r\n\r\n"};
    auto identity = sign_in(300ms);
    EXPECT_EQ(identity, std::unexpected(ApiError::auth("délai de connexion dépassé")));
    EXPECT_TRUE(token_requests().empty());
    expect_nothing_kept();
}

TEST_F(BrowserSignIn, AnOpenerFailureEndsTheAttemptAtOnce) {
    // The opener's own text is expected behind a prefix that says which step failed. The time-out
    // has a different text, so waiting for the 20 second limit would not satisfy this test.
    browser.failure = "aucun navigateur configuré";
    auto identity = sign_in();
    EXPECT_EQ(identity,
              std::unexpected(ApiError::auth("ouverture du navigateur: aucun navigateur configuré")));
    // The address is recorded even though opening fails, which lets the test learn the listener's
    // port.
    const auto opened = browser.opened();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(drive.requests().empty());
    expect_nothing_kept();
    // The listener went away with the attempt.
    const std::string redirect_uri = value_of(query_pairs(opened[0]), "redirect_uri");
    const auto port = static_cast<std::uint16_t>(std::stoi(redirect_uri.substr(redirect_uri.rfind(':') + 1)));
    EXPECT_EQ(zorvik::testing::raw_roundtrip(port, "GET /callback HTTP/1.1\r\n\r\n"), "<pas de connexion>");
}

// One reply of the token endpoint and the error it must cause. The error is compared as a whole,
// so a change in wording or in a reported column fails the row.
struct ExchangeCase {
    std::string name;
    unsigned status;
    std::string body;   // {token} stands for a valid token reply of the fake user
    std::string error;  // the Auth text
    bool redirect = false;
};

// GoogleTest finds this function through the type's namespace and uses it to print the parameter.
// Without it a failure would show the raw bytes of the struct.
void PrintTo(const ExchangeCase& c, std::ostream* os) {
    *os << c.name;
}

// The fixture already derives from Test, so only the parameter interface is added. TestWithParam
// would bring in Test a second time.
class CodeExchange : public BrowserSignIn, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(CodeExchange, FailsWithoutQuotingTokens) {
    const auto& c = GetParam();
    // The token is built here and not in the table because its issuer comes from the fixture's
    // drive, which does not exist yet when the table is set up.
    const std::string valid = token_body({{"sub", "u1"}});
    std::string body = c.body == "{token}" ? valid : c.body;
    auto fault = respond("POST", testing::kTokenPath, c.status, body);
    // A redirect to the real endpoint, which would sign in if it were followed.
    if (c.redirect) fault.headers = {{"Location", drive.base_url() + testing::kTokenPath}};
    drive.inject_fault(fault);

    auto identity = sign_in();
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error(), ApiError::auth(c.error));
    // Rebuilds the same access token and looks for it in the error. This matters for the "{token}"
    // row, whose body really contains it.
    EXPECT_EQ(identity.error().text.find(make_jwt({{"sub", "u1"}, {"iss", drive.issuer()}})),
              std::string::npos);
    // One request means that the exchange was neither retried nor sent on to the Location, which
    // would have added a second POST on the same path.
    EXPECT_EQ(token_requests().size(), 1u);
    expect_nothing_kept();
}

// Only status 200 counts as success: 201 is refused even with valid tokens in its body. The long
// refusal has 499 "a" and three accented letters, 502 characters in all, and keeps the first 500,
// up to "é". The limit therefore counts characters, not bytes, and cannot split a letter. In the
// row without an access token, column 21 is the closing brace, where the missing field becomes
// certain.
INSTANTIATE_TEST_SUITE_P(
    Replies, CodeExchange,
    ::testing::Values(
        ExchangeCase{"created_with_tokens", 201, "{token}", "échange de code refusé (201)"},
        ExchangeCase{"no_content", 204, "", "échange de code refusé (204)"},
        ExchangeCase{"refused", 400, R"({"error":"invalid_grant"})",
                     R"(échange de code refusé (400): {"error":"invalid_grant"})"},
        ExchangeCase{"long_refusal_cut_at_500_characters", 502, std::string(499, 'a') + "éèê",
                     "échange de code refusé (502): " + std::string(499, 'a') + "é"},
        ExchangeCase{"temporary_redirect", 307, "", "échange de code refusé (307): ", true},
        ExchangeCase{"permanent_redirect", 308, "ailleurs", "échange de code refusé (308): ailleurs", true},
        ExchangeCase{"not_json", 200, "<html></html>",
                     "réponse de jetons invalide: expected value at line 1 column 1"},
        ExchangeCase{"without_access_token", 200, R"({"refresh_token":"r"})",
                     "réponse de jetons invalide: missing field `access_token` at line 1 column 21"},
        ExchangeCase{"without_refresh_token", 200, R"({"access_token":"a.e30.s"})",
                     "pas de refresh_token (scope offline_access ?)"},
        ExchangeCase{"empty_refresh_token", 200, R"({"access_token":"a.e30.s","refresh_token":""})",
                     "pas de refresh_token (scope offline_access ?)"},
        ExchangeCase{"opaque_access_token", 200, R"({"access_token":"opaque","refresh_token":"r"})",
                     "JWT malformé"}),
    [](const auto& info) { return info.param.name; });

TEST_F(BrowserSignIn, TheSecretsOfTheExchangeNeverComeBackInTheError) {
    // A token endpoint that echoes what it received into its refusal.
    testing::LoopbackServer echo([](const testing::Request& req) {
        return testing::reply(testing::http::status::bad_request, "reçu: " + req.body());
    });
    // Only the token endpoint changes. Authorization still runs through the fake drive, so a real
    // code reaches the echoing server.
    OidcConfig config = session->config;
    config.token_endpoint = echo.url() + "/token";
    AuthSession echoing(config, http);
    auto identity = sign_in_with_browser(echoing, browser, 20s);
    // The fixture's sign_in works on its own session, so finish has to be called here by hand.
    browser.finish();
    ASSERT_FALSE(identity);
    const auto received = echo.received();
    ASSERT_EQ(received.size(), 1u);
    const FormPairs sent = form_decode(received[0].body());
    // The echoed body is form-encoded while value_of returns decoded text, so the address is
    // encoded again before the comparison.
    const std::string redirect = form_urlencode(value_of(sent, "redirect_uri"));
    // Just the code and the verifier are masked. The client id and the redirect address stay
    // readable in the error.
    EXPECT_EQ(identity.error(),
              ApiError::auth(
                  "échange de code refusé (400): reçu: grant_type=authorization_code&client_id=zorvik-desktop"
                  "&code=[masqué]&redirect_uri=" +
                  redirect + "&code_verifier=[masqué]"));
}

// One set of token claims and the identity it must give. An empty error marks a row that signs in,
// and nullopt means that the identity lacks that value.
struct ClaimsCase {
    std::string name;
    json claims;
    std::optional<std::string> email;
    std::optional<std::string> display_name;
    std::string error;  // the Auth text when the sign-in fails
};

void PrintTo(const ClaimsCase& c, std::ostream* os) {
    *os << c.name;
}

class IdentityClaims : public BrowserSignIn, public ::testing::WithParamInterface<ClaimsCase> {};

TEST_P(IdentityClaims, GiveTheIdentity) {
    const auto& c = GetParam();
    // The injected reply replaces the drive's own tokens. Its refresh token has a text of its own,
    // so the saved value can only come from this reply.
    drive.inject_fault(respond("POST", testing::kTokenPath, 200, token_body(c.claims, "r-claims")));
    auto identity = sign_in();
    if (!c.error.empty()) {
        EXPECT_EQ(identity, std::unexpected(ApiError::auth(c.error)));
        expect_nothing_kept();
        // A failed sign-in has no identity to read, so the checks below are left out.
        return;
    }
    ASSERT_TRUE(identity) << identity.error();
    // The key is spelled out as issuer, "|" and subject instead of calling make_account_key, which
    // pins the format itself.
    const std::string key = drive.issuer() + "|u-1";
    EXPECT_EQ(*identity, (SignInIdentity{"u-1", c.email, c.display_name, key}));
    EXPECT_EQ(persister.calls(), (std::vector<RecordingPersister::Call>{{key, "r-claims"}}));
}

// preferred_username is used only when name is missing: a name that is null or a number blocks the
// fallback and leaves no display name. An email that is not text is dropped without failing the
// sign-in. The subject is strict, and a missing, non-text or empty one gives the same error.
INSTANTIATE_TEST_SUITE_P(
    Claims, IdentityClaims,
    ::testing::Values(
        ClaimsCase{"all",
                   {{"sub", "u-1"}, {"email", "a@b.test"}, {"name", "Nom"}, {"preferred_username", "p"}},
                   "a@b.test",
                   "Nom",
                   ""},
        ClaimsCase{"name_null_no_fallback",
                   {{"sub", "u-1"}, {"name", nullptr}, {"preferred_username", "p"}},
                   std::nullopt,
                   std::nullopt,
                   ""},
        ClaimsCase{"name_not_text",
                   {{"sub", "u-1"}, {"name", 5}, {"preferred_username", "p"}},
                   std::nullopt,
                   std::nullopt,
                   ""},
        ClaimsCase{"preferred_username_without_name",
                   {{"sub", "u-1"}, {"preferred_username", "p"}},
                   std::nullopt,
                   "p",
                   ""},
        ClaimsCase{"email_not_text", {{"sub", "u-1"}, {"email", 3}}, std::nullopt, std::nullopt, ""},
        ClaimsCase{"no_sub", {{"email", "a@b.test"}}, std::nullopt, std::nullopt, "identité OIDC absente"},
        ClaimsCase{"sub_not_text", {{"sub", 7}}, std::nullopt, std::nullopt, "identité OIDC absente"},
        ClaimsCase{"sub_empty", {{"sub", ""}}, std::nullopt, std::nullopt, "identité OIDC absente"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zorvik::api
