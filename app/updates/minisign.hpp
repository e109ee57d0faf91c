#pragma once

// Minisign signatures of update packages, checked with libsodium against the public key built
// into the program: the key identifier, the Ed25519 signature of the file (of the file itself,
// "Ed", or of its BLAKE2b-512 digest, "ED") and the global signature that binds the trusted
// comment to it. The trusted comment names what was signed; `trusted_comment_field` reads it.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_config.hpp"

namespace zorvik::app {

struct MinisignSignature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the file
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without the "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};
};

enum class SignatureError {
    malformed,  // not the four lines of a signature file
    unknown_algorithm,
    wrong_key,      // signed by another key than the program's
    bad_signature,  // the file is not the one that was signed
    bad_global,     // the trusted comment was changed
};

std::string_view to_text(SignatureError error);

// Reads the text of a .minisig file: "untrusted comment: …", the Base64 signature line,
// "trusted comment: …", the Base64 global signature; then nothing but an end of line.
std::expected<MinisignSignature, SignatureError> parse_minisign_signature(std::string_view text);

// Checks the key identifier, the signature of `message` and the global signature.
std::expected<void, SignatureError> verify_minisign(const MinisignPublicKey& key, std::string_view message,
                                                    const MinisignSignature& signature);

// The value of "name:value" among the tab-separated fields of a trusted comment, when the field
// is given exactly once.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name);

}  // namespace zorvik::app
