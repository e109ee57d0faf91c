#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zorvik::api {

// Reads a text that must be exactly one JSON value, with nothing but JSON whitespace around it
// (a byte-order mark is refused). The error is the strict reader's positioned text, for
// example "expected value at line 1 column 1"; it never quotes the text that was read.
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);

}  // namespace zorvik::api
