/*
 * Decodes UTF-8 strictly, one character at a time, and repairs a text on top of that; the cut to a
 * byte limit looks only at byte patterns and decodes nothing.
 */
#include "sync/root/utf8_text.hpp"

namespace zorvik::sync {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

Utf8Char decode_utf8_at(std::string_view text, std::size_t pos) {
    constexpr Utf8Char kBad{0xFFFD, 1, false};
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        return kBad;
    }
    // The sequence's last byte is at pos + need: one cut short by the text's end is refused before
    // the loop reads past it.
    if (pos + need >= text.size()) return kBad;
    for (std::size_t i = 1; i <= need; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if (!is_continuation(b)) return kBad;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms are refused too: C0 80 gives 0, below its min of 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kBad;
    return {cp, need + 1, true};
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Char c = decode_utf8_at(text, pos);
        if (c.well_formed) {
            out.append(text.substr(pos, c.length));
        } else {
            out.append(kReplacement);
        }
        // A bad byte moves on by one, so E2 82 41 gives two U+FFFD, then "A".
        pos += c.length;
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[end] is the first byte left out: C3 A9 cut at 1 backs up to 0.
    std::size_t end = max_bytes;
    while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
    return text.substr(0, end);
}

}  // namespace zorvik::sync
