/*
 * Builds the path and Range header of a resumed download and decides whether a 206 reply continues
 * the partial file. The reply check first parses Content-Range into three numbers, then compares
 * them with the resume offset and the expected size, and last with the announced length. Its
 * arithmetic relies on the order of the numbers that the parser has established. Nothing is kept
 * between calls.
 */
#include "api/download.hpp"

#include <fmt/format.h>

#include <limits>

#include "api/drive_ops.hpp"

namespace zorvik::api {

namespace {

// Accepts one leading '+', then at least one digit and nothing else: "+7" gives 7, while "+", ""
// and "7 " give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently: after
        // 1844674407370955161 a digit 5 still fits as the 64-bit maximum, a digit 6 does not.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::string download_path(std::string_view remote_id) {
    return fmt::format("/api/v1/drive/files/{}/stream/", path_segment(remote_id));
}

std::string range_header(std::uint64_t offset) {
    return fmt::format("bytes={}-", offset);
}

std::expected<ContentRange, ApiError> parse_content_range(std::optional<std::string_view> header) {
    if (!header) return std::unexpected(invalid_content_range());
    for (const char c : *header) {
        const auto byte = static_cast<unsigned char>(c);
        if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E))) return std::unexpected(invalid_content_range());
    }
    constexpr std::string_view kUnit = "bytes ";
    if (!header->starts_with(kUnit)) return std::unexpected(invalid_content_range());
    const std::string_view rest = header->substr(kUnit.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::unexpected(invalid_content_range());
    const std::string_view range = rest.substr(0, slash);
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::unexpected(invalid_content_range());
    const auto first = parse_u64(range.substr(0, dash));
    const auto last = parse_u64(range.substr(dash + 1));
    const auto total = parse_u64(rest.substr(slash + 1));
    // "bytes 0-0/1" is the smallest range that passes; an empty file has none, as last must stay
    // below total.
    if (!first || !last || !total || *first > *last || *last >= *total) {
        return std::unexpected(invalid_content_range());
    }
    return ContentRange{*first, *last, *total};
}

std::expected<void, ApiError> check_partial_reply(std::optional<std::string_view> content_range,
                                                  std::optional<std::uint64_t> content_length,
                                                  std::uint64_t resume_offset, std::uint64_t expected_size) {
    auto range = parse_content_range(content_range);
    if (!range) return std::unexpected(std::move(range.error()));
    // parse_content_range has made sure that last < total, so last + 1 cannot overflow.
    if (range->first != resume_offset || range->last + 1 != range->total || range->total != expected_size) {
        return std::unexpected(ApiError::protocol("Content-Range incohérent"));
    }
    // Both ends are included: 100-199 is 100 bytes. An absent length passes, as the range has
    // already fixed the size.
    if (content_length && *content_length != range->last - range->first + 1) {
        return std::unexpected(ApiError::protocol("Content-Length ne correspond pas au range"));
    }
    return {};
}

}  // namespace zorvik::api
