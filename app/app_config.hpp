#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::app {

// The program's identity, window, security policy, page permissions and updater
// settings. Everything here is fixed when the program is built; nothing is read
// from disk or from the environment. The desktop shell is built from this record.

struct PackageInfo {
    std::string name;
    std::string version;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    std::string pre_release;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowConfig {
    std::string label;
    std::string url;  // entry document of the embedded interface
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool create_at_startup = true;
    bool centered = true;
    bool visible = false;  // shown later by the set-up routine or a show request
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;  // a close request only hides the window
    bool decorations = true;
    bool shadow = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    bool focus = true;
    bool focusable = true;
    bool zoom_hotkeys = false;
    bool browser_extensions = false;
    bool incognito = false;
    bool scripts_disabled = false;
};

// One shell-facility command the page may call, and the window labels it is granted to.
struct PermissionEntry {
    std::string command;
    std::vector<std::string> windows;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    // Base64 of the two-line minisign public key text; both settings are build settings
    // (update_settings.hpp).
    std::string pubkey;
};

struct AppConfig {
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    std::string identifier;
    PackageInfo package;
    std::vector<WindowConfig> windows;
    // Directives of the policy, in order; joined by "; " in content_security_policy().
    std::vector<std::string> csp_directives;
    std::vector<PermissionEntry> permissions;
    UpdaterConfig updater;
    std::vector<std::string> package_icons;
    // Default icon of every window: 16 × 16 pixels, RGBA, rows from the top.
    int window_icon_size = 16;
    std::vector<std::uint8_t> window_icon_rgba;
};

// The configuration of the built program (constant, built on first use).
const AppConfig& app_config();

// The configured content-security policy: the directives joined by "; ".
std::string content_security_policy(const AppConfig& config);

// Whether a command sent by the page may run. Names beginning with "plugin:" are
// shell-facility commands: allowed only when granted to the calling window and the
// page is the program's own embedded interface. Every other name is one of the
// program's own commands and goes to the dispatcher.
bool is_command_permitted(const AppConfig& config, std::string_view command, std::string_view window_label,
                          bool from_embedded_interface);

// The minisign public key carried in UpdaterConfig::pubkey, decoded and checked.
struct MinisignPublicKey {
    std::string key_id_hex;                 // 16 hexadecimal digits from the comment line
    std::array<std::uint8_t, 8> key_id{};   // key identifier as stored in the key line
    std::array<std::uint8_t, 32> key{};     // Ed25519 public key
};

enum class PublicKeyError { bad_base64, bad_layout, bad_key_line };

std::string_view to_text(PublicKeyError error);

std::expected<MinisignPublicKey, PublicKeyError> decode_minisign_pubkey(std::string_view base64_text);

}  // namespace zorvik::app
