#include "api/debug_text.hpp"

#include <unicode/uchar.h>

#include <cstdint>

namespace zorvik::api {
namespace {

constexpr char32_t replacement_character = 0xFFFD;

// Decodes one UTF-8 sequence at text[i]; advances i. Malformed input yields U+FFFD for one byte.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    // The smallest value that needs this sequence length, used below to reject overlong forms.
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
        minimum = 0x10000;
    } else {
        ++i;
        return replacement_character;
    }
    if (i + length > text.size()) {
        ++i;
        return replacement_character;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char continuation = byte(i + k);
        if ((continuation & 0xC0) != 0x80) {
            // Skips the lead byte alone, so the byte that broke the sequence is read again: C3 41
            // gives U+FFFD, then "A".
            ++i;
            return replacement_character;
        }
        // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 =
        // E9, "é".
        cp = (cp << 6) | (continuation & 0x3F);
    }
    // Overlong forms, surrogates and values past the Unicode range are malformed too: C0 80
    // decodes to 0, below 0x80, and gives two U+FFFD instead of a NUL.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return replacement_character;
    }
    i += length;
    return cp;
}

// Expects a value from `next_code_point`, hence no surrogate and at most 0x10FFFF. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Control, format, surrogate, private-use and unassigned characters and every separator other
// than the plain space are not printable.
bool is_printable(char32_t cp) {
    // Must come before the lookup, where the plain space is a space separator like U+00A0 and
    // would be refused.
    if (cp == U' ') {
        return true;
    }
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        // Depends on the Unicode data of the ICU in use: a character newer than that data is
        // escaped.
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

void append_unicode_escape(std::string& out, char32_t cp) {
    static constexpr char digits[] = "0123456789abcdef";
    char buffer[8];
    int n = 0;
    do {
        buffer[n++] = digits[cp & 0xF];
        cp >>= 4;
    } while (cp != 0);
    out += "\\u{";
    while (n > 0) {
        out.push_back(buffer[--n]);
    }
    out.push_back('}');
}

// The body of debug_quote. `quoted`: the text stands between double quotes, which are escaped
// with it, and combining marks are escaped too so that none joins a quote; otherwise quotes and
// combining marks are copied as they are.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Printable ASCII needs no lookup.
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const char32_t cp = next_code_point(text, i);
        // `continue` goes on with the while loop; `i` has already moved past the character.
        // Backslashes are doubled in both modes, so a typed `\n` stays distinct from a real line
        // break.
        switch (cp) {
            case U'\0': out += "\\0"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\\': out += "\\\\"; continue;
            case U'"': out += quoted ? "\\\"" : "\""; continue;
            default: break;
        }
        if ((quoted && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND)) || !is_printable(cp)) {
            append_unicode_escape(out, cp);
        } else {
            append_utf8(out, cp);
        }
    }
}

}  // namespace

// Appends after what `out` already holds. `text` must not view `out` itself, whose buffer may move
// as it grows.
void append_debug_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    append_escaped(out, text, true);
    out.push_back('"');
}

std::string debug_quote(std::string_view text) {
    std::string out;
    // Exact when nothing needs escaping; otherwise the string grows as needed.
    out.reserve(text.size() + 2);
    append_debug_quoted(out, text);
    return out;
}

std::string shown_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false);
    return out;
}

}  // namespace zorvik::api
