// A token-endpoint reply and its acceptance by a session. A reply that reads is the reply the
// general JSON parser sees and reads back the same once written out; the session accepts it
// exactly when its access token names a subject, the expected issuer if any, and the session's
// account, and then holds its tokens for the capped lifetime; a refused reply changes nothing.

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "api/auth.hpp"
#include "api/client.hpp"
#include "api/http_client.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

using namespace zorvik::api;

constexpr std::string_view kIssuer = "https://id.example.com/realms/zorvik";
constexpr std::string_view kTokenEndpoint =
    "https://id.example.com/realms/zorvik/protocol/openid-connect/token";

const HttpClient& client() {
    static const HttpClient http = http_client_builder().build();
    return http;
}

const MonotonicInstant kNow = MonotonicInstant(std::chrono::hours(1000));

OidcConfig config() {
    OidcConfig c;
    c.authorization_endpoint = "https://id.example.com/realms/zorvik/protocol/openid-connect/auth";
    c.token_endpoint = std::string(kTokenEndpoint);
    c.client_id = "zorvik-desktop";
    c.issuer = std::string(kIssuer);
    return c;
}

}  // namespace

ZORVIK_FUZZ_TARGET(token_reply) {
    auto reply = parse_token_response(input);
    if (!reply) return;

    const auto value = nlohmann::json::parse(input);
    ZORVIK_FUZZ_CHECK(value.is_object() && value.at("access_token") == reply->access_token);
    nlohmann::ordered_json written;
    written["access_token"] = reply->access_token;
    if (reply->refresh_token) written["refresh_token"] = *reply->refresh_token;
    if (reply->expires_in) written["expires_in"] = *reply->expires_in;
    auto again = parse_token_response(written.dump());
    ZORVIK_FUZZ_CHECK(again && again->access_token == reply->access_token &&
                      again->refresh_token == reply->refresh_token && again->expires_in == reply->expires_in);

    // What the session must find in the access token.
    const auto claims = decode_jwt_claims(reply->access_token);
    std::optional<std::string> subject;
    bool issuer_ok = true;
    if (claims && claims->is_object()) {
        if (auto sub = claims->find("sub");
            sub != claims->end() && sub->is_string() && !sub->get<std::string>().empty())
            subject = sub->get<std::string>();
        if (auto iss = claims->find("iss"); iss != claims->end() && iss->is_string())
            issuer_ok = iss->get<std::string>() == kIssuer;
    }

    // Three sessions: one without an account, one opened for the account "sub-1", one whose
    // account key names the token endpoint in place of the issuer.
    const std::optional<std::string> accounts[] = {
        std::nullopt,
        make_account_key(kIssuer, "sub-1"),
        make_account_key(kTokenEndpoint, subject.value_or("sub-1")),
    };
    for (const auto& account : accounts) {
        AuthSession session(config(), client(), [] { return kNow; });
        *session.account.lock() = account;
        const bool same_account = !account || *account == make_account_key(kIssuer, subject.value_or("")) ||
                                  *account == make_account_key(kTokenEndpoint, subject.value_or(""));
        const bool acceptable = claims && subject && issuer_ok && same_account;

        auto accepted = accept_token_response(session, *reply);
        ZORVIK_FUZZ_CHECK(accepted.has_value() == acceptable);
        auto tokens = session.tokens.lock();
        if (!accepted) {
            ZORVIK_FUZZ_CHECK(!*tokens && session.generation == 0);
            continue;
        }
        ZORVIK_FUZZ_CHECK(*tokens && (*tokens)->access_token == reply->access_token);
        ZORVIK_FUZZ_CHECK((*tokens)->refresh_token == reply->refresh_token.value_or(""));
        const auto lifetime = reply->expires_in
                                  ? std::chrono::seconds(std::min<std::uint64_t>(*reply->expires_in, 86'400))
                                  : std::chrono::seconds(60);
        ZORVIK_FUZZ_CHECK((*tokens)->expires_at == kNow + lifetime);
        ZORVIK_FUZZ_CHECK(session.generation == 1);
    }
}
