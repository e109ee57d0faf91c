#pragma once

// Where updating stands: the one record of the running program (installed version, phase, the
// version the phase speaks of, a sentence for the user, and its place in the order of
// publications), pushed whole to the interface as the event "update-status" at every change and
// read by `get_update_status`. Nothing of it is kept across restarts.

#include <cstdint>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"

namespace zorvik::app {

inline constexpr std::string_view kUpdateStatusEvent = "update-status";

inline constexpr std::string_view kPhaseUnchecked = "unchecked";
inline constexpr std::string_view kPhaseChecking = "checking";
inline constexpr std::string_view kPhaseCurrent = "current";
inline constexpr std::string_view kPhaseAvailable = "available";
inline constexpr std::string_view kPhaseDownloading = "downloading";
inline constexpr std::string_view kPhaseInstalling = "installing";
inline constexpr std::string_view kPhaseRestartReady = "restart_ready";
inline constexpr std::string_view kPhaseError = "error";

inline constexpr std::string_view kCheckFailedDetail =
    "Impossible de vérifier les mises à jour. Réessayez plus tard.";
inline constexpr std::string_view kInstallFailedDetail =
    "La mise à jour n’a pas pu être installée. Vos fichiers restent conservés.";
inline constexpr std::string_view kInstallingDetail = "Fin de l’opération de synchronisation en cours…";
inline constexpr std::string_view kRestartReadyDetail =
    "Mise à jour installée. Quittez puis relancez Zorvik Fichiers.";

struct UpdateStatus {
    std::string installed_version;
    std::string phase;
    std::optional<std::string> version;
    std::optional<std::string> detail;
    // 0 for the record as created, one more at every publication: events and answers reach the
    // interface in any order, and it keeps the status with the highest number.
    std::uint64_t sequence = 0;

    bool operator==(const UpdateStatus&) const = default;
};

// {"installed_version", "phase", "version", "detail", "sequence"} in this order; absent values
// are null.
nlohmann::ordered_json update_status_to_json(const UpdateStatus& status);

class UpdateStatusRecord {
  public:
    // Phase "unchecked", no version, no detail.
    explicit UpdateStatusRecord(std::string installed_version);

    // Stores the phase and replaces both optional values (an absent one clears the old) under the
    // next sequence number, then sends the whole record as "update-status" while still holding
    // the record, so that events leave in the order of the stores. A failure to send is dropped.
    // After a publication that failed half-way the record is poisoned: later publications do
    // nothing.
    void publish(AppHandle& app, std::string_view phase, std::optional<std::string> version = std::nullopt,
                 std::optional<std::string> detail = std::nullopt);

    // A copy of the record, or "poisoned lock: another task failed inside".
    std::expected<UpdateStatus, std::string> snapshot() const;

  private:
    mutable std::mutex mutex_;
    UpdateStatus status_;
    bool poisoned_ = false;
};

}  // namespace zorvik::app
