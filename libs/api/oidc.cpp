// Workspace discovery: the identity-provider settings of a server address.

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <array>

#include "api/auth.hpp"
#include "api/client.hpp"
#include "api/log.hpp"
#include "api/strict_json.hpp"

namespace zorvik::api {

namespace {

namespace sj = strict_json;

// Turns a server address into a ready `AuthSession` by fetching that server's identity-provider
// settings. The address is checked first, the discovery document is fetched and its body read
// under a size limit, then the text is parsed into an `OidcConfig`, which is validated and
// completed in place before the session takes it over. Parsing only establishes the shape of the
// reply; the endpoint addresses can be relied on only after validation, so the two steps must stay
// in that order. Each failure returns at once and no session is created.
constexpr std::string_view kTokenEnding = "/protocol/openid-connect/token";
constexpr std::string_view kLogoutEnding = "/protocol/openid-connect/logout";
constexpr std::string_view kExampleWorkspace = "https://mon-espace.zorvik.quebec";

// The position of an entry is the index that `parse_oidc_config` switches on, so inserting or
// reordering a field here means renumbering the cases there.
constexpr std::array<sj::Field, 9> kOidcFields{{
    {"authorization_endpoint", sj::Presence::Required},
    {"token_endpoint", sj::Presence::Required},
    {"logout_endpoint", sj::Presence::Optional},
    {"userinfo_endpoint", sj::Presence::Optional},
    {"client_id", sj::Presence::Required},
    {"desktop_client_id", sj::Presence::Optional},
    {"api_base_url", sj::Presence::Optional},
    {"realm", sj::Presence::Optional},
    {"issuer", sj::Presence::Optional},
}};

// Skips the four JSON whitespace characters, so "\n [1]" counts as an array. Empty or blank text
// answers false and is left to the reader to judge.
bool starts_as_array(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos && text[first] == '[';
}

// The result is a view into the caller's characters and lives no longer than they do. Text made
// only of slashes becomes empty.
std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

}  // namespace

// A `desktop_client_id` that is present wins even when it is empty; `client_id` is used only when
// the other is absent. The reference points into this config.
const std::string& OidcConfig::effective_client_id() const {
    return desktop_client_id ? *desktop_client_id : client_id;
}

std::string discovery_address(std::string_view server_url) {
    return fmt::format("{}/api/v1/auth/config/", without_trailing_slashes(server_url));
}

std::expected<OidcConfig, std::string> parse_oidc_config(std::string_view text) {
    auto reader = sj::Reader::from_text(text);
    // The reply is an object; the reader would also take the members as an array.
    if (starts_as_array(text)) return std::unexpected(reader.invalid_type("struct OidcConfig").text());
    OidcConfig config;
    auto read = reader.record("OidcConfig", kOidcFields, [&config](sj::Reader& r, std::size_t index) {
        switch (index) {
            case 0:
                return sj::assign(config.authorization_endpoint, r.string());
            case 1:
                return sj::assign(config.token_endpoint, r.string());
            case 2:
                return sj::assign(config.logout_endpoint, r.optional_string());
            case 3:
                return sj::assign(config.userinfo_endpoint, r.optional_string());
            case 4:
                return sj::assign(config.client_id, r.string());
            case 5:
                return sj::assign(config.desktop_client_id, r.optional_string());
            case 6:
                return sj::assign(config.api_base_url, r.optional_string());
            case 7:
                return sj::assign(config.realm, r.optional_string());
            default:
                return sj::assign(config.issuer, r.optional_string());
        }
    });
    // Runs only after the record was read, so the first error is the one reported.
    if (read) read = reader.finish();
    if (!read) return std::unexpected(read.error().text());
    return config;
}

// Also fills in a missing issuer and, for the usual layout, a missing logout address. A failure
// can come after the issuer was filled in, so drop the config when an error is returned.
std::expected<void, ApiError> validate_oidc_endpoints(OidcConfig& config, std::string_view server_url) {
    auto server = validate_server_url(server_url, true);
    if (!server) return std::unexpected(std::move(server.error()));
    // Endpoints may use plain http only when the server itself does, which the policy allows on
    // the loopback host alone; the policy then still limits them to the loopback host.
    const bool allow_http = server->scheme == "http";

    auto authorization = validate_server_url(config.authorization_endpoint, allow_http);
    if (!authorization) return std::unexpected(std::move(authorization.error()));
    auto token = validate_server_url(config.token_endpoint, allow_http);
    if (!token) return std::unexpected(std::move(token.error()));
    const std::string token_origin = token->origin();
    if (authorization->origin() != token_origin) {
        return std::unexpected(ApiError::auth("les endpoints OIDC doivent partager la même origine"));
    }

    // The API may live elsewhere than the identity provider: no origin rule.
    if (config.api_base_url) {
        if (auto api = validate_server_url(*config.api_base_url, allow_http); !api)
            return std::unexpected(std::move(api.error()));
    }

    const std::string_view token_endpoint = config.token_endpoint;
    const bool usual_layout = token_endpoint.ends_with(kTokenEnding);
    const std::string_view provider_base =
        usual_layout ? token_endpoint.substr(0, token_endpoint.size() - kTokenEnding.size()) : token_endpoint;
    // Done before the loop below, so a derived issuer passes the same checks as a received one.
    if (!config.issuer) config.issuer = std::string(provider_base);

    for (const std::optional<std::string>* address :
         {&config.issuer, &config.logout_endpoint, &config.userinfo_endpoint}) {
        if (!*address) continue;
        auto checked = validate_server_url(**address, allow_http);
        if (!checked) return std::unexpected(std::move(checked.error()));
        if (checked->origin() != token_origin)
            return std::unexpected(ApiError::auth("origine OIDC incohérente"));
    }

    // Built after the loop: it extends the start of the token endpoint, whose origin was already
    // checked. With another layout the logout address stays absent.
    if (!config.logout_endpoint && usual_layout)
        config.logout_endpoint = fmt::format("{}{}", provider_base, kLogoutEnding);

    // Tests the id that will really be used, so an empty desktop id is refused even when
    // `client_id` has a value.
    if (config.effective_client_id().empty()) return std::unexpected(ApiError::auth("client OIDC absent"));
    return {};
}

std::expected<std::shared_ptr<AuthSession>, ApiError> fetch_oidc_config(const HttpClient& http,
                                                                        std::string_view server_url) {
    // Checked before the address is built, so a refused server address causes no network traffic.
    if (auto checked = validate_server_url(server_url, true); !checked)
        return std::unexpected(std::move(checked.error()));
    const std::string address = discovery_address(server_url);

    // No bearer: discovery happens before anybody is signed in.
    auto reply = http.request(HttpMethod::Get, address).timeout(kIdentityRequestTimeout).send();
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The body is read under its limit before the status is looked at.
    auto body = read_body_capped(*reply, kSmallBodyLimit);
    if (!body) return std::unexpected(std::move(body.error()));

    const std::uint16_t status = reply->status();
    if (status == 404) {
        return std::unexpected(ApiError::auth(fmt::format(
            "aucune instance Zorvik à cette adresse ({}) — vérifiez l'URL de votre espace (ex.: {})",
            server_url, kExampleWorkspace)));
    }
    if (status != 200) return std::unexpected(api_error_from_response(status, *body));

    auto config = parse_oidc_config(*body);
    if (!config) {
        // The parser's own error text is dropped in favour of a message naming the address that
        // was queried.
        return std::unexpected(ApiError::auth(fmt::format(
            "réponse inattendue de {} — cette adresse ne semble pas être une instance Zorvik", address)));
    }
    if (auto valid = validate_oidc_endpoints(*config, server_url); !valid)
        return std::unexpected(std::move(valid.error()));

    // Must come before the return, which moves the config away.
    log::get("zorvik_api::auth")
        ->info("client OIDC utilisé: {} (desktop_client_id serveur: {})", config->effective_client_id(),
               config->desktop_client_id.value_or("absent"));
    return std::make_shared<AuthSession>(std::move(*config), http);
}

}  // namespace zorvik::api
