#include "sync/model/text_pool.hpp"

#include <algorithm>
#include <cstring>

namespace zorvik::sync {

char* TextPool::reserve_bytes(std::size_t size) {
    if (size > left_) {
        // A text larger than a quarter block gets a block of its own, so that the current block
        // keeps its room for the many small texts.
        const std::size_t block_size = std::clamp(reserved_, small_block_size, large_block_size);
        if (size > block_size / 4) {
            auto& block = blocks_.emplace_back(make_big_block(size));
            reserved_ += size;
            return block.get();
        }
        cursor_ = blocks_.emplace_back(make_big_block(block_size)).get();
        left_ = block_size;
        reserved_ += block_size;
    }
    char* const start = cursor_;
    cursor_ += size;
    left_ -= size;
    return start;
}

std::string_view TextPool::store(std::string_view text) {
    if (text.empty()) return std::string_view("", 0);
    char* const out = reserve_bytes(text.size());
    std::memcpy(out, text.data(), text.size());
    return {out, text.size()};
}

std::string_view TextPool::store_joined(std::string_view parent, std::string_view name) {
    if (parent.empty()) return store(name);
    const std::size_t size = parent.size() + 1 + name.size();
    char* const out = reserve_bytes(size);
    std::memcpy(out, parent.data(), parent.size());
    out[parent.size()] = '/';
    std::memcpy(out + parent.size() + 1, name.data(), name.size());
    return {out, size};
}

std::string_view TextPool::store_together(std::span<const std::string_view> texts) {
    std::size_t size = 0;
    for (const std::string_view text : texts) size += text.size();
    if (size == 0) return std::string_view("", 0);
    char* const out = reserve_bytes(size);
    char* at = out;
    for (const std::string_view text : texts) {
        if (text.empty()) continue;  // an empty view may hold no address at all
        std::memcpy(at, text.data(), text.size());
        at += text.size();
    }
    return {out, size};
}

void TextPool::adopt(TextPool&& other) {
    for (BigBlock& block : other.blocks_) blocks_.push_back(std::move(block));
    reserved_ += other.reserved_;
    other = TextPool();
}

void TextIndex::reserve(std::size_t count) {
    if (count * 2 <= slots_.size()) return;
    std::size_t capacity = 16;
    while (capacity < count * 2) capacity *= 2;
    if (size_ != 0) return;  // re-hashing needs the keys: growth happens on insert instead
    slots_.assign(capacity, 0);
    mask_ = capacity - 1;
}

}  // namespace zorvik::sync
