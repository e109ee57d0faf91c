/*
 * Turns a sync status into what the tray displays, and menu choices into actions.
 * tray_presentation picks a line of text and a badge; render_tray_icon decodes the embedded PNG to
 * RGBA and paints that badge straight into its pixels. The menu items carry string ids that
 * tray_action_for maps back to actions, so both lists must change together. The two tasks at the
 * end work on the shared AppState: one opens the folder of a sync context, the other cancels,
 * waits for the sync lock, checkpoints the stores and asks for the exit.
 */
#include "app/tray.hpp"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "api/log.hpp"
#include "app/context_stores.hpp"
#include "app/contexts.hpp"
#include "app/embedded.hpp"
#include "app/state.hpp"

namespace zorvik::app {

namespace {

// Counted in code points, not bytes, with the ellipsis included: 59 kept characters and "…" make
// 60.
constexpr std::size_t kDetailLimit = 60;
// Characters kept before the ellipsis.
constexpr std::size_t kShortenedLength = kDetailLimit - 1;

// Overwrites the pixel instead of blending, so alpha 0 makes it transparent. x and y must already
// be clipped to the image: a negative one would wrap in the cast, and an x past the width would
// land on the next row.
void paint(std::span<std::uint8_t> rgba, std::int32_t width, std::int32_t x, std::int32_t y, std::uint8_t alpha) {
    const auto index = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
    if (index + 3 >= rgba.size()) return;  // a buffer shorter than width × height × 4
    rgba[index] = 255;
    rgba[index + 1] = 255;
    rgba[index + 2] = 255;
    rgba[index + 3] = alpha;
}

// Splits UTF-8 text into code points with their byte offsets; an invalid byte counts as one.
struct CodePoint {
    char32_t value;
    std::size_t offset;
    std::size_t length;
};

// The entries cover the text without gaps, so offset and length can be used to cut it between
// characters. For "é" (C3 A9), the lead gives 3 and the next byte adds six bits: 3 × 64 + 0x29 =
// 0xE9.
std::vector<CodePoint> code_points(std::string_view text) {
    std::vector<CodePoint> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        char32_t value = lead;
        if (lead >= 0xF0 && lead < 0xF8) {
            length = 4;
            value = lead & 0x07;
        } else if (lead >= 0xE0) {
            length = 3;
            value = lead & 0x0F;
        } else if (lead >= 0xC0) {
            length = 2;
            value = lead & 0x1F;
        }
        if (length > 1) {
            bool valid = i + length <= text.size();
            for (std::size_t k = 1; valid && k < length; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xC0) != 0x80) valid = false;
                value = (value << 6) | (next & 0x3F);
            }
            // A truncated or broken sequence consumes its lead byte only; the bytes after it are
            // read afresh, so a valid character that follows is not swallowed.
            if (!valid) {
                length = 1;
                value = 0xFFFD;
            }
        }
        out.push_back({value, i, length});
        i += length;
    }
    return out;
}

// The code points with the Unicode White_Space property. The no-break spaces U+00A0 and U+202F are
// among them, so a detail can be split there too.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

void fill_disc(std::span<std::uint8_t> rgba, std::int32_t width, std::int32_t height, std::int32_t cx,
               std::int32_t cy, std::int32_t radius, std::uint8_t alpha) {
    for (std::int32_t dy = -radius; dy <= radius; ++dy) {
        const std::int32_t y = cy + dy;
        if (y < 0 || y >= height) continue;
        for (std::int32_t dx = -radius; dx <= radius; ++dx) {
            // Comparing squares keeps the test in integers; the edge is included, so radius 0
            // still paints the centre.
            if (dx * dx + dy * dy > radius * radius) continue;
            const std::int32_t x = cx + dx;
            if (x < 0 || x >= width) continue;
            paint(rgba, width, x, y, alpha);
        }
    }
}

// Both corners are included: x0 == x1 paints one column. Reversed corners paint nothing, and the
// parts outside the image are skipped.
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
    // The radius is a fifth of the height, but 4 for any height under 25. A 32 × 32 icon gets r =
    // 6 and the centre (23, 23).
    const std::int32_t r = height / 5 >= 5 ? height / 5 : 4;
    const std::int32_t cx = width - r - 3;
    const std::int32_t cy = height - r - 3;
    // Clears a disc one pixel wider than the badge, so that the white shape stands out from the
    // icon beneath. It has to come before the shapes, which it would otherwise erase. With r = 6
    // it reaches column 30 of 0 to 31.
    fill_disc(rgba, width, height, cx, cy, r + 1, 0);
    switch (badge) {
        case TrayBadge::None:
            break;
        case TrayBadge::Syncing:
            fill_disc(rgba, width, height, cx, cy, (3 * r) / 4, 255);
            break;
        case TrayBadge::Paused:
            // Two bars on either side of the centre. With r = 6 and the centre at 23, they cover
            // columns 19 to 22 and 24 to 27, rows 19 to 27, and column 23 stays clear.
            fill_rect(rgba, width, height, cx - (r / 2 + r / 4), cy - (3 * r) / 4, cx - r / 4, cy + (3 * r) / 4);
            fill_rect(rgba, width, height, cx + r / 4, cy - (3 * r) / 4, cx + r / 2 + r / 4, cy + (3 * r) / 4);
            break;
        case TrayBadge::Error: {
            const std::int32_t t = r / 3 >= 3 ? r / 3 : 2;
            const std::int32_t half = t / 2;
            // An exclamation mark: the bar ends at the centre row and the dot sits below it. With
            // r = 6 and the centre at 23, the bar covers columns 22 to 24 and rows 19 to 23, and
            // the dot is centred on row 26 with radius 2.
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
    // Asks libpng to convert any source format to four bytes per pixel. It must be set before
    // PNG_IMAGE_SIZE, which computes the buffer size from it.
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

// The icon is part of the program itself, so a missing or undecodable one ends the process rather
// than being returned as an error.
TrayImage render_tray_icon(TrayBadge badge) {
    const auto file = find_embedded(embedded_resources(), "/tray.png");
    auto decoded = file ? decode_png_rgba(file->bytes()) : std::unexpected(std::string("absent"));
    if (!decoded) {
        std::fputs("tray.png invalide\n", stderr);
        std::abort();
    }
    paint_badge(decoded->rgba, static_cast<std::int32_t>(decoded->width), static_cast<std::int32_t>(decoded->height),
                badge);
    return std::move(*decoded);
}

// The entries with an empty id are separators; tray_action_for answers Nothing for them.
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

// A detail of at most 60 code points is returned unchanged, spacing included. A longer one is cut
// between words, which are rejoined with single spaces.
std::string shorten_error_detail(std::string_view detail) {
    const auto points = code_points(detail);
    if (points.size() <= kDetailLimit) return std::string(detail);
    std::vector<std::string_view> words;
    std::optional<std::size_t> start;
    for (const auto& point : points) {
        if (is_white_space(point.value)) {
            if (start) words.push_back(detail.substr(*start, point.offset - *start));
            start.reset();
        } else if (!start) {
            start = point.offset;
        }
    }
    if (start) words.push_back(detail.substr(*start));

    std::string joined;
    std::size_t joined_points = 0;
    for (const auto word : words) {
        const std::size_t word_points = code_points(word).size();
        // The length if this word were added, counting the joining space: 50 points and a word of
        // 8 make 59, which fits; a word of 9 makes 60 and stops the loop.
        const std::size_t next = joined.empty() ? word_points : joined_points + 1 + word_points;
        if (next > kShortenedLength) break;
        if (!joined.empty()) joined += ' ';
        joined += word;
        joined_points = next;
    }
    // No whole word fitted, for example a long path without spaces: cut after the 59th code point,
    // never inside a multi-byte character.
    if (joined.empty()) {
        const auto& cut = points[kShortenedLength - 1];
        joined = std::string(detail.substr(0, cut.offset + cut.length));
    }
    return joined + "…";
}

// The last value is true only for the error and signed-out states. A state not known here is shown
// as its raw text, without a badge.
TrayPresentation tray_presentation(const SyncStatus& status) {
    const auto& state = status.state;
    if (state == "idle") return {"À jour", TrayBadge::None, false};
    if (state == "paused") return {"En pause", TrayBadge::Paused, false};
    if (state == "error") {
        std::optional<std::string> detail = status.detail;
        // The guard's message stands in only for an absent detail; a detail that is present but
        // empty leads to the general text.
        if (!detail && status.guard) detail = status.guard->message;
        if (!detail || detail->empty()) return {"Erreur de synchronisation", TrayBadge::Error, true};
        return {fmt::format("Erreur : {}", shorten_error_detail(*detail)), TrayBadge::Error, true};
    }
    if (state == "syncing") {
        // A total of zero gives the text without a count, so "0/0" is never shown.
        if (status.progress && status.progress->total != 0) {
            return {fmt::format("Synchronisation {}/{}", status.progress->done, status.progress->total),
                    TrayBadge::Syncing, false};
        }
        return {"Synchronisation…", TrayBadge::Syncing, false};
    }
    if (state == "signed_out") return {"Déconnecté — reconnexion requise", TrayBadge::Error, true};
    return {state, TrayBadge::None, false};
}

std::string tray_tooltip(std::string_view line) { return fmt::format("Zorvik Fichiers — {}", line); }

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

// Only the first enabled context is tried: a failure to open it is logged and does not lead on to
// the next. With none enabled, nothing happens.
void tray_open_folder_task(AppState& state, const FolderOpener& opener) {
    for (const auto& context : load_sync_contexts(*state.app_store)) {
        if (!context.enabled) continue;
        if (auto opened = open_space_root(state, context.slug, opener); !opened) {
            log::get("zorvik_drive_lib::tray")->warn("ouverture du dossier: {}", opened.error());
        }
        return;
    }
}

void tray_quit_task(AppState& state, const std::function<void(int exit_code)>& request_exit) {
    // The flag is raised before waiting for the lock, so that work holding the lock can already
    // see the cancellation.
    state.cancel_flag->store(true);
    std::lock_guard lock(state.sync_lock);
    if (auto done = checkpoint_all_stores(state); !done) {
        log::get("zorvik_drive_lib::tray")->warn("checkpoint avant fermeture: {}", done.error());
    }
    // Reached even when the checkpoint failed, and with the lock still held, so no work that needs
    // the lock can slip in between the checkpoint and this request.
    request_exit(0);
}

}  // namespace zorvik::app

namespace zorvik::app {

// image.rgba must hold width × height × 4 bytes; libpng is given the pointer without its length.
std::expected<std::string, std::string> encode_png_rgba(const TrayImage& image) {
    png_image info{};
    info.version = PNG_IMAGE_VERSION;
    info.width = image.width;
    info.height = image.height;
    info.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With no output buffer, this first call only computes the size that the second one needs.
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
