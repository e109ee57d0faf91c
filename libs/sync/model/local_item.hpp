#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zorvik::sync {

// The local scan's view of one item below the sync root.
struct LocalItem {
    std::uint64_t size = 0;     // content size of a file; 0 for a folder
    std::int64_t mtime_ns = 0;  // nanoseconds since 1970 (multiple of 100); 0 before 1970
    bool is_dir = false;
    std::optional<std::string> hash;  // SHA-256, 64 lowercase hex characters

    bool operator==(const LocalItem&) const = default;
};

// Relative path -> item, walked in byte order of the UTF-8 keys.
using LocalMap = std::map<std::string, LocalItem>;

}  // namespace zorvik::sync
