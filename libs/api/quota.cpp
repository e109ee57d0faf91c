/*
 * Fetches the quota reply as text and reads it into a Quota, or returns an error. fetch_quota
 * checks that a non-empty body is JSON, then parse_quota walks the same raw text with the strict
 * reader. quota_json turns the result back into JSON.
 */
#include "api/quota.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

#include "api/authorized.hpp"
#include "api/json_text.hpp"
#include "api/strict_json.hpp"

namespace zorvik::api {

namespace {

namespace sj = strict_json;

constexpr std::string_view kQuotaPath = "/api/v1/drive/quota/";

// The position here is the index the switch in parse_quota receives: 0 used_bytes, 1 max_bytes, 2
// percent. Moving an entry means moving its case.
constexpr std::array<sj::Field, 3> kQuotaFields{{
    {"used_bytes", sj::Presence::Required},
    {"max_bytes", sj::Presence::Required},
    {"percent", sj::Presence::Optional},
}};

ApiError invalid(std::string_view what) { return ApiError::protocol(fmt::format("quota invalide: {}", what)); }

}  // namespace

std::expected<Quota, ApiError> parse_quota(std::string_view reply) {
    // An empty body reads as null.
    const std::string_view text = reply.empty() ? std::string_view("null") : reply;
    auto reader = sj::Reader::from_text(text);
    // The reply is an object; the reader would also take the members as an array.
    const std::size_t first = text.find_first_not_of(" \t\n\r");
    if (first != std::string_view::npos && text[first] == '[') {
        return std::unexpected(invalid(reader.invalid_type("struct Quota").text()));
    }
    Quota quota;
    auto read =
        reader.record("Quota", kQuotaFields, [&quota](sj::Reader& r, std::size_t index) -> sj::Result<void> {
            switch (index) {
                case 0:
                    return sj::assign(quota.used_bytes, r.integer<std::int64_t>());
                case 1:
                    return sj::assign(quota.max_bytes, r.integer<std::int64_t>());
                default:
                    return sj::assign(quota.percent, r.number());
            }
        });
    // Text after the closing brace shows up only here. A failed record keeps its own, earlier
    // error.
    if (read) read = reader.finish();
    if (!read) return std::unexpected(invalid(read.error().text()));
    return quota;
}

std::expected<Quota, ApiError> fetch_quota(const ApiClient& client) {
    // Read as text: a key given twice is refused, which a parsed value no longer shows.
    auto reply = request_text(client, HttpMethod::Get, kQuotaPath);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->empty()) {
        // The parsed value is dropped; the check only gives malformed text its own message.
        if (auto value = parse_json_text(*reply); !value) {
            return std::unexpected(
                ApiError::protocol(fmt::format("JSON invalide de {}: {}", kQuotaPath, value.error())));
        }
    }
    return parse_quota(*reply);
}

nlohmann::ordered_json quota_json(const Quota& quota) {
    // ordered_json keeps insertion order, so these assignments must themselves stay sorted by key.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["max_bytes"] = quota.max_bytes;
    out["percent"] = quota.percent;
    out["used_bytes"] = quota.used_bytes;
    return out;
}

}  // namespace zorvik::api
