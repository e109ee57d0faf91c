/*
 * Finds the embedded file that answers a requested path, with its content type and, for an HTML
 * page, a content security policy. resolve_asset decodes the path, tries a few keys in order, and
 * for a page adds to the policy the SHA-256 hashes of the embedded scripts.
 */
#include "app/ui_assets.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>

namespace zorvik::app {

namespace {

// One pass only: "a%20b" gives "a b", and "%2541" gives "%41", not "A". An incomplete or
// non-hexadecimal escape is kept as written.
std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string content_type_for(std::string_view key) {
    auto ends = [&](std::string_view suffix) { return key.ends_with(suffix); };
    if (ends(".html")) return "text/html";
    if (ends(".js") || ends(".mjs")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".ico")) return "image/x-icon";
    if (ends(".json")) return "application/json";
    if (ends(".woff2")) return "font/woff2";
    return "application/octet-stream";
}

}  // namespace

std::string script_hash_source(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // Base64 turns the 32 digest bytes into 4 × 11 = 44 characters; the extra byte is for the
    // terminating NUL that EVP_EncodeBlock writes but leaves out of its returned length.
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<const char*>(encoded), length));
}

std::expected<ResolvedAsset, std::string> resolve_asset(std::span<const EmbeddedFile> files, std::string_view path) {
    std::string_view raw = path;
    if (raw.ends_with('/')) raw.remove_suffix(1);
    std::string decoded = percent_decode(raw);
    std::string name = decoded.empty() ? std::string("index.html") : decoded;
    if (name.starts_with('/')) name.erase(0, 1);
    auto key_of = [](std::string_view stem, std::string_view suffix) {
        std::string key;
        key.reserve(1 + stem.size() + suffix.size());
        key.append("/").append(stem).append(suffix);
        return key;
    };
    std::optional<EmbeddedFile> found;
    // The order decides which file wins. "/aide/" becomes "aide" and tries "/aide", "/aide.html",
    // "/aide/index.html", then "/index.html". Because of that last key, an unknown path gets the
    // index page, and the error below arises only when the index itself is absent.
    for (const auto& key : {key_of(name, ""), key_of(name, ".html"), key_of(name, "/index.html"),
                            key_of("index.html", "")}) {
        if ((found = find_embedded(files, key))) break;
    }
    if (!found) return std::unexpected(fmt::format("asset not found: {}", name));
    ResolvedAsset asset{*found, content_type_for(found->key), std::nullopt};
    if (found->key.ends_with(".html")) {
        std::string hashes;
        // The hashes are taken from the same bytes that are embedded, so they follow any change of
        // a script. Each is preceded by a space, ready to come after 'self'; without scripts the
        // base policy stays as it is.
        for (const auto& file : files) {
            if (file.key.starts_with("/assets/") && file.key.ends_with(".js")) {
                hashes.append(" ").append(script_hash_source(file.bytes()));
            }
        }
        std::string policy(kContentSecurityPolicy);
        if (!hashes.empty()) policy.append("; script-src 'self'").append(hashes);
        asset.content_security_policy = std::move(policy);
    }
    return asset;
}

}  // namespace zorvik::app
