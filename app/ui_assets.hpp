#pragma once

// How the window's requests find the embedded interface files: path resolution with the
// fall-back to the entry document, the content type, and the security policy of HTML answers.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/embedded.hpp"

namespace zorvik::app {

// The configured content-security policy; the script hashes are added per answer.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'";

struct ResolvedAsset {
    EmbeddedFile file;
    std::string content_type;
    std::optional<std::string> content_security_policy;  // HTML answers only
};

// The file for a request path: the path itself, then with ".html", then with "/index.html",
// then the entry document; "asset not found: {}" when even that is missing.
std::expected<ResolvedAsset, std::string> resolve_asset(std::span<const EmbeddedFile> files, std::string_view path);

// "'sha256-{base64}'" of the bytes.
std::string script_hash_source(std::string_view bytes);

}  // namespace zorvik::app
