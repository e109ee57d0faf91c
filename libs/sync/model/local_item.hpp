#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::sync {

// The scan's count of a modification time too far ahead to count in nanoseconds (after 2262).
inline constexpr std::int64_t kLatestMtimeNs = std::numeric_limits<std::int64_t>::max() / 100 * 100;

// A content hash as the scan holds it, one per file of the tree. Every hash this program takes
// is SHA-256 as 64 lowercase hex digits: such a text is kept as its 32 bytes, within the item
// (over a million files, a heap copy of each text would weigh as much as the rest of the item).
// Any other text, such as a tracked entry may hold, is kept as it is on the heap. Both forms
// read back as the text they were made from, and compare as texts.
class HashText {
  public:
    HashText() = default;
    HashText(std::string_view text);  // NOLINT(google-explicit-constructor): stands for its text
    HashText(const std::string& text) : HashText(std::string_view(text)) {}  // NOLINT
    HashText(const char* text) : HashText(std::string_view(text)) {}          // NOLINT
    HashText(const HashText& other);
    HashText(HashText&& other) noexcept;
    HashText& operator=(const HashText& other);
    HashText& operator=(HashText&& other) noexcept;
    ~HashText();

    // The text it was made from.
    std::string text() const;

    friend bool operator==(const HashText& a, const HashText& b);
    friend bool operator==(const HashText& a, std::string_view b);
    friend bool operator==(const HashText& a, const std::string& b) { return a == std::string_view(b); }
    friend bool operator==(const HashText& a, const char* b) { return a == std::string_view(b); }

  private:
    std::string_view heap_view() const;
    void release() noexcept;

    // The digest; in the other form, the address and length of the heap copy of the text.
    std::array<std::uint8_t, 32> bytes_{};
    bool digest_ = false;
};

std::ostream& operator<<(std::ostream& out, const HashText& hash);

// The local scan's view of one item below the sync root.
struct LocalItem {
    std::uint64_t size = 0;     // content size of a file; 0 for a folder
    // Nanoseconds since 1970 (multiple of 100); 0 before 1970, kLatestMtimeNs after 2262.
    std::int64_t mtime_ns = 0;
    bool is_dir = false;
    std::optional<HashText> hash;  // SHA-256, 64 lowercase hex characters

    bool operator==(const LocalItem&) const = default;
};

// Relative path -> item, walked in byte order of the UTF-8 keys.
using LocalMap = std::map<std::string, LocalItem>;

}  // namespace zorvik::sync
