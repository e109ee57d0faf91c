/*
 * Empties the session first and only then contacts the provider, so the local sign-out holds even
 * when the request fails. The account key and the tokens are moved out, each under its own short
 * lock, and the taken refresh token is what the request revokes.
 */
#include "api/sign_out.hpp"

#include <mutex>
#include <utility>

#include "api/form.hpp"
#include "api/http_client.hpp"

namespace zorvik::api {

RevokeOutcome revoke_session(AuthSession& session) {
    std::lock_guard refresh(session.refresh_lock);
    RevokeOutcome outcome;
    {
        auto account = session.account.lock();
        outcome.account_key = std::exchange(*account, std::nullopt);
    }
    std::optional<TokenState> taken;
    {
        auto tokens = session.tokens.lock();
        taken = std::exchange(*tokens, std::nullopt);
    }
    if (!taken) {
        outcome.confirmed = true;
        return outcome;
    }
    // The tokens are already gone from the session here; `confirmed` stays false because the
    // provider was not asked.
    if (!session.config.logout_endpoint) return outcome;

    const std::string body = form_encode(FormPairs{
        {"client_id", session.config.effective_client_id()},
        {"refresh_token", taken->refresh_token},
    });
    // The body carries the refresh token: a redirect must not send it anywhere else.
    auto reply = session.http.request(HttpMethod::Post, *session.config.logout_endpoint)
                     .header("Content-Type", "application/x-www-form-urlencoded")
                     .body(body)
                     .timeout(kRevocationTimeout)
                     .no_redirects()
                     .send();
    outcome.confirmed = reply && reply->status() >= 200 && reply->status() <= 299;
    return outcome;
}

}  // namespace zorvik::api
