#pragma once

// Small UTF-8 helpers for names built from texts of the disk or the system, which need not be
// well-formed.

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvik::sync {

// One decoded character: its code point and the bytes it took. A byte that does not start a
// well-formed sequence decodes as U+FFFD with `well_formed` false and a length of 1.
struct Utf8Char {
    char32_t code_point = 0;
    std::size_t length = 0;
    bool well_formed = true;
};

// Decodes the character starting at `pos` (which must be inside `text`).
Utf8Char decode_utf8_at(std::string_view text, std::size_t pos);

// The text with every ill-formed byte replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not end inside a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace zorvik::sync
