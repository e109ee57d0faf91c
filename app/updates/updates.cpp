/*
 * Runs update checks and installations and turns their results into published status, log lines
 * and a desktop notification. run_update_check and install_update both take the update lock by
 * try-lock, run their steps inside guarded, and pass a failure to report_failure while they still
 * hold the lock. Each operation creates its own updater from the factory in Updates and asks the
 * manifest again, so an installation does not rely on what an earlier check found. A finished
 * installation is recorded in Updates, which makes later checks and installations of the same run
 * answer without contacting the server.
 */
#include "app/updates/updates.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <limits>

#include "api/log.hpp"
#include "app/app_config.hpp"
#include "app/context_stores.hpp"
#include "app/updates/update_settings.hpp"
#include "sync/root/internal_error.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::app {

namespace {

auto logger() {
    return log::get("zorvik_drive_lib::updater");
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to the empty string counts as unset, so it cannot blank out a built-in
    // setting.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// Called by the factory each time an updater is created, so the environment and the install layout
// are read again for each operation.
UpdaterSettings program_updater_settings() {
    const auto& config = app_config();
    UpdaterSettings settings;
    // Only the first configured endpoint is used; the others are not tried as fallbacks.
    settings.endpoint = config.updater.endpoints.empty() ? std::string() : config.updater.endpoints.front();
    settings.public_key = config.updater.pubkey;
    settings.installed_version = config.version;
    settings.layout = user_install_layout();
    if (update_settings_from_environment()) {
        if (auto endpoint = environment("ZORVIK_TEST_UPDATE_ENDPOINT")) settings.endpoint = *endpoint;
        if (auto key = environment("ZORVIK_TEST_UPDATE_PUBLIC_KEY")) settings.public_key = *key;
    }
    return settings;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // The comparison subtracts instead of adding, so it cannot overflow itself: with a at the
    // maximum minus 5 and b = 10, 10 > 5 gives the maximum instead of wrapping round to 4.
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

// Runs the steps of an update operation; an exception that escapes them becomes their failure.
template <class Steps>
std::expected<void, std::string> guarded(Steps&& steps) {
    try {
        return steps();
    } catch (...) {
        return std::unexpected(sync::internal_error_text());
    }
}

// The failure of an update operation: logged, then published as "error" with `detail`.
void report_failure(Updates& updates, AppHandle& app, std::string_view what, const std::string& reason,
                    std::string_view detail) {
    // The precise reason goes to the log; the published status carries only the fixed `detail`.
    logger()->warn("{}: {}", what, reason);
    // Publishing can itself throw, and this runs outside guarded, so an exception let through here
    // would leave the check loop.
    try {
        updates.status().publish(app, kPhaseError, std::nullopt, std::string(detail));
    } catch (...) {
        // The record is poisoned by now; nothing more can be shown.
        logger()->warn("{}: état de mise à jour non publié ({})", what, sync::internal_error_text());
    }
}

// Steps 1 to 5 of a check, under the update lock; the failure text goes to the caller.
std::expected<void, std::string> check_steps(Updates& updates, AppHandle& app, AppState& state) {
    auto& status = updates.status();
    if (const auto& installed = updates.installed_this_run()) {
        logger()->info("vérification de mise à jour: version {} installée, redémarrage attendu", *installed);
        status.publish(app, kPhaseRestartReady, *installed, std::string(kRestartReadyDetail));
        return {};
    }
    status.publish(app, kPhaseChecking);
    auto updater = updates.create_updater();
    if (!updater) return std::unexpected(std::move(updater.error()));
    // Two layers to unwrap: the outer one holds a failure, the inner one is empty when nothing
    // newer is offered.
    auto update = (*updater)->check();
    if (!update) return std::unexpected(std::move(update.error()));
    if (!*update) {
        status.publish(app, kPhaseCurrent);
        return {};
    }
    const std::string version = (*update)->version;
    status.publish(app, kPhaseAvailable, version, (*update)->notes);

    // One notification per version, remembered across restarts; a failed read counts as not yet
    // notified.
    auto notified = sync::get_config(*state.app_store, kNotifiedUpdateVersionKey);
    if (notified && *notified && **notified == version) return {};
    (void)app.notify_desktop(kUpdateNotificationTitle, update_notification_body(version));
    // Written after the notification, so a stop between the two repeats the notice instead of
    // losing it.
    if (auto written = sync::set_config(*state.app_store, kNotifiedUpdateVersionKey, version); !written) {
        return std::unexpected(sync::format_db_error(written.error()));
    }
    return {};
}

// Steps 2 to 9 of an installation, under the update lock; the failure text goes to the caller.
std::expected<void, std::string> install_steps(Updates& updates, AppHandle& app, AppState& state,
                                               std::string_view version) {
    auto& status = updates.status();
    auto updater = updates.create_updater();
    if (!updater) return std::unexpected(std::move(updater.error()));
    auto update = (*updater)->check();
    if (!update) return std::unexpected(std::move(update.error()));
    if (!*update) return std::unexpected(std::string(kNoUpdateText));
    // The manifest may have moved on since the user chose: asked for beta.6 and now offered
    // beta.7, this ends before any download.
    if ((*update)->version != version) return std::unexpected(std::string(kVersionChangedText));

    status.publish(app, kPhaseDownloading, std::string(version));
    const std::uint64_t limit = updates.size_limit;
    std::uint64_t received = 0;
    std::atomic<bool> abort{false};
    auto package = (*updater)->download(
        **update,
        [&](std::uint64_t chunk_length, std::optional<std::uint64_t> announced) {
            // A saturated sum stays above the limit, where a wrapped one could fall back under it.
            received = saturating_add(received, chunk_length);
            // A package of exactly `limit` bytes passes. An announced length above it raises the
            // flag at the first chunk, before much has arrived.
            if (received > limit || (announced && *announced > limit)) abort = true;
        },
        abort);
    if (!package) {
        // Only the callback above sets `abort`, so an aborted download means the limit was passed.
        if (package.error().aborted) return std::unexpected(std::string(kDownloadTooLargeText));
        return std::unexpected(std::move(package.error().text));
    }
    // The flag is examined only when the download would wait for data, so a package whose chunks
    // were already there can complete despite it; its real size decides here.
    if (package->bytes.size() > limit) return std::unexpected(std::string(kPackageTooLargeText));

    // The running pass stops at its next checkpoint and no other starts until the end.
    state.cancel_flag->store(true);
    status.publish(app, kPhaseInstalling, std::string(version), std::string(kInstallingDetail));
    // Taken after the cancel flag is set, otherwise this would wait for the whole running pass. It
    // is held until return, so it covers the checkpoint and the installation.
    std::unique_lock sync_lock(state.sync_lock);
    if (auto done = checkpoint_all_stores(state); !done) return std::unexpected(std::move(done.error()));
    auto installed = (*updater)->install(std::move(*package));
    if (!installed) return std::unexpected(std::move(installed.error()));
    // Recorded before publishing: if the publish throws, the run still knows that the version is
    // installed.
    updates.set_installed_this_run(std::string(version));
    status.publish(app, kPhaseRestartReady, std::string(version), std::string(kRestartReadyDetail));
    return {};
}

}  // namespace

std::shared_ptr<Updates> program_updates() {
    // One shared instance, so that callers meet the same lock and the same installed version.
    static const auto updates = std::make_shared<Updates>(
        app_config().version, [] { return make_http_updater(program_updater_settings()); });
    return updates;
}

std::string update_notification_body(std::string_view version) {
    return fmt::format("La version {} est prête. Ouvrez les réglages pour l’installer.", version);
}

std::expected<void, std::string> run_update_check(Updates& updates, AppHandle& app, AppState& state) {
    const auto held = updates.try_lock();
    if (!held) return std::unexpected(std::string(kUpdateBusyText));
    // The permit outlives the steps and the failure report, so no other operation can publish
    // between them.
    auto checked = guarded([&] { return check_steps(updates, app, state); });
    if (!checked)
        report_failure(updates, app, "vérification de mise à jour", checked.error(), kCheckFailedDetail);
    return checked;
}

void update_check_loop(Updates& updates, AppHandle& app, AppState& state,
                       const std::function<bool(std::chrono::seconds)>& wait) {
    // `wait` both waits and decides: answers of true, true, false give two checks, and false here
    // gives none.
    if (!wait(kFirstCheckDelay)) return;
    for (;;) {
        // A failure was logged and published by the check; a busy lock leaves no trace.
        (void)run_update_check(updates, app, state);
        if (!wait(kCheckInterval)) return;
    }
}

std::expected<void, std::string> install_update(Updates& updates, AppHandle& app, AppState& state,
                                                std::string_view version) {
    const auto held = updates.try_lock();
    if (!held) return std::unexpected(std::string(kUpdateBusyText));
    // Read under the lock, and returned before guarded and report_failure, so the published phase
    // is left alone.
    if (updates.installed_this_run()) return std::unexpected(std::string(kAlreadyInstalledText));
    auto installed = guarded([&] { return install_steps(updates, app, state, version); });
    if (!installed)
        report_failure(updates, app, "installation de mise à jour", installed.error(), kInstallFailedDetail);
    return installed;
}

}  // namespace zorvik::app
