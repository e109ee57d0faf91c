#include "app/shell/tray.hpp"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "api/log.hpp"
#include "app/context_stores.hpp"
#include "app/contexts.hpp"
#include "app/shell/ui_assets.hpp"
#include "app/state.hpp"
#include "app/thread_barrier.hpp"

namespace zorvik::app {

namespace {

void paint(std::span<std::uint8_t> rgba, std::int32_t width, std::int32_t x, std::int32_t y, std::uint8_t alpha) {
    const auto index = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
    if (index + 3 >= rgba.size()) return;  // a buffer shorter than width × height × 4
    rgba[index] = 255;
    rgba[index + 1] = 255;
    rgba[index + 2] = 255;
    rgba[index + 3] = alpha;
}

}  // namespace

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

void fill_rect(std::span<std::uint8_t> rgba, std::int32_t width, std::int32_t height, std::int32_t x0,
               std::int32_t y0, std::int32_t x1, std::int32_t y1) {
    if (y0 > y1 || x0 > x1) return;
    for (std::int32_t y = y0; y <= y1; ++y) {
        if (y < 0 || y >= height) continue;
        for (std::int32_t x = x0; x <= x1; ++x) {
            if (x < 0 || x >= width) continue;
            paint(rgba, width, x, y, 255);
        }
    }
}

void paint_badge(std::span<std::uint8_t> rgba, std::int32_t width, std::int32_t height, TrayBadge badge) {
    if (badge == TrayBadge::None) return;
    const std::int32_t r = height / 5 >= 5 ? height / 5 : 4;
    const std::int32_t cx = width - r - 3;
    const std::int32_t cy = height - r - 3;
    fill_disc(rgba, width, height, cx, cy, r + 1, 0);
    switch (badge) {
        case TrayBadge::None:
            break;
        case TrayBadge::Syncing:
            fill_disc(rgba, width, height, cx, cy, (3 * r) / 4, 255);
            break;
        case TrayBadge::Paused:
            fill_rect(rgba, width, height, cx - (r / 2 + r / 4), cy - (3 * r) / 4, cx - r / 4, cy + (3 * r) / 4);
            fill_rect(rgba, width, height, cx + r / 4, cy - (3 * r) / 4, cx + r / 2 + r / 4, cy + (3 * r) / 4);
            break;
        case TrayBadge::Error: {
            const std::int32_t t = r / 3 >= 3 ? r / 3 : 2;
            const std::int32_t half = t / 2;
            fill_rect(rgba, width, height, cx - half, cy - (3 * r) / 4, cx + half, cy);
            fill_disc(rgba, width, height, cx, cy + (5 * r) / 8, r / 4 >= 3 ? r / 4 : 2, 255);
            break;
        }
    }
}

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

TrayImage render_tray_icon(TrayBadge badge) {
    const EmbeddedAsset* file = find_asset(embedded_resources(), "/tray.png");
    auto decoded = file != nullptr ? decode_png_rgba(file->bytes) : std::unexpected(std::string("absent"));
    if (!decoded) {
        std::fputs("tray.png invalide\n", stderr);
        std::abort();
    }
    paint_badge(decoded->rgba, static_cast<std::int32_t>(decoded->width), static_cast<std::int32_t>(decoded->height),
                badge);
    return std::move(*decoded);
}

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

TrayAction tray_action_for(std::string_view item_id) {
    if (item_id == "quit") return TrayAction::Quit;
    if (item_id == "status" || item_id == "settings") return TrayAction::ShowWindow;
    if (item_id == "open_folder") return TrayAction::OpenFolder;
    return TrayAction::Nothing;
}

std::expected<void, std::string> open_space_root(AppState& state, const std::optional<std::string>& slug,
                                                 const FolderOpener& opener) {
    for (const auto& context : load_sync_contexts(*state.app_store)) {
        if (context.slug == slug) return opener(context.root_path);
    }
    return std::unexpected(std::string("contexte inconnu"));
}

void tray_open_folder_task(AppState& state, const FolderOpener& opener) {
    // What throws fails the opening only, like an opener's error.
    run_behind_barrier("ouverture du dossier", [&] {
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
    state.cancel_flag->store(true);
    std::lock_guard lock(state.sync_lock);
    // The user asked to quit: a checkpoint that throws is logged like one that fails.
    run_behind_barrier("checkpoint avant fermeture", [&] {
        if (auto done = checkpoint_all_stores(state); !done) {
            log::get("zorvik_drive_lib::tray")->warn("checkpoint avant fermeture: {}", done.error());
        }
    });
    request_exit(0);
}

}  // namespace zorvik::app

namespace zorvik::app {

std::expected<std::string, std::string> encode_png_rgba(const TrayImage& image) {
    png_image info{};
    info.version = PNG_IMAGE_VERSION;
    info.width = image.width;
    info.height = image.height;
    info.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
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
