#pragma once

// The notification-area icon: its pixels with a status badge, its menu, the status line that a
// published status gives it, and what the menu's entries do.

#include <array>
#include <cstddef>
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
class ShellHost;

inline constexpr std::string_view kTrayTooltip = "Zorvik Fichiers";
inline constexpr std::string_view kStartingTrayLine = "Démarrage…";


// Rows top to bottom, pixels left to right, 4 bytes per pixel: red, green, blue, alpha.
struct TrayImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The embedded white glyph with the badge painted into its bottom-right corner, then outlined
// (`outline_tray_glyph`) so that it shows on light panels as well as dark ones; decoded anew on
// every call. An embedded image that does not decode stops the program ("tray.png invalide").
TrayImage render_tray_icon(TrayBadge badge);

// Where a badge goes: its radius r (height / 5, at least 5, else 4) and centre, r + 3 pixels
// from the right and bottom edges.
struct BadgeGeometry {
    std::int32_t r = 0;
    std::int32_t cx = 0;
    std::int32_t cy = 0;
};
BadgeGeometry badge_geometry(std::int32_t width, std::int32_t height);

// Cuts the badge's disc (radius r + 1) out of a white RGBA glyph and paints the badge into it: a
// white dot (syncing), or a white disc of radius r - 1 with two bars (paused) or an exclamation
// mark (error) cut out of it. What is cut out stays transparent, for the plate to show through.
void paint_badge(std::span<std::uint8_t> rgba, std::int32_t width, std::int32_t height, TrayBadge badge);

// The dark edge around white content and the badge's plate.
inline constexpr double kTrayOutlineWidth = 2.0;
inline constexpr std::array<std::uint8_t, 3> kTrayOutlineColour = {32, 32, 32};
// Puts the white content of a painted glyph on a dark outline: every pixel within
// `kTrayOutlineWidth` of white content (fading out over one more pixel) and, with a badge, the
// whole cut-out disc become dark beneath the white. Desktop panels are light or dark, and white
// alone vanishes on a light one.
void outline_tray_glyph(std::span<std::uint8_t> rgba, std::int32_t width, std::int32_t height, TrayBadge badge);

// Paints every pixel within `radius` of (cx, cy) white with the given alpha; clips to the image.
void fill_disc(std::span<std::uint8_t> rgba, std::int32_t width, std::int32_t height, std::int32_t cx,
               std::int32_t cy, std::int32_t radius, std::uint8_t alpha);
// Paints the rectangle between the corners (inclusive) white with the given alpha (opaque unless
// told otherwise); clips to the image.
void fill_rect(std::span<std::uint8_t> rgba, std::int32_t width, std::int32_t height, std::int32_t x0,
               std::int32_t y0, std::int32_t x1, std::int32_t y1, std::uint8_t alpha = 255);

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

// The positions of the entries of the menu `shown` whose text or state `next` changes, when both
// have the same entries (identifiers and separators) in the same order: the menu then changes in
// place. None when it must be built anew. A status changes its menu in place: a menu built anew
// drops the entries of the old one at once, while a click that the panel sent on one of them
// still waits for its turn on the main loop, and would be lost ("Quitter" doing nothing).
std::optional<std::vector<std::size_t>> tray_menu_changes(const std::vector<TrayMenuItem>& shown,
                                                          const std::vector<TrayMenuItem>& next);

// What a click on a menu entry asks for.
enum class TrayAction { Nothing, Quit, ShowWindow, OpenFolder };
TrayAction tray_action_for(std::string_view item_id);

// Opens a folder with the system's default handler; the error is the opener's text.
using FolderOpener = std::function<std::expected<void, std::string>(const std::string& path)>;

// "Ouvrir le dossier": the folder of the first enabled space, in stored order. Nothing happens
// without an enabled space; a failure to open is only logged.
void tray_open_folder_task(AppState& state, const FolderOpener& opener);

// "Quitter": stops a running pass, answers every wait for the user as cancelled (a box open: no
// confirmation), waits for the pass lock, checkpoints every store (each failure is only logged,
// with the store's name) and asks for the exit with code 0 while still holding the lock.
void tray_quit_task(AppState& state, const std::function<void(int exit_code)>& request_exit);

// A click on a tray menu entry, on the main thread, which it never blocks: the window shown with
// force, "Ouvrir le dossier" started as a task of the shell (a task whose thread cannot start is
// logged with the warning of its action), or "Quitter", which asks for the program's quit
// (`quit`, the program's one quit: ProgramQuit).
void on_tray_menu_event(ShellHost& host, std::string_view item_id, const std::function<void()>& quit);

// Opens the root folder of the first space with that slug (none: the personal space), enabled
// or not; "contexte inconnu" when no space matches.
std::expected<void, std::string> open_space_root(AppState& state, const std::optional<std::string>& slug,
                                                 const FolderOpener& opener);

}  // namespace zorvik::app

namespace zorvik::app {
// Encodes RGBA pixels as a PNG file's bytes; the error is the encoder's text.
std::expected<std::string, std::string> encode_png_rgba(const TrayImage& image);
}  // namespace zorvik::app
