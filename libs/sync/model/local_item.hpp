#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

namespace zorvik::sync {

// The scan's count of a modification time too far ahead to count in nanoseconds (after 2262).
inline constexpr std::int64_t kLatestMtimeNs = std::numeric_limits<std::int64_t>::max() / 100 * 100;

// The local scan's view of one item below the sync root.
struct LocalItem {
    std::uint64_t size = 0;     // content size of a file; 0 for a folder
    // Nanoseconds since 1970 (multiple of 100); 0 before 1970, kLatestMtimeNs after 2262.
    std::int64_t mtime_ns = 0;
    bool is_dir = false;
    std::optional<std::string> hash;  // SHA-256, 64 lowercase hex characters

    bool operator==(const LocalItem&) const = default;
};

// Relative path -> item, walked in byte order of the UTF-8 keys.
using LocalMap = std::map<std::string, LocalItem>;

}  // namespace zorvik::sync
