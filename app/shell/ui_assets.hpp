#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::app {

// Serving of the embedded interface files. Keys are paths from the root of the
// interface's build output, beginning with "/" ("/index.html", "/assets/…").

// Tells whether a key names an embedded file.
using AssetExists = std::function<bool(std::string_view key)>;

// The key that a request path is served from: the path itself, then the path with
// ".html", then with "/index.html", then "/index.html", so that every unknown path
// (a reload at a deep address) yields the entry document. `path` is the request
// address's path without origin or query. Fails with "asset not found: {}" when not
// even the entry document exists.
std::expected<std::string, std::string> resolve_asset_key(std::string_view path, const AssetExists& exists);

// Content type by the file kind of the resolved key.
std::string_view asset_content_type(std::string_view key);

// "'sha256-{Base64}'" of a script's bytes exactly as served.
std::string script_hash_source(std::string_view script_bytes);

// The Content-Security-Policy header of an HTML response: the configured policy with
// a script-src directive holding 'self' and every script hash source.
std::string html_security_policy(std::string_view configured_policy, const std::vector<std::string>& script_hashes);

// Decodes %XX escapes; a malformed escape is kept as it is.
std::string percent_decode(std::string_view text);

// One file of the interface's build output as compiled into the program.
struct EmbeddedAsset {
    std::string_view key;
    std::string_view bytes;
};

// The interface files of the program: the interface's build output (ui/ built by the
// program's build), or the placeholder page of a build that asks for it by name
// (ZORVIK_UI=placeholder). Defined by the source that app/embed_files.cmake writes at
// build time; only the program that serves the interface compiles and links it.
std::span<const EmbeddedAsset> embedded_ui_assets();

// The program's own images ("/tray.png"), written the same way and linked into the core.
std::span<const EmbeddedAsset> embedded_resources();

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view key);

// The hash source of every script of the set, added to the policy of every HTML document.
std::vector<std::string> script_hash_sources(std::span<const EmbeddedAsset> assets);

struct ServedAsset {
    std::string key;
    std::string_view bytes;
    std::string_view content_type;
    std::optional<std::string> content_security_policy;  // HTML documents only
};

// Answers one request of the web view to the program's origin: the file for the
// path (unknown paths give the entry document) with its content type and, for an
// HTML document, the policy header built from `configured_policy`.
std::expected<ServedAsset, std::string> serve_asset(std::span<const EmbeddedAsset> assets, std::string_view path,
                                                    std::string_view configured_policy);

}  // namespace zorvik::app
