/*
 * Builds and runs calls to the drive service with the bearer token of the session the client
 * shares. request_json parses what request_text returns, and request_text has send_authorized
 * prepare each attempt: throttle, token check, renewal when due, headers. Renewals run under the
 * session's refresh_lock, while the tokens are read under short locks of their own. A 401 that
 * arrives despite the check goes through force_refresh and a second attempt.
 */
#include "api/authorized.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "api/json_text.hpp"
#include "api/log.hpp"

namespace zorvik::api {

namespace {

// Written by send_authorized and searched for by bearer_of, so both must keep the same text,
// trailing space included.
constexpr std::string_view kBearerPrefix = "Bearer ";
// How often a wait for another caller's renewal looks at the abort flag.
constexpr std::chrono::milliseconds kAbortPollInterval{50};

enum class Renewal { NotDue, Due, NoTokens };

// Due when the access token is empty or has at most the renewal margin left.
Renewal renewal_state(AuthSession& session) {
    // The handle keeps the token mutex until return, and that mutex is not recursive: a caller
    // must not hold session.tokens itself.
    auto tokens = session.tokens.lock();
    if (!*tokens) return Renewal::NoTokens;
    const TokenState& state = **tokens;
    // For a token that expires at 100 s on the session's clock, 39 s gives NotDue (99 < 100) and
    // 40 s gives Due.
    if (state.access_token.empty() || session.now() + kRenewalMargin >= state.expires_at) return Renewal::Due;
    return Renewal::NotDue;
}

}  // namespace

std::string_view bearer_of(const HttpRequest& request) {
    for (const auto& header : request.headers()) {
        // The header name matches in any case, the prefix only as written. The view points into
        // the request, which is why request_text copies it before sending.
        if (ascii_iequals(header.name, "Authorization") &&
            std::string_view(header.value).starts_with(kBearerPrefix))
            return std::string_view(header.value).substr(kBearerPrefix.size());
    }
    return {};
}

std::expected<HttpRequest, ApiError> send_authorized(const ApiClient& client, const HttpClient& http,
                                                     HttpMethod method, std::string_view path,
                                                     const AbortFlag& abort) {
    const auto aborted = [] { return std::unexpected(ApiError::network(std::string(kAbortedText))); };
    // The throttle comes before the token check: its wait can take time, and a token judged
    // earlier could have become due meanwhile.
    if (!client.throttle->acquire(abort)) return aborted();

    AuthSession& session = *client.auth;
    const Renewal renewal = renewal_state(session);
    if (renewal == Renewal::NoTokens) return std::unexpected(ApiError::session_expired());
    if (renewal == Renewal::Due) {
        // Callers that found the token due together queue here; the first renews, the others
        // find a fresh token when they decide again.
        std::unique_lock refresh(session.refresh_lock, std::defer_lock);
        while (!refresh.try_lock_for(kAbortPollInterval)) {
            if (abort_requested(abort)) return aborted();
        }
        if (renewal_state(session) == Renewal::Due) {
            if (auto renewed = refresh_session(session); !renewed)
                return std::unexpected(std::move(renewed.error()));
        }
    }
    std::string access_token;
    {
        // Looked at again because a renewal run by another caller may have emptied the tokens
        // since the check. The copy lets the mutex go before the request is built.
        auto tokens = session.tokens.lock();
        if (!*tokens) return std::unexpected(ApiError::session_expired());
        access_token = (*tokens)->access_token;
    }

    HttpRequest request = http.request(method, client.base_url + std::string(path));
    // Header values are never written to logs or error texts by the HTTP client.
    request.header("Authorization", fmt::format("{}{}", kBearerPrefix, access_token));
    if (const auto slug = client.tenant->read()) request.header("X-Zorvik-Tenant", *slug);
    return request;
}

std::expected<nlohmann::json, ApiError> request_json(const ApiClient& client, HttpMethod method,
                                                     std::string_view path,
                                                     const std::optional<nlohmann::json>& body,
                                                     const AbortFlag& abort, JsonReply expect) {
    auto text = request_text(client, method, path, body, abort);
    if (!text) return std::unexpected(std::move(text.error()));
    // Tested before parsing, because empty text is not valid JSON and would come out as a protocol
    // error.
    if (text->empty()) {
        if (expect == JsonReply::Required) return std::unexpected(ApiError::network(std::string(kEmptyReplyText)));
        return nlohmann::json();
    }
    auto value = parse_json_text(*text);
    if (!value)
        return std::unexpected(
            ApiError::protocol(fmt::format("JSON invalide de {}: {}", path, value.error())));
    return std::move(*value);
}

std::expected<std::string, ApiError> request_text(const ApiClient& client, HttpMethod method,
                                                  std::string_view path,
                                                  const std::optional<nlohmann::json>& body,
                                                  const AbortFlag& abort) {
    const std::string payload = body ? body->dump() : std::string();
    for (int attempt = 0;; ++attempt) {
        // Each attempt builds a new request, so the repeat passes the throttle again and picks up
        // the renewed token.
        auto request = send_authorized(client, client.http, method, path, abort);
        if (!request) return std::unexpected(std::move(request.error()));
        // An absent body sends neither content nor Content-Type, whereas a body holding JSON null
        // is sent as the text "null".
        if (body) request->header("Content-Type", "application/json").body(payload);
        request->timeout(kJsonRequestTimeout);
        if (abort) request->abort_when(abort);
        const std::string bearer(bearer_of(*request));

        auto reply = request->send();
        if (!reply) return std::unexpected(std::move(reply.error()));
        auto text = read_body_capped(*reply, kJsonBodyLimit);
        if (!text) return std::unexpected(std::move(text.error()));
        const std::uint16_t status = reply->status();

        if (status == 401) {
            log::get("zorvik_api::client")->warn("401 sur {} (tentative {})", path, attempt);
            // Attempt 0 renews and goes round once more; a 401 on attempt 1 is returned as the
            // error, so the loop ends after two passes at most.
            if (attempt == 0) {
                if (auto renewed = force_refresh(*client.auth); !renewed)
                    return std::unexpected(std::move(renewed.error()));
                continue;
            }
            return std::unexpected(api_error_from_response(status, *text));
        }
        if (status >= 200 && status <= 299) return std::move(*text);
        return std::unexpected(api_error_from_response(status, mask_secret(std::move(*text), bearer)));
    }
}

std::expected<std::string, std::string> owner_identity(const ApiClient& client) {
    auto key = account_key_from_token(*client.auth);
    if (!key) return std::unexpected(key.error().display());
    const std::string slug = client.tenant->read().value_or("");
    // The account key contains a bar itself, so the result reads base_url|issuer|subject|slug and
    // ends in a bar when there is no slug.
    return fmt::format("{}|{}|{}", client.base_url, *key, slug);
}

}  // namespace zorvik::api
