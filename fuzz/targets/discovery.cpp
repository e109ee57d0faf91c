// The discovery reply of a workspace. Input: the server address on the first line, the reply
// body after it. A reply that reads is the reply the general JSON parser sees (a second path
// through the same members) and reads back the same once written out; a configuration that
// passes the endpoint checks has an issuer, endpoints that pass the address policy on the
// token endpoint's origin, and the logout endpoint that the usual layout gives.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "api/auth.hpp"
#include "api/client.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

using zorvik::api::OidcConfig;

constexpr std::string_view kTokenEnding = "/protocol/openid-connect/token";

// An absent key and an explicit null both give an empty optional, which is how they compare equal
// to an unset field of the configuration. A value of another type than string makes get throw.
std::optional<std::string> member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    return found->get<std::string>();
}

// Unset optional fields are written as null rather than left out, so the round trip in the target
// also requires the reader to take null as absent.
nlohmann::ordered_json write_config(const OidcConfig& c) {
    nlohmann::ordered_json out;
    const auto optional = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    out["authorization_endpoint"] = c.authorization_endpoint;
    out["token_endpoint"] = c.token_endpoint;
    out["logout_endpoint"] = optional(c.logout_endpoint);
    out["userinfo_endpoint"] = optional(c.userinfo_endpoint);
    out["client_id"] = c.client_id;
    out["desktop_client_id"] = optional(c.desktop_client_id);
    out["api_base_url"] = optional(c.api_base_url);
    out["realm"] = optional(c.realm);
    out["issuer"] = optional(c.issuer);
    return out;
}

}  // namespace

ZORVIK_FUZZ_TARGET(discovery) {
    using namespace zorvik::api;
    // Without a line feed, find gives npos and min turns it into the input's size: the whole input
    // is then the server address and the body is empty.
    const std::size_t newline = std::min(input.find('\n'), input.size());
    const std::string_view server_url = input.substr(0, newline);
    // The second min keeps the start within the input, because substr throws when it begins past
    // the end. For "ab", newline is 2 and the body starts at 2, not 3.
    const std::string_view body = input.substr(std::min(newline + 1, input.size()));

    auto config = parse_oidc_config(body);
    if (!config) return;

    // This parse throws on text that is not JSON, so a body that only parse_oidc_config accepted
    // would not get past this line.
    const auto value = nlohmann::json::parse(body);
    ZORVIK_FUZZ_CHECK(value.is_object());
    ZORVIK_FUZZ_CHECK(value.at("authorization_endpoint") == config->authorization_endpoint);
    ZORVIK_FUZZ_CHECK(value.at("token_endpoint") == config->token_endpoint);
    ZORVIK_FUZZ_CHECK(value.at("client_id") == config->client_id);
    ZORVIK_FUZZ_CHECK(member(value, "logout_endpoint") == config->logout_endpoint);
    ZORVIK_FUZZ_CHECK(member(value, "userinfo_endpoint") == config->userinfo_endpoint);
    ZORVIK_FUZZ_CHECK(member(value, "desktop_client_id") == config->desktop_client_id);
    ZORVIK_FUZZ_CHECK(member(value, "api_base_url") == config->api_base_url);
    ZORVIK_FUZZ_CHECK(member(value, "realm") == config->realm);
    ZORVIK_FUZZ_CHECK(member(value, "issuer") == config->issuer);

    auto again = parse_oidc_config(write_config(*config).dump());
    ZORVIK_FUZZ_CHECK(again && *again == *config);

    // The endpoint checks work on a copy because they can fill in the issuer and logout endpoint;
    // config keeps what the reply said, for the comparisons at the end.
    OidcConfig checked = *config;
    if (!validate_oidc_endpoints(checked, server_url)) return;
    auto server = validate_server_url(server_url, true);
    ZORVIK_FUZZ_CHECK(server.has_value());
    // The server's own scheme sets the flag under which each later address is checked.
    const bool allow_http = server->scheme == "http";
    auto token = validate_server_url(checked.token_endpoint, allow_http);
    ZORVIK_FUZZ_CHECK(token.has_value());
    const std::string origin = token->origin();
    ZORVIK_FUZZ_CHECK(checked.issuer.has_value());
    // The API base address is not in this list: it is checked on its own below, with no demand on
    // its origin.
    for (const std::optional<std::string>& address :
         {std::optional<std::string>(checked.authorization_endpoint), checked.issuer, checked.logout_endpoint,
          checked.userinfo_endpoint}) {
        if (!address) continue;
        auto parsed = validate_server_url(*address, allow_http);
        ZORVIK_FUZZ_CHECK(parsed && parsed->origin() == origin);
    }
    if (checked.api_base_url)
        ZORVIK_FUZZ_CHECK(validate_server_url(*checked.api_base_url, allow_http).has_value());
    ZORVIK_FUZZ_CHECK(!checked.effective_client_id().empty());

    const std::string_view token_endpoint = checked.token_endpoint;
    const bool usual = token_endpoint.ends_with(kTokenEnding);
    // With the usual ending, "X/protocol/openid-connect/token" gives "X"; otherwise nothing is cut
    // and base is the whole token endpoint.
    const std::string base(
        token_endpoint.substr(0, token_endpoint.size() - (usual ? kTokenEnding.size() : 0)));
    // A missing issuer is expected to become base, even when the token endpoint lacks the usual
    // ending.
    if (!config->issuer) ZORVIK_FUZZ_CHECK(*checked.issuer == base);
    // A logout endpoint in the reply must survive unchanged; a missing one is derived from base
    // only for the usual layout, and otherwise stays unset.
    if (config->logout_endpoint) {
        ZORVIK_FUZZ_CHECK(checked.logout_endpoint == config->logout_endpoint);
    } else if (usual) {
        ZORVIK_FUZZ_CHECK(checked.logout_endpoint == base + "/protocol/openid-connect/logout");
    } else {
        ZORVIK_FUZZ_CHECK(!checked.logout_endpoint);
    }
}
