// Workspace discovery against the fake drive service: what each kind of reply becomes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/auth.hpp"
#include "api/client.hpp"
#include "auth_support.hpp"
#include "fake_drive/fake_drive.hpp"

namespace zorvik::api {
namespace {

using nlohmann::json;
using testing::LogCapture;
using zorvik::testing::FakeDrive;
using zorvik::testing::Fault;

// Expected texts are compared in full with what the client returns, so a change of wording there
// has to be repeated here.
const std::string kPolicyRefusal =
    "adresse refusée : HTTPS sans identifiants requis (HTTP seulement sur le loopback local)";
const std::string kUnexpected =
    "réponse inattendue de {base}/api/v1/auth/config/ — cette adresse ne semble pas être une instance Zorvik";
// The cases are built before a fake server has started and has a port, so addresses stay templates
// until fill runs inside the test.
const std::string kProvider = "{base}/realms/zorvik";
// Its /token address has the usual ending from which an absent issuer can be derived: without
// /protocol/openid-connect/token, what remains is kProvider.
const std::string kOidc = "{base}/realms/zorvik/protocol/openid-connect";

// The reply of a well-configured workspace, in template form ("{base}" is the server address).
json standard_reply() {
    return json{
        {"authorization_endpoint", kOidc + "/auth"},
        {"token_endpoint", kOidc + "/token"},
        {"logout_endpoint", kOidc + "/logout"},
        {"userinfo_endpoint", kOidc + "/userinfo"},
        {"client_id", "zorvik-web"},
        {"desktop_client_id", "zorvik-desktop"},
        {"api_base_url", "{base}"},
        {"realm", "zorvik"},
        {"issuer", kProvider},
    };
}

// Removes keys first and applies changes second, so a key named in both ends up present with the
// changed value. A change to nullptr keeps the member as a JSON null, which is a different case
// from removing it.
std::string reply_with(json changes, std::vector<std::string> removed = {}) {
    json reply = standard_reply();
    for (const auto& key : removed) reply.erase(key);
    for (auto it = changes.begin(); it != changes.end(); ++it) reply[it.key()] = it.value();
    return reply.dump();
}

// The compact text starts with "{", so cases can insert raw members at index 1. That is how they
// repeat a key, which a json object cannot hold twice.
std::string standard_text() {
    return reply_with(json::object());
}

// One reply of the fake server and its expected outcome. When error is set the test checks nothing
// else; issuer, logout and client_id count only for accepted replies.
struct DiscoveryCase {
    std::string name;
    unsigned status;
    std::string body;               // "{base}" and "{hostport}" are filled in
    std::optional<ApiError> error;  // its text filled in the same way
    std::string issuer;             // on success
    // Empty means that the configuration must have no logout endpoint at all.
    std::optional<std::string> logout;
    std::string client_id;
};

// GoogleTest finds this by argument type and prints the case name in place of the raw bytes of the
// struct.
void PrintTo(const DiscoveryCase& c, std::ostream* os) {
    *os << c.name;
}

// Leaves error empty, which sends the test down its success branch. The default client id is the
// desktop one, because the standard reply offers it.
DiscoveryCase accepted(std::string name, std::string body, std::string issuer,
                       std::optional<std::string> logout, std::string client_id = "zorvik-desktop",
                       unsigned status = 200) {
    return {std::move(name),     status, std::move(body), std::nullopt, std::move(issuer), std::move(logout),
            std::move(client_id)};
}

// Status 200 is the default, so unless a case says otherwise the refusal comes from the content of
// the reply.
DiscoveryCase refused_discovery(std::string name, std::string body, ApiError error, unsigned status = 200) {
    return {std::move(name), status, std::move(body), std::move(error), {}, {}, {}};
}

// For bodies that cannot be read as a workspace configuration: whatever the defect, the caller
// gets the same text, naming the server's address.
DiscoveryCase unreadable(std::string name, std::string body) {
    return refused_discovery(std::move(name), std::move(body), ApiError::auth(kUnexpected));
}

std::string fill(std::string text, const FakeDrive& drive) {
    const std::string base = drive.base_url();
    const std::string hostport = base.substr(std::string("http://").size());
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{base}", base}, {"{hostport}", hostport}}) {
        // The search resumes after the inserted value, so inserted text is never scanned again for
        // the same key.
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

// GoogleTest builds a new fixture for each case, so a fault injected for one case cannot reach the
// next.
class DiscoveryReplies : public ::testing::TestWithParam<DiscoveryCase> {
  protected:
    void SetUp() override { drive.start(); }
    FakeDrive drive;
    HttpClient http = build_http_client();
};

// Replaces the fake's answer to the configuration request with the status and body of the case,
// then checks either the complete error or the resulting configuration.
TEST_P(DiscoveryReplies, GiveTheExactResult) {
    const auto& c = GetParam();
    Fault fault;
    fault.method = "GET";
    fault.path = "/api/v1/auth/config/";
    fault.status = c.status;
    // Filled here and not in the table, because the port is known only after SetUp.
    fault.body = fill(c.body, drive);
    drive.inject_fault(fault);

    auto session = fetch_oidc_config(http, drive.base_url());
    if (c.error) {
        ASSERT_FALSE(session) << "accepted";
        // The parameter is const and shared, so the template is filled in a copy. Only the text
        // has placeholders; the comparison still covers the whole error.
        ApiError expected = *c.error;
        expected.text = fill(expected.text, drive);
        EXPECT_EQ(session.error(), expected) << session.error();
        return;
    }
    ASSERT_TRUE(session) << session.error();
    const OidcConfig& config = (*session)->config;
    EXPECT_EQ(config.issuer, fill(c.issuer, drive));
    EXPECT_EQ(config.logout_endpoint, c.logout ? std::optional(fill(*c.logout, drive)) : std::nullopt);
    // The desktop client id when the server gives one, otherwise client_id; the cases with a null
    // or absent desktop id expect "zorvik-web".
    EXPECT_EQ(config.effective_client_id(), c.client_id);
}

// Replies that must be accepted. With issuer and logout absent or null, a token endpoint with the
// usual ending supplies both: {base}/realms/zorvik/protocol/openid-connect/token gives issuer
// {base}/realms/zorvik, and a logout address ending in /logout instead of /token. With another
// ending, or merely "Protocol" in capitals, the whole token endpoint becomes the issuer and logout
// stays empty. For origins, http without a port equals port 80 and host case is ignored, yet
// addresses are returned as written. The API address may be on another host, and unknown keys are
// ignored even when repeated.
INSTANTIATE_TEST_SUITE_P(
    Accepted, DiscoveryReplies,
    ::testing::Values(
        accepted("complete", standard_text(), kProvider, kOidc + "/logout"),
        accepted("whitespace_around", " \r\n\t" + standard_text() + "\n\t ", kProvider, kOidc + "/logout"),
        accepted("unknown_key_twice", standard_text().insert(1, R"("extra":1,"extra":2,)"), kProvider,
                 kOidc + "/logout"),
        accepted("unknown_keys_ignored", reply_with({{"extra", {{"nested", {1, 2}}}}, {"other", nullptr}}),
                 kProvider, kOidc + "/logout"),
        accepted("issuer_and_logout_completed_from_usual_token_endpoint",
                 reply_with(json::object(), {"issuer", "logout_endpoint"}), kProvider, kOidc + "/logout"),
        accepted("optional_members_null",
                 reply_with({{"issuer", nullptr},
                             {"logout_endpoint", nullptr},
                             {"userinfo_endpoint", nullptr},
                             {"api_base_url", nullptr},
                             {"realm", nullptr}}),
                 kProvider, kOidc + "/logout"),
        accepted("issuer_is_whole_token_endpoint_with_other_ending",
                 reply_with({{"authorization_endpoint", "{base}/oauth/authorize"},
                             {"token_endpoint", "{base}/oauth/token"}},
                            {"issuer", "logout_endpoint", "userinfo_endpoint"}),
                 "{base}/oauth/token", std::nullopt),
        accepted("token_ending_is_case_sensitive",
                 reply_with({{"token_endpoint", "{base}/realms/zorvik/Protocol/openid-connect/token"}},
                            {"issuer", "logout_endpoint"}),
                 "{base}/realms/zorvik/Protocol/openid-connect/token", std::nullopt),
        accepted("desktop_client_id_null", reply_with({{"desktop_client_id", nullptr}}), kProvider,
                 kOidc + "/logout", "zorvik-web"),
        accepted("desktop_client_id_absent", reply_with(json::object(), {"desktop_client_id"}), kProvider,
                 kOidc + "/logout", "zorvik-web"),
        accepted("api_base_url_on_another_host",
                 reply_with({{"api_base_url", "https://api.example.com/v1/"}}), kProvider, kOidc + "/logout"),
        accepted("endpoints_on_another_loopback_origin",
                 reply_with({{"authorization_endpoint", "http://localhost:9/oidc/auth"},
                             {"token_endpoint", "http://localhost:9/oidc/token"},
                             {"logout_endpoint", "http://localhost:9/oidc/logout"},
                             {"userinfo_endpoint", "http://localhost:9/oidc/userinfo"},
                             {"issuer", "http://localhost:9/oidc"}}),
                 "http://localhost:9/oidc", "http://localhost:9/oidc/logout"),
        accepted("explicit_default_port_is_the_same_origin",
                 reply_with({{"authorization_endpoint", "http://localhost/oidc/auth"},
                             {"token_endpoint", "http://localhost:80/oidc/token"},
                             {"logout_endpoint", "http://LOCALHOST/oidc/logout"},
                             {"userinfo_endpoint", nullptr},
                             {"issuer", "http://localhost:80/oidc"}}),
                 "http://localhost:80/oidc", "http://LOCALHOST/oidc/logout"),
        accepted("https_endpoints_for_a_loopback_http_server",
                 reply_with({{"authorization_endpoint",
                              "https://id.example.com/realms/z/protocol/openid-connect/auth"},
                             {"token_endpoint",
                              "https://id.example.com/realms/z/protocol/openid-connect/token"}},
                            {"issuer", "logout_endpoint", "userinfo_endpoint"}),
                 "https://id.example.com/realms/z",
                 "https://id.example.com/realms/z/protocol/openid-connect/logout")),
    [](const auto& info) { return info.param.name; });

// Replies with status 200 that are not a usable configuration. client_id, token_endpoint and
// authorization_endpoint are required, and null counts as missing for them. Optional members may
// be null, but a wrong type such as an array is refused. A known key may not appear twice, even
// with the same value, as the repeated realm shows, whereas the accepted cases allow a repeated
// unknown key. Blank space around the object is fine; a second object or a byte order mark is not.
INSTANTIATE_TEST_SUITE_P(
    Unreadable, DiscoveryReplies,
    ::testing::Values(unreadable("missing_client_id", reply_with(json::object(), {"client_id"})),
                      unreadable("missing_token_endpoint", reply_with(json::object(), {"token_endpoint"})),
                      unreadable("missing_authorization_endpoint",
                                 reply_with(json::object(), {"authorization_endpoint"})),
                      unreadable("required_member_null", reply_with({{"client_id", nullptr}})),
                      unreadable("required_member_number", reply_with({{"token_endpoint", 443}})),
                      unreadable("optional_member_wrong_type", reply_with({{"issuer", json::array()}})),
                      unreadable("duplicate_key", standard_text().insert(1, R"("client_id":"autre",)")),
                      unreadable("duplicate_optional_key", standard_text().insert(1, R"("realm":"zorvik",)")),
                      unreadable("text_after_the_object", standard_text() + " {}"),
                      unreadable("byte_order_mark", "\xEF\xBB\xBF" + standard_text()),
                      unreadable("html_page", "<!doctype html><html><body>Bienvenue</body></html>"),
                      unreadable("array_of_members", R"(["{base}/a","{base}/t",null,null,"zorvik-web"])"),
                      unreadable("empty_body", "")),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Addresses, DiscoveryReplies,
    ::testing::Values(
        refused_discovery("token_endpoint_on_another_host",
                reply_with({{"token_endpoint",
                             "http://localhost" +
                                 std::string("/realms/zorvik/protocol/openid-connect/token")}}),
                ApiError::auth("les endpoints OIDC doivent partager la même origine")),
        refused_discovery("issuer_on_another_origin", reply_with({{"issuer", "http://localhost/realms/zorvik"}}),
                ApiError::auth("origine OIDC incohérente")),
        refused_discovery("logout_on_another_origin", reply_with({{"logout_endpoint", "https://{hostport}/logout"}}),
                ApiError::auth("origine OIDC incohérente")),
        refused_discovery("userinfo_on_another_origin", reply_with({{"userinfo_endpoint", "http://[::1]/userinfo"}}),
                ApiError::auth("origine OIDC incohérente")),
        refused_discovery("userinfo_with_user_info",
                reply_with({{"userinfo_endpoint", "http://camille@{hostport}/userinfo"}}),
                ApiError::auth(kPolicyRefusal)),
        refused_discovery("authorization_endpoint_with_query",
                reply_with({{"authorization_endpoint", kOidc + "/auth?prompt=login"}}),
                ApiError::auth(kPolicyRefusal)),
        refused_discovery("token_endpoint_with_empty_fragment", reply_with({{"token_endpoint", kOidc + "/token#"}}),
                ApiError::auth(kPolicyRefusal)),
        refused_discovery("issuer_with_query", reply_with({{"issuer", kProvider + "?"}}),
                ApiError::auth(kPolicyRefusal)),
        refused_discovery("api_base_url_with_query", reply_with({{"api_base_url", "https://api.example.com/?a=1"}}),
                ApiError::auth(kPolicyRefusal)),
        refused_discovery("api_base_url_not_an_address", reply_with({{"api_base_url", "api.example.com"}}),
                ApiError::auth("adresse de serveur invalide")),
        refused_discovery("plain_http_endpoints_off_the_loopback_host",
                reply_with({{"authorization_endpoint", "http://id.example.com/a"},
                            {"token_endpoint", "http://id.example.com/t"}}),
                ApiError::auth(kPolicyRefusal)),
        refused_discovery("empty_desktop_client_id", reply_with({{"desktop_client_id", ""}}),
                ApiError::auth("client OIDC absent")),
        refused_discovery("empty_client_id_without_desktop_one", reply_with({{"client_id", ""}}, {"desktop_client_id"}),
                ApiError::auth("client OIDC absent"))),
    [](const auto& info) { return info.param.name; });

// How status and body combine. A 404 yields the advice about the address and ignores the body, a
// 403 passes on the text of its "error" member, and a 500 keeps status and body. Success means
// exactly 200, so 201 is unexpected. Invalid UTF-8 is a protocol error and not the usual
// unreadable reply. The last body is 65,537 bytes, one more than 64 KiB, and its size error takes
// precedence over the 404 advice.
INSTANTIATE_TEST_SUITE_P(
    Statuses, DiscoveryReplies,
    ::testing::Values(
        refused_discovery("not_found", R"({"error":"introuvable"})",
                ApiError::auth(
                    "aucune instance Zorvik à cette adresse ({base}) — vérifiez l'URL de votre espace (ex.: "
                    "https://mon-espace.zorvik.quebec)"),
                404),
        refused_discovery("server_error", "panne du serveur", ApiError::unexpected_response(500, "panne du serveur"),
                500),
        refused_discovery("forbidden", R"({"error":"accès interdit"})", ApiError::refused(403, "accès interdit"), 403),
        refused_discovery("rate_limited", "", ApiError::rate_limited(), 429),
        refused_discovery("created_is_not_ok", "{}", ApiError::unexpected_response(201, "{}"), 201),
        refused_discovery("body_not_utf8", "{\"client_id\":\"\xff\"}", ApiError::protocol("réponse serveur non UTF-8")),
        refused_discovery("not_found_with_oversized_body", std::string(65'537, 'x'),
                ApiError::protocol("réponse serveur trop volumineuse"), 404)),
    [](const auto& info) { return info.param.name; });

// Same server and client as DiscoveryReplies but without a parameter, for tests that use the
// fake's own reply or look at what was sent.
class Discovery : public ::testing::Test {
  protected:
    void SetUp() override { drive.start(); }
    FakeDrive drive;
    HttpClient http = build_http_client();
};

// Checks the state of a session just after discovery: no tokens, no account, generation zero, and
// the caller's own HTTP client in use.
TEST_F(Discovery, MakesAnUnsharedSessionWithoutTokensOnTheGivenClient) {
    auto session = fetch_oidc_config(http, drive.base_url());
    ASSERT_TRUE(session) << session.error();
    // A count of one shows that nothing else kept a reference to the new session.
    EXPECT_EQ((*session).use_count(), 1);
    EXPECT_TRUE((*session)->http.same_as(http));
    EXPECT_FALSE(session.value()->tokens.lock()->has_value());
    EXPECT_FALSE(session.value()->account.lock()->has_value());
    EXPECT_EQ((*session)->generation.load(), 0u);
    EXPECT_EQ((*session)->config.realm, "zorvik");
    EXPECT_EQ((*session)->config.api_base_url, drive.base_url());
    EXPECT_EQ((*session)->config.issuer, drive.issuer());

    // Discovery takes a single GET, sent without credentials or body, since it comes before any
    // login.
    const auto requests = drive.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/v1/auth/config/");
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(requests[0].body_size, 0u);
}

// Both slashes vanish from the request path, while the error repeats the address exactly as the
// caller gave it.
TEST_F(Discovery, TrailingSlashesLeaveTheRequestButStayInTheNotFoundText) {
    drive.inject_fault(testing::respond("GET", "/api/v1/auth/config/", 404));
    const std::string server = drive.base_url() + "//";
    auto session = fetch_oidc_config(http, server);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(),
              ApiError::auth("aucune instance Zorvik à cette adresse (" + server +
                             ") — vérifiez l'URL de votre espace (ex.: https://mon-espace.zorvik.quebec)"));
    const auto requests = drive.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/v1/auth/config/");
}

// The server address is checked before anything goes out. Plain HTTP off the loopback host, a bare
// "?" and a scheme other than HTTP are policy refusals; a name without a scheme is not an address
// at all.
TEST_F(Discovery, RefusedServerAddressSendsNothing) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"http://drive.example.com", kPolicyRefusal},
        {drive.base_url() + "/?", kPolicyRefusal},
        {"ftp://127.0.0.1/", kPolicyRefusal},
        {"drive.example.com", "adresse de serveur invalide"},
    };
    for (const auto& [address, text] : cases) {
        auto session = fetch_oidc_config(http, address);
        ASSERT_FALSE(session) << address;
        EXPECT_EQ(session.error(), ApiError::auth(text)) << address;
    }
    // Of the four addresses, only the one made from base_url leads to this fake, so that is the
    // request which would show up here.
    EXPECT_TRUE(drive.requests().empty());
}

TEST_F(Discovery, UnreachableServerIsANetworkError) {
    const std::string address = drive.base_url();
    // Stopped after its address was read, so the client tries a port that was real but no longer
    // answers.
    drive.stop();
    auto session = fetch_oidc_config(http, address);
    ASSERT_FALSE(session);
    // Compares only the kind, so this test does not depend on the wording of the network error.
    EXPECT_EQ(session.error().kind, ApiError::Kind::Network) << session.error();
}

TEST_F(Discovery, LogsTheChosenClientId) {
    struct Case {
        // Held as json so that a case can be either a string or null. The null case falls back to
        // client_id and is logged as "absent".
        json desktop_client_id;
        std::string line;
    };
    const std::vector<Case> cases{
        {"zorvik-desktop",
         "info zorvik_api::auth client OIDC utilisé: zorvik-desktop (desktop_client_id serveur: "
         "zorvik-desktop)"},
        {nullptr,
         "info zorvik_api::auth client OIDC utilisé: zorvik-web (desktop_client_id serveur: absent)"},
    };
    for (const auto& c : cases) {
        // Starts from the fake's current reply, so the second pass builds on the first; that is
        // harmless because both set the same key.
        json reply = drive.discovery();
        reply["desktop_client_id"] = c.desktop_client_id;
        drive.set_discovery(reply);
        // Created anew in each pass and only after the reply is set, so it holds the lines of this
        // fetch alone. The comparison is exact: one additional line would fail the test.
        LogCapture log;
        ASSERT_TRUE(fetch_oidc_config(http, drive.base_url()));
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
}

// Endpoint rules for an https workspace, which the loopback fake cannot serve.
TEST(OidcEndpoints, HttpsWorkspace) {
    // These cases call the validation directly, so no server or network is involved.
    struct Case {
        std::string name;
        std::string server;
        std::string authorization;
        std::string token;
        std::optional<std::string> issuer;  // expected after validation
        std::optional<ApiError> error;
    };
    // For an https workspace, endpoints on plain HTTP are refused even on the loopback host, while
    // https on loopback is accepted. Port 443 equals no port, so the first case passes and keeps
    // ":443" in the issuer as written; 8443 against no port is a mismatch. The server address is
    // checked too: an empty fragment or a bare word fails although the endpoints are valid.
    const std::vector<Case> cases{
        {"port_443_named_or_not", "https://drive.example.com", "https://id.example.com/a",
         "https://id.example.com:443/t", "https://id.example.com:443/t", std::nullopt},
        {"loopback_http_endpoint_refused", "https://drive.example.com", "http://127.0.0.1:8080/a",
         "http://127.0.0.1:8080/t", std::nullopt, ApiError::auth(kPolicyRefusal)},
        {"loopback_https_endpoint_accepted", "https://drive.example.com", "https://127.0.0.1:8443/a",
         "https://127.0.0.1:8443/t", "https://127.0.0.1:8443/t", std::nullopt},
        {"other_port_is_another_origin", "https://drive.example.com", "https://id.example.com:8443/a",
         "https://id.example.com/t", std::nullopt,
         ApiError::auth("les endpoints OIDC doivent partager la même origine")},
        {"server_with_fragment", "https://drive.example.com/#", "https://id.example.com/a",
         "https://id.example.com/t", std::nullopt, ApiError::auth(kPolicyRefusal)},
        {"server_not_an_address", "drive", "https://id.example.com/a", "https://id.example.com/t",
         std::nullopt, ApiError::auth("adresse de serveur invalide")},
    };
    for (const auto& c : cases) {
        // Only the required members are set, so an issuer found afterwards was derived by the
        // validation.
        OidcConfig config;
        config.authorization_endpoint = c.authorization;
        config.token_endpoint = c.token;
        config.client_id = "zorvik-web";
        // Completes config in place, which is why the checks below read config and not the
        // returned value.
        auto valid = validate_oidc_endpoints(config, c.server);
        if (c.error) {
            ASSERT_FALSE(valid) << c.name;
            EXPECT_EQ(valid.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(valid) << c.name << ": " << valid.error();
            EXPECT_EQ(config.issuer, c.issuer) << c.name;
            // The accepted token endpoints end in /t and not in the usual path, so no logout
            // address can be derived and the whole token endpoint serves as issuer.
            EXPECT_EQ(config.logout_endpoint, std::nullopt) << c.name;
        }
    }
}

}  // namespace
}  // namespace zorvik::api
