/*
 * Holds the program's configuration to exact values and checks the functions that decide from it.
 * Most tests read the one object returned by app_config() and compare its identity, window, icon,
 * policy and updater settings, so a deliberate change there has to be repeated here. The
 * permission table runs is_command_permitted against that same configuration. The last part builds
 * public key texts byte by byte with a local Base64 helper and feeds them to
 * decode_minisign_pubkey, to fix which layouts are accepted and which error each malformed one
 * gives.
 */
#include "app/app_config.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

namespace zorvik::app {
namespace {

// The version is held in several forms that must move together: "0.1.0-beta.5" in both places, and
// the part after the hyphen, "beta.5", as the pre-release.
TEST(AppConfig, IdentityAndPackage) {
    const auto& c = app_config();
    EXPECT_EQ(c.product_name, "Zorvik Fichiers");
    EXPECT_EQ(c.main_binary_name, "zorvik-fichiers");
    EXPECT_EQ(c.version, "0.1.0-beta.5");
    EXPECT_EQ(c.identifier, "quebec.zorvik.fichiers");
    EXPECT_EQ(c.package.version, c.version);
    EXPECT_EQ(c.package.pre_release, "beta.5");
    // The three escaped bytes are the UTF-8 form of the long dash.
    EXPECT_EQ(c.package.description, "Zorvik Fichiers \xE2\x80\x94 client de synchronisation de bureau");
    EXPECT_EQ(c.package.package_name, "zorvik-drive");
}

TEST(AppConfig, OneHiddenCentredWindowWithMinimumSize) {
    const auto& windows = app_config().windows;
    // Must stop the test when it fails, since front() on an empty list is undefined.
    ASSERT_EQ(windows.size(), 1u);
    const auto& w = windows.front();
    EXPECT_EQ(w.label, "onboarding");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Zorvik Fichiers");
    EXPECT_EQ(w.width, 480);
    EXPECT_EQ(w.height, 640);
    EXPECT_EQ(w.min_width, 420);
    EXPECT_EQ(w.min_height, 560);
    // The window is made at start-up but not shown, so something has to show it later.
    EXPECT_TRUE(w.create_at_startup);
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.centered);
    EXPECT_TRUE(w.resizable && w.closable && w.decorations && w.focus);
    EXPECT_FALSE(w.zoom_hotkeys || w.browser_extensions || w.incognito || w.scripts_disabled);
}

TEST(AppConfig, DefaultWindowIconIs16By16Rgba) {
    const auto& c = app_config();
    EXPECT_EQ(c.window_icon_size, 16);
    // 16 × 16 pixels of 4 bytes each make 1024.
    EXPECT_EQ(c.window_icon_rgba.size(), 1024u);
}

// The configured policy has no script-src of its own; html_security_policy adds that directive,
// with the script hashes, to each HTML response. Connections are limited to the ipc: scheme.
TEST(AppConfig, ContentSecurityPolicyHasNoScriptSourceAndReachesNoServer) {
    EXPECT_EQ(content_security_policy(app_config()),
              "default-src 'self'; connect-src ipc:; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
              "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'");
}

TEST(AppConfig, PagePermissions) {
    struct Case {
        const char* command;
        const char* window;
        bool embedded;
        bool allowed;
    };
    // A "plugin:" command passes only if it is granted, comes from a known window and the page is
    // embedded; failing one of the three refuses it. Names without that exact lowercase prefix are
    // the program's own commands and pass from any window, as the last rows show.
    const Case cases[] = {
        {"plugin:dialog|message", "onboarding", true, true},
        {"plugin:event|listen", "onboarding", true, true},
        {"plugin:event|unlisten", "settings", true, true},
        {"plugin:event|listen", "tray", true, true},
        {"plugin:event|emit", "onboarding", true, false},
        {"plugin:dialog|open", "onboarding", true, false},
        {"plugin:opener|open_url", "onboarding", true, false},
        {"plugin:dialog|message", "other", true, false},
        {"plugin:dialog|message", "onboarding", false, false},
        {"Plugin:dialog|message", "onboarding", true, true},  // not a facility name: a program command
        {"get_app_status", "onboarding", true, true},
        {"set_paused", "anything", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_command_permitted(app_config(), c.command, c.window, c.embedded), c.allowed)
            << c.command << " from " << c.window;
    }
}

TEST(AppConfig, UpdaterEndpointAndKey) {
    const auto& updater = app_config().updater;
    ASSERT_EQ(updater.endpoints.size(), 1u);
    EXPECT_TRUE(updater.endpoints[0].starts_with("https://"));
    EXPECT_TRUE(updater.endpoints[0].ends_with("/drive/latest.json"));
    EXPECT_EQ(updater.endpoints[0].find('{'), std::string::npos);
    // Fits the two-line layout built in the next test: 57 bytes of comment line and 57 of key
    // line, line feeds included, make 114 bytes, and 114 / 3 × 4 = 152 Base64 characters.
    EXPECT_EQ(updater.pubkey.size(), 152u);

    auto key = decode_minisign_pubkey(updater.pubkey);
    ASSERT_TRUE(key) << to_text(key.error());
    // The id is 8 bytes, so 16 hexadecimal digits.
    EXPECT_EQ(key->key_id_hex.size(), 16u);
}

std::string b64(std::string_view text) {
    std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The length macro counts the terminating NUL that sodium writes; it is cut off so that the
    // texts joined from this result hold no stray zero byte.
    out.resize(out.size() - 1);
    return out;
}

TEST(AppConfig, MalformedPublicKeysAreRefused) {
    // A key line is 42 bytes before encoding: "Ed", 8 bytes of id and 32 of key. The id is written
    // from its last byte to its first, so 01 02 … 08 reads "0807060504030201" in the comment.
    const std::string key_line = b64(std::string("Ed") + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) +
                                     std::string(32, '\x11'));
    const std::string good = "untrusted comment: minisign public key: 0807060504030201\n" + key_line + "\n";
    ASSERT_TRUE(decode_minisign_pubkey(b64(good)));
    // The minisign tool writes the id without its leading zeros.
    const std::string short_line = b64(std::string("Ed") + std::string("\x01\x02\x03\x04\x05\x06\x07\x00", 8) +
                                       std::string(32, '\x11'));
    // Ids of 13, 14 and 16 digits name the same key, and the decoded id is filled up to 16 digits
    // in each case. The comment here has no colon after "key", which is accepted too.
    for (const std::string id : {"7060504030201", "07060504030201", "0007060504030201"}) {
        auto key = decode_minisign_pubkey(b64("untrusted comment: minisign public key " + id + "\n" + short_line + "\n"));
        ASSERT_TRUE(key) << id;
        EXPECT_EQ(key->key_id_hex, "0007060504030201");
    }

    struct Case {
        std::string text;
        PublicKeyError error;
    };
    // The layout errors are, in order: no final line feed, a wrong comment prefix, an id of 17
    // digits, no id, and a third line. The key line errors are a comment id that differs from the
    // one in the key bytes, and 42 bytes, the right length, that do not start with "Ed".
    const Case cases[] = {
        {"not base64 !", PublicKeyError::bad_base64},
        {b64("untrusted comment: minisign public key: 0807060504030201\n" + key_line), PublicKeyError::bad_layout},
        {b64("comment: 0807060504030201\n" + key_line + "\n"), PublicKeyError::bad_layout},
        {b64("untrusted comment: minisign public key 10807060504030201\n" + key_line + "\n"),
         PublicKeyError::bad_layout},
        {b64("untrusted comment: minisign public key\n" + key_line + "\n"), PublicKeyError::bad_layout},
        {b64("untrusted comment: minisign public key: 0807060504030201\n" + key_line + "\nextra\n"),
         PublicKeyError::bad_layout},
        {b64("untrusted comment: minisign public key: 1111111111111111\n" + key_line + "\n"),
         PublicKeyError::bad_key_line},
        {b64("untrusted comment: minisign public key: 0807060504030201\n" + b64(std::string(42, 'x')) + "\n"),
         PublicKeyError::bad_key_line},
    };
    for (const auto& c : cases) {
        auto result = decode_minisign_pubkey(c.text);
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace zorvik::app
