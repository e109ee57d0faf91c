#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zorvik::api {

// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// The bytes as lowercase hexadecimal characters, two per byte: written from `out` on, or
// returned.
void lower_hex_into(std::span<const unsigned char> bytes, char* out);
std::string lower_hex(std::span<const unsigned char> bytes);

}  // namespace zorvik::api
