// The compact content hash of a scanned item: 32 bytes for the program's own SHA-256 texts, a
// heap copy for any other text.

#include "sync/model/local_item.hpp"

#include <cstring>
#include <ostream>

#include "api/digest.hpp"

namespace zorvik::sync {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case too: such a text is kept as it is, and so reads back the same
}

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

HeapText heap_of(const std::array<std::uint8_t, 32>& bytes) {
    HeapText heap{};
    std::memcpy(&heap.data, bytes.data(), sizeof heap.data);
    std::memcpy(&heap.size, bytes.data() + sizeof heap.data, sizeof heap.size);
    return heap;
}

// Keeps a copy of the text on the heap, its address and length in `bytes`.
void store_heap(std::array<std::uint8_t, 32>& bytes, std::string_view text) {
    HeapText heap{nullptr, text.size()};
    if (!text.empty()) {
        heap.data = new char[text.size()];
        std::memcpy(heap.data, text.data(), text.size());
    }
    std::memcpy(bytes.data(), &heap.data, sizeof heap.data);
    std::memcpy(bytes.data() + sizeof heap.data, &heap.size, sizeof heap.size);
}

}  // namespace

// A tree's scan holds one item per file in a map node: 56 bytes keep the node in a 128-byte
// block of the allocator.
static_assert(sizeof(LocalItem) <= 56);

HashText::HashText(std::string_view text) {
    if (text.size() == 2 * bytes_.size()) {
        bool hex = true;
        for (std::size_t i = 0; i < bytes_.size() && hex; ++i) {
            const int high = hex_value(text[2 * i]);
            const int low = hex_value(text[2 * i + 1]);
            hex = high >= 0 && low >= 0;
            if (hex) bytes_[i] = static_cast<std::uint8_t>(high << 4 | low);
        }
        if (hex) {
            digest_ = true;
            return;
        }
        bytes_ = {};
    }
    store_heap(bytes_, text);
}

HashText::HashText(const HashText& other) : digest_(other.digest_) {
    if (digest_) {
        bytes_ = other.bytes_;
    } else {
        store_heap(bytes_, other.heap_view());
    }
}

HashText::HashText(HashText&& other) noexcept : bytes_(other.bytes_), digest_(other.digest_) {
    other.bytes_ = {};
    other.digest_ = false;
}

HashText& HashText::operator=(const HashText& other) {
    if (this != &other) *this = HashText(other);
    return *this;
}

HashText& HashText::operator=(HashText&& other) noexcept {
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
    if (!digest_) delete[] heap_of(bytes_).data;
    bytes_ = {};
    digest_ = false;
}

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
    return a.digest_ ? a.bytes_ == b.bytes_ : a.heap_view() == b.heap_view();
}

bool operator==(const HashText& a, std::string_view b) {
    if (!a.digest_) return a.heap_view() == b;
    const Hex hex = hex_of(a.bytes_);
    return std::string_view(hex.data(), hex.size()) == b;
}

std::ostream& operator<<(std::ostream& out, const HashText& hash) { return out << hash.text(); }

}  // namespace zorvik::sync
