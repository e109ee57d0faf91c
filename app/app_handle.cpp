#include "app/app_handle.hpp"

#include <gio/gio.h>

namespace zorvik::app {

std::expected<void, std::string> open_with_default_handler(std::string_view uri) {
    const std::string text(uri);
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) return {};
    std::string message = error != nullptr && error->message != nullptr ? error->message : "échec inconnu";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(message));
}

}  // namespace zorvik::app
