/*
 * Builds the program's fixed configuration and answers questions about it. The record is made
 * once, on the first call of app_config(), and read from then on; content_security_policy() and
 * is_command_permitted() take a record as a parameter and keep no state. The update key goes into
 * the record as undecoded text, so a malformed one shows only when decode_minisign_pubkey() is run
 * on it.
 */
#include "app/app_config.hpp"

#include <algorithm>
#include <cctype>

#include <sodium.h>

#include "app/program_version.hpp"
#include "app/updates/semver.hpp"
#include "app/updates/update_settings.hpp"

namespace zorvik::app {

namespace {

constexpr std::string_view kEmbeddedWindows[] = {"onboarding", "settings", "tray"};

std::vector<std::string> granted_windows() {
    return {std::begin(kEmbeddedWindows), std::end(kEmbeddedWindows)};
}

// The logo at 16 × 16: a blue rounded square with a white "Z" ('#'), corners transparent ('.').
constexpr std::array<std::string_view, 16> kWindowIcon = {
    "..bbbbbbbbbbbb..", ".bbbbbbbbbbbbbb.", "bbbbbbbbbbbbbbbb", "bbb##########bbb",
    "bbb##########bbb", "bbbbbbbbb####bbb", "bbbbbbbb####bbbb", "bbbbbbb####bbbbb",
    "bbbbbb####bbbbbb", "bbbbb####bbbbbbb", "bbbb####bbbbbbbb", "bbb##########bbb",
    "bbb##########bbb", "bbbbbbbbbbbbbbbb", ".bbbbbbbbbbbbbb.", "..bbbbbbbbbbbb..",
};

// Expands the drawing into four bytes per cell, 16 × 16 × 4 = 1024 in all. A character other than
// '#' and 'b' becomes a fully transparent pixel. The drawing's side must stay equal to
// AppConfig::window_icon_size.
std::vector<std::uint8_t> window_icon_pixels() {
    std::vector<std::uint8_t> rgba;
    rgba.reserve(16 * 16 * 4);
    for (const auto row : kWindowIcon) {
        for (const char cell : row) {
            switch (cell) {
                case '#':
                    rgba.insert(rgba.end(), {255, 255, 255, 255});
                    break;
                case 'b':
                    rgba.insert(rgba.end(), {37, 99, 235, 255});
                    break;
                default:
                    rgba.insert(rgba.end(), {0, 0, 0, 0});
            }
        }
    }
    return rgba;
}

AppConfig build_app_config() {
    AppConfig c;
    c.product_name = "Zorvik Fichiers";
    c.main_binary_name = "zorvik-fichiers";
    c.version = std::string(program_version());
    c.identifier = "quebec.zorvik.fichiers";

    // A version that parse_semver() refuses does not stop the build: the numbers then come from a
    // default SemVer, while c.version keeps the text as given.
    const auto parsed = parse_semver(c.version).value_or(SemVer{});
    std::string pre_release;
    for (const auto& identifier : parsed.pre_release) {
        // The dot goes before each identifier but the first: "beta" then "5" gives "beta.5".
        pre_release += (pre_release.empty() ? "" : ".") + identifier;
    }
    c.package = PackageInfo{
        .name = "Zorvik Fichiers",
        .version = c.version,
        .major = static_cast<std::uint32_t>(parsed.major),
        .minor = static_cast<std::uint32_t>(parsed.minor),
        .patch = static_cast<std::uint32_t>(parsed.patch),
        .pre_release = pre_release,
        .authors = "Zorvik",
        .description = "Zorvik Fichiers \u2014 client de synchronisation de bureau",
        .package_name = "zorvik-drive",
    };

    WindowConfig window;
    window.label = "onboarding";
    window.url = "index.html";
    window.title = "Zorvik Fichiers";
    window.width = 480;
    window.height = 640;
    window.min_width = 420;
    window.min_height = 560;
    c.windows.push_back(window);

    // The page reaches nothing but the shell: on this platform the command bridge is
    // a script message handler, so connect-src names only the bridge scheme and no
    // HTTP address that could lead to a local server.
    c.csp_directives = {
        "default-src 'self'",
        "connect-src ipc:",
        "img-src 'self' data:",
        "style-src 'self' 'unsafe-inline'",
        "object-src 'none'",
        "base-uri 'none'",
        "form-action 'none'",
        "frame-src 'none'",
    };

    // With this record, is_command_permitted() refuses any other name that begins with "plugin:",
    // so a page that needs one more shell command needs an entry here.
    c.permissions = {
        {"plugin:dialog|message", granted_windows()},
        {"plugin:event|listen", granted_windows()},
        {"plugin:event|unlisten", granted_windows()},
    };

    c.updater.endpoints = {std::string(built_update_endpoint())};
    c.updater.pubkey = std::string(built_update_public_key());

    c.package_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"};
    c.window_icon_rgba = window_icon_pixels();
    return c;
}

std::expected<std::string, PublicKeyError> base64_decode(std::string_view text) {
    std::string out(text.size(), '\0');
    size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, sodium can stop at a character it does not know and still return
    // success; comparing that pointer with the end of the text is what refuses trailing
    // characters. No ignore set is passed, so spaces and line feeds are refused too.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::unexpected(PublicKeyError::bad_base64);
    }
    out.resize(len);
    return out;
}

// The lambda takes unsigned char because std::isxdigit is undefined for the negative values a
// plain char may hold. Empty text passes, so the caller tests for it separately.
bool is_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char ch) { return std::isxdigit(ch) != 0; });
}

}  // namespace

const AppConfig& app_config() {
    static const AppConfig config = build_app_config();
    return config;
}

std::string content_security_policy(const AppConfig& config) {
    std::string policy;
    for (const auto& directive : config.csp_directives) {
        if (!policy.empty()) policy += "; ";
        policy += directive;
    }
    return policy;
}

bool is_command_permitted(const AppConfig& config, std::string_view command, std::string_view window_label,
                          bool from_embedded_interface) {
    if (!command.starts_with("plugin:")) return true;
    if (!from_embedded_interface) return false;
    for (const auto& entry : config.permissions) {
        if (entry.command != command) continue;
        // An entry that does not list the window does not end the search: a later entry for the
        // same command may still grant it.
        if (std::find(entry.windows.begin(), entry.windows.end(), window_label) != entry.windows.end()) return true;
    }
    return false;
}

std::string_view to_text(PublicKeyError error) {
    switch (error) {
        case PublicKeyError::bad_base64:
            return "clé publique de mise à jour : Base64 invalide";
        case PublicKeyError::bad_layout:
            return "clé publique de mise à jour : format inattendu";
        case PublicKeyError::bad_key_line:
            return "clé publique de mise à jour : ligne de clé invalide";
    }
    return "clé publique de mise à jour invalide";
}

// Works inwards: the outer Base64 gives two text lines, the first yields the key id, and the
// second is Base64 again, yielding id and key bytes. The key is returned only when both ids agree.
std::expected<MinisignPublicKey, PublicKeyError> decode_minisign_pubkey(std::string_view base64_text) {
    auto text = base64_decode(base64_text);
    if (!text) return std::unexpected(text.error());

    // Two lines, each ended by a line feed: the comment naming the key id, then the key.
    const std::string_view all = *text;
    const auto first_end = all.find('\n');
    if (first_end == std::string_view::npos || all.empty() || all.back() != '\n') {
        return std::unexpected(PublicKeyError::bad_layout);
    }
    const std::string_view comment = all.substr(0, first_end);
    // The count leaves out the first line and both line feeds. If the only line feed is the last
    // character, the count wraps to the largest value, which substr accepts: the key line is then
    // empty and fails the 42-byte test.
    const std::string_view key_line = all.substr(first_end + 1, all.size() - first_end - 2);
    if (key_line.find('\n') != std::string_view::npos) return std::unexpected(PublicKeyError::bad_layout);

    // The comment ends with the key id in hexadecimal; the minisign tool writes it without
    // leading zeros, so one key in sixteen has fewer than 16 digits there.
    constexpr std::string_view prefix = "untrusted comment: ";
    if (!comment.starts_with(prefix)) return std::unexpected(PublicKeyError::bad_layout);
    const auto last_space = comment.find_last_of(' ');
    const std::string_view written_id = comment.substr(last_space + 1);
    if (written_id.empty() || written_id.size() > 16 || !is_hex(written_id)) {
        return std::unexpected(PublicKeyError::bad_layout);
    }
    // The size test above keeps this subtraction from wrapping; a 15-digit id gets one leading
    // zero.
    const std::string id_hex = std::string(16 - written_id.size(), '0') + std::string(written_id);

    auto key_bytes = base64_decode(key_line);
    // The decoded line is "Ed" (2 bytes), the key id (8) and the key (32): 42 in all. The
    // fixed-length copies below rely on this test.
    if (!key_bytes || key_bytes->size() != 42 || key_bytes->compare(0, 2, "Ed") != 0) {
        return std::unexpected(PublicKeyError::bad_key_line);
    }

    MinisignPublicKey key;
    key.key_id_hex = id_hex;
    std::copy_n(key_bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(key_bytes->begin() + 10, 32, key.key.begin());

    // The comment names the same identifier, written most significant byte first.
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string expected_hex;
    // Walks the stored bytes from last to first: 01 02 03 04 05 06 07 08 gives "0807060504030201".
    for (auto it = key.key_id.rbegin(); it != key.key_id.rend(); ++it) {
        expected_hex += digits[*it >> 4];
        expected_hex += digits[*it & 0x0f];
    }
    // Only this copy is upper-cased for the comparison; key_id_hex keeps the case written in the
    // comment.
    std::string upper(id_hex);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
    if (upper != expected_hex) return std::unexpected(PublicKeyError::bad_key_line);
    return key;
}

}  // namespace zorvik::app
