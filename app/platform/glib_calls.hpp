#pragma once

// What the shell's units share of GLib: work posted to the main thread, a GError's text, and the
// data of a signal handler owned by its connection.

#include <glib-object.h>

#include <functional>
#include <string>

namespace zorvik::app::platform {

// Runs `fn` on the main thread: at once when called there, else from its loop.
void post_to_main(std::function<void()> fn);

// Whether the calling thread runs the main loop.
bool on_main_thread();

// The error's message (freed here), or "erreur inconnue" without one.
std::string gerror_text(GError* error);

// Connects `callback` to `signal` of `instance` with `data`, deleted with the connection.
template <class T>
void connect_owned(gpointer instance, const char* signal, GCallback callback, T* data) {
    g_signal_connect_data(
        instance, signal, callback, data, +[](gpointer owned, GClosure*) { delete static_cast<T*>(owned); },
        G_CONNECT_DEFAULT);
}

}  // namespace zorvik::app::platform
