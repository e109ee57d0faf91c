#pragma once

// The value of an environment variable, when it is set and is valid UTF-8.

#include <cstdlib>
#include <optional>
#include <string>

#include "api/api_error.hpp"

namespace zorvik::app {

inline std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !api::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace zorvik::app
