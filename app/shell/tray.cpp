/*
 * Draws the tray icon, describes its menu and carries out what the menu asks. An icon goes from
 * the embedded PNG to RGBA pixels, then gets its badge, then a dark outline; the badge and outline
 * steps share one geometry and must run in that order. A menu click becomes an action from the
 * item's id: the quit is handed to the caller's callback, while the folder opening runs as a task
 * on the host. The quit task itself cancels the running work, waits for the sync lock, checkpoints
 * the stores and only then asks for the exit.
 */
#include "app/shell/tray.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "api/log.hpp"
#include "app/context_stores.hpp"
#include "app/contexts.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/ui_assets.hpp"
#include "app/state.hpp"
#include "app/thread_barrier.hpp"

namespace zorvik::app {

namespace {

// Replaces the pixel instead of blending, so alpha 0 cuts a hole in what was drawn before. The
// callers clip x and y to the image first: a negative value would wrap in the unsigned index, and
// an x past the width would land on another row.
void paint(std::span<std::uint8_t> rgba, std::int32_t width, std::int32_t x, std::int32_t y, std::uint8_t alpha) {
    const auto index = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
    if (index + 3 >= rgba.size()) return;  // a buffer shorter than width × height × 4
    rgba[index] = 255;
    rgba[index + 1] = 255;
    rgba[index + 2] = 255;
    rgba[index + 3] = alpha;
}

}  // namespace

// Tests each pixel of the square around the centre against the squared radius, without roots.
// Radius 0 paints the centre alone and radius 1 a plus of five pixels; parts outside the image are
// skipped.
void fill_disc(std::span<std::uint8_t> rgba, std::int32_t width, std::int32_t height, std::int32_t cx,
               std::int32_t cy, std::int32_t radius, std::uint8_t alpha) {
    for (std::int32_t dy = -radius; dy <= radius; ++dy) {
        const std::int32_t y = cy + dy;
        if (y < 0 || y >= height) continue;
        for (std::int32_t dx = -radius; dx <= radius; ++dx) {
            if (dx * dx + dy * dy > radius * radius) continue;
            const std::int32_t x = cx + dx;
            if (x < 0 || x >= width) continue;
            paint(rgba, width, x, y, alpha);
        }
    }
}

// Both corners are included, so x0 equal to x1 paints one column. Reversed bounds paint nothing.
void fill_rect(std::span<std::uint8_t> rgba, std::int32_t width, std::int32_t height, std::int32_t x0,
               std::int32_t y0, std::int32_t x1, std::int32_t y1, std::uint8_t alpha) {
    if (y0 > y1 || x0 > x1) return;
    for (std::int32_t y = y0; y <= y1; ++y) {
        if (y < 0 || y >= height) continue;
        for (std::int32_t x = x0; x <= x1; ++x) {
            if (x < 0 || x >= width) continue;
            paint(rgba, width, x, y, alpha);
        }
    }
}

// The radius is a fifth of the height, but 4 for heights below 25. For 32 × 32 it is 6, with the
// centre at (23, 23); the cut-out of radius 7 then ends at pixel 30, which leaves one free pixel
// at the right and bottom edges.
BadgeGeometry badge_geometry(std::int32_t width, std::int32_t height) {
    const std::int32_t r = height / 5 >= 5 ? height / 5 : 4;
    return {r, width - r - 3, height - r - 3};
}

void paint_badge(std::span<std::uint8_t> rgba, std::int32_t width, std::int32_t height, TrayBadge badge) {
    if (badge == TrayBadge::None) return;
    const auto [r, cx, cy] = badge_geometry(width, height);
    // Clears the glyph under the badge, one pixel wider than `r`. The white shapes drawn next are
    // smaller, so a ring stays empty around them for the outline step to darken.
    fill_disc(rgba, width, height, cx, cy, r + 1, 0);
    switch (badge) {
        case TrayBadge::None:
            break;
        case TrayBadge::Syncing:
            fill_disc(rgba, width, height, cx, cy, (3 * r) / 4, 255);
            break;
        case TrayBadge::Paused: {
            // Two bars cut out of a white disc.
            fill_disc(rgba, width, height, cx, cy, r - 1, 255);
            // With r = 6 the half height is 3, each bar 2 wide and the gap 1: the bars cover cx-2
            // to cx-1 and cx+1 to cx+2, and column cx stays white between them. The minimum of 1
            // keeps bars and gap from vanishing at small radii.
            const std::int32_t half_height = r / 2;
            const std::int32_t bar = std::max(1, (3 * r) / 8);
            const std::int32_t gap = std::max(1, r / 4);
            fill_rect(rgba, width, height, cx - gap - bar + 1, cy - half_height, cx - gap, cy + half_height, 0);
            fill_rect(rgba, width, height, cx + gap, cy - half_height, cx + gap + bar - 1, cy + half_height, 0);
            break;
        }
        case TrayBadge::Error: {
            // An exclamation mark cut out of a white disc.
            fill_disc(rgba, width, height, cx, cy, r - 1, 255);
            // With r = 6 the stroke is one column wide (half is 0) from cy-3 to cy, and the dot of
            // radius 1 is centred on cy+3. Row cy+1 stays white, which keeps stroke and dot apart.
            const std::int32_t half = r / 8;
            fill_rect(rgba, width, height, cx - half, cy - (5 * r) / 8, cx + half, cy, 0);
            fill_disc(rgba, width, height, cx, cy + r / 2, std::max(1, r / 4), 0);
            break;
        }
    }
}

// Works in two passes: the first measures how far the dark outline covers each pixel, the second
// lays the white content over it. Only alpha is read from the input; its colours are taken to be
// white. A buffer too small for the dimensions is left untouched.
void outline_tray_glyph(std::span<std::uint8_t> rgba, std::int32_t width, std::int32_t height, TrayBadge badge) {
    if (width <= 0 || height <= 0 || rgba.size() < static_cast<std::size_t>(width) * height * 4) return;
    const auto at = [width](std::int32_t x, std::int32_t y) {
        return (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
    };
    // How much of each pixel the outline covers: full within kTrayOutlineWidth of white content,
    // fading to nothing one pixel farther, in proportion to that content's own coverage.
    constexpr double kFade = 1.0;
    // Truncation loses nothing: a whole-pixel offset beyond this reach lies farther than width
    // plus fade, where the cover is zero.
    const auto reach = static_cast<std::int32_t>(kTrayOutlineWidth + kFade);
    const BadgeGeometry g = badge_geometry(width, height);
    // Must stay the radius that `paint_badge` cuts out, or the dark plate and the hole would no
    // longer coincide.
    const std::int32_t plate = g.r + 1;
    const auto on_plate = [&](std::int32_t x, std::int32_t y) {
        return badge != TrayBadge::None && (x - g.cx) * (x - g.cx) + (y - g.cy) * (y - g.cy) <= plate * plate;
    };
    // Kept apart from the image because the scan reads neighbouring alphas: written in place, the
    // outline would feed on itself and spread.
    std::vector<double> outline(static_cast<std::size_t>(width) * height, 0.0);
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            // The badge stands on a dark plate, the whole cut-out, so that it reads as one round
            // badge and never as strokes hanging from the glyph.
            double cover = on_plate(x, y) ? 1.0 : 0.0;
            for (std::int32_t dy = -reach; dy <= reach && cover < 1.0; ++dy) {
                for (std::int32_t dx = -reach; dx <= reach; ++dx) {
                    const std::int32_t qx = x + dx;
                    const std::int32_t qy = y + dy;
                    if (qx < 0 || qy < 0 || qx >= width || qy >= height) continue;
                    // The badge's own shapes stand on the plate and need no outline of theirs.
                    if (on_plate(qx, qy)) continue;
                    const double white = rgba[at(qx, qy) + 3] / 255.0;
                    if (white == 0.0) continue;
                    const double distance = std::sqrt(static_cast<double>(dx * dx + dy * dy));
                    // Half a pixel beyond the outline width gives 0.5, so a neighbour with alpha
                    // 255 contributes half cover. The strongest neighbour counts, not the sum,
                    // which keeps the cover within 0 to 1.
                    const double fade = std::clamp((kTrayOutlineWidth + kFade - distance) / kFade, 0.0, 1.0);
                    cover = std::max(cover, white * fade);
                }
            }
            outline[static_cast<std::size_t>(y) * width + x] = cover;
        }
    }
    // White over the dark outline.
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            const std::size_t i = at(x, y);
            const double white = rgba[i + 3] / 255.0;
            // The outline shows only through what the white leaves uncovered. White 0.5 over full
            // cover gives dark 0.5 and alpha 1, hence channels midway between 255 and the outline
            // colour.
            const double dark = outline[static_cast<std::size_t>(y) * width + x] * (1.0 - white);
            const double alpha = white + dark;
            // Nothing covers this pixel, and the division by alpha below would be by zero.
            if (alpha == 0.0) {
                std::fill_n(rgba.begin() + static_cast<std::ptrdiff_t>(i), 4, std::uint8_t{0});
                continue;
            }
            for (std::size_t c = 0; c < 3; ++c) {
                const double value = (white * 255.0 + dark * kTrayOutlineColour[c]) / alpha;
                rgba[i + c] = static_cast<std::uint8_t>(std::lround(value));
            }
            rgba[i + 3] = static_cast<std::uint8_t>(std::lround(alpha * 255.0));
        }
    }
}

// The header read supplies the dimensions; the format set after it makes libpng convert to four
// bytes per pixel, which `PNG_IMAGE_SIZE` then counts. A row stride of 0 means rows without
// padding, as the painting code expects.
std::expected<TrayImage, std::string> decode_png_rgba(std::string_view png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
        std::string message = image.message;
        png_image_free(&image);
        return std::unexpected(std::move(message));
    }
    image.format = PNG_FORMAT_RGBA;
    TrayImage out;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
        std::string message = image.message;
        png_image_free(&image);
        return std::unexpected(std::move(message));
    }
    return out;
}

// An icon that is absent or does not decode ends the process, so callers get no error to handle.
TrayImage render_tray_icon(TrayBadge badge) {
    const EmbeddedAsset* file = find_asset(embedded_resources(), "/tray.png");
    auto decoded = file != nullptr ? decode_png_rgba(file->bytes) : std::unexpected(std::string("absent"));
    if (!decoded) {
        std::fputs("tray.png invalide\n", stderr);
        std::abort();
    }
    const auto width = static_cast<std::int32_t>(decoded->width);
    const auto height = static_cast<std::int32_t>(decoded->height);
    // The badge comes before the outline: painted afterwards, its cuts with alpha 0 would punch
    // holes through the dark plate.
    paint_badge(decoded->rgba, width, height, badge);
    outline_tray_glyph(decoded->rgba, width, height, badge);
    return std::move(*decoded);
}

// The ids are those `tray_action_for` knows. Layout and order are fixed, so two builds differ at
// most in the status line.
std::vector<TrayMenuItem> build_tray_menu_items(std::string_view status_text, bool status_enabled) {
    return {
        {"status", std::string(status_text), status_enabled, false},
        {{}, {}, true, true},
        {"open_folder", "Ouvrir le dossier Zorvik Fichiers", true, false},
        {"settings", "Réglages…", true, false},
        {{}, {}, true, true},
        {"quit", "Quitter Zorvik Fichiers", true, false},
    };
}

// Null means that the layout differs and single updates cannot bridge it; an empty list means that
// nothing changed. A new status text alone gives {0}.
std::optional<std::vector<std::size_t>> tray_menu_changes(const std::vector<TrayMenuItem>& shown,
                                                          const std::vector<TrayMenuItem>& next) {
    if (shown.size() != next.size()) return std::nullopt;
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i].id != next[i].id || shown[i].separator != next[i].separator) return std::nullopt;
        if (!next[i].separator && shown[i] != next[i]) changed.push_back(i);
    }
    return changed;
}

// Any other id, the empty one of a separator included, does nothing.
TrayAction tray_action_for(std::string_view item_id) {
    if (item_id == "quit") return TrayAction::Quit;
    if (item_id == "status" || item_id == "settings") return TrayAction::ShowWindow;
    if (item_id == "open_folder") return TrayAction::OpenFolder;
    return TrayAction::Nothing;
}

std::expected<void, std::string> open_space_root(AppState& state, const std::optional<std::string>& slug,
                                                 const FolderOpener& opener) {
    // The first context with this slug is opened even when it is not enabled; choosing an enabled
    // one is up to the caller.
    for (const auto& context : load_sync_contexts(*state.app_store)) {
        if (context.slug == slug) return opener(context.root_path);
    }
    return std::unexpected(std::string("contexte inconnu"));
}

void tray_open_folder_task(AppState& state, const FolderOpener& opener) {
    // What throws fails the opening only, like an opener's error.
    run_behind_barrier("ouverture du dossier", [&] {
        // Only the first enabled context is tried: if it fails to open, the failure is logged and
        // no other follows. With none enabled, nothing happens.
        for (const auto& context : load_sync_contexts(*state.app_store)) {
            if (!context.enabled) continue;
            if (auto opened = open_space_root(state, context.slug, opener); !opened) {
                log::get("zorvik_drive_lib::tray")->warn("ouverture du dossier: {}", opened.error());
            }
            return;
        }
    });
}

void tray_quit_task(AppState& state, const std::function<void(int exit_code)>& request_exit) {
    // Set before the lock is asked for: a pass holding it must see the flag to stop early, or the
    // quit would wait for its normal end.
    state.cancel_flag->store(true);
    // A command that waits for the user (a box open, the browser of a sign-in) gets its answer,
    // "cancelled", and lets the lock go.
    state.user_waits.end();
    std::lock_guard lock(state.sync_lock);
    // The user asked to quit: a checkpoint that throws is logged like one that fails, and every
    // store is tried, each one still busy logged with its name. While another session runs the
    // program the stores are that instance's to checkpoint: a checkpoint here would wait for its
    // writes.
    if (!state.other_session) {
        run_behind_barrier("checkpoint avant fermeture", [&] {
            (void)checkpoint_all_stores(state, [](std::string_view store, std::string_view error) {
                log::get("zorvik_drive_lib::tray")->warn("checkpoint avant fermeture: {} : {}", store, error);
            });
        });
    }
    // Asked for while the lock is still held, so no work that needs it slips in after the
    // checkpoint. A checkpoint that throws is caught by the barrier and still leads here.
    request_exit(0);
}

void on_tray_menu_event(ShellHost& host, std::string_view item_id, const std::function<void()>& quit) {
    // The returned handler keeps only a view of `what` and may run after this function has
    // returned, so pass string literals.
    const auto warn_on_failure = [](std::string_view what) -> FailureReport {
        return [what](const std::string& text) { log::get("zorvik_drive_lib::tray")->warn("{}: {}", what, text); };
    };
    switch (tray_action_for(item_id)) {
        case TrayAction::Quit:
            quit();
            break;
        case TrayAction::ShowWindow:
            host.show_main_window(true);
            break;
        case TrayAction::OpenFolder:
            if (auto state = host.state()) {
                // The task holds its own share of the state, but only a reference to the host,
                // which must outlive it.
                host.spawn(
                    [state, &host] {
                        tray_open_folder_task(*state, [&host](const std::string& path) { return host.open_path(path); });
                    },
                    warn_on_failure("ouverture du dossier"));
            }
            break;
        case TrayAction::Nothing:
            break;
    }
}

}  // namespace zorvik::app

namespace zorvik::app {

// `image.rgba` must hold width × height × 4 bytes, as libpng is given no buffer length to check
// against.
std::expected<std::string, std::string> encode_png_rgba(const TrayImage& image) {
    png_image info{};
    info.version = PNG_IMAGE_VERSION;
    info.width = image.width;
    info.height = image.height;
    info.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // The null destination makes this call only compute the size; the second one writes into a
    // buffer of that size.
    if (png_image_write_to_memory(&info, nullptr, &size, 0, image.rgba.data(), 0, nullptr) == 0) {
        return std::unexpected(std::string(info.message));
    }
    std::string out(size, '\0');
    if (png_image_write_to_memory(&info, out.data(), &size, 0, image.rgba.data(), 0, nullptr) == 0) {
        return std::unexpected(std::string(info.message));
    }
    out.resize(size);
    return out;
}

}  // namespace zorvik::app
