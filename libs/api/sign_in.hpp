#pragma once

// Browser sign-in: the authorization-code flow with PKCE (S256) against the identity provider
// that discovery named, with the browser's redirect received on a one-shot loopback listener.
//
// The verifier, the state, the code and the tokens of an attempt live in memory for the
// attempt only; none of them reaches a log line or an error text.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_error.hpp"
#include "api/auth.hpp"
#include "api/callback_server.hpp"

namespace zorvik::api {

// What the sign-in needs of the desktop: the system opener. The application hands over its
// own; tests give one that plays the browser.
class SystemOpener {
  public:
    virtual ~SystemOpener() = default;
    // Opens the address with the system's default handler (the browser); the error is the
    // opener's own text.
    virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
};

// Who signed in.
struct SignInIdentity {
    std::string subject;  // the `sub` claim, never empty
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::string account_key;  // "{issuer}|{subject}"

    bool operator==(const SignInIdentity&) const = default;
};

// Exactly `length` characters of the URL-safe Base64 alphabet, from as many random bytes.
std::string random_url_safe_string(std::size_t length);

// The S256 code challenge of a verifier: URL-safe Base64 without padding of its SHA-256.
std::string pkce_code_challenge(std::string_view verifier);

// The scope asked for: `offline_access` brings the refresh token that outlives the session.
inline constexpr std::string_view kSignInScope = "openid profile email offline_access";

// The address the browser opens: the configuration's authorization endpoint with the request's
// parameters appended to its query, in a fixed order.
std::expected<std::string, ApiError> authorization_address(const OidcConfig& config,
                                                           std::string_view redirect_uri,
                                                           std::string_view state,
                                                           std::string_view code_challenge);

// Asks the opener to show the address; its failure becomes `Auth` "ouverture du navigateur: {}".
std::expected<void, ApiError> open_in_browser(SystemOpener& opener, std::string_view url);

// Runs one browser sign-in for a session that discovery just made: opens the authorization
// address, waits for the redirect (at most `callback_limit`, and no longer than `stop`, when
// given, stays unset), exchanges the code, and installs the tokens in the session under the
// signed-in account's key (the refresh token goes to the credential store through the session
// persister).
std::expected<SignInIdentity, ApiError> sign_in_with_browser(
    AuthSession& session, SystemOpener& opener, std::chrono::milliseconds callback_limit = kCallbackTimeLimit,
    const std::atomic<bool>* stop = nullptr);

}  // namespace zorvik::api
