// Authorised requests against the fake drive service: renewal before a due token, one renewal
// and one repeat after a refused token, reply mapping, tenant header and owner identity.

#include "api/authorized.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/sync_feed.hpp"
#include "auth_support.hpp"

namespace zorvik::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::kQuotaPath;
using testing::kTokenPath;
using testing::LogCapture;
using testing::make_jwt;
using testing::respond;

// Each case follows the same path: sign_in installs tokens, faults replace chosen answers of the
// fake service, one or more calls go out, and the recorded requests are checked for order, headers
// and count. The request log is emptied by both SetUp and sign_in, so counts cover only what the
// case itself sends. `issued` keeps the tokens of the last sign_in, while tokens() reads what the
// session holds now, so comparing the two shows whether a renewal took place.
class AuthorizedRequests : public testing::SignedInTest {
  protected:
    std::expected<json, ApiError> quota() { return request_json(client, HttpMethod::Get, kQuotaPath); }
    // Refused attempts count too; requests to the token endpoint do not.
    std::vector<zorvik::testing::RecordedRequest> quota_requests() const {
        return requests_to("GET", kQuotaPath);
    }
};

TEST_F(AuthorizedRequests, RefusedTokenLeadsToOneRenewalAndOneRepeat) {
    sign_in();
    const std::string first_refresh = issued.refresh_token;
    // The fault answers a single request, so the repeat reaches the service itself and gets its
    // real quota.
    drive.inject_fault(respond("GET", kQuotaPath, 401, R"({"error":"jeton expiré"})"));
    LogCapture log;

    auto reply = quota();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->contains("used_bytes")) << reply->dump();

    const auto all = drive.requests();
    // Stops here on any other count, as the indexing below needs three entries.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].path, kQuotaPath);
    EXPECT_EQ(all[0].status, 401u);
    EXPECT_EQ(all[0].header("Authorization"), "Bearer " + issued.access_token);
    EXPECT_EQ(all[1].method, "POST");
    EXPECT_EQ(all[1].path, kTokenPath);
    // An exact match of the form body: it fixes the order of the fields and shows that the refresh
    // token from sign_in is the one spent.
    EXPECT_EQ(all[1].body_head,
              "grant_type=refresh_token&client_id=zorvik-desktop&refresh_token=" + first_refresh);
    EXPECT_EQ(all[2].path, kQuotaPath);
    EXPECT_EQ(all[2].status, 200u);
    EXPECT_EQ(all[2].header("Authorization"), "Bearer " + tokens()->access_token);
    // Without this check the repeat could carry the refused token again and the header comparison
    // above would still hold.
    EXPECT_NE(tokens()->access_token, issued.access_token);
    // Attempts are numbered from 0. The whole capture is compared, so an extra line from the auth
    // target would fail the case as well.
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "warning zorvik_api::client 401 sur /api/v1/drive/quota/ (tentative 0)"});
}

TEST_F(AuthorizedRequests, SecondRefusalEndsTheSession) {
    sign_in();
    // Covers the first request and its repeat. The token endpoint has no fault, so the renewal
    // between them succeeds and the second refusal alone ends the call.
    drive.inject_fault(respond("GET", kQuotaPath, 401, "", 2));
    LogCapture log;

    auto reply = quota();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), ApiError::session_expired());
    EXPECT_EQ(reply.error().display(), "session expirée, reconnexion requise");
    // The fault is used up after two answers, so a third attempt would have reached the service;
    // the count shows there was none.
    EXPECT_EQ(quota_requests().size(), 2u);
    EXPECT_EQ(refresh_requests().size(), 1u);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "warning zorvik_api::client 401 sur /api/v1/drive/quota/ (tentative 0)",
                               "warning zorvik_api::client 401 sur /api/v1/drive/quota/ (tentative 1)",
                           }));
}

TEST_F(AuthorizedRequests, FailedRenewalAfterARefusalIsReturned) {
    sign_in();
    drive.inject_fault(respond("GET", kQuotaPath, 401));
    // The provider is unavailable here rather than refusing the grant, so the caller gets that
    // status and body instead of an expired session.
    drive.inject_fault(respond("POST", kTokenPath, 503, "maintenance"));
    auto reply = quota();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), ApiError::unexpected_response(503, "maintenance"));
    // No repeat is sent when there is no new token to send it with.
    EXPECT_EQ(quota_requests().size(), 1u);
}

TEST_F(AuthorizedRequests, ConcurrentCallersWithAnExpiringTokenShareOneRenewal) {
    sign_in(30);  // due: less than a minute left
    // The provider answers slowly, so that every caller finds the token due meanwhile.
    zorvik::testing::Fault slow;
    slow.method = "POST";
    slow.path = kTokenPath;
    slow.kind = zorvik::testing::FaultKind::Stall;
    slow.delay = 300ms;
    drive.inject_fault(slow);

    // Sized before the threads start: each one writes only its own element, so no lock is needed
    // and the references stay valid.
    std::vector<std::expected<json, ApiError>> replies(10);
    {
        // The end of this block joins the callers, so the replies are complete before they are
        // read.
        std::vector<std::jthread> callers;
        for (auto& reply : replies) callers.emplace_back([&] { reply = quota(); });
    }
    for (const auto& reply : replies) EXPECT_TRUE(reply) << reply.error();
    EXPECT_EQ(refresh_requests().size(), 1u);
    EXPECT_EQ(quota_requests().size(), 10u);
    // One step for sign_in and one for the shared renewal; a renewal per caller would have pushed
    // it further.
    EXPECT_EQ(session->generation.load(), 2u);
}

TEST_F(AuthorizedRequests, TokenIsRenewedFirstOnlyWithinTheLastMinute) {
    sign_in(300);
    // 300 - 239 = 61 s, just outside the window, so the token is used as it is. One second later,
    // at exactly 60 s, it counts as due.
    clock.advance(239s);  // 61 s left
    ASSERT_TRUE(quota());
    EXPECT_EQ(refresh_requests().size(), 0u);
    EXPECT_EQ(quota_requests().back().header("Authorization"), "Bearer " + issued.access_token);

    clock.advance(1s);  // 60 s left
    ASSERT_TRUE(quota());
    EXPECT_EQ(refresh_requests().size(), 1u);
    const auto all = drive.requests();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].path, kTokenPath);  // before the request, not after it
    EXPECT_NE(all[2].header("Authorization"), "Bearer " + issued.access_token);

    // The new lifetime comes from the provider's reply, not from the argument of sign_in, and
    // starts at the renewal: 61 s left after 239 s means 300 s there as well.
    clock.advance(239s);  // the renewed token has 61 s left
    ASSERT_TRUE(quota());
    EXPECT_EQ(refresh_requests().size(), 1u);
}

// The expiry is set an hour ahead, so only the empty token can be the reason for the renewal.
TEST_F(AuthorizedRequests, EmptyAccessTokenIsRenewedFirst) {
    sign_in();
    *session->tokens.lock() = TokenState{"", issued.refresh_token, clock.now() + 1h};
    ASSERT_TRUE(quota());
    EXPECT_EQ(refresh_requests().size(), 1u);
    EXPECT_EQ(drive.requests().front().path, kTokenPath);
}

TEST_F(AuthorizedRequests, WithoutTokensNothingIsSent) {
    // Without sign_in the session holds no tokens, neither one to send nor one to renew with.
    EXPECT_EQ(quota(), std::unexpected(ApiError::session_expired()));
    EXPECT_TRUE(drive.requests().empty());
}

TEST_F(AuthorizedRequests, DeadRefreshTokenEndsTheSessionForGood) {
    // Ten seconds is inside the last minute, so the call starts with a renewal, which the provider
    // refuses after the revocation.
    sign_in(10);
    drive.revoke_tokens();
    EXPECT_EQ(quota(), std::unexpected(ApiError::session_expired()));
    EXPECT_FALSE(tokens());
    EXPECT_EQ(drive.requests().size(), 1u);  // the refused grant only

    // The tokens were dropped by the first failure, so this call fails without contacting the
    // provider again.
    EXPECT_EQ(quota(), std::unexpected(ApiError::session_expired()));
    EXPECT_EQ(drive.requests().size(), 1u);
}

TEST_F(AuthorizedRequests, EveryAttemptTakesAThrottleToken) {
    sign_in();
    // With time standing still nothing flows back into the throttle, so the count at the end shows
    // exactly what was taken.
    const auto fixed = std::chrono::steady_clock::now();
    client.throttle =
        std::make_shared<RequestThrottle>([fixed] { return fixed; }, [](std::chrono::nanoseconds) {});
    drive.inject_fault(respond("GET", kQuotaPath, 401));
    ASSERT_TRUE(quota());
    // Three requests go out, but only the quota request and its repeat take a token; the renewal
    // between them takes none.
    EXPECT_EQ(client.throttle->available(), RequestThrottle::kCapacity - 2);
}

TEST_F(AuthorizedRequests, AGivenUpRequestStopsWaitingForTheThrottleAndForARenewal) {
    sign_in(30);  // due for renewal
    const auto abort = std::make_shared<std::atomic<bool>>(false);
    // A throttle whose every wait sets the flag: the wait ends at its first look.
    const auto fixed = std::chrono::steady_clock::now();
    client.throttle = std::make_shared<RequestThrottle>(
        [fixed] { return fixed; }, [abort](std::chrono::nanoseconds) { abort->store(true); });
    // Reservations made beforehand force the request to wait, and the fixed clock never gives them
    // back. The flag starts false and only the wait sets it, so the aborted result proves the wait
    // was entered.
    for (int i = 0; i < 24; ++i) client.throttle->reserve();
    EXPECT_EQ(request_json(client, HttpMethod::Get, kQuotaPath, std::nullopt, abort),
              std::unexpected(ApiError::network(std::string(kAbortedText))));

    // Another caller's renewal holds the session: the given-up request stops waiting for it.
    abort->store(false);
    // A fresh throttle lets the request through, so that the renewal lock is what holds it up.
    client.throttle = std::make_shared<RequestThrottle>();
    // Makes sure the other thread owns the lock before the request starts; otherwise the request
    // could take it and renew by itself.
    std::promise<void> locked;
    std::atomic<bool> release{false};
    // Declared after the promise and the flag it uses, so it is joined before they are destroyed.
    // It ends only once `release` is set: leaving the test early, as a failed ASSERT would, blocks
    // in that join for ever.
    std::jthread renewing([&] {
        std::lock_guard hold(session->refresh_lock);
        locked.set_value();
        while (!release) std::this_thread::sleep_for(5ms);
    });
    locked.get_future().wait();
    // Sets the flag while the lock is still held, so the request can only return by giving up.
    std::jthread stopper([abort] {
        std::this_thread::sleep_for(100ms);
        abort->store(true);
    });
    EXPECT_EQ(request_json(client, HttpMethod::Get, kQuotaPath, std::nullopt, abort),
              std::unexpected(ApiError::network(std::string(kAbortedText))));
    // Must come after the call above: released earlier, the lock would let the request go on to
    // its renewal.
    release = true;
    EXPECT_TRUE(quota_requests().empty());
}

// One reply of the service and what quota() makes of it.
struct ReplyCase {
    std::string name;
    unsigned status;
    std::string body;
    std::expected<json, ApiError> result;
    std::size_t body_times = 1;  // the body is `body` this many times over, made when the case runs
};

// Found by gtest through the namespace of ReplyCase; failures then show the case name instead of a
// dump of the object.
void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplyMapping : public AuthorizedRequests, public ::testing::WithParamInterface<ReplyCase> {};

// The single request is part of each expectation: none of these statuses, 429 and 5xx included,
// leads to a repeat or a renewal.
TEST_P(ReplyMapping, OneRequestOneResult) {
    const auto& c = GetParam();
    sign_in();
    std::string body;
    body.reserve(c.body.size() * c.body_times);
    for (std::size_t i = 0; i < c.body_times; ++i) body += c.body;
    drive.inject_fault(respond("GET", kQuotaPath, c.status, body));
    EXPECT_EQ(quota(), c.result);
    EXPECT_EQ(drive.requests().size(), 1u);
}

// An empty 200 body becomes null, but one of spaces goes to the parser and fails. Columns count
// from 1: in "{} {}" the second value starts at column 4. The too_large body is 4 * 1024 * 1024 +
// 1 = 4194305 spaces, one byte over the limit. The last argument turns the case name into the test
// name, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ReplyMapping,
    ::testing::Values(
        ReplyCase{"no_content", 204, "", json(nullptr)}, ReplyCase{"ok_empty", 200, "", json(nullptr)},
        ReplyCase{"ok_json_with_whitespace", 200, " \n[1, {\"a\": null}]\t",
                  json::array({1, {{"a", nullptr}}})},
        ReplyCase{"ok_scalar", 200, "\"texte\"", json("texte")},
        ReplyCase{
            "ok_spaces", 200, "   ",
            std::unexpected(ApiError::protocol(
                "JSON invalide de /api/v1/drive/quota/: EOF while parsing a value at line 1 column 3"))},
        ReplyCase{"ok_two_values", 200, "{} {}",
                  std::unexpected(ApiError::protocol(
                      "JSON invalide de /api/v1/drive/quota/: trailing characters at line 1 column 4"))},
        ReplyCase{"ok_html", 200, "<html></html>",
                  std::unexpected(ApiError::protocol(
                      "JSON invalide de /api/v1/drive/quota/: expected value at line 1 column 1"))},
        ReplyCase{"forbidden", 403, R"({"error":"accès refusé"})",
                  std::unexpected(ApiError::refused(403, "accès refusé"))},
        ReplyCase{"conflict_without_message", 409, "{}",
                  std::unexpected(ApiError::refused(409, "requête refusée"))},
        ReplyCase{"precondition", 412, R"({"current":{"id":"x"}})",
                  std::unexpected(ApiError::precondition_failed(json{{"id", "x"}}))},
        ReplyCase{"rate_limited", 429, "", std::unexpected(ApiError::rate_limited())},
        ReplyCase{"server_error", 500, "panne", std::unexpected(ApiError::unexpected_response(500, "panne"))},
        ReplyCase{"unavailable", 503, "", std::unexpected(ApiError::unexpected_response(503, ""))},
        ReplyCase{"not_utf8", 200, "\"\xc3\"",
                  std::unexpected(ApiError::protocol("réponse serveur non UTF-8"))},
        ReplyCase{"too_large", 200, " ", std::unexpected(ApiError::protocol("réponse serveur trop volumineuse")),
                  4 * 1024 * 1024 + 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(AuthorizedRequests, AReplyCutOnItsWayIsANetworkFailure) {
    sign_in();
    // The feed's reply stops inside its headers: no reply at all, whatever the caller expects.
    zorvik::testing::Fault cut;
    cut.method = "GET";
    cut.path = "/api/v1/drive/sync/";
    cut.kind = zorvik::testing::FaultKind::Drop;
    cut.after_bytes = 30;  // "HTTP/1.1 200 OK\r\nServer: zorvik-"
    drive.inject_fault(cut);
    auto page = fetch_sync_feed(client, std::nullopt, std::nullopt);
    ASSERT_FALSE(page) << page->dump();
    EXPECT_EQ(page.error().kind, ApiError::Kind::Network) << page.error();
    // The same cut on a call that accepts an empty reply: it must not pass for a null value.
    cut.path = kQuotaPath;
    drive.inject_fault(cut);
    auto any = quota();
    ASSERT_FALSE(any) << any->dump();
    EXPECT_EQ(any.error(), ApiError::network("réponse interrompue avant la fin de ses en-têtes"));

    // A complete 2xx reply without a body, where the caller needs a value.
    drive.inject_fault(respond("GET", "/api/v1/drive/sync/", 200, ""));
    EXPECT_EQ(fetch_sync_feed(client, std::nullopt, std::nullopt),
              std::unexpected(ApiError::network("réponse vide du serveur")));
    drive.inject_fault(respond("GET", kQuotaPath, 200, ""));
    // The same empty 200 that gives null by default is a network failure once the caller asks for
    // JsonReply::Required.
    EXPECT_EQ(request_json(client, HttpMethod::Get, kQuotaPath, std::nullopt, {}, JsonReply::Required),
              std::unexpected(ApiError::network("réponse vide du serveur")));
}

TEST_F(AuthorizedRequests, ReplyOfExactlyTheLimitIsRead) {
    sign_in();
    // 4194303 spaces and one digit make 4194304 bytes. The digit comes last, so losing a single
    // byte would leave only whitespace, which does not parse.
    drive.inject_fault(respond("GET", kQuotaPath, 200, std::string(4 * 1024 * 1024 - 1, ' ') + "7"));
    EXPECT_EQ(quota(), json(7));
}

TEST_F(AuthorizedRequests, EchoedBearerIsMaskedInErrors) {
    sign_in();
    drive.inject_fault(
        respond("GET", kQuotaPath, 400, json{{"error", "jeton " + issued.access_token + " inconnu"}}.dump()));
    // Only the token is replaced; the rest of the service's message reaches the caller unchanged.
    EXPECT_EQ(quota(), std::unexpected(ApiError::refused(400, "jeton [masqué] inconnu")));
}

TEST_F(AuthorizedRequests, JsonBodyIsSentAsJson) {
    sign_in();
    auto created = request_json(client, HttpMethod::Post, "/api/v1/drive/folders/",
                                json{{"name", "Dossier é"}, {"parent", nullptr}});
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ((*created)["name"], "Dossier é");
    const auto posted = requests_to("POST", "/api/v1/drive/folders/");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].header("Content-Type"), "application/json");
    // Compared as parsed values, so key order and escaping do not matter, while the explicit null
    // must still be there.
    EXPECT_EQ(json::parse(posted[0].body_head), (json{{"name", "Dossier é"}, {"parent", nullptr}}));
    EXPECT_EQ(posted[0].status, 201u);
}

TEST_F(AuthorizedRequests, PathIsAppendedToTheBaseAsItIs) {
    sign_in();
    auto request =
        send_authorized(client, client.http, HttpMethod::Get, "/api/v1/drive/folders/?parent=a%20b&x=é");
    ASSERT_TRUE(request);
    // The URL keeps the raw é; it is encoded only on the way out, as the query below shows. The
    // existing %20 stays as it is and does not become %2520.
    EXPECT_EQ(request->url(), drive.base_url() + "/api/v1/drive/folders/?parent=a%20b&x=é");
    ASSERT_TRUE(request->send());
    const auto sent = drive.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "parent=a%20b&x=%C3%A9");
}

TEST_F(AuthorizedRequests, UnusableTokenFailsWhenSent) {
    sign_in();
    *session->tokens.lock() = TokenState{"a\r\nX-Injected: 1", issued.refresh_token, clock.now() + 1h};
    // Building the request succeeds even with line breaks in the token; the failure appears at
    // send(), before anything reaches the service.
    auto request = send_authorized(client, client.http, HttpMethod::Get, kQuotaPath);
    ASSERT_TRUE(request);
    auto sent = request->send();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, ApiError::Kind::Network);
    // The error text must not carry any of the token's content.
    EXPECT_EQ(sent.error().display().find("X-Injected"), std::string::npos) << sent.error();
    EXPECT_TRUE(drive.requests().empty());
}

TEST_F(AuthorizedRequests, TenantHeaderAndOwnerIdentity) {
    drive.add_organisation("acme", "Acme inc.");
    sign_in();
    // with_tenant returns a separate client, so `client` goes on sending no tenant header.
    const ApiClient acme = with_tenant(client, "acme");

    ASSERT_TRUE(quota());
    ASSERT_TRUE(request_json(acme, HttpMethod::Get, kQuotaPath));
    const auto sent = quota_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("X-Zorvik-Tenant"), std::nullopt);
    EXPECT_EQ(sent[1].header("X-Zorvik-Tenant"), "acme");

    // Four parts joined by "|": base address, issuer, subject and tenant. The last is empty
    // without a tenant, but its separator stays.
    const std::string owner = drive.base_url() + "|" + drive.issuer() + "|" + drive.user().sub + "|";
    EXPECT_EQ(owner_identity(client), owner);
    EXPECT_EQ(owner_identity(acme), owner + "acme");
}

TEST_F(AuthorizedRequests, OwnerIdentityErrorsAreDisplayTexts) {
    EXPECT_EQ(owner_identity(client), std::unexpected(std::string("session expirée, reconnexion requise")));
    *session->tokens.lock() = TokenState{make_jwt({{"iss", drive.issuer()}}), "r", clock.now()};
    // The token has an issuer but no subject. SetUp has already set the account key, yet the call
    // fails, so the identity is read from the token's claims.
    EXPECT_EQ(owner_identity(client),
              std::unexpected(std::string("erreur d'authentification: identité OIDC absente")));
}

}  // namespace
}  // namespace zorvik::api
