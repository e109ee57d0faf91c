#include "app/default_root.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "api/digest.hpp"
#include "app/context_stores.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::app {

namespace {

// The code points of a UTF-8 text; a byte that starts no valid sequence reads as U+FFFD, so that
// a damaged name still gives a valid folder name.
std::vector<char32_t> decode(std::string_view text) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t cp = 0;
        char32_t least = 0;
        if (lead < 0x80) {
            length = 1, cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, cp = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, cp = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, cp = lead & 0x07, least = 0x10000;
        }
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (next & 0x3F);
        }
        if (valid && (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
        if (!valid) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += length;
    }
    return out;
}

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

// The Unicode White_Space property.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool is_forbidden(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    switch (cp) {
        case U'"': case U'/': case U'\\': case U':': case U'<': case U'>': case U'|': case U'?': case U'*':
            return true;
        default:
            return false;
    }
}

std::string clean_label(const std::vector<char32_t>& label) {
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
    const std::string key = fmt::format("{}|{}", owner, slug ? std::string_view(*slug) : std::string_view("personal"));
    const std::string digits = api::sha256_hex(key).substr(0, 10);

    std::vector<char32_t> label = decode(name);
    if (label.size() > 35) label.resize(35);
    for (char32_t cp : decode(fmt::format(" - {}", digits))) label.push_back(cp);

    const std::string folder = fmt::format("Zorvik Fichiers - {}", clean_label(label));
    std::string root = base.string();
    if (!root.empty() && root.back() != '/') root += '/';
    return root + folder;
}

}  // namespace zorvik::app
