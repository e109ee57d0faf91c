#pragma once

#include <string>
#include <string_view>

namespace zorvik::api {

// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace zorvik::api
