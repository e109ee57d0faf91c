#pragma once

// The notification-area icon: its pixels with a status badge, its menu, the status line that a
// published status gives it, and what the menu's entries do.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/loop/status.hpp"
#include "app/shell/tray_presenter.hpp"

namespace zorvik::app {

struct AppState;

inline constexpr std::string_view kTrayTooltip = "Zorvik Fichiers";
inline constexpr std::string_view kStartingTrayLine = "Démarrage…";

// Rows top to bottom, pixels left to right, 4 bytes per pixel: red, green, blue, alpha.
struct TrayImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The embedded glyph with the badge painted into its bottom-right corner; decoded anew on every
// call. An embedded image that does not decode stops the program ("tray.png invalide").
TrayImage render_tray_icon(TrayBadge badge);

// The same for any RGBA image (the glyph's own drawing is the caller's).
void paint_badge(std::span<std::uint8_t> rgba, std::int32_t width, std::int32_t height, TrayBadge badge);

// Paints every pixel within `radius` of (cx, cy) white with the given alpha; clips to the image.
void fill_disc(std::span<std::uint8_t> rgba, std::int32_t width, std::int32_t height, std::int32_t cx,
               std::int32_t cy, std::int32_t radius, std::uint8_t alpha);
// Paints the rectangle between the corners (inclusive) opaque white; clips to the image.
void fill_rect(std::span<std::uint8_t> rgba, std::int32_t width, std::int32_t height, std::int32_t x0,
               std::int32_t y0, std::int32_t x1, std::int32_t y1);

// Decodes a PNG into 8-bit RGBA; the error is the decoder's text.
std::expected<TrayImage, std::string> decode_png_rgba(std::string_view png);

// One entry of the tray menu; a separator has neither identifier nor text.
struct TrayMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    bool separator = false;

    bool operator==(const TrayMenuItem&) const = default;
};

// The six entries: status line, separator, "open_folder", "settings", separator, "quit".
std::vector<TrayMenuItem> build_tray_menu_items(std::string_view status_text, bool status_enabled);

// What a click on a menu entry asks for.
enum class TrayAction { Nothing, Quit, ShowWindow, OpenFolder };
TrayAction tray_action_for(std::string_view item_id);

// Opens a folder with the system's default handler; the error is the opener's text.
using FolderOpener = std::function<std::expected<void, std::string>(const std::string& path)>;

// "Ouvrir le dossier": the folder of the first enabled space, in stored order. Nothing happens
// without an enabled space; a failure to open is only logged.
void tray_open_folder_task(AppState& state, const FolderOpener& opener);

// "Quitter": stops a running pass, waits for it, checkpoints the stores (a failure is only
// logged) and asks for the exit with code 0 while still holding the pass lock.
void tray_quit_task(AppState& state, const std::function<void(int exit_code)>& request_exit);

// Opens the root folder of the first space with that slug (none: the personal space), enabled
// or not; "contexte inconnu" when no space matches.
std::expected<void, std::string> open_space_root(AppState& state, const std::optional<std::string>& slug,
                                                 const FolderOpener& opener);

}  // namespace zorvik::app

namespace zorvik::app {
// Encodes RGBA pixels as a PNG file's bytes; the error is the encoder's text.
std::expected<std::string, std::string> encode_png_rgba(const TrayImage& image);
}  // namespace zorvik::app
