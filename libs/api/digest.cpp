/*
 * Hashes bytes with OpenSSL and spells bytes as lowercase hexadecimal, both through one digit
 * writer that fills a buffer its caller has sized.
 */
#include "api/digest.hpp"

#include <openssl/sha.h>

#include <array>

namespace zorvik::api {

// Writes two characters per byte and no terminator, so out needs room for twice bytes.size(): 0xAF
// gives "af".
void lower_hex_into(std::span<const unsigned char> bytes, char* out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (const unsigned char byte : bytes) {
        *out++ = kDigits[byte >> 4];
        *out++ = kDigits[byte & 0x0F];
    }
}

std::string lower_hex(std::span<const unsigned char> bytes) {
    std::string out(bytes.size() * 2, '\0');
    lower_hex_into(bytes, out.data());
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return lower_hex(digest);
}

}  // namespace zorvik::api
