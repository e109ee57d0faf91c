/*
 * Keeps the updater's status under one mutex and turns it into JSON for the interface. A
 * publication replaces the fields, raises the sequence number and sends the record without letting
 * go of the lock. A snapshot copies the record under the same lock, so it cannot see a
 * half-replaced status.
 */
#include "app/updates/update_status.hpp"

#include "app/commands/command_frame.hpp"

namespace zorvik::app {

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json update_status_to_json(const UpdateStatus& status) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["installed_version"] = status.installed_version;
    json["phase"] = status.phase;
    json["version"] = optional_text(status.version);
    json["detail"] = optional_text(status.detail);
    json["sequence"] = status.sequence;
    return json;
}

UpdateStatusRecord::UpdateStatusRecord(std::string installed_version)
    : status_{std::move(installed_version), std::string(kPhaseUnchecked), std::nullopt, std::nullopt} {}

void UpdateStatusRecord::publish(AppHandle& app, std::string_view phase, std::optional<std::string> version,
                                 std::optional<std::string> detail) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return;
    try {
        status_.phase = std::string(phase);
        status_.version = std::move(version);
        status_.detail = std::move(detail);
        ++status_.sequence;
        (void)app.emit(kUpdateStatusEvent, update_status_to_json(status_));
    } catch (...) {
        // An exception can leave some fields new and others old, so the record is marked before
        // the exception goes on; snapshot then answers an error instead of that mixture.
        poisoned_ = true;
        throw;
    }
}

std::expected<UpdateStatus, std::string> UpdateStatusRecord::snapshot() const {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLockText));
    return status_;
}

}  // namespace zorvik::app
