#pragma once

// Ending a sign-in session: its tokens and account key are taken out of the session (so every
// copy of the client stops working) and the identity provider is asked to revoke the refresh
// token.

#include <chrono>
#include <optional>
#include <string>

#include "api/auth.hpp"

namespace zorvik::api {

// Limit on the whole revocation exchange.
inline constexpr std::chrono::seconds kRevocationTimeout{15};

struct RevokeOutcome {
    // The account key the session held, if any.
    std::optional<std::string> account_key;
    // True when the provider accepted the revocation, or when there was nothing to revoke.
    bool confirmed = false;
};

// Never fails: a missing logout endpoint, a transport failure, the time limit or a status
// outside 200–299 all give `confirmed` false. Holds the refresh lock throughout, so no renewal
// can install new tokens while the session is being ended.
RevokeOutcome revoke_session(AuthSession& session);

}  // namespace zorvik::api
