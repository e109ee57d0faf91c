#pragma once

// Requests to the drive service in the signed-in user's name: pacing through the throttle, a
// valid access token (renewed first when it is due), the bearer and tenant headers, and the JSON
// exchange with one renewal and one repeat after the server refuses the token.

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_error.hpp"
#include "api/auth.hpp"
#include "api/client.hpp"
#include "api/http_client.hpp"

namespace zorvik::api {

// Limit on one JSON exchange with the drive service.
inline constexpr std::chrono::seconds kJsonRequestTimeout{60};

// A request to `client.base_url` + `path` (appended as it is; a query must already be encoded),
// on `http` (the client's `http` or `upload_http`), carrying the bearer token and the space's
// slug. Waits for the throttle and renews a token that expires within 60 s first. The caller
// adds its body, headers and time-out and sends it; an address or header that cannot be used
// makes the send fail with `Network`. `abort`, when set, ends the waits for the throttle and for
// a renewal that another caller is running with `Network` carrying `kAbortedText`; a renewal
// already under way is never broken off, since the identity provider may have replaced the
// refresh token by then.
std::expected<HttpRequest, ApiError> send_authorized(const ApiClient& client, const HttpClient& http,
                                                     HttpMethod method, std::string_view path,
                                                     const AbortFlag& abort = {});

// The access token a prepared request carries, for masking it in reply bodies that go into
// error texts; empty when it carries none.
std::string_view bearer_of(const HttpRequest& request);

// What a JSON call accepts as a successful reply's body.
enum class JsonReply {
    MayBeEmpty,  // an empty body reads as null (a deletion's 204, for instance)
    Required,    // the caller needs a value: an empty body is a reply cut on its way, a `Network` failure
};

// Text of the `Network` failure of an empty reply where a value is required.
inline constexpr std::string_view kEmptyReplyText = "réponse vide du serveur";

// One JSON call: the body, when given, is sent as JSON; the reply is JSON (null when empty and
// `expect` allows it). A 401 leads to one forced renewal and one repeat; nothing else is
// retried. `abort`, when set, ends the exchange early with `Network` (see
// `HttpRequest::abort_when`).
std::expected<nlohmann::json, ApiError> request_json(
    const ApiClient& client, HttpMethod method, std::string_view path,
    const std::optional<nlohmann::json>& body = std::nullopt, const AbortFlag& abort = {},
    JsonReply expect = JsonReply::MayBeEmpty);

// The same exchange as `request_json`, answering the body of a 2xx reply as text (empty when
// the reply has none), for readers that must see it as it was sent (a key given twice).
std::expected<std::string, ApiError> request_text(const ApiClient& client, HttpMethod method,
                                                  std::string_view path,
                                                  const std::optional<nlohmann::json>& body = std::nullopt,
                                                  const AbortFlag& abort = {});

// "{base_url}|{account key}|{slug}" (the slug empty for the personal space): ties the local
// stores to one server, account and space. The error is the display text of the ApiError.
std::expected<std::string, std::string> owner_identity(const ApiClient& client);

}  // namespace zorvik::api
