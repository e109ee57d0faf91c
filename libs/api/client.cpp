#include "api/client.hpp"

#include <mutex>

namespace zorvik::api {

namespace {
constexpr auto kSharedReadTimeout = std::chrono::seconds(60);

std::mutex client_version_mutex;
std::string client_version;
}  // namespace

void set_client_version(std::string_view version) {
    std::lock_guard lock(client_version_mutex);
    client_version = version;
}

std::string user_agent() {
    std::lock_guard lock(client_version_mutex);
    if (client_version.empty()) return std::string(kUserAgentProduct);
    return std::string(kUserAgentProduct) + "/" + client_version;
}

HttpClientBuilder http_client_builder() {
    HttpClientSettings settings;
    settings.user_agent = user_agent();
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

std::expected<ParsedUrl, ApiError> validate_server_url(std::string_view address, bool allow_loopback_http) {
    auto parsed = parse_url(address);
    if (!parsed) return std::unexpected(ApiError::auth("adresse de serveur invalide"));
    // The address policy of every fetch (libcurl reads the text alike), and no query or fragment:
    // paths are appended to a server address.
    if (!fetch_address_allowed(address) || parsed->fragment || parsed->query ||
        (parsed->scheme == "http" && !allow_loopback_http)) {
        return std::unexpected(ApiError::auth(
            "adresse refusée : HTTPS sans identifiants requis (HTTP seulement sur le loopback local)"));
    }
    return std::move(*parsed);
}

std::expected<void, std::string> validate_server_address(std::string_view address) {
    auto parsed = validate_server_url(address, true);
    if (!parsed) return std::unexpected(parsed.error().display());
    return {};
}

}  // namespace zorvik::api
