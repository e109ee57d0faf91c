#pragma once

// Storage for the texts of the reconciler's large maps. A pass may hold millions of tracked
// items; keeping every path, id and hash in its own heap string would cost several hundred bytes
// per item in allocation overhead alone. Maps therefore copy their texts into a pool of large
// blocks and their records hold views into it; where they need lookups by key they use a flat
// hash index of positions instead of a tree of nodes.

#include "sync/root/big_memory.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::sync {

// A copy of an optional text that outlives its pool.
inline std::optional<std::string> owned(const std::optional<std::string_view>& text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

// Append-only text storage. Stored texts never move, also when the pool itself is moved; they
// live until the pool is destroyed.
class TextPool {
public:
    TextPool() = default;
    // A pool moved from is empty, and stores anew in blocks of its own.
    TextPool(TextPool&& other) noexcept { *this = std::move(other); }
    TextPool& operator=(TextPool&& other) noexcept {
        if (this == &other) return *this;
        blocks_ = std::move(other.blocks_);
        other.blocks_.clear();
        cursor_ = std::exchange(other.cursor_, nullptr);
        left_ = std::exchange(other.left_, 0);
        reserved_ = std::exchange(other.reserved_, 0);
        return *this;
    }
    TextPool(const TextPool&) = delete;
    TextPool& operator=(const TextPool&) = delete;

    // Copies the text into the pool and returns the stored copy.
    std::string_view store(std::string_view text);

    // Stores "parent/name" (the name alone when the parent is empty) without a text in between.
    std::string_view store_joined(std::string_view parent, std::string_view name);

    // Stores the texts one after the other, nothing in between, and returns them as one text.
    std::string_view store_together(std::span<const std::string_view> texts);

    // Takes over the blocks of `other`, which is left empty: its texts stay where they are and
    // live as long as this pool.
    void adopt(TextPool&& other);

    std::optional<std::string_view> store_optional(const std::optional<std::string_view>& text) {
        if (!text) return std::nullopt;
        return store(*text);
    }

    // Bytes reserved from the system.
    std::size_t capacity_bytes() const { return reserved_; }

private:
    // Blocks start small, for the many pools that hold a few texts, and double while the pool
    // grows, up to huge-page sized blocks: a pool of a million texts faults in little memory of
    // ordinary pages, each of which costs as much to fault as a huge page.
    static constexpr std::size_t small_block_size = 256 * 1024;
    static constexpr std::size_t large_block_size = 2 * kHugePageSize;

    // Room for `size` more bytes, which never move once written.
    char* reserve_bytes(std::size_t size);

    std::vector<BigBlock> blocks_;
    char* cursor_ = nullptr;
    std::size_t left_ = 0;
    std::size_t reserved_ = 0;
};

// Open-addressing index from a text key to a position (0 to 2^32-2) in a sequence the caller owns.
// The index keeps positions and hash bits only; `key_of(position)` gives the key of a position.
class TextIndex {
public:
    // Prepares room for `count` keys.
    void reserve(std::size_t count);

    // Adds a position under its key. When `replace` is true and the key is present, the stored
    // position is replaced by the new one; when false, the first position stays. Answers the
    // position that was already there under the key, if any.
    template <class KeyOf>
    std::optional<std::uint32_t> insert(std::uint32_t position, KeyOf&& key_of, bool replace) {
        if ((size_ + 1) * 2 > slots_.size()) grow(key_of);
        const std::string_view key = key_of(position);
        const std::uint64_t hash = hash_of(key);
        for (std::size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
            std::uint64_t& entry = slots_[slot];
            if (entry == 0) {
                entry = pack(hash, position);
                ++size_;
                return std::nullopt;
            }
            if (tag(entry) == tag_of(hash) && key_of(position_of(entry)) == key) {
                const std::uint32_t present = position_of(entry);
                if (replace) entry = pack(hash, position);
                return present;
            }
        }
    }

    template <class KeyOf>
    std::optional<std::uint32_t> find(std::string_view key, KeyOf&& key_of) const {
        if (size_ == 0) return std::nullopt;
        const std::uint64_t hash = hash_of(key);
        for (std::size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
            const std::uint64_t entry = slots_[slot];
            if (entry == 0) return std::nullopt;
            if (tag(entry) == tag_of(hash) && key_of(position_of(entry)) == key) return position_of(entry);
        }
    }

    // Renumbers every stored position p as `to[p]`; keys stay where they are.
    void remap(std::span<const std::uint32_t> to) {
        for (std::uint64_t& entry : slots_) {
            if (entry != 0) entry = (entry & 0xffffffff00000000ull) | (std::uint64_t{to[position_of(entry)]} + 1);
        }
    }

    std::size_t size() const { return size_; }
    std::size_t memory_bytes() const { return slots_.capacity() * sizeof(std::uint64_t); }

private:
    // A slot holds the upper 32 bits of the key's hash and position + 1; 0 marks a free slot.
    static std::uint64_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }
    static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
    static std::uint32_t tag(std::uint64_t entry) { return static_cast<std::uint32_t>(entry >> 32); }
    static std::uint32_t position_of(std::uint64_t entry) { return static_cast<std::uint32_t>(entry) - 1; }
    static std::uint64_t pack(std::uint64_t hash, std::uint32_t position) {
        return (std::uint64_t{tag_of(hash)} << 32) | (std::uint64_t{position} + 1);
    }

    template <class KeyOf>
    void grow(KeyOf& key_of) {
        BigVector<std::uint64_t> old = std::move(slots_);
        std::size_t capacity = old.empty() ? 16 : old.size() * 2;
        while ((size_ + 1) * 2 > capacity) capacity *= 2;
        slots_.assign(capacity, 0);
        mask_ = capacity - 1;
        for (const std::uint64_t entry : old) {
            if (entry == 0) continue;
            const std::uint64_t hash = hash_of(key_of(position_of(entry)));
            std::size_t slot = hash & mask_;
            while (slots_[slot] != 0) slot = (slot + 1) & mask_;
            slots_[slot] = entry;
        }
    }

    BigVector<std::uint64_t> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

}  // namespace zorvik::sync
