#include "api/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace zorvik::api {
namespace {

const std::string kRefused =
    "adresse refusée : HTTPS sans identifiants requis (HTTP seulement sur le loopback local)";
const std::string kInvalid = "adresse de serveur invalide";

struct AddressCase {
    std::string address;
    bool allow_loopback_http;
    std::optional<std::string> host;  // the normalised host when accepted
    std::string error;                // the Auth text when refused
};

void PrintTo(const AddressCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.address) << (c.allow_loopback_http ? " (loopback http allowed)" : "");
}

class AddressPolicy : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressPolicy, AcceptsOnlyHttpsOrLoopbackHttpWithoutExtras) {
    const auto& c = GetParam();
    auto result = validate_server_url(c.address, c.allow_loopback_http);
    if (c.host) {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->host, *c.host);
    } else {
        ASSERT_FALSE(result) << "accepted with host " << result->host.value_or("");
        EXPECT_EQ(result.error(), ApiError::auth(c.error));
    }
}

AddressCase ok(std::string address, std::string host, bool loopback = false) {
    return {std::move(address), loopback, std::move(host), {}};
}
AddressCase refused_address(std::string address, bool loopback = true) {
    return {std::move(address), loopback, {}, kRefused};
}
AddressCase invalid(std::string address) {
    return {std::move(address), true, {}, kInvalid};
}

INSTANTIATE_TEST_SUITE_P(
    Https, AddressPolicy,
    ::testing::Values(ok("https://drive.example.com", "drive.example.com"),
                      ok("https://drive.example.com:8443/espace/a/", "drive.example.com"),
                      ok("HTTPS://Drive.EXAMPLE.com", "drive.example.com"),
                      ok("  https://drive.example.com/  ", "drive.example.com"),
                      ok("https://bücher.example", "xn--bcher-kva.example"),
                      ok("https://ｅｘａｍｐｌｅ.com", "example.com"), ok("https://10.0.0.7", "10.0.0.7"),
                      ok("https://[2001:DB8:0:0:1:0:0:1]:443/", "[2001:db8::1:0:0:1]"),
                      ok("https://:@drive.example.com", "drive.example.com")));

INSTANTIATE_TEST_SUITE_P(
    LoopbackHttp, AddressPolicy,
    ::testing::Values(
        ok("http://localhost:8080", "localhost", true), ok("http://LOCALHOST:8080/api", "localhost", true),
        ok("http://127.0.0.1", "127.0.0.1", true), ok("http://127.1:9000", "127.0.0.1", true),
        ok("http://0x7f.0.0.1", "127.0.0.1", true), ok("http://017700000001", "127.0.0.1", true),
        ok("http://2130706433", "127.0.0.1", true), ok("http://[::1]:8080", "[::1]", true),
        ok("http://[0:0:0:0:0:0:0:1]", "[::1]", true), ok("http://[::0:0:1]/", "[::1]", true),
        ok("http://ｌｏｃａｌｈｏｓｔ:8080", "localhost", true), refused_address("http://localhost:8080", false),
        refused_address("http://127.0.0.1", false), refused_address("http://127.0.0.2"), refused_address("http://[::2]"),
        refused_address("http://[::ffff:127.0.0.1]"), refused_address("http://localhost.example.com"),
        refused_address("http://drive.example.com")));

INSTANTIATE_TEST_SUITE_P(
    Extras, AddressPolicy,
    ::testing::Values(refused_address("https://user@drive.example.com"),
                      refused_address("https://user:secret@drive.example.com"),
                      refused_address("https://:secret@drive.example.com"), refused_address("http://user@localhost:8080"),
                      refused_address("https://drive.example.com?"), refused_address("https://drive.example.com/?a=1"),
                      refused_address("https://drive.example.com#"), refused_address("https://drive.example.com/#section"),
                      refused_address("ftp://drive.example.com"), refused_address("file:///etc/passwd"),
                      refused_address("ws://localhost:8080"), refused_address("javascript:alert(1)"),
                      refused_address("drive.example.com:443"),
                      // The URL rules read '\' as '/', libcurl does not: "127.0.0.1\" is its user.
                      refused_address("http://127.0.0.1\\@evil.example/"),
                      refused_address("https://drive.example.com\\@evil.example/"),
                      refused_address("https://drive.example.com/espace\\a"),
                      // Without "//" libcurl reads the scheme as a host name: plain http to "https".
                      refused_address("https:drive.example.com"), refused_address("https:443"),
                      refused_address("https:/drive.example.com")));

INSTANTIATE_TEST_SUITE_P(Unparsable, AddressPolicy,
                         ::testing::Values(invalid("drive.example.com"), invalid(""), invalid("https://"),
                                           invalid("https:///"), invalid("https://exa mple.com"),
                                           invalid("https://[::1"), invalid("https://256.0.0.1"),
                                           invalid("http://1.2.3.4.5"),
                                           invalid("https://drive.example.com:99999"),
                                           invalid("https://drive.example.com:8a"), invalid("https://user@"),
                                           invalid("https://[::1::2]"), invalid("https://ex%00ample.com"),
                                           invalid("//drive.example.com")));

TEST(ValidateServerAddress, GivesTheDisplayTextOfTheRefusal) {
    EXPECT_TRUE(validate_server_address("https://drive.example.com/"));
    EXPECT_TRUE(validate_server_address("http://127.0.0.1:8000"));
    EXPECT_EQ(validate_server_address("http://drive.example.com").error(),
              "erreur d'authentification: " + kRefused);
    EXPECT_EQ(validate_server_address("pas une adresse").error(), "erreur d'authentification: " + kInvalid);
}

TEST(ParseUrl, KeepsPortPathQueryAndOrigin) {
    auto url = parse_url("HTTPS://Drive.Example.com:443/a\\b?x=1#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_FALSE(url->port) << "the default port is dropped";
    EXPECT_EQ(url->path, "/a/b");
    EXPECT_EQ(url->query, "x=1");
    EXPECT_EQ(url->fragment, "frag");
    EXPECT_EQ(url->origin(), "https://drive.example.com:443");

    auto other = parse_url("http://[::ffff:7f00:1]:8080");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->host, "[::ffff:7f00:1]");
    EXPECT_EQ(other->origin(), "http://[::ffff:7f00:1]:8080");
    EXPECT_EQ(parse_url("http://[::ffff:127.0.0.1]")->host, "[::ffff:7f00:1]");
    EXPECT_EQ(parse_url("http://[1:0:0:2:0:0:0:3]")->host, "[1:0:0:2::3]");

    // "file:" takes at most two slashes before its host.
    for (const auto& [text, host, path] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"file:///etc/x", "", "/etc/x"},
             {"file://localhost/x", "", "/x"},
             {"file:////x", "", "//x"},
             {"file://server/x", "server", "/x"},
             {"file://[::1]/x", "[::1]", "/x"},
         }) {
        auto file = parse_url(text);
        ASSERT_TRUE(file) << text;
        EXPECT_EQ(file->host, host) << text;
        EXPECT_EQ(file->path, path) << text;
    }
    // Nor user information or a port.
    EXPECT_FALSE(parse_url("file:/http:4s@localhost"));
    EXPECT_FALSE(parse_url("file://user@server/x"));
    EXPECT_FALSE(parse_url("file://localhost:8080/x"));
}

// ---------------------------------------------------------------------------------------
// The client record

TEST(NewApiClient, TrimsEveryTrailingSlashAndNothingElse) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://drive.example.com///", "https://drive.example.com"},
        {"https://drive.example.com/api/", "https://drive.example.com/api"},
        {"https://drive.example.com/api//", "https://drive.example.com/api"},
        {"https://drive.example.com", "https://drive.example.com"},
        {"HTTPS://Drive.example.com/", "HTTPS://Drive.example.com"},
        {"///", ""},
        {"", ""},
    };
    const HttpClient http = build_http_client();
    for (const auto& [given, stored] : cases) {
        EXPECT_EQ(new_api_client(http, given, nullptr).base_url, stored) << given;
    }
}

TEST(NewApiClient, StartsWithoutTenantAndWithAFullThrottleOfItsOwn) {
    const HttpClient http = build_http_client();
    const ApiClient a = new_api_client(http, "https://drive.example.com", nullptr);
    const ApiClient b = new_api_client(http, "https://drive.example.com", nullptr);
    EXPECT_TRUE(a.http.same_as(http));
    EXPECT_FALSE(a.upload_http.same_as(http));
    EXPECT_FALSE(a.tenant->read());
    ASSERT_TRUE(a.throttle);
    EXPECT_EQ(a.throttle->available(), 24.0);
    EXPECT_NE(a.throttle, b.throttle) << "each new client has its own bucket";
}

TEST(WithTenant, SharesEverythingButTheSlot) {
    const ApiClient personal = new_api_client(build_http_client(), "https://drive.example.com/", nullptr);
    const ApiClient org = with_tenant(personal, "acme");
    const ApiClient org_copy = org;

    EXPECT_EQ(org.base_url, personal.base_url);
    EXPECT_TRUE(org.http.same_as(personal.http));
    EXPECT_TRUE(org.upload_http.same_as(personal.upload_http));
    EXPECT_EQ(org.auth, personal.auth);
    EXPECT_EQ(org.throttle, personal.throttle);
    EXPECT_NE(org.tenant, personal.tenant);
    EXPECT_EQ(org.tenant->read(), "acme");
    EXPECT_FALSE(personal.tenant->read()) << "the original keeps speaking for the personal space";
    EXPECT_EQ(org_copy.tenant, org.tenant) << "a plain copy shares the slot";

    // All spaces of one account draw on one bucket.
    org.throttle->reserve();
    EXPECT_EQ(personal.throttle->available(), 23.0);

    EXPECT_FALSE(with_tenant(org, std::nullopt).tenant->read());
}

// The user agent names the version the program gives, whatever it is.
TEST(HttpClientBuilder, TheUserAgentNamesTheProgramsVersion) {
    const std::pair<std::string, std::string> cases[] = {
        {"0.1.0-beta.5", "ZorvikDrive/0.1.0-beta.5"},
        {"0.1.0-beta.6", "ZorvikDrive/0.1.0-beta.6"},
        {"2.10.0", "ZorvikDrive/2.10.0"},
        {"", "ZorvikDrive"},  // last: the tests that follow see no version given
    };
    for (const auto& [version, expected] : cases) {
        set_client_version(version);
        EXPECT_EQ(user_agent(), expected);
        EXPECT_EQ(http_client_builder().settings().user_agent, expected);
        EXPECT_EQ(new_api_client(build_http_client(), "https://drive.example.com", nullptr).upload_http.settings().user_agent,
                  expected);
    }
}

TEST(HttpClientBuilder, CarriesTheConnectionSettings) {
    const HttpClientBuilder builder = http_client_builder();
    const HttpClientSettings& s = builder.settings();
    EXPECT_EQ(s.connect_timeout, std::chrono::seconds(15));
    EXPECT_EQ(s.pool_idle_timeout, std::chrono::seconds(30));
    EXPECT_EQ(s.tcp_keepalive, std::chrono::seconds(60));
    EXPECT_EQ(s.max_redirects, 10);
    EXPECT_FALSE(s.timeout);
    EXPECT_FALSE(s.read_timeout);

    const HttpClient shared = build_http_client();
    EXPECT_EQ(shared.settings().read_timeout, std::chrono::seconds(60));
    EXPECT_FALSE(shared.settings().timeout) << "a long download must not be cut while data keeps coming";

    const ApiClient client = new_api_client(shared, "https://drive.example.com", nullptr);
    EXPECT_FALSE(client.upload_http.settings().timeout);
    EXPECT_FALSE(client.upload_http.settings().read_timeout);
}

}  // namespace
}  // namespace zorvik::api
