// What the shell's units share of GLib (see glib_calls.hpp).

#include "app/platform/glib_calls.hpp"

namespace zorvik::app::platform {

void post_to_main(std::function<void()> fn) {
    // The function lives on the heap because GLib carries a single pointer; the destroy notify
    // frees it after the one run.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool on_main_thread() {
    // True only while the calling thread holds the default context, so even the main thread gets
    // false before its loop runs.
    return g_main_context_is_owner(g_main_context_default());
}

std::string gerror_text(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "erreur inconnue";
    // Freed only after the message is copied into `text`; the caller must not use `error` again.
    if (error != nullptr) g_error_free(error);
    return text;
}

}  // namespace zorvik::app::platform
