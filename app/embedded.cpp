/*
 * Finds a compiled-in file by comparing keys in order; the first exact match wins.
 */
#include "app/embedded.hpp"

namespace zorvik::app {

std::optional<EmbeddedFile> find_embedded(std::span<const EmbeddedFile> files, std::string_view key) {
    for (const auto& file : files) {
        if (file.key == key) return file;
    }
    return std::nullopt;
}

}  // namespace zorvik::app
