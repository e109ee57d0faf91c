#pragma once

// The reply checks of a ranged download: what a 206 reply must announce to continue a partial
// file exactly where it stops.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_error.hpp"

namespace zorvik::api {

// "/api/v1/drive/files/{remote_id}/stream/".
std::string download_path(std::string_view remote_id);

// "bytes={offset}-".
std::string range_header(std::uint64_t offset);

struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t total = 0;

    bool operator==(const ContentRange&) const = default;
};

// Reads "bytes {first}-{last}/{total}": visible ASCII and tabs only, the unit in lower case
// with one blank, three unsigned 64-bit decimals (an optional leading '+', digits only), and
// first <= last < total. Anything else, an absent header included, is "Content-Range invalide".
std::expected<ContentRange, ApiError> parse_content_range(std::optional<std::string_view> header);

// The checks of a 206 reply to a request for the bytes from `resume_offset` of a file of
// `expected_size` bytes: a valid range ("Content-Range invalide"), starting at the offset and
// running to the end of a file of that size ("Content-Range incohérent"), and, when the reply
// announces its length, a length equal to the range's ("Content-Length ne correspond pas au
// range").
std::expected<void, ApiError> check_partial_reply(std::optional<std::string_view> content_range,
                                                  std::optional<std::uint64_t> content_length,
                                                  std::uint64_t resume_offset, std::uint64_t expected_size);

}  // namespace zorvik::api
