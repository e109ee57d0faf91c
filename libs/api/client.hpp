#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api/api_error.hpp"
#include "api/http_client.hpp"
#include "api/throttle.hpp"
#include "api/url.hpp"

namespace zorvik::api {

// The sign-in session of one account (tokens, refresh lock, account key); defined with the
// token session.
struct AuthSession;

// The user agent of every client is "ZorvikDrive/{version}", the version being the program's:
// the program gives it once at start, before any client is built ("ZorvikDrive" alone until then).
inline constexpr std::string_view kUserAgentProduct = "ZorvikDrive";
void set_client_version(std::string_view version);
std::string user_agent();

// The space a client speaks for: an organisation's slug, or nothing for the personal space.
// Filled when its client is made and never written afterwards.
class TenantSlot {
  public:
    explicit TenantSlot(std::optional<std::string> slug) : slug_(std::move(slug)) {}
    std::optional<std::string> read() const {
        std::shared_lock lock(mu_);
        return slug_;
    }

  private:
    mutable std::shared_mutex mu_;
    std::optional<std::string> slug_;
};

// The drive service client of the signed-in user. Cheap to copy: copies share the HTTP
// clients, the session, the tenant slot and the throttle.
struct ApiClient {
    std::string base_url;    // without trailing '/'; request paths are appended unchanged
    HttpClient http;         // JSON requests and downloads
    HttpClient upload_http;  // upload bodies; callers set their own timeouts
    std::shared_ptr<AuthSession> auth;
    std::shared_ptr<const TenantSlot> tenant;
    std::shared_ptr<RequestThrottle> throttle;
};

// The common settings of every client of the drive service, without a limit on the whole
// exchange.
HttpClientBuilder http_client_builder();

// The shared client: gives up when the reply stalls for 60 s; requests that must end within
// a bound set their own limit.
HttpClient build_http_client();

ApiClient new_api_client(HttpClient http, std::string_view base_url, std::shared_ptr<AuthSession> auth);

// A copy of `client` that speaks for `tenant`, sharing everything but the slot.
ApiClient with_tenant(const ApiClient& client, std::optional<std::string> tenant);

std::expected<ParsedUrl, ApiError> validate_server_url(std::string_view address, bool allow_loopback_http);

// The address policy for a server address, plain http allowed on the loopback host; the
// error is the display text of the refusal.
std::expected<void, std::string> validate_server_address(std::string_view address);

}  // namespace zorvik::api
