/*
 * Answers a request path with an embedded asset, its content type and, for HTML, a security
 * policy. serve_asset() leads: resolve_asset_key() decodes the path and tries several keys against
 * the asset table, and the key found, not the path asked for, then decides the type and whether a
 * policy is added. That policy is the configured one, extended with a hash of each embedded ".js"
 * file. The functions share no state, and the table is searched anew on each call.
 */
#include "app/shell/ui_assets.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace zorvik::app {

namespace {

// Answers -1 for a character that is no hexadecimal digit, which percent_decode() tests for.
int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// Removes spaces only; tabs and line breaks stay.
std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

}  // namespace

// Decodes in a single pass: "%41" gives 4 * 16 + 1 = 65, "A", while "%2541" gives "%41" and is not
// decoded again. A "%" without two hexadecimal digits after it is kept as it stands, and "+" is
// not turned into a space.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a final "%4" is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::expected<std::string, std::string> resolve_asset_key(std::string_view path, const AssetExists& exists) {
    std::string_view trimmed = path;
    // One slash goes, before decoding, so an encoded "%2F" at the end stays. The path "/" becomes
    // empty here and is then taken as "index.html".
    if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    std::string decoded = percent_decode(trimmed);
    std::string_view relative = decoded;
    if (relative.empty()) {
        relative = "index.html";
    } else if (relative.front() == '/') {
        // The leading slash is dropped so that adding it back below gives one form for paths with
        // and without it.
        relative.remove_prefix(1);
    }
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "/" + std::string.
    std::string base;
    base.reserve(relative.size() + 1);
    base.append("/").append(relative);
    std::string with_html = base;
    with_html.append(".html");
    std::string with_index = base;
    with_index.append("/index.html");
    // The order sets the precedence. "/settings/" tries "/settings", "/settings.html",
    // "/settings/index.html", then "/index.html". Because of the last one, an unknown path gets
    // the main page, and the error below arises only when that page is absent too.
    const std::array<std::string, 4> candidates = {base, with_html, with_index, "/index.html"};
    for (const auto& key : candidates) {
        if (exists(key)) return key;
    }
    return std::unexpected(fmt::format("asset not found: {}", decoded));
}

// Suffixes are compared with their case, so ".PNG" gets the general type at the end.
std::string_view asset_content_type(std::string_view key) {
    if (ends_with(key, ".html")) return "text/html";
    if (ends_with(key, ".js") || ends_with(key, ".mjs")) return "text/javascript";
    if (ends_with(key, ".css")) return "text/css";
    if (ends_with(key, ".png")) return "image/png";
    if (ends_with(key, ".svg")) return "image/svg+xml";
    if (ends_with(key, ".ico")) return "image/x-icon";
    if (ends_with(key, ".json")) return "application/json";
    return "application/octet-stream";
}

std::string script_hash_source(std::string_view script_bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(script_bytes.data()), script_bytes.size(), digest.data());
    // Base64 turns the 32 bytes into 4 * 11 = 44 characters; the extra byte holds the terminating
    // zero that EVP_EncodeBlock writes but leaves out of its returned length.
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
    const int len = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
    return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<const char*>(encoded.data()), len));
}

// Splits the policy at ";", drops empty pieces, adds the hashes to the script directive and joins
// the pieces with "; ". For example, "script-src https:;" with one hash becomes "script-src https:
// 'self' 'sha256-…'".
std::string html_security_policy(std::string_view configured_policy, const std::vector<std::string>& script_hashes) {
    std::vector<std::string> directives;
    size_t start = 0;
    // start may equal the size after a final ";": substr() still accepts that position and gives
    // an empty piece.
    while (start <= configured_policy.size()) {
        const size_t end = configured_policy.find(';', start);
        const auto piece = trim_spaces(configured_policy.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!piece.empty()) directives.emplace_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (!script_hashes.empty()) {
        auto it = std::find_if(directives.begin(), directives.end(), [](const std::string& d) {
            // The space after the name keeps "script-src-elem" and "script-src-attr" from
            // matching.
            return d == "script-src" || d.starts_with("script-src ");
        });
        if (it == directives.end()) {
            // A script-src directive replaces default-src for scripts, so 'self' goes in with the
            // hashes to keep the program's own script files allowed.
            directives.emplace_back("script-src 'self'");
            it = directives.end() - 1;
        } else if (it->find(" 'self'") == std::string::npos) {
            *it += " 'self'";
        }
        for (const auto& hash : script_hashes) *it += " " + hash;
    }
    std::string policy;
    for (const auto& directive : directives) {
        if (!policy.empty()) policy += "; ";
        policy += directive;
    }
    return policy;
}

// Keys are compared exactly, and the first of any duplicates wins. The pointer leads into the
// caller's table and is valid only as long as that is.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view key) {
    for (const auto& asset : assets) {
        if (asset.key == key) return &asset;
    }
    return nullptr;
}

std::vector<std::string> script_hash_sources(std::span<const EmbeddedAsset> assets) {
    std::vector<std::string> hashes;
    for (const auto& asset : assets) {
        if (asset.key.ends_with(".js")) hashes.push_back(script_hash_source(asset.bytes));
    }
    return hashes;
}

std::expected<ServedAsset, std::string> serve_asset(std::span<const EmbeddedAsset> assets, std::string_view path,
                                                    std::string_view configured_policy) {
    auto key = resolve_asset_key(path, [&](std::string_view k) { return find_asset(assets, k) != nullptr; });
    if (!key) return std::unexpected(key.error());
    // Cannot be null: resolve_asset_key() accepted this key through the same search of the same
    // table.
    const EmbeddedAsset* asset = find_asset(assets, *key);
    ServedAsset served{.key = *key, .bytes = asset->bytes, .content_type = asset_content_type(*key),
                       .content_security_policy = std::nullopt};
    // Tests the resolved key, so "/settings" answered by "/settings.html" gets its policy too. The
    // scripts are hashed again for each HTML answer.
    if (key->ends_with(".html")) {
        served.content_security_policy = html_security_policy(configured_policy, script_hash_sources(assets));
    }
    return served;
}

}  // namespace zorvik::app
