/*
 * Edits this process's LANGUAGE list and returns the value it replaced; both early exits leave the
 * environment untouched.
 */
#include "app/messages_language.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zorvik::app {

LaunchEnvironment prefer_french_messages(const std::filesystem::path& catalogue) {
    std::error_code ec;
    // Passing `ec` makes a catalogue that cannot be examined count as absent instead of throwing.
    if (!std::filesystem::is_regular_file(catalogue, ec)) return {};
    const char* current = std::getenv("LANGUAGE");
    const std::string_view user = current != nullptr ? current : "";
    if (user == "fr" || user.starts_with("fr:") || user.starts_with("fr_")) return {};
    // The user's list stays behind as fallback: "de:en" becomes "fr:de:en".
    const std::string french = user.empty() ? std::string("fr") : "fr:" + std::string(user);
    ::setenv("LANGUAGE", french.c_str(), 1);
    return {{"LANGUAGE", current != nullptr ? std::optional<std::string>(current) : std::nullopt}};
}

}  // namespace zorvik::app
