/*
 * Checks the way from a request path to a served asset: the path is resolved to a key, the key
 * selects the bytes and the content type, and the entry document also carries a security policy
 * extended with script hashes. The resolver receives its existence check as a callback, so its
 * cases need only a set of names, while the serving test runs the whole chain on a small in-memory
 * table. No test changes shared state, so they can run in any order.
 */
#include "app/shell/ui_assets.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/app_config.hpp"

namespace zorvik::app {
namespace {

// The transparent comparator lets contains() take a string_view without building a std::string.
const std::set<std::string, std::less<>> kFiles = {"/index.html", "/assets/index-abc.js", "/assets/index-abc.css",
                                                   "/assets/128x128@2x-abc.png", "/docs/index.html", "/guide.html"};

bool exists(std::string_view key) { return kFiles.contains(key); }

TEST(UiAssets, ResolvesPathsWithFallbackToTheEntryDocument) {
    struct Case {
        const char* path;
        const char* key;
    };
    // "%40" must be decoded to "@" and a trailing slash dropped before a key matches. "/guide" is
    // found with ".html" added, "/docs" with "/index.html" added, and a path that matches no key
    // gets the entry document.
    const Case cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/assets/index-abc.css", "/assets/index-abc.css"},
        {"/assets/index-abc.css/", "/assets/index-abc.css"},
        {"/assets/128x128%402x-abc.png", "/assets/128x128@2x-abc.png"},
        {"/guide", "/guide.html"},
        {"/docs", "/docs/index.html"},
        {"/reglages", "/index.html"},
        {"/a/b/c", "/index.html"},
        {"/Index.html", "/index.html"},  // keys are case-sensitive: falls back
        {"/../etc/passwd", "/index.html"},
    };
    for (const auto& c : cases) {
        auto key = resolve_asset_key(c.path, exists);
        ASSERT_TRUE(key) << c.path;
        EXPECT_EQ(*key, c.key) << c.path;
    }
}

TEST(UiAssets, FailsOnlyWithoutAnEntryDocument) {
    // This callback refuses "/index.html" too, so even the fallback fails; the error names the
    // requested path.
    auto key = resolve_asset_key("/nothing", [](std::string_view) { return false; });
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "asset not found: /nothing");
}

TEST(UiAssets, ContentTypes) {
    EXPECT_EQ(asset_content_type("/index.html"), "text/html");
    EXPECT_EQ(asset_content_type("/assets/index-abc.js"), "text/javascript");
    EXPECT_EQ(asset_content_type("/assets/index-abc.css"), "text/css");
    EXPECT_EQ(asset_content_type("/assets/128x128@2x-abc.png"), "image/png");
}

TEST(UiAssets, PercentDecodeKeepsMalformedEscapes) {
    EXPECT_EQ(percent_decode("a%20b"), "a b");
    EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
    EXPECT_EQ(percent_decode("100%"), "100%");
    // "zz" is not hexadecimal and "%4" ends one digit short, so both stay as written.
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

TEST(UiAssets, ScriptHashSource) {
    // SHA-256 of "abc", Base64 with padding.
    const auto source = script_hash_source("abc");
    EXPECT_EQ(source, "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    // 53 = two quotes, 7 characters of "sha256-" and 44 of Base64 for the 32-byte digest.
    EXPECT_EQ(source.size(), 53u);
}

TEST(UiAssets, HtmlPolicyAddsScriptSourceWithSelfAndHash) {
    const auto configured = content_security_policy(app_config());
    const auto hash = script_hash_source("console.log(1)");
    const auto policy = html_security_policy(configured, {hash});
    EXPECT_EQ(policy, configured + "; script-src 'self' " + hash);
    EXPECT_EQ(html_security_policy(configured, {}), configured);
    // An existing script-src is extended in place, and 'self' is added only if absent, as the next
    // case shows.
    EXPECT_EQ(html_security_policy("default-src 'self'; script-src 'none'", {hash}),
              "default-src 'self'; script-src 'none' 'self' " + hash);
    EXPECT_EQ(html_security_policy("script-src 'self'", {hash}), "script-src 'self' " + hash);
}

TEST(UiAssets, ServesFilesAndTheEntryDocumentWithItsPolicy) {
    const EmbeddedAsset assets[] = {
        {"/index.html", "<!doctype html>"},
        {"/assets/index-abc.js", "console.log(1)"},
        {"/assets/index-abc.css", "body{}"},
        {"/assets/128x128@2x-abc.png", "\x89PNG"},
    };
    const auto configured = content_security_policy(app_config());
    // The HTML above holds no script, so the expected hash comes from the .js entry of the table.
    const auto expected_policy = configured + "; script-src 'self' " + script_hash_source("console.log(1)");

    struct Case {
        const char* path;
        const char* key;
        const char* type;
        bool has_policy;
    };
    const Case cases[] = {
        {"/", "/index.html", "text/html", true},
        {"", "/index.html", "text/html", true},
        {"/reglages", "/index.html", "text/html", true},
        {"/assets/index-abc.css/", "/assets/index-abc.css", "text/css", false},
        {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript", false},
        {"/assets/128x128@2x-abc.png", "/assets/128x128@2x-abc.png", "image/png", false},
    };
    for (const auto& c : cases) {
        auto served = serve_asset(assets, c.path, configured);
        ASSERT_TRUE(served) << c.path;
        EXPECT_EQ(served->key, c.key) << c.path;
        EXPECT_EQ(served->bytes, find_asset(assets, c.key)->bytes) << c.path;
        EXPECT_EQ(served->content_type, c.type) << c.path;
        // Must stop the test on a mismatch, since the policy is dereferenced just below.
        ASSERT_EQ(served->content_security_policy.has_value(), c.has_policy) << c.path;
        if (c.has_policy) {
            EXPECT_EQ(*served->content_security_policy, expected_policy) << c.path;
        }
    }
}

}  // namespace
}  // namespace zorvik::app
