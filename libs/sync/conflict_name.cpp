/*
 * Builds the file name given to a conflict copy, and the French or short technical texts that
 * report a failed copy or rename. The device name is decoded character by character, filtered and
 * shortened, then placed with a date and an identifier between the stem and the extension of the
 * original name. The folder part of the path is carried over untouched, so the copy lands beside
 * the original. Lengths are capped in bytes, with cuts falling between UTF-8 characters.
 */
#include "sync/conflict_name.hpp"

#include <fmt/format.h>

#include <ctime>

#include "sync/random_id.hpp"

namespace zorvik::sync {

namespace {

// Caps the original name, extension included, before the suffix is added; the folder part and the
// suffix are not counted.
constexpr std::size_t kNameBytes = 150;
constexpr std::size_t kDeviceChars = 32;
constexpr std::size_t kDeviceBytes = 40;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The longest prefix of at most `limit` bytes that does not end inside a character.
std::string_view cut_at_boundary(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // `text` is longer than `limit` here, so `text[end]` is in range: it is the first byte left
    // out, and a continuation byte there means the cut would split a character.
    std::size_t end = limit;
    while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
    return text.substr(0, end);
}

// Decodes one character at `pos`; a byte that does not start a well-formed sequence counts
// as one character of its own (U+FFFD) so that the device part stays valid UTF-8.
char32_t next_char(std::string_view text, std::size_t& pos, std::size_t& length) {
    // `pos` must be inside `text`. Every path moves it forward, so the caller's loop ends;
    // `length` 0 marks an ill-formed byte, which tells it apart from a genuine U+FFFD of length 3.
    const auto b0 = static_cast<unsigned char>(text[pos]);
    std::size_t need = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        length = 1;
        ++pos;
        return b0;
    }
    if ((b0 & 0xE0) == 0xC0) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        length = 0;
        ++pos;
        return 0xFFFD;
    }
    if (pos + need >= text.size()) {
        length = 0;
        ++pos;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if (!is_continuation(b)) {
            length = 0;
            ++pos;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past Unicode's end. C0 AF would decode to
    // 0x2F, a slash, but is below `min` 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        length = 0;
        ++pos;
        return 0xFFFD;
    }
    length = need + 1;
    pos += need + 1;
    return cp;
}

bool is_removed_from_device(char32_t cp) {
    return cp == U':' || cp == U'\\' || cp == U'/' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

std::string local_time_label() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&now, &parts);
    char buffer[32];
    const std::size_t written = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %Hh%M", &parts);
    return std::string(buffer, written);
}

}  // namespace

std::string conflict_device_part(std::string_view device_name) {
    std::string device;
    std::size_t kept = 0;
    for (std::size_t pos = 0; pos < device_name.size() && kept < kDeviceChars;) {
        const std::size_t start = pos;
        std::size_t length = 0;
        const char32_t cp = next_char(device_name, pos, length);
        // Dropped characters do not count towards `kDeviceChars`.
        if (is_removed_from_device(cp)) continue;
        if (length == 0) {
            device += "\xEF\xBF\xBD";
        } else {
            device.append(device_name.substr(start, length));
        }
        ++kept;
    }
    // The character limit alone does not bound the bytes: 32 three-byte characters make 96, cut
    // here to 39, since 40 would split the fourteenth.
    return std::string(cut_at_boundary(device, kDeviceBytes));
}

std::string conflict_copy_name_at(std::string_view device_name, std::string_view rel_path,
                                  std::string_view date, std::string_view identifier) {
    const std::size_t slash = rel_path.rfind('/');
    const std::string_view name =
        cut_at_boundary(slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1), kNameBytes);
    const std::string device = conflict_device_part(device_name);

    std::string copy;
    const std::size_t dot = name.rfind('.');
    // Only the last dot counts: "a.tar.gz" keeps ".gz" after the suffix. A leading dot, as in
    // ".profile", starts no extension, so the suffix goes at the end.
    if (dot != std::string_view::npos && dot != 0) {
        copy = fmt::format("{} (conflit de {} {} {}).{}", name.substr(0, dot), device, date, identifier,
                           name.substr(dot + 1));
    } else {
        copy = fmt::format("{} (conflit de {} {} {})", name, device, date, identifier);
    }
    if (slash == std::string_view::npos) return copy;
    return fmt::format("{}/{}", rel_path.substr(0, slash), copy);
}

std::string conflict_copy_name(const SyncEngine& engine, std::string_view rel_path) {
    // Time and identifier are drawn anew on each call, so keep the result rather than calling
    // again for the same copy.
    return conflict_copy_name_at(engine.device_name, rel_path, local_time_label(), random_uuid_hex());
}

std::optional<std::string> conflict_copy_error_text(std::optional<IoError> error) {
    if (!error) return std::nullopt;
    return conflict_copy_failure_text(std::move(*error));
}

std::string conflict_copy_failure_text(IoError error) { return fmt::format("copie de conflit: {}", error.text); }

std::string rename_error_text(IoError error) { return fmt::format("rename: {}", error.text); }

}  // namespace zorvik::sync
