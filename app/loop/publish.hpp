#pragma once

// Publication of the synchronisation status to the tray, the web interface and `last_status`,
// the throttled progress callback of a pass, and desktop notifications.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "app/loop/status.hpp"
#include "app/state.hpp"
#include "sync/model/engine.hpp"

namespace zorvik::app {

// The interface event that carries every published status.
inline constexpr std::string_view kSyncStatusEvent = "sync-status";

// Shows `state` in the tray (image, title, accessible description and status line, together),
// stores the status with the stored `last_successful_sync` in `last_status` and emits it as
// "sync-status". Never fails: every step that fails is skipped and the others still run.
// Callable from any thread.
void publish_status(AppState& state, AppHandle& handle, std::string status_state,
                    std::optional<std::string> detail = std::nullopt,
                    std::optional<SyncProgress> progress = std::nullopt,
                    std::optional<SyncGuard> guard = std::nullopt, bool needs_2fa = false);

// The progress callback of one pass: publishes "syncing" with the progress of plan execution,
// at most once every 250 ms, except the event that completes the plan, which always goes out.
// Events of other phases and of an empty plan are dropped.
class SyncProgressPublisher {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds kInterval{250};

    SyncProgressPublisher(AppState& state, AppHandle& handle, Clock now = {});
    void operator()(const sync::ProgressEvent& event);

  private:
    AppState& state_;
    AppHandle& handle_;
    Clock now_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// A fresh progress callback for one engine, with no publication yet.
sync::ProgressCallback on_sync_progress(AppState& state, AppHandle& handle,
                                        SyncProgressPublisher::Clock now = {});

// Shows a desktop notification; a failure is logged, never retried.
void show_notification(AppHandle& handle, std::string_view title, std::string_view body);

}  // namespace zorvik::app
