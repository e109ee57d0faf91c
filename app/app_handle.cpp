/*
 * Hands an address to the desktop's default handler through GIO, with the caller's changes applied
 * to the environment of the launched program only.
 */
#include "app/app_handle.hpp"

#include <gio/gio.h>

namespace zorvik::app {

std::expected<void, std::string> open_with_default_handler(std::string_view uri,
                                                           const LaunchEnvironment& environment) {
    // GIO needs a null-terminated string, which a string_view does not promise.
    const std::string text(uri);
    GAppLaunchContext* context = g_app_launch_context_new();
    for (const auto& [name, value] : environment) {
        if (value) {
            g_app_launch_context_setenv(context, name.c_str(), value->c_str());
        } else {
            g_app_launch_context_unsetenv(context, name.c_str());
        }
    }
    GError* error = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(text.c_str(), context, &error);
    g_object_unref(context);
    if (launched) return {};
    // The text is copied before g_error_free releases it.
    std::string message = error != nullptr && error->message != nullptr ? error->message : "échec inconnu";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(message));
}

}  // namespace zorvik::app
