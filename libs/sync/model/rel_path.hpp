// Parts of a '/'-separated path relative to a sync root.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace zorvik::sync {

// The folder part ("" at the top).
inline std::string_view parent_of(std::string_view rel_path) {
    const std::size_t slash = rel_path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash);
}

// The last part (the whole path at the top).
inline std::string_view name_of(std::string_view rel_path) {
    const std::size_t slash = rel_path.rfind('/');
    return slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
}

// The number of '/'-separated parts, empty ones included.
inline std::size_t component_count(std::string_view rel_path) {
    return static_cast<std::size_t>(std::count(rel_path.begin(), rel_path.end(), '/')) + 1;
}

}  // namespace zorvik::sync
