// The claims of a token, read without verification. The Base64url payload agrees with a second
// decoder written from the rules (URL-safe alphabet, no padding, no length of 1 modulo 4, no
// bits left over), the claims are that payload read as JSON, and claims written into a token
// read back the same.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "api/auth.hpp"
#include "api/json_text.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::optional<std::string> decode(std::string_view text) {
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto at = kAlphabet.find(text[i]);
        if (at == std::string_view::npos) return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
        bits &= (1u << count) - 1;
    }
    if (bits != 0) return std::nullopt;  // the last character carries bits beyond the data
    return out;
}

std::string encode(std::string_view bytes) {
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += kAlphabet[(bits >> count) & 0x3F];
        }
        bits &= (1u << count) - 1;
    }
    if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3F];
    return out;
}

}  // namespace

ZORVIK_FUZZ_TARGET(jwt_claims) {
    using namespace zorvik::api;
    auto claims = decode_jwt_claims(input);
    const auto dot = input.find('.');
    if (dot == std::string_view::npos) {
        ZORVIK_FUZZ_CHECK(!claims && claims.error() == ApiError::auth("JWT malformé"));
        return;
    }
    std::string_view payload = input.substr(dot + 1);
    payload = payload.substr(0, payload.find('.'));
    const auto bytes = decode(payload);
    if (!bytes) {
        ZORVIK_FUZZ_CHECK(!claims && claims.error().text.starts_with("payload JWT illisible: "));
        return;
    }
    ZORVIK_FUZZ_CHECK(encode(*bytes) == payload);
    const auto json = parse_json_text(*bytes);
    ZORVIK_FUZZ_CHECK(claims.has_value() == json.has_value());
    if (!claims) {
        ZORVIK_FUZZ_CHECK(claims.error() == ApiError::auth("claims JWT invalides: " + json.error()));
        return;
    }
    ZORVIK_FUZZ_CHECK(*claims == *json);
    auto again = decode_jwt_claims("e30." + encode(claims->dump()) + ".sig");
    ZORVIK_FUZZ_CHECK(again && *again == *claims);
}
