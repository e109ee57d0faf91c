#pragma once

// Workspace discovery and the token session of one signed-in account.
//
// Discovery asks a server address for the settings of its identity provider, checks them and
// makes a fresh AuthSession. The session keeps the tokens in memory, renews the access token with
// the refresh-token grant (one renewal at a time, whatever the number of callers), and hands
// every accepted refresh token to the process-wide SessionPersister (the credential store).
//
// Tokens never reach a log line or an error text: errors name statuses, addresses and reader
// positions, never token values.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/api_error.hpp"
#include "api/http_client.hpp"

namespace zorvik::api {

// ---------------------------------------------------------------------------------------
// Discovery

// The identity-provider settings that a workspace publishes.
struct OidcConfig {
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::optional<std::string> logout_endpoint;
    std::optional<std::string> userinfo_endpoint;
    std::string client_id;
    std::optional<std::string> desktop_client_id;
    std::optional<std::string> api_base_url;
    std::optional<std::string> realm;   // kept as received, never read
    std::optional<std::string> issuer;  // always present once validated

    // The client id this program uses: `desktop_client_id` whenever the server names one, even
    // empty, else `client_id`.
    const std::string& effective_client_id() const;

    bool operator==(const OidcConfig&) const = default;
};

// Where a workspace's discovery reply lives: the address without its trailing '/' characters,
// followed by "/api/v1/auth/config/".
std::string discovery_address(std::string_view server_url);

// Reads a discovery reply: one JSON object, required members as strings, optional ones as
// strings or null, no key twice, nothing but whitespace around it. The error is the reader's.
std::expected<OidcConfig, std::string> parse_oidc_config(std::string_view text);

// Checks a configuration against the server address (address policy, same origin for every
// endpoint, a client id) and fills in `issuer` and, where the provider follows the usual
// layout, `logout_endpoint`.
std::expected<void, ApiError> validate_oidc_endpoints(OidcConfig& config, std::string_view server_url);

struct AuthSession;

// Discovery: asks `server_url` for its identity-provider settings through `http` and answers a
// new, unshared session that carries them and `http`, without tokens or account.
std::expected<std::shared_ptr<AuthSession>, ApiError> fetch_oidc_config(const HttpClient& http,
                                                                        std::string_view server_url);

// ---------------------------------------------------------------------------------------
// Token session

// A value that is reached only under its own mutex; `lock()` answers a handle that holds the
// mutex for as long as it lives.
template <class T>
class Guarded {
  public:
    class Access {
      public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

      private:
        friend class Guarded;
        Access(std::mutex& mu, T& value) : lock_(mu), value_(&value) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Access lock() { return Access(mu_, value_); }

  private:
    std::mutex mu_;
    T value_{};
};

using MonotonicInstant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonotonicInstant()>;

struct TokenState {
    std::string access_token;   // may be empty (restored session): the next request renews first
    std::string refresh_token;  // may be empty
    MonotonicInstant expires_at;
};

// An access token counts as due for renewal this long before it expires.
inline constexpr std::chrono::seconds kRenewalMargin{60};
// Lifetime of an access token whose reply names none, and the longest one kept.
inline constexpr std::chrono::seconds kDefaultTokenLifetime{60};
inline constexpr std::chrono::seconds kMaxTokenLifetime{86'400};
// Limit on a discovery or token-endpoint exchange.
inline constexpr std::chrono::seconds kIdentityRequestTimeout{30};

// The signed-in state of one account, shared by every ApiClient copy that speaks for it.
// Lock order: `refresh_lock`, then `tokens` or `account` (never both at once).
struct AuthSession {
    AuthSession(OidcConfig config, HttpClient http, MonotonicClock clock = {});
    AuthSession(const AuthSession&) = delete;
    AuthSession& operator=(const AuthSession&) = delete;

    const OidcConfig config;
    // Carries the refresh grant, the code exchange and the revocation at sign-out.
    const HttpClient http;
    // Empty until the first tokens are installed; emptied when the provider refuses the
    // refresh token.
    Guarded<std::optional<TokenState>> tokens;
    // Held by whoever runs a refresh, for the whole exchange; timed, so that a request that is
    // given up can stop waiting for it.
    std::timed_mutex refresh_lock;
    // Moves forward by one with every accepted token reply.
    std::atomic<std::uint64_t> generation{0};
    // The account key under which the refresh token is stored; set once by the sign-in or the
    // session restore, before any reply is accepted.
    Guarded<std::optional<std::string>> account;

    // The monotonic clock of `expires_at` (steady_clock unless a test gives its own).
    MonotonicInstant now() const;
    // The issuer the access tokens must name: `issuer`, else the token endpoint.
    const std::string& expected_issuer() const;

  private:
    MonotonicClock clock_;
};

// A token-endpoint reply.
struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_in;  // seconds
};

// Reads a token-endpoint reply: one JSON object with a string `access_token`, an optional
// string `refresh_token` and an optional unsigned integer `expires_in`; no key twice, nothing
// but whitespace around it. The error is the reader's (it never quotes a token).
std::expected<TokenResponse, std::string> parse_token_response(std::string_view text);

// Stores the refresh token of an account: (account key, refresh token) → nothing or an error
// text. One process-wide slot, filled at start-up with the credential store's write.
using SessionPersister = std::function<std::expected<void, std::string>(std::string_view account_key,
                                                                        std::string_view refresh_token)>;

// Installs the persister; the first installation wins, later ones are dropped.
void set_session_persister(SessionPersister persister);

// The failure of a token acceptance whose refresh token the persister could not keep (the
// persister's own text goes to the log); callers compare with it to tell that case apart.
ApiError session_not_kept_error();

#ifdef ZORVIK_TEST_HOOKS
// Test builds only: empties the persister slot so that each test can install its own.
void reset_session_persister_for_tests();
#endif

// The text with every copy of `secret` replaced by a mark, for reply bodies that go into error
// texts: a server that echoes what it received cannot carry a token into a message.
std::string mask_secret(std::string text, std::string_view secret);

// "{issuer}|{subject}": names the credential-store entry and enters the stores' owner identity.
std::string make_account_key(std::string_view issuer, std::string_view subject);

// The claims of a token, read without any verification: the Base64url payload between the
// first and second '.', as one JSON value of any type.
std::expected<nlohmann::json, ApiError> decode_jwt_claims(std::string_view token);

// The account key of the access token held now.
std::expected<std::string, ApiError> account_key_from_token(AuthSession& session);

// Checks a token reply against the session (subject, issuer, account) and installs it; stores
// the refresh token to keep through the persister when the session has an account key.
std::expected<void, ApiError> accept_token_response(AuthSession& session, const TokenResponse& reply);

// One refresh-token grant. The caller holds `session.refresh_lock`.
std::expected<void, ApiError> refresh_session(AuthSession& session);

// A reply of the token endpoint: its status and its body read under the small-body cap.
struct TokenEndpointReply {
    std::uint16_t status = 0;
    std::string body;
};

// POSTs a form to the session's token endpoint. The form carries a secret (a refresh token, or a
// code and its verifier): a redirect is taken as the final reply, never followed, so that the
// secret is not sent again to wherever it points.
std::expected<TokenEndpointReply, ApiError> post_token_form(AuthSession& session, const std::string& form);

// A refresh after the server refused the access token, skipped when another caller accepted new
// tokens while this one waited for the refresh lock.
std::expected<void, ApiError> force_refresh(AuthSession& session);

}  // namespace zorvik::api
