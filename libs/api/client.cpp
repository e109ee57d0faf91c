#include "api/client.hpp"

#include <algorithm>

namespace zorvik::api {

namespace {
constexpr auto kSharedReadTimeout = std::chrono::seconds(60);
}

HttpClientBuilder http_client_builder() {
    HttpClientSettings settings;
    settings.user_agent = std::string(kUserAgent);
    settings.connect_timeout = std::chrono::seconds(15);
    settings.pool_idle_timeout = std::chrono::seconds(30);
    settings.tcp_keepalive = std::chrono::seconds(60);
    settings.max_redirects = 10;
    return HttpClientBuilder(std::move(settings));
}

HttpClient build_http_client() {
    // A stalled reply ends after 60 s; a download that keeps receiving runs to its end. JSON
    // calls, discovery and token requests put their own bound on the whole exchange.
    return http_client_builder().read_timeout(kSharedReadTimeout).build();
}

ApiClient new_api_client(HttpClient http, std::string_view base_url, std::shared_ptr<AuthSession> auth) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return ApiClient{
        .base_url = std::string(base_url),
        .http = std::move(http),
        .upload_http = http_client_builder().build(),
        .auth = std::move(auth),
        .tenant = std::make_shared<const TenantSlot>(std::nullopt),
        .throttle = std::make_shared<RequestThrottle>(),
    };
}

ApiClient with_tenant(const ApiClient& client, std::optional<std::string> tenant) {
    ApiClient copy = client;
    copy.tenant = std::make_shared<const TenantSlot>(std::move(tenant));
    return copy;
}

namespace {

// What the URL rules drop before an address: C0 controls and the space.
constexpr std::string_view kLeadingBlanks{
    "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
    "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20",
    33};

}  // namespace

std::expected<ParsedUrl, ApiError> validate_server_url(std::string_view address, bool allow_loopback_http) {
    auto parsed = parse_url(address);
    if (!parsed) return std::unexpected(ApiError::auth("adresse de serveur invalide"));
    const auto refused = [] {
        return std::unexpected(ApiError::auth(
            "adresse refusée : HTTPS sans identifiants requis (HTTP seulement sur le loopback local)"));
    };
    if (!parsed->host || parsed->host->empty() || !parsed->username.empty() || !parsed->password.empty() ||
        parsed->fragment || parsed->query) {
        return refused();
    }
    // The text itself goes to libcurl, which must read the same address. It does not read '\' as
    // '/' (it takes "http://127.0.0.1\@evil.example" for user "127.0.0.1\" at evil.example), and
    // it reads a scheme without "//" after it as a host name ("https:443" is plain http to the
    // host "https").
    if (address.find('\\') != std::string_view::npos) return refused();
    const std::size_t start = std::min(address.find_first_not_of(kLeadingBlanks), address.size());
    const std::string_view text = address.substr(start);
    if (!text.substr(std::min(parsed->scheme.size(), text.size())).starts_with("://")) return refused();
    if (parsed->scheme == "https") return std::move(*parsed);
    if (parsed->scheme == "http" && allow_loopback_http && is_loopback_host(*parsed->host))
        return std::move(*parsed);
    return refused();
}

std::expected<void, std::string> validate_server_address(std::string_view address) {
    auto parsed = validate_server_url(address, true);
    if (!parsed) return std::unexpected(parsed.error().display());
    return {};
}

}  // namespace zorvik::api
