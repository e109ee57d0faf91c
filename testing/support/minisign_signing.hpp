#pragma once

// Signing in the minisign format, for tests and fuzz targets that need signatures the program
// must accept: base64 as minisign writes it, and the text of a .minisig file.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik::testing {

// Standard base64 with padding, as minisign writes its lines.
inline std::string minisign_base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

template <std::size_t N>
std::string bytes_of(const std::array<std::uint8_t, N>& data) {
    return {reinterpret_cast<const char*>(data.data()), N};
}

// The text of a .minisig file for `message` signed with `secret` under `key_id`: prehashed
// ("ED", BLAKE2b-512 of the message) or not ("Ed"), with the global signature over the
// signature and the trusted comment.
inline std::string minisign_signature_text(const std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES>& secret,
                                           const std::array<std::uint8_t, 8>& key_id,
                                           std::string_view message, std::string_view trusted_comment,
                                           bool prehashed) {
    std::string signed_bytes(message);
    if (prehashed) {
        signed_bytes.assign(crypto_generichash_BYTES_MAX, '\0');
        crypto_generichash(reinterpret_cast<unsigned char*>(signed_bytes.data()), signed_bytes.size(),
                           reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr,
                           0);
    }
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(signed_bytes.data()), signed_bytes.size(),
                         secret.data());
    const std::string global_input = bytes_of(signature) + std::string(trusted_comment);
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), secret.data());
    return "untrusted comment: signature from minisign secret key\n" +
           minisign_base64(std::string(prehashed ? "ED" : "Ed") + bytes_of(key_id) + bytes_of(signature)) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" + minisign_base64(bytes_of(global)) +
           "\n";
}

}  // namespace zorvik::testing
