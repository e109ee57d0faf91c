#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "app/fair_mutex.hpp"
#include "app/instance_lock.hpp"
#include "app/loop/notify.hpp"
#include "app/loop/status.hpp"
#include "app/user_waits.hpp"
#include "sync/store/store.hpp"

namespace zorvik::app {

// The application store's file in the application data folder.
inline constexpr std::string_view kAppStoreFile = "state.db";

// Settings of the application store shared by several modules.
inline constexpr std::string_view kOnboardingDoneKey = "onboarding_done";
// "1" paused, anything else running.
inline constexpr std::string_view kPausedKey = "paused";
inline constexpr std::string_view kAutostartPreferenceKey = "autostart_preference";

// The one record of shared state of the running application. Built once at set-up and never
// replaced; every member is safe to use from any thread.
//
// Lock order: where `cancel_flag` is set it is set first; `sync_lock` comes before `session`
// and `context_stores`, which are never held together; a store's own lock is innermost.
struct AppState {
    explicit AppState(std::filesystem::path data_dir, sync::StorePtr app_store)
        : data_dir(std::move(data_dir)), app_store(std::move(app_store)) {}
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::filesystem::path data_dir;
    // Asks the running pass to stop at its next checkpoint; the engine of a pass holds a handle.
    const std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
    const sync::StorePtr app_store;
    const std::shared_ptr<Notify> sync_wake = std::make_shared<Notify>();
    const std::shared_ptr<Notify> watch_wake = std::make_shared<Notify>();
    // Held for a whole pass, and by the commands that change what synchronisation does. Handed
    // over in the order of asking: a command that stopped the running pass gets it before the
    // loop's next pass, even when that pass is wanted at once.
    FairMutex sync_lock;
    // The waits for the user that commands hold open, `sync_lock` among what they hold: the quit
    // ends them (after `cancel_flag`, before it waits for `sync_lock`).
    UserWaits user_waits;

    std::mutex last_status_mutex;
    std::optional<SyncStatus> last_status;

    // The signed-in client; readers copy it out and release the lock at once.
    mutable std::shared_mutex session_mutex;
    std::optional<api::ApiClient> session;

    // Opened per-context stores by store key.
    std::mutex context_stores_mutex;
    std::map<std::string, sync::StorePtr> context_stores;

    // The start-up session restore has not finished yet.
    std::atomic<bool> resume_pending{true};

    // The user's instance lock, held from set-up on, or from the moment this instance takes over.
    InstanceLock instance_lock;
    // Another session of the user runs the program, which holds the instance lock: this instance
    // restores no session, runs no pass and refuses the commands that would write the stores,
    // the session or the installation, until that one ends and it takes the lock over. Goes
    // from true to false at most once.
    std::atomic<bool> other_session{false};
    // Why the last attempt to take the lock over failed (the lock call, or the thread that was to
    // wait for it), until an attempt finds the other instance running again or takes the lock;
    // the window and the tray say so meanwhile.
    std::mutex take_over_mutex;
    std::optional<std::string> take_over_failure;

    // A copy of the signed-in client, if any.
    std::optional<api::ApiClient> signed_in_client() const {
        std::shared_lock lock(session_mutex);
        return session;
    }
    void set_session(std::optional<api::ApiClient> client) {
        std::unique_lock lock(session_mutex);
        session = std::move(client);
    }
};

}  // namespace zorvik::app
