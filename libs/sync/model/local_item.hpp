#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/model/text_pool.hpp"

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

// Relative path -> item, walked in byte order of the UTF-8 keys: one array of entries sorted by
// path, whose paths sit in the map's own text pool. A tree of a million files is thus one array
// and a few large blocks of text: no heap block per item to fault in, and a walk over the map
// reads memory in order.
//
// It reads as a std::map does (iterators over (path, item) pairs in key order, find, at,
// contains, lower_bound), but a single insertion or erasure shifts the entries after it:
// entries added in ascending order go at the end, and many at once go through the list
// constructor or `insert_or_assign_all`, which sort once. Insertions and erasures invalidate
// iterators and references to entries after their place.
class LocalMap {
  public:
    using key_type = std::string_view;
    using mapped_type = LocalItem;
    using value_type = std::pair<std::string_view, LocalItem>;
    using Entries = BigVector<value_type>;
    using iterator = Entries::iterator;
    using const_iterator = Entries::const_iterator;
    using size_type = std::size_t;

    LocalMap() = default;
    // Of equal keys the first is kept, as a std::map built from the same list keeps it.
    LocalMap(std::initializer_list<value_type> entries);
    LocalMap(const LocalMap& other);
    LocalMap(LocalMap&&) noexcept = default;
    LocalMap& operator=(const LocalMap& other);
    LocalMap& operator=(LocalMap&&) noexcept = default;

    // Entries whose paths already sit in `texts`, given in ascending and unique key order: the
    // map takes both over as they are.
    static LocalMap adopting(Entries sorted, TextPool texts);

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    size_type size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() { *this = LocalMap(); }

    iterator lower_bound(std::string_view key);
    const_iterator lower_bound(std::string_view key) const;
    iterator find(std::string_view key);
    const_iterator find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != end(); }
    size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
    // Throws std::out_of_range when the key is absent.
    LocalItem& at(std::string_view key);
    const LocalItem& at(std::string_view key) const;

    // The item at `key`, inserted as a default item when absent.
    LocalItem& operator[](std::string_view key);
    // Inserts the item unless the key is present; answers where the key's entry is and whether
    // it was inserted.
    std::pair<iterator, bool> emplace(std::string_view key, LocalItem item);
    std::pair<iterator, bool> insert_or_assign(std::string_view key, LocalItem item);
    // Every entry of `entries` inserted, or put in place of the entry with its key, with one sort
    // and one merge; of equal keys among `entries` the later one wins.
    void insert_or_assign_all(std::vector<value_type> entries);

    iterator erase(const_iterator at);
    // Erases the entries for which `drop(entry)` holds in one walk; answers how many.
    template <class Drop>
    friend size_type erase_if(LocalMap& map, Drop drop) {
        const size_type before = map.entries_.size();
        std::erase_if(map.entries_, drop);
        return before - map.entries_.size();
    }

    friend bool operator==(const LocalMap& a, const LocalMap& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

  private:
    // The entry for `key` at `at` (its lower bound), its path copied into the pool.
    iterator insert_at(const_iterator at, std::string_view key, LocalItem item);

    Entries entries_;  // ascending key, unique
    TextPool texts_;
};

}  // namespace zorvik::sync
