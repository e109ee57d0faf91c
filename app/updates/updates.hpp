#pragma once

// The program's self-update as the user sees it: a check one minute after start and six hours
// after the end of each check, or on request, which publishes its progress in the update status
// and raises one notification per new version; and the installation of the offered version on
// request, under a 1 GiB limit, once the running pass has stopped and the stores are
// checkpointed. Checks and installations share one update lock, taken only by try-lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "app/updates/update_status.hpp"
#include "app/updates/updater.hpp"

namespace zorvik::app {

inline constexpr std::string_view kNotifiedUpdateVersionKey = "notified_update_version";

inline constexpr std::string_view kNoUpdateText = "aucune mise à jour disponible";
inline constexpr std::string_view kVersionChangedText = "la version disponible a changé ; vérifiez à nouveau";
inline constexpr std::string_view kDownloadTooLargeText =
    "mise à jour trop volumineuse ; téléchargement interrompu";
inline constexpr std::string_view kPackageTooLargeText = "mise à jour trop volumineuse";
inline constexpr std::string_view kAlreadyInstalledText =
    "mise à jour déjà installée ; quittez puis relancez Zorvik Fichiers";

inline constexpr std::string_view kUpdateNotificationTitle = "Mise à jour de Zorvik Fichiers disponible";

inline constexpr std::chrono::seconds kFirstCheckDelay{60};
inline constexpr std::chrono::seconds kCheckInterval{21'600};

// The update side of the running program: its status record, the update lock and the way to
// create an updater.
class Updates {
  public:
    // The update lock, held while it lives.
    class Permit {
      public:
        Permit() = default;
        explicit Permit(std::atomic<bool>* held) : held_(held) {}
        Permit(Permit&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
        Permit& operator=(Permit&&) = delete;
        ~Permit() {
            if (held_ != nullptr) held_->store(false);
        }
        explicit operator bool() const { return held_ != nullptr; }

      private:
        std::atomic<bool>* held_ = nullptr;
    };

    Updates(std::string installed_version, UpdaterFactory make_updater)
        : status_(std::move(installed_version)), make_updater_(std::move(make_updater)) {}
    Updates(const Updates&) = delete;
    Updates& operator=(const Updates&) = delete;

    UpdateStatusRecord& status() { return status_; }
    // The version that an installation of this run made current: from then on, until the
    // program starts again, checks leave the phase "restart_ready". Read and written under the
    // update lock.
    const std::optional<std::string>& installed_this_run() const { return installed_this_run_; }
    void set_installed_this_run(std::string version) { installed_this_run_ = std::move(version); }
    std::expected<std::unique_ptr<Updater>, std::string> create_updater() const { return make_updater_(); }
    // Takes the update lock when it is free; an empty permit when another operation holds it.
    Permit try_lock() {
        bool expected = false;
        return busy_.compare_exchange_strong(expected, true) ? Permit(&busy_) : Permit();
    }

    // The largest package accepted; tests make it small.
    std::uint64_t size_limit = kUpdateSizeLimit;

  private:
    UpdateStatusRecord status_;
    std::optional<std::string> installed_this_run_;
    UpdaterFactory make_updater_;
    std::atomic<bool> busy_{false};
};

// The updates of this program: its version, the built-in endpoint and key, the user's install
// layout. Created on first use, once per process.
std::shared_ptr<Updates> program_updates();

// "La version {} est prête. Ouvrez les réglages pour l’installer."
std::string update_notification_body(std::string_view version);

// One check: "checking", then "current", "available" (with one notification per version,
// remembered under kNotifiedUpdateVersionKey) or "error". Busy: kUpdateBusyText, nothing
// published. A failure, an exception included, is logged, published and answered with its
// reason. After an installation of this run, "restart_ready" is published again instead, without
// asking the server: the version installed is not offered again before the restart.
std::expected<void, std::string> run_update_check(Updates& updates, AppHandle& app, AppState& state);

// Waits `wait(kFirstCheckDelay)`, then checks and waits `wait(kCheckInterval)` after the end of
// each check, for as long as `wait` answers true (the program's never answers false).
void update_check_loop(Updates& updates, AppHandle& app, AppState& state,
                       const std::function<bool(std::chrono::seconds)>& wait);

// Installs `version` when it is still the offered one: "downloading", then, within the size
// limit and with a verified package, `cancel_flag` set, "installing", `sync_lock` taken, every
// store checkpointed, the package installed and "restart_ready". Every failure after the
// update lock was taken, an exception included, is logged, published as "error" and answered
// with its text. After an installation of this run, kAlreadyInstalledText, with nothing asked
// of the server, downloaded or published: the phase stays "restart_ready".
std::expected<void, std::string> install_update(Updates& updates, AppHandle& app, AppState& state,
                                                std::string_view version);

}  // namespace zorvik::app
