#pragma once

// The few calls made on the session bus by hand: a connection that never starts a bus, the bus's
// own answers about a name (its owner, the owner's process, whether it is still there) and one
// method call, each bounded by a deadline.

#include <gio/gio.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace zorvik::app::platform {

class SessionBus {
  public:
    using Deadline = std::chrono::steady_clock::time_point;

    // The session bus at `address` (session_bus_address of this environment: never a bus
    // started for the occasion). The error says why there is none, with the system's words. It
    // waits for the bus's answer as long as the bus takes: a bus that never answers is the
    // caller's bound to end.
    static std::expected<SessionBus, std::string> connect(const std::optional<std::string>& address);

    SessionBus(SessionBus&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;
    SessionBus& operator=(SessionBus&&) = delete;
    ~SessionBus();

    // The unique name that owns `name`; none without an owner, or when the bus does not answer.
    std::optional<std::string> owner_of(const std::string& name, Deadline deadline) const;
    // The process id of the connection `unique`, as the bus tells it.
    std::optional<unsigned> process_of(const std::string& unique, Deadline deadline) const;
    // Whether `name` has an owner; none when the bus does not answer.
    std::optional<bool> has_owner(const std::string& name, Deadline deadline) const;
    // Calls `method` and answers its reply (of type `reply`) or the error's text.
    std::expected<GVariant*, std::string> call(const std::string& destination, const std::string& path,
                                               const char* interface, const char* method,
                                               GVariant* parameters, const GVariantType* reply,
                                               Deadline deadline) const;

  private:
    explicit SessionBus(GDBusConnection* connection) : connection_(connection) {}
    GVariant* ask_bus(const char* method, const std::string& name, const GVariantType* reply,
                      Deadline deadline) const;

    GDBusConnection* connection_;
};

}  // namespace zorvik::app::platform
