#pragma once

// The form of the ids the program makes (random_id.hpp) and of the content and file keys:
// lowercase hexadecimal digits.

#include <algorithm>
#include <string_view>

namespace zorvik::sync {

// Whether `text` is made of lowercase hexadecimal digits only; true for an empty text.
inline bool is_lower_hex(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace zorvik::sync
