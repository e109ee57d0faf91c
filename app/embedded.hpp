#pragma once

// Files compiled into the program (generated at build time).

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace zorvik::app {

struct EmbeddedFile {
    std::string_view key;  // "/" followed by the file's path
    const unsigned char* data;
    std::size_t size;

    std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

// The tray glyph: "/tray.png".
std::span<const EmbeddedFile> embedded_resources();

// The file of that exact key, if any.
std::optional<EmbeddedFile> find_embedded(std::span<const EmbeddedFile> files, std::string_view key);

}  // namespace zorvik::app
