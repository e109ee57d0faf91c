/*
 * Builds the path proposed for a space's folder, as text only: nothing is created or looked up on
 * disk. The name is decoded into code points, cut, joined to digits hashed from owner and slug,
 * cleaned, and encoded again behind a fixed prefix. As the digits come from the slug and not from
 * the name, renaming a space changes the readable part and keeps the digits.
 */
#include "app/default_root.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "api/digest.hpp"
#include "app/context_stores.hpp"
#include "app/unicode_text.hpp"
#include "sync/root/utf8_text.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::app {

namespace {

// The code points of a UTF-8 text; a byte that starts no valid sequence reads as U+FFFD, so that
// a damaged name still gives a valid folder name.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const sync::Utf8Char c = sync::decode_utf8_at(text, i);
        out.push_back(c.code_point);
        i += c.length;
    }
    return out;
}

// Writes one code point as one to four UTF-8 bytes: U+00E9 becomes 0xC3 0xA9. The value is not
// checked, so callers pass decoded code points or "_".
void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_forbidden(char32_t cp) {
    // Control characters, including DEL and the range up to U+009F. Among the others, "/" matters
    // most: left in a name, it would split the folder into two levels.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    switch (cp) {
        case U'"': case U'/': case U'\\': case U':': case U'<': case U'>': case U'|': case U'?': case U'*':
            return true;
        default:
            return false;
    }
}

std::string clean_label(const std::vector<char32_t>& label) {
    // A label from `default_context_root` has at most 35 + 3 + 10 = 48 code points, so this cut
    // never takes its digits. Forbidden characters are replaced before trimming, so a leading tab
    // becomes "_" and stays, while a leading space goes.
    std::vector<char32_t> kept(label.begin(), label.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(label.size(), 60)));
    for (char32_t& cp : kept) {
        if (is_forbidden(cp)) cp = U'_';
    }
    std::size_t begin = 0;
    std::size_t end = kept.size();
    while (begin < end && is_white_space(kept[begin])) ++begin;
    while (end > begin && is_white_space(kept[end - 1])) --end;
    while (end > begin && kept[end - 1] == U'.') --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i) encode(kept[i], out);
    return out;
}

}  // namespace

std::string default_context_root(sync::SyncStore& app_store, const std::filesystem::path& base,
                                 std::string_view name, const std::optional<std::string>& slug) {
    std::string owner;
    if (auto value = sync::get_config(app_store, kContextOwnerKey); value && *value) owner = std::move(**value);
    // Another owner gives other digits, hence another folder for the same space.
    const std::string key = fmt::format("{}|{}", owner, slug ? std::string_view(*slug) : std::string_view("personal"));
    const std::string digits = api::sha256_hex(key).substr(0, 10);

    std::vector<char32_t> label = code_points(name);
    // Cut by code points, so no multi-byte character is split, and before the digits are added, so
    // a long name cannot push them out.
    if (label.size() > 35) label.resize(35);
    for (char32_t cp : code_points(fmt::format(" - {}", digits))) label.push_back(cp);

    const std::string folder = fmt::format("Zorvik Fichiers - {}", clean_label(label));
    std::string root = base.string();
    // A base of "/" gets no second slash, and an empty base gives a relative path.
    if (!root.empty() && root.back() != '/') root += '/';
    return root + folder;
}

}  // namespace zorvik::app
