// The session bus by hand (see session_bus.hpp).

#include "app/platform/session_bus.hpp"

#include <algorithm>
#include <utility>

#include "app/platform/glib_calls.hpp"

namespace zorvik::app::platform {

namespace {

// What is left of the deadline, in the milliseconds of a call (at least 1: 0 would mean none).
int milliseconds_until(SessionBus::Deadline deadline) {
    // The cast drops fractions of a millisecond: 2.7 ms left gives 2, and a deadline passed 5 ms
    // ago gives -5.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // So -5 becomes 1, and a call made after the deadline still goes out but fails almost at once.
    // The upper limit, 1000 seconds, keeps a far deadline within an int.
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, 1'000'000));
}

}  // namespace

// A missing address is an error before GLib is asked for anything. The connection is private to
// this object, not the one GLib shares within the process, and the message-bus flag has GLib say
// Hello to the bus, without which it would route no call.
std::expected<SessionBus, std::string> SessionBus::connect(const std::optional<std::string>& address) {
    if (!address) return std::unexpected(std::string("DBUS_SESSION_BUS_ADDRESS n’est pas définie"));
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) return std::unexpected(gerror_text(error));
    return SessionBus(connection);
}

// Null once moved from, so the one reference is released once, by the last holder.
SessionBus::~SessionBus() {
    if (connection_ != nullptr) g_object_unref(connection_);
}

// The reply, or null on an error, a timeout or a reply of another type, without telling which. The
// caller releases the reply; the call takes over the floating parameters.
GVariant* SessionBus::ask_bus(const char* method, const std::string& name, const GVariantType* reply,
                              Deadline deadline) const {
    return g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, g_variant_new("(s)", name.c_str()),
                                       reply, G_DBUS_CALL_FLAGS_NONE, milliseconds_until(deadline), nullptr,
                                       nullptr);
}

// The bus answers a name without owner with an error, which arrives here as null, just like a
// timeout.
std::optional<std::string> SessionBus::owner_of(const std::string& name, Deadline deadline) const {
    GVariant* reply = ask_bus("GetNameOwner", name, G_VARIANT_TYPE("(s)"), deadline);
    if (reply == nullptr) return std::nullopt;
    const gchar* unique = nullptr;
    // "&s" lends a pointer into the reply, hence the copy made before the reply is released.
    g_variant_get(reply, "(&s)", &unique);
    std::string owner = unique;
    g_variant_unref(reply);
    return owner;
}

std::optional<unsigned> SessionBus::process_of(const std::string& unique, Deadline deadline) const {
    GVariant* reply = ask_bus("GetConnectionUnixProcessID", unique, G_VARIANT_TYPE("(u)"), deadline);
    if (reply == nullptr) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid;
}

// Unlike GetNameOwner, a name without owner is a proper reply here, false, so none is left for a
// failed call; ask_to_quit relies on that difference to turn to the instance's record.
std::optional<bool> SessionBus::has_owner(const std::string& name, Deadline deadline) const {
    GVariant* reply = ask_bus("NameHasOwner", name, G_VARIANT_TYPE("(b)"), deadline);
    if (reply == nullptr) return std::nullopt;
    // GLib writes a whole gboolean, an int, which a bool could not hold.
    gboolean present = FALSE;
    g_variant_get(reply, "(b)", &present);
    g_variant_unref(reply);
    return present != FALSE;
}

// On success the caller owns the answer and must release it; `parameters`, if floating, is
// consumed by the call.
std::expected<GVariant*, std::string> SessionBus::call(const std::string& destination,
                                                       const std::string& path, const char* interface,
                                                       const char* method, GVariant* parameters,
                                                       const GVariantType* reply, Deadline deadline) const {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(connection_, destination.c_str(), path.c_str(), interface,
                                                   method, parameters, reply, G_DBUS_CALL_FLAGS_NONE,
                                                   milliseconds_until(deadline), nullptr, &error);
    if (answer == nullptr) return std::unexpected(gerror_text(error));
    return answer;
}

}  // namespace zorvik::app::platform
