#pragma once

// The storage quota of the signed-in account.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>

#include "api/api_error.hpp"
#include "api/client.hpp"

namespace zorvik::api {

struct Quota {
    std::int64_t used_bytes = 0;
    std::int64_t max_bytes = 0;
    // Passed on as the server gives it, without bounds; 0 when the reply has none.
    double percent = 0.0;

    bool operator==(const Quota&) const = default;
};

// Reads the text of a quota reply (empty counts as null): an object with integer "used_bytes"
// and "max_bytes" (signed 64-bit) and an optional number "percent"; other keys are ignored, a
// key given twice is refused. The error is `Protocol` with the text "quota invalide: " and the
// reader's description.
std::expected<Quota, ApiError> parse_quota(std::string_view reply);

// GET "/api/v1/drive/quota/".
std::expected<Quota, ApiError> fetch_quota(const ApiClient& client);

// {"max_bytes", "percent", "used_bytes"}, keys sorted, the percentage always as a fraction.
nlohmann::ordered_json quota_json(const Quota& quota);

}  // namespace zorvik::api
