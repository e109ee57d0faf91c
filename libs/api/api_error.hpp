#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "api/http.hpp"

namespace zorvik::api {

// Every failure of the drive service client. Callers tell the cases apart by `kind`; the
// display text (`display`) is what logs and error sentences carry.
struct ApiError {
    enum class Kind : std::uint16_t {
        Network = 0,             // text: the HTTP client's description of the failure
        UnexpectedResponse = 1,  // status, text: the first 500 characters of the body
        SessionExpired = 2,
        PreconditionFailed = 3,  // current: the reply's "current" member, or null
        RateLimited = 4,
        Refused = 5,   // status, text: the server's message
        Auth = 6,      // text
        Protocol = 7,  // text
    };

    Kind kind = Kind::Protocol;
    std::uint16_t status = 0;
    std::string text;
    nlohmann::json current;

    static ApiError network(std::string description);
    static ApiError unexpected_response(std::uint16_t status, std::string body);
    static ApiError session_expired();
    static ApiError precondition_failed(nlohmann::json current);
    static ApiError rate_limited();
    static ApiError refused(std::uint16_t status, std::string message);
    static ApiError auth(std::string text);
    static ApiError protocol(std::string text);

    std::string display() const;

    bool operator==(const ApiError&) const = default;
};

std::string_view kind_name(ApiError::Kind kind);
std::ostream& operator<<(std::ostream& os, const ApiError& e);

// Reply body limits, in bytes as received.
inline constexpr std::uint64_t kJsonBodyLimit = 4 * 1024 * 1024;
inline constexpr std::uint64_t kSmallBodyLimit = 64 * 1024;

inline constexpr std::size_t kUnexpectedBodyChars = 500;

// The first `count` Unicode scalar values of a UTF-8 text. A byte that cannot start a
// sequence counts as one character, so that a damaged text is still cut somewhere sensible.
std::string first_chars(std::string_view text, std::size_t count);

// Reads the whole body of `reply` as UTF-8 text, never holding more than `limit` bytes of it.
std::expected<std::string, ApiError> read_body_capped(HttpResponse& reply, std::uint64_t limit);

// The error of a reply that the caller does not accept.
ApiError api_error_from_response(std::uint16_t status, std::string_view body);

// The remote id that a reply names: a non-empty string member "id".
std::expected<std::string, ApiError> response_id(const nlohmann::json& reply);

// What a reply that creates or replaces a file confirms.
struct CommitFields {
    std::string id;
    std::string updated_at;
    std::optional<std::string> content_hash;

    bool operator==(const CommitFields&) const = default;
};

std::expected<CommitFields, ApiError> extract_commit_fields(const nlohmann::json& reply);

ApiError invalid_content_range();

bool is_valid_utf8(std::string_view bytes);

}  // namespace zorvik::api

template <>
struct fmt::formatter<zorvik::api::ApiError> : fmt::formatter<std::string> {
    template <typename Ctx>
    auto format(const zorvik::api::ApiError& e, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(e.display(), ctx);
    }
};
