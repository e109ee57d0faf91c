#pragma once

// The sync thread and its loop: waits for the timer or a wake-up, then runs one pass per
// accepted space, publishes the outcome, chooses the next delay and raises the desktop
// notifications, each once per episode.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "app/app_handle.hpp"
#include "app/contexts.hpp"
#include "app/loop/status.hpp"
#include "app/state.hpp"
#include "sync/model/engine.hpp"
#include "sync/root/sync_root.hpp"

namespace zorvik::app {

// One pass of one space (the engine's pass): its counters or its failure text.
using SyncPass = std::function<std::expected<sync::ApplyStats, std::string>(sync::SyncEngine& engine)>;
// Restores the stored session when nobody is signed in; see `load_account`.
using AccountRestore = std::function<std::expected<bool, std::string>(AppState& state)>;

struct SyncLoopTimings {
    // Start value of the delay and its value after every outcome that does not back off.
    std::chrono::milliseconds base_delay = std::chrono::seconds(30);
    // Ceiling of the doubled delay.
    std::chrono::milliseconds max_delay = std::chrono::seconds(300);
    // Delay after an expired session.
    std::chrono::milliseconds expired_delay = std::chrono::seconds(300);
    // A timer wake-up asks for a local scan once the last scan request is this old.
    std::chrono::milliseconds scan_interval = std::chrono::seconds(300);
    // How long a local file must stay unchanged before it is uploaded; after a pass that put a
    // file off for that reason, the loop wakes once this long after it.
    std::chrono::milliseconds upload_settle_delay = std::chrono::seconds(2);
};

// Settled: the wake-up that follows a pass which put off a file still being written.
enum class WakeSource { Timer, SyncWake, WatchWake, Settled };

struct SyncLoopOptions {
    // Empty: `sync::sync_once`.
    SyncPass pass;
    // Empty: `load_account` with the system credential store.
    AccountRestore restore;
    SyncLoopTimings timings;
    // The monotonic clock of the scan decision; empty: steady_clock.
    std::function<std::chrono::steady_clock::time_point()> now;
    // Empty: `find_device_name`.
    std::function<std::string()> device_name;
};

inline constexpr std::string_view kNetworkSentence = "Impossible de joindre le serveur. Nouvelle tentative automatique.";
inline constexpr std::string_view kTwoFactorSentence =
    "Vérification requise — poursuivez la connexion dans votre navigateur.";
inline constexpr std::string_view kSessionExpiredDetail = "Session expirée — reconnectez-vous.";

// What decides whether the loop's next pass runs, read as the loop reads it: the signed-in
// client, the pause and onboarding settings ("1" only) and the enabled spaces.
struct PassConditions {
    std::optional<api::ApiClient> client;
    bool paused = false;
    bool onboarding_done = false;
    ActiveContexts contexts;

    // A client, onboarding done, not paused, and at least one enabled space (accepted or refused).
    bool pass_runs() const;
};
PassConditions read_pass_conditions(AppState& state);

// Publishes what holds until the loop's next pass: "syncing" when that pass will run, otherwise
// what keeps it from running: "signed_out" without a session, "paused", or "idle" when nothing
// is set up to synchronise. For the commands and tasks that change these conditions (resume,
// sign-in, the start-up restore), which hold `sync_lock`.
void publish_coming_status(AppState& state, AppHandle& handle);

class SyncLoop {
  public:
    SyncLoop(AppState& state, AppHandle& handle, SyncLoopOptions options);

    // Waits for the timer (the current delay, or the settle delay after a pass that put off a
    // file still being written), `sync_wake`, or `watch_wake` (only while the delay is at its
    // base value), and consumes the wake-up taken.
    WakeSource wait();
    // Whether the coming pass rescans the local folders; a scan request is remembered.
    bool decide_scan(WakeSource source);
    // One iteration after the wait: restore, checks, the passes and their outcome. A pass that
    // throws fails as "erreur interne: {}" with the exception's message.
    void run_pass(bool scan_requested);
    // `run_pass`, with whatever escapes it logged, published as an error and backed off.
    void run_guarded(bool scan_requested);

    // Waits and runs passes until a stop is requested (it is seen after the next wake-up).
    void run(std::stop_token stop);
    [[noreturn]] void run_forever();

    std::chrono::milliseconds retry_delay() const { return retry_delay_; }

  private:
    void back_off();
    void finish_outcome(bool scan_requested);

    AppState& state_;
    AppHandle& handle_;
    SyncLoopOptions options_;

    std::chrono::milliseconds retry_delay_;
    std::optional<std::chrono::steady_clock::time_point> last_scan_at_;
    // The last pass put off a file still being written: the next wait ends once it has settled.
    bool settle_wake_ = false;
    bool expired_notified_ = false;
    bool storage_notified_ = false;
    // The space whose safety suspension was notified last (the inner none is the personal space).
    std::optional<std::optional<std::string>> notified_guard_;
};

// The device name that conflict copies carry: HOSTNAME, else COMPUTERNAME (a set but empty
// variable counts), else the output of `hostname`; "cet appareil" when that gives nothing.
std::string find_device_name();
// The output of `hostname` as a device name: trimmed, without trailing ".local"; empty when
// the output is not UTF-8 text.
std::string device_name_from_hostname_output(std::string_view output);

// Opens the root folder through its parent without following links; the error is
// "miroir inaccessible: {}" with the reason ("racine de volume interdite" for a volume root).
std::expected<sync::SyncRoot, std::string> open_root_handle(const std::string& root_path);

// The body of the sync thread: runs the loop with the engine's pass for the rest of the
// process's life.
[[noreturn]] void run_sync_thread(AppState& state, AppHandle& handle);

}  // namespace zorvik::app
