/*
 * Builds the path and query of one change-feed page and sends it as a GET whose reply must carry
 * JSON. Going from page to page is left to the caller, who passes the position and cursor for each
 * request.
 */
#include "api/sync_feed.hpp"

#include <fmt/format.h>

#include "api/authorized.hpp"
#include "api/form.hpp"

namespace zorvik::api {

std::string sync_feed_path(std::optional<std::string_view> modified_since, std::optional<std::string_view> cursor) {
    std::string path = fmt::format("/api/v1/drive/sync/?protocol=2&limit={}", kSyncPageLimit);
    // A value that is present but empty still adds its parameter; only nullopt leaves it out.
    if (modified_since) {
        path += "&modified_since=";
        path += form_urlencode(*modified_since);
    }
    if (cursor) {
        path += "&cursor=";
        path += form_urlencode(*cursor);
    }
    return path;
}

std::expected<nlohmann::json, ApiError> fetch_sync_feed(const ApiClient& client,
                                                        std::optional<std::string_view> modified_since,
                                                        std::optional<std::string_view> cursor) {
    // A page is never empty: an empty body is a reply that was cut on its way.
    return request_json(client, HttpMethod::Get, sync_feed_path(modified_since, cursor), std::nullopt, {},
                        JsonReply::Required);
}

}  // namespace zorvik::api
