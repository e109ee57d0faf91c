/*
 * Builds one status record and hands it to the tray, to the shared state and to the interface, in
 * that order. Progress events first pass a time filter and then take the same path as a change of
 * state. The filter's mutex is released before publication, and the stored status has a mutex of
 * its own.
 */
#include "app/loop/publish.hpp"

#include <memory>
#include <utility>

#include "api/log.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::app {

void publish_status(AppState& state, AppHandle& handle, std::string status_state, std::optional<std::string> detail,
                    std::optional<SyncProgress> progress, std::optional<SyncGuard> guard, bool needs_2fa) {
    SyncStatus status{std::move(status_state), std::move(detail), std::nullopt, std::move(progress),
                      std::move(guard), needs_2fa};

    if (TrayPresenter* tray = handle.tray()) (void)tray->show(tray_presentation(status));

    // The outer result is the store's, the inner one tells whether a time is stored; without
    // either, `last_sync` stays empty.
    if (auto last_sync = sync::get_config(*state.app_store, "last_successful_sync"); last_sync && *last_sync)
        status.last_sync = std::move(**last_sync);

    {
        std::lock_guard lock(state.last_status_mutex);
        state.last_status = status;
    }
    (void)handle.emit(kSyncStatusEvent, serialize_sync_status(status));
}

SyncProgressPublisher::SyncProgressPublisher(AppState& state, AppHandle& handle, Clock now)
    : state_(state), handle_(handle), now_(now ? std::move(now) : Clock(&std::chrono::steady_clock::now)) {}

void SyncProgressPublisher::operator()(const sync::ProgressEvent& event) {
    if (event.phase != "apply" || event.total == 0) return;
    {
        std::lock_guard lock(mutex_);
        const auto now = now_();
        // A clock that went backwards counts as too soon.
        if (event.done < event.total && last_ && now - *last_ < kInterval) return;
        // Counted from the last event let through: of events at 0, 100 and 260 ms, the first and
        // third go out.
        last_ = now;
    }
    publish_status(state_, handle_, "syncing", std::nullopt, SyncProgress{event.done, event.total, event.current});
}

sync::ProgressCallback on_sync_progress(AppState& state, AppHandle& handle, SyncProgressPublisher::Clock now) {
    // The publisher holds a mutex and cannot be copied; through the shared pointer, copies of the
    // callback keep one throttle.
    auto publisher = std::make_shared<SyncProgressPublisher>(state, handle, std::move(now));
    return [publisher](const sync::ProgressEvent& event) { (*publisher)(event); };
}

void show_notification(AppHandle& handle, std::string_view title, std::string_view body) {
    if (auto shown = handle.notify_desktop(title, body); !shown)
        log::get("zorvik_drive_lib::sync_loop")->warn("notification native impossible: {}", shown.error());
}

}  // namespace zorvik::app
