#include "sync/text_pool.hpp"

#include <cstring>

namespace zorvik::sync {

std::string_view TextPool::store(std::string_view text) {
    if (text.empty()) return std::string_view("", 0);
    if (text.size() > left_) {
        // A text larger than a quarter block gets a block of its own, so that the current block
        // keeps its room for the many small texts.
        if (text.size() > block_size / 4) {
            auto& block = blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(text.size()));
            reserved_ += text.size();
            std::memcpy(block.get(), text.data(), text.size());
            return {block.get(), text.size()};
        }
        cursor_ = blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(block_size)).get();
        left_ = block_size;
        reserved_ += block_size;
    }
    std::memcpy(cursor_, text.data(), text.size());
    const std::string_view stored(cursor_, text.size());
    cursor_ += text.size();
    left_ -= text.size();
    return stored;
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
