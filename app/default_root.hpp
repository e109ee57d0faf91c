#pragma once

// The default local folder of a space under a base folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sync/store/store.hpp"

namespace zorvik::app {

// "{base}/Zorvik Fichiers - {label}", where the label is the space's name cut to 35 characters,
// " - " and the first 10 hexadecimal digits of the SHA-256 of "{context_owner}|{slug}" ("personal"
// for the personal space), with the characters that folder names may not hold replaced by "_"
// and outer white space and trailing dots removed. Stable for one owner and one space; spaces
// of the same name get different folders. Reads `context_owner` (absent or unreadable: empty);
// never fails.
std::string default_context_root(sync::SyncStore& app_store, const std::filesystem::path& base,
                                 std::string_view name, const std::optional<std::string>& slug);

}  // namespace zorvik::app
