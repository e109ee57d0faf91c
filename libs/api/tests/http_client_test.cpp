#include "api/http_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "api/client.hpp"
#include "loopback_server.hpp"

namespace zorvik::api {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::reply;
using testing::Request;
using testing::ServerReply;
namespace http = testing::http;

std::string header_of(const Request& req, std::string_view name) {
    auto it = req.find(boost::beast::string_view(name.data(), name.size()));
    return it == req.end() ? std::string("<absent>") : std::string(it->value());
}

std::string body_of(HttpResponse& response) {
    auto body = read_body_capped(response, kJsonBodyLimit);
    EXPECT_TRUE(body) << body.error();
    return body.value_or("");
}

ServerReply ok_text(const Request&) {
    return reply(http::status::ok, "bonjour", {{"X-Reponse", "oui"}});
}

TEST(HttpClient, SendsTheClientHeadersAndReadsTheReply) {
    LoopbackServer server(ok_text);
    set_client_version("0.1.0-beta.6");
    auto response =
        build_http_client().request(HttpMethod::Get, server.url() + "/api/v1/drive/quota/").send();
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->header("x-reponse"), "oui");
    EXPECT_EQ(response->content_length(), 7u);
    EXPECT_EQ(body_of(*response), "bonjour");

    const auto req = server.received().at(0);
    EXPECT_EQ(req.target(), "/api/v1/drive/quota/");
    EXPECT_EQ(header_of(req, "User-Agent"), "ZorvikDrive/0.1.0-beta.6");
    set_client_version("");
    EXPECT_EQ(header_of(req, "Accept"), "*/*");
    EXPECT_EQ(header_of(req, "Content-Type"), "<absent>");
    EXPECT_EQ(header_of(req, "Expect"), "<absent>");
}

TEST(HttpClient, MethodsCarryTheirBodiesAsGiven) {
    LoopbackServer server([](const Request& req) {
        return reply(http::status::ok, std::string(req.method_string()) + " " + req.body());
    });
    struct Case {
        HttpMethod method;
        std::optional<std::string> body;
        std::string echoed;
    };
    const std::vector<Case> cases = {
        {HttpMethod::Post, R"({"name":"Dossier"})", R"(POST {"name":"Dossier"})"},
        {HttpMethod::Put, "octets", "PUT octets"},
        {HttpMethod::Patch, R"({"parent_id":"p2"})", R"(PATCH {"parent_id":"p2"})"},
        {HttpMethod::Delete, std::nullopt, "DELETE "},
        {HttpMethod::Delete, "{}", "DELETE {}"},
        {HttpMethod::Post, std::nullopt, "POST "},
        {HttpMethod::Get, std::nullopt, "GET "},
    };
    const HttpClient client = build_http_client();
    for (const auto& c : cases) {
        auto request = client.request(c.method, server.url() + "/x");
        if (c.body) request.header("Content-Type", "application/json").body(*c.body);
        auto response = std::move(request).send();
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(body_of(*response), c.echoed);
    }
    const auto received = server.received();
    EXPECT_EQ(header_of(received.at(0), "Content-Type"), "application/json");
    EXPECT_EQ(header_of(received.at(0), "Content-Length"), "18");
    EXPECT_EQ(header_of(received.at(5), "Content-Type"), "<absent>") << "no form type is made up";
}

TEST(HttpClient, StreamsARequestBodyFromAReader) {
    LoopbackServer server(
        [](const Request& req) { return reply(http::status::ok, std::to_string(req.body().size())); });
    const std::size_t total = 3 * 1024 * 1024 + 17;
    std::size_t sent = 0;
    auto response = http_client_builder()
                        .build()
                        .request(HttpMethod::Put, server.url() + "/parts/1/")
                        .header("Content-Type", "application/octet-stream")
                        .body_stream(total,
                                     [&](std::span<char> buf) -> std::expected<std::size_t, std::string> {
                                         const std::size_t n = std::min(buf.size(), total - sent);
                                         std::fill_n(buf.data(), n, 'z');
                                         sent += n;
                                         return n;
                                     })
                        .send();
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(body_of(*response), std::to_string(total));
    EXPECT_EQ(server.received().at(0).body(), std::string(total, 'z'));
}

TEST(HttpClient, ABorrowedBodyIsSentAsItIsAndAgainAfterARedirect) {
    // "/go" sends the request on with its body (307); "/here" echoes the body's size and start.
    LoopbackServer server([](const Request& req) {
        if (req.target() == "/go") return reply(http::status::temporary_redirect, "", {{"Location", "/here"}});
        return reply(http::status::ok, std::to_string(req.body().size()) + " " + req.body().substr(0, 4));
    });
    std::string bytes(3 * 1024 * 1024 + 5, 'p');
    bytes.replace(0, 4, "part");
    const HttpClient client = build_http_client();
    for (const std::string target : {"/here", "/go"}) {
        auto response = client.request(HttpMethod::Put, server.url() + target)
                            .header("Content-Type", "application/octet-stream")
                            .body_view(bytes)
                            .send();
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(body_of(*response), std::to_string(bytes.size()) + " part") << target;
    }
    EXPECT_EQ(server.received().back().body(), bytes);
    auto empty = client.request(HttpMethod::Put, server.url() + "/here").body_view({}).send();
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(body_of(*empty), "0 ");
}

TEST(HttpClient, AReaderFailureStopsTheRequestAsNetwork) {
    LoopbackServer server(ok_text);
    auto response = build_http_client()
                        .request(HttpMethod::Put, server.url() + "/parts/1/")
                        .body_stream(100,
                                     [](std::span<char>) -> std::expected<std::size_t, std::string> {
                                         return std::unexpected("disque illisible");
                                     })
                        .send();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ApiError::Kind::Network);
    EXPECT_NE(response.error().text.find("disque illisible"), std::string::npos) << response.error();
}

TEST(HttpClient, HeaderValuesThatCouldInjectHeadersAreRefusedBeforeSending) {
    LoopbackServer server(ok_text);
    const HttpClient client = build_http_client();
    const std::string secret = "jeton-secret";
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"Authorization", "Bearer " + secret + "\r\nX-Evil: 1"},
        {"Authorization", "Bearer " + secret + "\n"},
        {"X-Zorvik-Tenant", "acme\rX"},
        {"X-Zorvik-Tenant", std::string("ac\0me", 5)},
        {"X-Zorvik-Tenant", "acme\x7f"},
        {"X-Zorvik-Tenant", "\x1b[31m"},
        {"X-Bad Name", "v"},
        {"X-Bad:Name", "v"},
        {"", "v"},
    };
    for (const auto& [name, value] : refused) {
        auto response = client.request(HttpMethod::Get, server.url() + "/").header(name, value).send();
        ASSERT_FALSE(response) << ::testing::PrintToString(value);
        EXPECT_EQ(response.error().kind, ApiError::Kind::Network);
        EXPECT_EQ(response.error().text.find(secret), std::string::npos)
            << "the value never shows in the error";
    }
    EXPECT_EQ(server.requests(), 0) << "nothing was sent";

    // Tabs, inner spaces and non-ASCII bytes are legitimate in a value.
    auto response = client.request(HttpMethod::Get, server.url() + "/")
                        .header("X-Zorvik-Tenant", "équipe\tnord sud")
                        .send();
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(header_of(server.received().at(0), "X-Zorvik-Tenant"), "équipe\tnord sud");
}

TEST(HttpClient, PercentEncodesWhatCannotStandInAUrl) {
    LoopbackServer server(ok_text);
    auto response =
        build_http_client().request(HttpMethod::Get, server.url() + "/api/v1/a b/é?q=\"x\"&r=<{}>").send();
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(server.received().at(0).target(), "/api/v1/a%20b/%C3%A9?q=%22x%22&r=%3C%7B%7D%3E");
}

TEST(HttpClient, TransportFailuresAreNetworkErrors) {
    unsigned short closed_port;
    {
        LoopbackServer server(ok_text);
        closed_port = server.port();
    }
    auto response = build_http_client()
                        .request(HttpMethod::Get, "http://127.0.0.1:" + std::to_string(closed_port) + "/")
                        .send();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ApiError::Kind::Network);
    EXPECT_FALSE(response.error().text.empty());
    EXPECT_TRUE(response.error().display().starts_with("erreur réseau: ")) << response.error();
}

TEST(HttpClient, RequestTimeoutBoundsTheWholeExchange) {
    LoopbackServer server([](const Request&) {
        ServerReply r = reply(http::status::ok, "tard");
        r.delay = 800ms;
        return r;
    });
    auto response = build_http_client().request(HttpMethod::Get, server.url() + "/").timeout(150ms).send();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ApiError::Kind::Network);
}

TEST(HttpClient, TruncatedBodyIsANetworkFailure) {
    LoopbackServer server([](const Request&) {
        ServerReply r;
        r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ndebut";
        r.delay = 0ms;
        return r;
    });
    // The raw reply closes the connection after its first bytes; a truncated body is a
    // stream failure, reported as Network by the body reader.
    auto response = build_http_client().request(HttpMethod::Get, server.url() + "/").send();
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status(), 200);
    auto body = read_body_capped(*response, kSmallBodyLimit);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, ApiError::Kind::Network);
}

TEST(HttpClient, ReadTimeoutFiresWhenNoByteArrives) {
    LoopbackServer server([](const Request&) {
        ServerReply r = reply(http::status::ok, "trop tard");
        r.delay = 2500ms;
        return r;
    });
    const HttpClient client = http_client_builder().read_timeout(1s).build();
    auto response = client.request(HttpMethod::Get, server.url() + "/").send();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ApiError::Kind::Network);
}

// ---------------------------------------------------------------------------------------
// Reply bodies over the wire

ServerReply sized_body(const Request& req) {
    const std::string target(req.target());
    const bool chunked = target.find("chunked") != std::string::npos;
    std::size_t size = kJsonBodyLimit;
    if (target.find("over") != std::string::npos) size += 1;
    ServerReply r = reply(http::status::ok, std::string(size, 'x'));
    if (chunked) r.response->chunked(true);
    return r;
}

TEST(HttpClientBodies, CapAppliesToDeclaredAndUndeclaredLengths) {
    LoopbackServer server(sized_body);
    const HttpClient client = build_http_client();
    struct Case {
        std::string path;
        std::optional<std::uint64_t> declared;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"/exact", kJsonBodyLimit, true},
        {"/over", kJsonBodyLimit + 1, false},
        {"/chunked-exact", std::nullopt, true},
        {"/chunked-over", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto response = client.request(HttpMethod::Get, server.url() + c.path).send();
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->content_length(), c.declared) << c.path;
        auto body = read_body_capped(*response, kJsonBodyLimit);
        EXPECT_EQ(body.has_value(), c.passes) << c.path;
        if (!body) {
            EXPECT_EQ(body.error(), ApiError::protocol("réponse serveur trop volumineuse"));
        }
    }
}

TEST(HttpClientBodies, LargeBodiesArriveInBoundedChunks) {
    const std::size_t total = 8 * 1024 * 1024;
    LoopbackServer server([&](const Request&) { return reply(http::status::ok, std::string(total, 'd')); });
    auto response = build_http_client().request(HttpMethod::Get, server.url() + "/stream/").send();
    ASSERT_TRUE(response) << response.error();
    std::size_t received = 0, largest = 0, chunks = 0;
    for (;;) {
        auto chunk = response->next_chunk();
        ASSERT_TRUE(chunk) << chunk.error();
        if (chunk->empty()) break;
        received += chunk->size();
        largest = std::max(largest, chunk->size());
        ++chunks;
    }
    EXPECT_EQ(received, total);
    EXPECT_LE(largest, 128u * 1024) << "the reply is never gathered whole";
    EXPECT_GT(chunks, 60u);
}

TEST(HttpClientBodies, ClientsAreSharedAcrossThreads) {
    LoopbackServer server(
        [](const Request& req) { return reply(http::status::ok, std::string(req.target())); });
    const HttpClient client = build_http_client();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                auto response = client.request(HttpMethod::Get, server.url() + path).send();
                if (!response) continue;
                auto body = read_body_capped(*response, kSmallBodyLimit);
                if (body && *body == path) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 48);
}

// ---------------------------------------------------------------------------------------
// Redirects

const std::string kRedirectRefused =
    "redirection refusée : seule une adresse https, ou http sur le loopback local, est suivie";

class Redirects : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { pki_ = new testing::TestPki(testing::make_test_pki()); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    HttpClient client() const {
        return http_client_builder().add_test_root_certificate(pki_->ca_pem).build();
    }

    // A server that sends every request for "/go" to `location`.
    static LoopbackServer::Handler redirect_to(std::string location) {
        return [location](const Request& req) {
            if (req.target() == "/go") return reply(http::status::found, "", {{"Location", location}});
            return reply(http::status::ok, "arrivé");
        };
    }

    static testing::TestPki* pki_;
    LoopbackServer target_{[](const Request&) { return reply(http::status::ok, "cible"); }};
    LoopbackServer tls_target_{[](const Request&) { return reply(http::status::ok, "cible tls"); }, pki_};
};

testing::TestPki* Redirects::pki_ = nullptr;

TEST_F(Redirects, FromLoopbackHttpFollowsOnlyLoopbackHttpOrHttps) {
    struct Case {
        std::string location;
        std::optional<std::string> body;  // the body reached, or nothing when refused
    };
    const std::string port = std::to_string(target_.port());
    const std::vector<Case> cases = {
        {"/ailleurs", "arrivé"},
        {"http://localhost:" + port + "/x", "cible"},
        {"http://127.0.0.1:" + port + "/x", "cible"},
        {"http://127.1:" + port + "/x", "cible"},
        {tls_target_.url() + "/x", "cible tls"},
        {"https://localhost:" + std::to_string(tls_target_.port()) + "/x", "cible tls"},
        {"http://127.0.0.2:" + port + "/x", std::nullopt},
        {"http://drive.example.com/x", std::nullopt},
        {"http://user:motdepasse@127.0.0.1:" + port + "/x", std::nullopt},
        {"ftp://127.0.0.1:" + port + "/x", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
    };
    for (const auto& c : cases) {
        LoopbackServer origin(redirect_to(c.location));
        const int before = target_.requests() + tls_target_.requests();
        auto response = client().request(HttpMethod::Get, origin.url() + "/go").send();
        if (c.body) {
            ASSERT_TRUE(response) << c.location << ": " << response.error();
            EXPECT_EQ(response->status(), 200) << c.location;
            EXPECT_EQ(body_of(*response), *c.body) << c.location;
        } else {
            ASSERT_FALSE(response) << c.location << " was followed";
            EXPECT_EQ(response.error(), ApiError::network(kRedirectRefused)) << c.location;
            EXPECT_EQ(target_.requests() + tls_target_.requests(), before) << c.location;
        }
    }
}

TEST_F(Redirects, FromHttpsNeverDowngrades) {
    const std::string port = std::to_string(target_.port());
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/ailleurs", true},
        {tls_target_.url() + "/x", true},
        {"http://127.0.0.1:" + port + "/x", false},
        {"http://localhost:" + port + "/x", false},
        {"http://[::1]:" + port + "/x", false},
    };
    for (const auto& [location, followed] : cases) {
        LoopbackServer origin(redirect_to(location), pki_);
        auto response = client().request(HttpMethod::Get, origin.url() + "/go").send();
        EXPECT_EQ(response.has_value(), followed) << location;
        if (!response) {
            EXPECT_EQ(response.error(), ApiError::network(kRedirectRefused)) << location;
        }
    }
    EXPECT_EQ(target_.requests(), 0);
}

TEST_F(Redirects, AtMostTenAreFollowed) {
    LoopbackServer chain([](const Request& req) {
        const int step = std::stoi(std::string(req.target()).substr(1));
        if (step == 0) return reply(http::status::ok, "fin");
        return reply(http::status::temporary_redirect, "", {{"Location", "/" + std::to_string(step - 1)}});
    });
    auto ten = client().request(HttpMethod::Get, chain.url() + "/10").send();
    ASSERT_TRUE(ten) << ten.error();
    EXPECT_EQ(body_of(*ten), "fin");

    auto eleven = client().request(HttpMethod::Get, chain.url() + "/11").send();
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().kind, ApiError::Kind::Network);
}

TEST_F(Redirects, AuthorizationIsNotCarriedToAnotherHost) {
    LoopbackServer origin(redirect_to("http://localhost:" + std::to_string(target_.port()) + "/x"));
    auto response = client()
                        .request(HttpMethod::Get, origin.url() + "/go")
                        .header("Authorization", "Bearer jeton")
                        .send();
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(header_of(origin.received().at(0), "Authorization"), "Bearer jeton");
    EXPECT_EQ(header_of(target_.received().at(0), "Authorization"), "<absent>");
}

// A request that asks for no redirect gets the redirect itself as its reply, wherever it points
// and whatever its status; its body goes nowhere else.
TEST_F(Redirects, NoRedirectsMakesTheRedirectTheReply) {
    const std::string port = std::to_string(target_.port());
    const std::vector<std::pair<http::status, std::string>> cases = {
        {http::status::temporary_redirect, "http://127.0.0.1:" + port + "/x"},
        {http::status::permanent_redirect, "/ailleurs"},
        {http::status::found, "http://drive.example.com/x"},
        {http::status::see_other, "ftp://127.0.0.1:" + port + "/x"},
    };
    for (const auto& [status, location] : cases) {
        SCOPED_TRACE(location);
        LoopbackServer origin([status, location](const Request&) {
            return reply(status, "redirigé", {{"Location", location}});
        });
        auto response = client()
                            .request(HttpMethod::Post, origin.url() + "/go")
                            .body("secret=1")
                            .no_redirects()
                            .send();
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status(), static_cast<unsigned>(status));
        EXPECT_EQ(response->header("Location"), location);
        EXPECT_EQ(body_of(*response), "redirigé");
        EXPECT_EQ(origin.requests(), 1);
    }
    EXPECT_EQ(target_.requests(), 0);
}

TEST(RedirectPolicy, Table) {
    struct Case {
        std::string from, to;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8000/a", "https://cdn.example.com/blob?sig=1", true},
        {"https://drive.example.com/a", "https://cdn.example.com/blob?sig=1#x", true},
        {"http://127.0.0.1:8000/a", "http://localhost:9000/b", true},
        {"http://localhost:8000/a", "http://[::1]:9000/b", true},
        {"https://drive.example.com/a", "http://127.0.0.1:9000/b", false},
        {"https://drive.example.com/a", "http://drive.example.com/b", false},
        {"http://127.0.0.1:8000/a", "http://10.0.0.1/b", false},
        {"http://127.0.0.1:8000/a", "https://user@cdn.example.com/", false},
        {"http://127.0.0.1:8000/a", "ws://127.0.0.1/", false},
        {"http://127.0.0.1:8000/a", "pas une adresse", false},
        // libcurl would follow these to evil.example with the user "127.0.0.1\".
        {"http://127.0.0.1:8000/a", "http://127.0.0.1\\@evil.example/b", false},
        {"http://127.0.0.1:8000/a", "https://cdn.example.com\\@evil.example/b", false},
        {"http://127.0.0.1:8000/a", "https:cdn.example.com/blob", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redirect_allowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
}

// The one policy of every address fetched (the updater's endpoint and package, redirects): the
// URL rules and libcurl, which gets the text, must see the same scheme and host.
TEST(FetchAddressPolicy, Table) {
    struct Case {
        std::string address;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://telechargement.exemple/drive/latest.json", true},
        {"HTTPS://Telechargement.Exemple/p.tar.gz?sig=1#x", true},
        {"http://127.0.0.1:47015/drive/latest.json", true},
        {"http://localhost/p", true},
        {"http://[::1]:8080/p", true},
        {"http://exemple.test/p", false},
        {"ftp://127.0.0.1/p", false},
        {"/drive/latest.json", false},
        {"pas une adresse", false},
        // Backslashes: the URL rules read '\' as '/', libcurl as part of the user name or path, so
        // the first would go to 127.0.0.1 and libcurl to 192.0.2.1, sending the user information.
        {"http://127.0.0.1\\@192.0.2.1/drive/F", false},
        {"http://127.0.0.1\\\\@192.0.2.1/drive/F", false},
        {"https://exemple.test\\@192.0.2.1/p", false},
        {"http:\\\\127.0.0.1/p", false},
        {"https://exemple.test/dossier\\p", false},
        // User information, sent by libcurl as Basic authorization.
        {"https://moi@exemple.test/p", false},
        {"https://moi:secret@exemple.test/p", false},
        {"https://:secret@exemple.test/p", false},
        {"http://127.0.0.1@192.0.2.1/p", false},
        // No "//" after the scheme: a host name for libcurl.
        {"https:exemple.test/p", false},
        {"https:/exemple.test/p", false},
        {"http:127.0.0.1/p", false},
        {"https:443", false},
        {"\t https:exemple.test/p", false},
    };
    for (const auto& c : cases) EXPECT_EQ(fetch_address_allowed(c.address), c.allowed) << c.address;
}

// ---------------------------------------------------------------------------------------
// Trusted roots

TEST(TrustedRoots, AreTheCompiledInPublicList) {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla")) {
        if (entry.path().extension() == ".crt") ++files;
    }
    const std::string_view roots = compiled_root_certificates();
    std::size_t certificates = 0;
    for (auto pos = roots.find("-----BEGIN CERTIFICATE-----"); pos != std::string_view::npos;
         pos = roots.find("-----BEGIN CERTIFICATE-----", pos + 1)) {
        ++certificates;
    }
    EXPECT_GT(certificates, 100u);
    EXPECT_EQ(certificates, files);
}

TEST(TrustedRoots, UnknownAuthorityIsRefusedAndATestAuthorityCanBeAdded) {
    const testing::TestPki pki = testing::make_test_pki();
    LoopbackServer server(ok_text, &pki);

    auto refused = build_http_client().request(HttpMethod::Get, server.url() + "/").send();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ApiError::Kind::Network);

    auto accepted = http_client_builder()
                        .add_test_root_certificate(pki.ca_pem)
                        .build()
                        .request(HttpMethod::Get, server.url("localhost") + "/")
                        .send();
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(body_of(*accepted), "bonjour");
}

}  // namespace
}  // namespace zorvik::api
