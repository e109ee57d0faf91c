#pragma once

// Small helpers shared by the fake drive service: encodings, hashes, clocks and the
// transport-neutral request and reply records that the handlers work on.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorvik::testing::fake {

// The service\'s clock: the wall clock, as a real service\'s timestamps and expiries are.
using WallClock = std::chrono::system_clock;

using Headers = std::vector<std::pair<std::string, std::string>>;

// One received request, already read in full.
struct Request {
    std::string method;
    std::string path;   // target before '?', as received (not decoded)
    std::string query;  // target after '?', without it
    Headers headers;
    std::string body;

    // First header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    // Decoded query parameters; the last occurrence of a key wins.
    std::map<std::string, std::string> query_params() const;
};

// One reply before it is put on the wire.
struct Reply {
    unsigned status = 200;
    Headers headers;
    std::string body;
    bool close = false;  // close the connection after this reply
    bool chunked = false;  // sent with chunked transfer encoding, without Content-Length
};

Reply json_reply(unsigned status, const nlohmann::json& body);
// {"error": message} merged with `extra` when it is an object.
Reply error_reply(unsigned status, std::string_view message, const nlohmann::json& extra = nullptr);
Reply empty_reply(unsigned status);

bool iequals(std::string_view a, std::string_view b);

std::string sha256_hex(std::string_view data);
std::string sha256_raw(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string random_bytes(std::size_t n);
std::string random_hex(std::size_t bytes);
std::string random_token(std::size_t bytes);  // URL-safe Base64 of random bytes
std::string new_uuid();                        // UUID version 4, lower case, hyphenated

std::string base64url_encode(std::string_view data);
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64_encode(std::string_view data);
std::optional<std::string> base64_decode(std::string_view text);

// application/x-www-form-urlencoded.
std::string form_encode(std::string_view text);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
std::string percent_decode(std::string_view text, bool plus_is_space);
std::map<std::string, std::string> parse_form(std::string_view body);

// RFC 3339 UTC with microseconds, e.g. "2024-05-01T12:34:56.123456Z".
std::string rfc3339(std::chrono::system_clock::time_point t);
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);

// One part of a multipart/form-data body, in the order received.
struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::string content;  // raw bytes
};
// Boundary from the Content-Type header value; none when it is not multipart/form-data.
std::optional<std::string> multipart_boundary(std::string_view content_type);
std::optional<std::vector<FormPart>> parse_multipart(std::string_view body, std::string_view boundary);

// '*' matches any run of characters other than '/', "**" matches anything.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace zorvik::testing::fake
