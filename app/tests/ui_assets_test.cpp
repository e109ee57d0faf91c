/*
 * Checks how a requested path leads to an embedded file, its content type and its content security
 * policy. A small table of files is handed to resolve_asset, and the policy it gives the entry
 * document is compared with one built from script_hash_source.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ui_assets.hpp"

namespace zorvik::app {
namespace {

const unsigned char kIndex[] = "<!doctype html>";
const unsigned char kScript[] = "console.log(1)";
const unsigned char kStyle[] = "body{}";
// The sizes leave out the literal's closing NUL, which would otherwise be served and change the
// script's hash.
const EmbeddedFile kFiles[] = {
    {"/index.html", kIndex, sizeof(kIndex) - 1},
    {"/assets/index-abc.js", kScript, sizeof(kScript) - 1},
    {"/assets/index-def.css", kStyle, sizeof(kStyle) - 1},
};

TEST(UiAssets, PathsResolveWithTheEntryDocumentAsFallBack) {
    struct Case {
        const char* path;
        const char* key;
        const char* type;
    };
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},
        {"/assets/index-def.css/", "/assets/index-def.css", "text/css"},
        {"/assets/index%2Dabc.js", "/assets/index-abc.js", "text/javascript"},
        {"/reglages", "/index.html", "text/html"},
        {"/Assets/index-abc.js", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        const auto asset = resolve_asset(kFiles, c.path);
        ASSERT_TRUE(asset) << c.path;
        EXPECT_EQ(asset->file.key, c.key) << c.path;
        EXPECT_EQ(asset->content_type, c.type) << c.path;
        // Only HTML documents carry a policy.
        EXPECT_EQ(asset->content_security_policy.has_value(), std::string_view(c.key).ends_with(".html"));
    }
    // Without the first row there is no entry document to fall back on, so an unknown path becomes
    // an error.
    EXPECT_EQ(resolve_asset(std::span<const EmbeddedFile>(kFiles + 1, 2), "/x").error(), "asset not found: x");
}

TEST(UiAssets, EntryDocumentPolicyAllowsTheInterfaceScriptByHash) {
    const auto asset = resolve_asset(kFiles, "/");
    ASSERT_TRUE(asset);
    // SHA-256 of "console.log(1)" in Base64.
    const auto hash = script_hash_source("console.log(1)");
    // 44 Base64 characters for 32 bytes, 7 for "sha256-" and 2 quotes.
    EXPECT_EQ(hash.size(), 53u);
    EXPECT_EQ(*asset->content_security_policy, std::string(kContentSecurityPolicy) + "; script-src 'self' " + hash);
    EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

}  // namespace
}  // namespace zorvik::app
