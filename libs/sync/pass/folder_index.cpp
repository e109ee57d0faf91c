/*
 * Stores folder paths in order of addition and finds them again by hash. Each path is copied into
 * the pool, its view goes into a list, and the index works with positions in that list, reading
 * the texts back through a callback. The ancestor search cuts the asked path at its slashes and
 * looks up each prefix.
 */
#include "sync/pass/folder_index.hpp"

namespace zorvik::sync {

FolderIndex::FolderIndex(std::span<const std::string> folders) {
    folders_.reserve(folders.size());
    index_.reserve(folders.size());
    for (const std::string& folder : folders) add(folder);
}

std::size_t FolderIndex::add(std::string_view folder) {
    const std::size_t position = folders_.size();
    folders_.push_back(texts_.store(folder));
    // The view must already be in `folders_`, where the callback reads it.
    index_.insert(static_cast<std::uint32_t>(position), [this](std::uint32_t n) { return folders_[n]; }, true);
    return position;
}

std::optional<std::size_t> FolderIndex::find(std::string_view path) const {
    if (folders_.empty()) return std::nullopt;
    const auto found = index_.find(path, [this](std::uint32_t n) { return folders_[n]; });
    if (!found) return std::nullopt;
    return *found;
}

// For "a/b/c" it tries "a/b", then "a". A slash at index 0 ends the search after the empty prefix,
// as `slash - 1` would wrap around.
std::optional<std::size_t> FolderIndex::deepest_strict_ancestor(std::string_view path) const {
    if (folders_.empty()) return std::nullopt;
    // Every '/' of the path ends one candidate ancestor; the last one ends the longest.
    for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos;
         slash = slash == 0 ? std::string_view::npos : path.rfind('/', slash - 1)) {
        if (auto found = find(path.substr(0, slash))) return found;
    }
    return std::nullopt;
}

}  // namespace zorvik::sync
