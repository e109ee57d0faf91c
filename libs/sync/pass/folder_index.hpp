#pragma once

// A set of folder paths that a pass asks about for every item it holds: is this relative path
// one of the folders or under one, and which folder is its deepest strict ancestor. A question
// walks the ancestors of the asked path (each prefix that a '/' ends) through a hash index, so
// its cost grows with the depth of that path and never with the number of folders: a million
// trashed folders against a million tracked items stay a matter of seconds' fractions.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/model/text_pool.hpp"

namespace zorvik::sync {

class FolderIndex {
  public:
    FolderIndex() = default;
    explicit FolderIndex(std::span<const std::string> folders);

    // Adds a folder path (copied) and answers its position, counted from 0 in order of
    // addition. Adding a path already present makes the new position the one found for it.
    std::size_t add(std::string_view folder);

    // The position of the folder equal to `path`.
    std::optional<std::size_t> find(std::string_view path) const;
    // The position of the longest folder F such that `path` starts with F followed by '/'.
    std::optional<std::size_t> deepest_strict_ancestor(std::string_view path) const;
    // `path` lies strictly under one of the folders.
    bool strictly_covers(std::string_view path) const { return deepest_strict_ancestor(path).has_value(); }
    // `path` is one of the folders or lies under one.
    bool covers(std::string_view path) const { return find(path) || strictly_covers(path); }

    std::size_t size() const { return folders_.size(); }
    bool empty() const { return folders_.empty(); }

  private:
    TextPool texts_;
    std::vector<std::string_view> folders_;
    TextIndex index_;
};

}  // namespace zorvik::sync
