#pragma once

// The client side of the drive service's change feed: one page request of the feed.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_error.hpp"
#include "api/client.hpp"

namespace zorvik::api {

// Items asked for per page.
inline constexpr unsigned kSyncPageLimit = 500;

// "/api/v1/drive/sync/?protocol=2&limit=500", then "&modified_since=" with the position and
// "&cursor=" with the cursor when they are given, both form-urlencoded.
std::string sync_feed_path(std::optional<std::string_view> modified_since, std::optional<std::string_view> cursor);

// One authorised GET of a feed page; answers the reply's JSON value unchecked.
std::expected<nlohmann::json, ApiError> fetch_sync_feed(const ApiClient& client,
                                                        std::optional<std::string_view> modified_since,
                                                        std::optional<std::string_view> cursor);

}  // namespace zorvik::api
