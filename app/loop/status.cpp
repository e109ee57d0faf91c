/*
 * Turns a status record into the JSON object sent to the interface, with progress and guard as
 * nested objects.
 */
#include "app/loop/status.hpp"

namespace zorvik::app {

namespace {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    // Both branches are JSON values because `?:` needs one common type.
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json serialize_sync_status(const SyncStatus& status) {
    // ordered_json keeps the order of insertion, so the order of the assignments below is the
    // order of the keys. Moving one changes the output.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["state"] = status.state;
    out["detail"] = or_null(status.detail);
    out["last_sync"] = or_null(status.last_sync);
    if (status.progress) {
        nlohmann::ordered_json progress = nlohmann::ordered_json::object();
        progress["done"] = status.progress->done;
        progress["total"] = status.progress->total;
        progress["current"] = or_null(status.progress->current);
        out["progress"] = std::move(progress);
    } else {
        // Written explicitly, as for the guard: leaving the assignment out would leave the key out
        // too.
        out["progress"] = nullptr;
    }
    if (status.guard) {
        nlohmann::ordered_json guard = nlohmann::ordered_json::object();
        guard["slug"] = or_null(status.guard->slug);
        guard["name"] = status.guard->name;
        guard["message"] = status.guard->message;
        out["guard"] = std::move(guard);
    } else {
        out["guard"] = nullptr;
    }
    out["needs_2fa"] = status.needs_2fa;
    return out;
}

}  // namespace zorvik::app
