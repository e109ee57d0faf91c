// The compact content hash of a scanned item (32 bytes for the program's own SHA-256 texts, a
// heap copy for any other text) and the local map, one sorted array of the scan's items.

#include "sync/model/local_item.hpp"

#include <cstring>
#include <ostream>
#include <stdexcept>

#include "api/digest.hpp"

namespace zorvik::sync {
namespace {

// Gives 0 to 15, or -1 for anything else, so a caller tests the sign before joining digits: 'b'
// gives 98 - 97 + 10 = 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case too: such a text is kept as it is, and so reads back the same
}

// A plain view of what the byte array holds in the heap form. It has no destructor: the block
// belongs to the HashText, which frees it in `release`.
struct HeapText {
    char* data;
    std::size_t size;
};

using Hex = std::array<char, 64>;

Hex hex_of(const std::array<std::uint8_t, 32>& digest) {
    Hex hex;
    api::lower_hex_into(digest, hex.data());
    return hex;
}

// Reads back what `store_heap` wrote, in the same order. The byte array has no alignment fit for a
// pointer, so the fields are copied out, not read through a cast.
HeapText heap_of(const std::array<std::uint8_t, 32>& bytes) {
    HeapText heap{};
    std::memcpy(&heap.data, bytes.data(), sizeof heap.data);
    std::memcpy(&heap.size, bytes.data() + sizeof heap.data, sizeof heap.size);
    return heap;
}

// Keeps a copy of the text on the heap, its address and length in `bytes`.
void store_heap(std::array<std::uint8_t, 32>& bytes, std::string_view text) {
    HeapText heap{nullptr, text.size()};
    // An empty text allocates nothing and keeps a null address with length 0, which `heap_view`
    // reads as empty and `delete[]` ignores.
    if (!text.empty()) {
        heap.data = new char[text.size()];
        std::memcpy(heap.data, text.data(), text.size());
    }
    std::memcpy(bytes.data(), &heap.data, sizeof heap.data);
    std::memcpy(bytes.data() + sizeof heap.data, &heap.size, sizeof heap.size);
}

}  // namespace

// A tree's scan holds one item per file and folder: with its path, an entry of the local map
// takes 72 bytes.
static_assert(sizeof(LocalItem) <= 56);

HashText::HashText(std::string_view text) {
    // Only a text of 2 * 32 = 64 characters can be a digest; the loop stops at its first pair with
    // a bad digit.
    if (text.size() == 2 * bytes_.size()) {
        bool hex = true;
        for (std::size_t i = 0; i < bytes_.size() && hex; ++i) {
            const int high = hex_value(text[2 * i]);
            const int low = hex_value(text[2 * i + 1]);
            hex = high >= 0 && low >= 0;
            // The first digit is the high half of the byte: "a7" gives 10 << 4 | 7 = 167.
            if (hex) bytes_[i] = static_cast<std::uint8_t>(high << 4 | low);
        }
        if (hex) {
            digest_ = true;
            return;
        }
        // Pairs read before the bad digit have already been written; they are wiped before the
        // bytes take an address and length.
        bytes_ = {};
    }
    store_heap(bytes_, text);
}

// The heap form needs a block of its own: with a copied address, both destructors would free the
// same block.
HashText::HashText(const HashText& other) : digest_(other.digest_) {
    if (digest_) {
        bytes_ = other.bytes_;
    } else {
        store_heap(bytes_, other.heap_view());
    }
}

HashText::HashText(HashText&& other) noexcept : bytes_(other.bytes_), digest_(other.digest_) {
    // The source becomes an empty text, so that its destructor does not free the block now held
    // here.
    other.bytes_ = {};
    other.digest_ = false;
}

HashText& HashText::operator=(const HashText& other) {
    // The copy is made in full before the old value is let go: if its allocation throws, this hash
    // keeps its text.
    if (this != &other) *this = HashText(other);
    return *this;
}

HashText& HashText::operator=(HashText&& other) noexcept {
    // On self-assignment, `release` would free the block and clear the bytes about to be read.
    if (this != &other) {
        release();
        bytes_ = other.bytes_;
        digest_ = other.digest_;
        other.bytes_ = {};
        other.digest_ = false;
    }
    return *this;
}

HashText::~HashText() { release(); }

void HashText::release() noexcept {
    // The form decides: a digest's bytes are not an address and must never reach `delete[]`.
    if (!digest_) delete[] heap_of(bytes_).data;
    bytes_ = {};
    digest_ = false;
}

// The view points into this hash's own block, so it ends with the hash or with its next
// assignment.
std::string_view HashText::heap_view() const {
    const HeapText heap = heap_of(bytes_);
    return heap.data == nullptr ? std::string_view() : std::string_view(heap.data, heap.size);
}

std::string HashText::text() const {
    if (!digest_) return std::string(heap_view());
    const Hex hex = hex_of(bytes_);
    return std::string(hex.data(), hex.size());
}

bool operator==(const HashText& a, const HashText& b) {
    // A text of 64 lowercase hex digits always takes the digest form: forms that differ never
    // hold the same text.
    if (a.digest_ != b.digest_) return false;
    // Equal heap texts sit at different addresses, so that form compares the characters, not the
    // stored bytes.
    return a.digest_ ? a.bytes_ == b.bytes_ : a.heap_view() == b.heap_view();
}

bool operator==(const HashText& a, std::string_view b) {
    if (!a.digest_) return a.heap_view() == b;
    // The digits are spelled out on the stack, without an allocation, so `b` matches only in the
    // spelling that `text` gives.
    const Hex hex = hex_of(a.bytes_);
    return std::string_view(hex.data(), hex.size()) == b;
}

std::ostream& operator<<(std::ostream& out, const HashText& hash) { return out << hash.text(); }

namespace {

bool key_less(const LocalMap::value_type& entry, std::string_view key) { return entry.first < key; }

// Looks at the path alone: items under equal paths count as equivalent, and a stable sort leaves
// them in the order given.
bool entry_less(const LocalMap::value_type& a, const LocalMap::value_type& b) { return a.first < b.first; }

}  // namespace

LocalMap::LocalMap(std::initializer_list<value_type> entries) {
    std::vector<value_type> sorted(entries.begin(), entries.end());
    std::stable_sort(sorted.begin(), sorted.end(), entry_less);
    entries_.reserve(sorted.size());
    for (value_type& entry : sorted) {
        // The first of a run of equal keys is already in place: {b:1, a:2, b:3} sorts to a:2, b:1,
        // b:3 and keeps a:2, b:1.
        if (!entries_.empty() && entries_.back().first == entry.first) continue;
        entries_.emplace_back(texts_.store(entry.first), std::move(entry.second));
    }
}

// Each path is stored again in this map's pool: copied views would point into the other map's pool
// and dangle once it is gone.
LocalMap::LocalMap(const LocalMap& other) {
    entries_.reserve(other.entries_.size());
    for (const value_type& entry : other.entries_) entries_.emplace_back(texts_.store(entry.first), entry.second);
}

LocalMap& LocalMap::operator=(const LocalMap& other) {
    if (this != &other) *this = LocalMap(other);
    return *this;
}

// The order is not checked here, though the binary searches rely on it. Both parts must come
// together, as the keys are views into the texts.
LocalMap LocalMap::adopting(Entries sorted, TextPool texts) {
    LocalMap map;
    map.entries_ = std::move(sorted);
    map.texts_ = std::move(texts);
    return map;
}

LocalMap::iterator LocalMap::lower_bound(std::string_view key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
}

LocalMap::const_iterator LocalMap::lower_bound(std::string_view key) const {
    return std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
}

LocalMap::iterator LocalMap::find(std::string_view key) {
    const iterator at = lower_bound(key);
    // The lower bound may be a neighbour: among "a" and "c", a search for "b" lands on "c", so the
    // key is compared before it counts as found.
    return at != end() && at->first == key ? at : end();
}

LocalMap::const_iterator LocalMap::find(std::string_view key) const {
    const const_iterator at = lower_bound(key);
    return at != end() && at->first == key ? at : end();
}

LocalItem& LocalMap::at(std::string_view key) {
    const iterator found = find(key);
    if (found == end()) throw std::out_of_range("LocalMap::at");
    return found->second;
}

const LocalItem& LocalMap::at(std::string_view key) const {
    const const_iterator found = find(key);
    if (found == end()) throw std::out_of_range("LocalMap::at");
    return found->second;
}

// `emplace` leaves a present entry untouched, so the default item is used only for a new key.
LocalItem& LocalMap::operator[](std::string_view key) { return emplace(key, LocalItem{}).first->second; }

std::pair<LocalMap::iterator, bool> LocalMap::emplace(std::string_view key, LocalItem item) {
    // Keys that come in ascending order go at the end, without a search.
    const iterator at = entries_.empty() || entries_.back().first < key ? end() : lower_bound(key);
    if (at != end() && at->first == key) return {at, false};
    return {insert_at(at, key, std::move(item)), true};
}

std::pair<LocalMap::iterator, bool> LocalMap::insert_or_assign(std::string_view key, LocalItem item) {
    // A missing key first gets a default item, so both cases end in the same assignment;
    // `inserted` still tells them apart.
    auto [at, inserted] = emplace(key, LocalItem{});
    at->second = std::move(item);
    return {at, inserted};
}

// Walks two sorted lists side by side. With a, c, e in the map, the entries c:1, b:2, c:3 sort to
// b:2, c:1, c:3 and the result is a, b:2, c:3, e.
void LocalMap::insert_or_assign_all(std::vector<value_type> entries) {
    if (entries.empty()) return;
    std::stable_sort(entries.begin(), entries.end(), entry_less);
    Entries merged;
    merged.reserve(entries_.size() + entries.size());
    auto old = entries_.begin();
    for (std::size_t n = 0; n < entries.size(); ++n) {
        // Of a run of equal keys the last one stands.
        if (n + 1 < entries.size() && entries[n + 1].first == entries[n].first) continue;
        value_type& entry = entries[n];
        while (old != entries_.end() && old->first < entry.first) merged.push_back(std::move(*old++));
        if (old != entries_.end() && old->first == entry.first) {
            // Keeps the path already in the pool, so replacing an item adds no text.
            merged.emplace_back(old->first, std::move(entry.second));
            ++old;
        } else {
            merged.emplace_back(texts_.store(entry.first), std::move(entry.second));
        }
    }
    while (old != entries_.end()) merged.push_back(std::move(*old++));
    entries_ = std::move(merged);
}

// Only the entry goes; the text of its path stays in the pool.
LocalMap::iterator LocalMap::erase(const_iterator at) { return entries_.erase(at); }

// `at` must be the key's lower bound and the key absent: neither is checked, and a wrong place
// would break the order that the searches need.
LocalMap::iterator LocalMap::insert_at(const_iterator at, std::string_view key, LocalItem item) {
    return entries_.emplace(at, texts_.store(key), std::move(item));
}

}  // namespace zorvik::sync
