/*
 * Reads the text of a minisign signature and checks it against a key and a message. Parsing
 * settles only the shape: parse_minisign_signature splits the lines, decodes the two Base64 ones
 * and fills a MinisignSignature, which proves nothing until verify_minisign accepts it. The
 * trusted comment is covered by the second signature, so what trusted_comment_field reads from it
 * counts only after that check. No state is kept between calls, and to_text turns each refusal
 * into a French sentence.
 */
#include "app/updates/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace zorvik::app {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Base64 decodes to fewer bytes than it has characters, so a buffer of the text's size is enough.
std::optional<std::string> base64_bytes(std::string_view text, std::size_t expected_size) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Given `end`, libsodium stops at a foreign character without failing; comparing it with the
    // text's end is what refuses trailing characters.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || length != expected_size) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// The lines are views into `text`, which must outlive them. A final line break adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// `signature` must point to 64 readable bytes, as no length is passed.
bool ed25519_valid(const std::uint8_t* signature, std::string_view message,
                   const std::array<std::uint8_t, 32>& key) {
    return crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.data()) == 0;
}

}  // namespace

std::string_view to_text(SignatureError error) {
    switch (error) {
        case SignatureError::malformed:
            return "signature de mise à jour illisible";
        case SignatureError::unknown_algorithm:
            return "algorithme de signature de mise à jour inconnu";
        case SignatureError::wrong_key:
            return "mise à jour signée par une clé inconnue";
        case SignatureError::bad_signature:
            return "signature de mise à jour invalide";
        case SignatureError::bad_global:
            return "commentaire signé de la mise à jour invalide";
    }
    return "signature de mise à jour invalide";
}

std::expected<MinisignSignature, SignatureError> parse_minisign_signature(std::string_view text) {
    const auto lines = lines_of(text);
    // The count is tested first, so the indexing and `begin() + 4` stay in range. Empty lines
    // after the fourth are accepted.
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
        !lines[2].starts_with(kTrustedPrefix) ||
        std::any_of(lines.begin() + 4, lines.end(), [](std::string_view line) { return !line.empty(); })) {
        return std::unexpected(SignatureError::malformed);
    }
    // 74 bytes in all: the algorithm at 0, the key identifier at 2, the signature at 10.
    const auto signature_line = base64_bytes(lines[1], 2 + 8 + 64);
    const auto global_line = base64_bytes(lines[3], 64);
    if (!signature_line || !global_line) return std::unexpected(SignatureError::malformed);

    MinisignSignature out;
    const std::string_view algorithm = std::string_view(*signature_line).substr(0, 2);
    if (algorithm == "ED") {
        out.prehashed = true;
    } else if (algorithm != "Ed") {
        return std::unexpected(SignatureError::unknown_algorithm);
    }
    std::copy_n(signature_line->begin() + 2, 8, out.key_id.begin());
    std::copy_n(signature_line->begin() + 10, 64, out.signature.begin());
    out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    std::copy_n(global_line->begin(), 64, out.global_signature.begin());
    return out;
}

std::expected<void, SignatureError> verify_minisign(const MinisignPublicKey& key, std::string_view message,
                                                    const MinisignSignature& signature) {
    // Only a negative result is a failure: libsodium returns 1 when it is already initialised.
    if (sodium_init() < 0) return std::unexpected(SignatureError::bad_signature);
    if (signature.key_id != key.key_id) return std::unexpected(SignatureError::wrong_key);

    // Declared outside the block because `signed_bytes` may view it until the check below.
    std::string digest;
    std::string_view signed_bytes = message;
    if (signature.prehashed) {
        digest.resize(crypto_generichash_BYTES_MAX);
        crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                           reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr,
                           0);
        signed_bytes = digest;
    }
    if (!ed25519_valid(signature.signature.data(), signed_bytes, key.key)) {
        return std::unexpected(SignatureError::bad_signature);
    }

    // The signed bytes are the 64 of the first signature, then the comment without its prefix, so
    // a comment can't be moved to another signature.
    std::string global(signature.signature.begin(), signature.signature.end());
    global += signature.trusted_comment;
    if (!ed25519_valid(signature.global_signature.data(), global, key.key)) {
        return std::unexpected(SignatureError::bad_global);
    }
    return {};
}

std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name) {
    std::optional<std::string> found;
    for (;;) {
        const auto end = comment.find('\t');
        const auto field = comment.substr(0, end);
        // The size test keeps the index in range, and the ':' keeps "version" from matching
        // "versions:2". A second match gives none, even with the same value.
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
            if (found) return std::nullopt;
            found = std::string(field.substr(name.size() + 1));
        }
        if (end == std::string_view::npos) return found;
        comment.remove_prefix(end + 1);
    }
}

}  // namespace zorvik::app
