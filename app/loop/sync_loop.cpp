/*
 * Runs the background synchronisation: waits for a request, a file change or a deadline, decides
 * whether to ask for a scan, then runs one pass over the accepted spaces. A pass holds
 * `sync_lock`, restores the account if needed, reads its conditions and gives each space an
 * engine, one after the other. The results are gathered into one published status, and they also
 * set the delay before the next pass. Exceptions are caught at three levels: around one space,
 * around one iteration and around the whole loop.
 */
#include "app/loop/sync_loop.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "api/api_error.hpp"
#include "api/client.hpp"
#include "api/log.hpp"
#include "app/account.hpp"
#include "app/context_stores.hpp"
#include "app/contexts.hpp"
#include "app/env_text.hpp"
#include "app/errors.hpp"
#include "app/loop/publish.hpp"
#include "app/thread_barrier.hpp"
#include "sync/pass/sync_pass.hpp"
#include "sync/root/internal_error.hpp"
#include "sync/store/entries.hpp"
#include "sync/store/settings.hpp"
#include "sync/root/rfc3339.hpp"

namespace zorvik::app {

namespace {

constexpr std::string_view kTarget = "zorvik_drive_lib::sync_loop";
constexpr std::string_view kDefaultDeviceName = "cet appareil";

// A setting that counts as true only when stored as "1"; missing values and store failures are false.
bool flag_setting(sync::SyncStore& store, std::string_view key) {
    auto value = sync::get_config(store, key);
    return value && *value && **value == "1";
}

// When all errors end with the same known sentence, that sentence is shown once, without the names
// of the spaces. Otherwise the errors are joined, leaving out one that repeats its neighbour: A,
// A, B gives "A · B", while A, B, A stays whole. Call it with at least one error, since `all_of`
// is true for an empty list.
std::string error_detail(const std::vector<std::string>& errors) {
    for (std::string_view sentence : {kNetworkSentence, kTwoFactorSentence}) {
        if (std::all_of(errors.begin(), errors.end(), [&](const std::string& e) { return e.ends_with(sentence); }))
            return std::string(sentence);
    }
    std::string joined;
    const std::string* previous = nullptr;
    for (const std::string& text : errors) {
        if (previous != nullptr && *previous == text) continue;
        if (previous != nullptr) joined += " · ";
        joined += text;
        previous = &text;
    }
    return joined;
}

std::optional<std::string> run_hostname() {
    FILE* pipe = ::popen("hostname 2>/dev/null", "r");
    if (pipe == nullptr) return std::nullopt;
    std::string output;
    char buffer[256];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = ::pclose(pipe);
    // The shell answers 127 when the command cannot be found: the command did not run.
    if (status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == 127)) return std::nullopt;
    // Any other exit status is accepted with whatever was printed; an empty output leads to the
    // default name.
    return output;
}

}  // namespace

std::string device_name_from_hostname_output(std::string_view output) {
    // The empty answer, here and for blank output, makes `find_device_name` take the default name.
    if (!api::is_valid_utf8(output)) return {};
    constexpr std::string_view kBlank = " \t\n\r\f\v";
    const auto first = output.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    // In " mac.local\n" the first kept position is 1 and the last is 9: 9 characters, "mac.local",
    // which the next step cuts to "mac".
    output = output.substr(first, output.find_last_not_of(kBlank) - first + 1);
    while (output.ends_with(".local")) output.remove_suffix(std::string_view(".local").size());
    return std::string(output);
}

std::string find_device_name() {
    std::optional<std::string> name = env_text("HOSTNAME");
    if (!name) name = env_text("COMPUTERNAME");
    // The command runs only when neither variable gives a name. A name from the environment is
    // used as it is, without the trimming applied to the command's output.
    if (!name) {
        if (auto output = run_hostname()) name = device_name_from_hostname_output(*output);
    }
    if (!name || name->empty()) return std::string(kDefaultDeviceName);
    return *name;
}

std::expected<sync::SyncRoot, std::string> open_root_handle(const std::string& root_path) {
    const auto failed = [](std::string_view reason) {
        return std::unexpected(fmt::format("miroir inaccessible: {}", reason));
    };
    std::filesystem::path path(root_path);
    // A trailing separator names the same folder.
    if (!path.has_filename()) path = path.parent_path();
    const std::filesystem::path name = path.filename();
    const std::filesystem::path parent = path.parent_path();
    // The opening below needs a parent and a plain name: "/" has no name, "docs" has no parent,
    // and the last part of "/a/.." is not the name of the folder it leads to.
    if (name.empty() || name == "." || name == ".." || parent.empty() || path == path.root_path())
        return failed("racine de volume interdite");

    // O_NOFOLLOW concerns only the last part of a path. Opening in two steps applies it to the
    // parent and to the folder itself.
    const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent_fd < 0) return failed(std::strerror(errno));
    const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved at once, because the close that follows may change errno.
    const int open_errno = errno;
    ::close(parent_fd);
    if (fd < 0) return failed(std::strerror(open_errno));
    return sync::SyncRoot{root_path, sync::FileHandle(fd)};
}

// Refused spaces alone are enough for a pass: it then starts no engine, but reports the refusals
// as errors.
bool PassConditions::pass_runs() const {
    return client && onboarding_done && !paused && !(contexts.accepted.empty() && contexts.refused.empty());
}

// When the store cannot be read, both flags are false, and the missing onboarding flag keeps the
// pass from running.
PassConditions read_pass_conditions(AppState& state) {
    PassConditions conditions;
    conditions.paused = flag_setting(*state.app_store, kPausedKey);
    conditions.onboarding_done = flag_setting(*state.app_store, kOnboardingDoneKey);
    conditions.contexts = load_active_contexts(state);
    conditions.client = state.signed_in_client();
    return conditions;
}

// The order of the tests counts: without a client the status is "signed_out" even when paused.
// "idle" is left for an unfinished onboarding or for no space at all.
void publish_coming_status(AppState& state, AppHandle& handle) {
    const PassConditions conditions = read_pass_conditions(state);
    if (conditions.pass_runs()) {
        publish_status(state, handle, "syncing");
    } else if (!conditions.client) {
        publish_status(state, handle, "signed_out");
    } else if (conditions.paused) {
        publish_status(state, handle, "paused");
    } else {
        publish_status(state, handle, "idle");
    }
}

SyncLoop::SyncLoop(AppState& state, AppHandle& handle, SyncLoopOptions options)
    : state_(state), handle_(handle), options_(std::move(options)), retry_delay_(options_.timings.base_delay) {
    // Each hook left empty gets the program's real function, so the code below calls them without
    // a test.
    if (!options_.pass) options_.pass = [](sync::SyncEngine& engine) { return sync::sync_once(engine); };
    if (!options_.restore) options_.restore = [](AppState& s) { return load_account(s); };
    if (!options_.now) options_.now = &std::chrono::steady_clock::now;
    if (!options_.device_name) options_.device_name = &find_device_name;
}

WakeSource SyncLoop::wait() {
    // A file put off while it was being written sends no further change once it settles: the
    // loop looks again once the settle delay has passed.
    const bool settling = std::exchange(settle_wake_, false);
    const auto delay = settling ? std::min(retry_delay_, options_.timings.upload_settle_delay) : retry_delay_;
    // The wait follows the real steady clock; `options_.now` serves the scan decision alone.
    const auto deadline = std::chrono::steady_clock::now() + delay;
    // While backing off, file changes stay pending until a wait at the base delay.
    std::optional<std::size_t> woken =
        retry_delay_ == options_.timings.base_delay
            ? Notify::wait_any({state_.sync_wake.get(), state_.watch_wake.get()}, deadline)
            : Notify::wait_any({state_.sync_wake.get()}, deadline);
    if (!woken) return settling ? WakeSource::Settled : WakeSource::Timer;
    // `sync_wake` is first in both lists, so position 0 means the same whichever wait was made.
    return *woken == 0 ? WakeSource::SyncWake : WakeSource::WatchWake;
}

bool SyncLoop::decide_scan(WakeSource source) {
    const auto now = options_.now();
    // A timer wake-up scans only once `scan_interval` has gone by; any other source scans at once,
    // as does the first call. Each scan restarts the interval, whatever caused it.
    const bool scan = source != WakeSource::Timer || !last_scan_at_ || now - *last_scan_at_ >= options_.timings.scan_interval;
    if (scan) last_scan_at_ = now;
    return scan;
}

// With a base of 30 s and a limit of 300 s, for example, failures in a row would give 60, 120, 240
// and then 300 s.
void SyncLoop::back_off() { retry_delay_ = std::min(retry_delay_ * 2, options_.timings.max_delay); }

void SyncLoop::run_pass(bool scan_requested) {
    std::lock_guard sync_guard(state_.sync_lock);
    // Cleared under the lock, so a cancellation raised before this point does not touch this pass.
    state_.cancel_flag->store(false);
    sync::SyncStore& app_store = *state_.app_store;

    bool restored = false;
    if (!state_.signed_in_client()) {
        if (auto account = sync::get_config(app_store, "keychain_account"); account && *account) {
            auto restore = options_.restore(state_);
            // Three outcomes: an error ends the pass and lengthens the delay, true announces the
            // restored account, and false leaves the decision to the conditions read below.
            if (!restore) {
                publish_status(state_, handle_, "error", user_error_text(restore.error()));
                back_off();
                return;
            }
            restored = *restore;
            if (restored) (void)handle_.emit(kStatusChangedEvent, std::nullopt);
        }
    }

    // Read after the restoration, so that a client it has just set counts.
    const PassConditions conditions = read_pass_conditions(state_);
    const ActiveContexts& contexts = conditions.contexts;
    const std::optional<api::ApiClient>& client = conditions.client;

    if (!conditions.pass_runs()) {
        // An account restored here was announced without a status; say what holds now.
        if (conditions.paused || restored) publish_coming_status(state_, handle_);
        // Nothing failed here, and `wait` listens to file changes only at the base delay.
        retry_delay_ = options_.timings.base_delay;
        return;
    }

    publish_status(state_, handle_, "syncing");
    const auto log = log::get(kTarget);
    std::vector<std::string> errors;
    // One error for each refused space, before any space runs: the choice of delay at the end
    // compares the total with this number.
    for (const auto& [context, reason] : contexts.refused) {
        errors.push_back(fmt::format(
            "{} : dossier de synchronisation refusé : {} Modifiez son emplacement dans les réglages.", context.name,
            reason));
    }
    std::uint64_t item_errors = 0;
    std::optional<SyncGuard> guard;
    bool session_expired = false;
    bool needs_2fa = false;
    bool storage_full = false;

    for (const SyncContext& context : contexts.accepted) {
        auto store = open_context_store(state_, context);
        if (!store) {
            log->warn("base d'état inaccessible ({}): {}", context.name, store.error());
            errors.push_back(fmt::format("{} : {}", context.name, user_error_text(store.error())));
            continue;
        }
        // A missing folder is made only for a space that tracks nothing yet: once items are
        // tracked, a missing folder is a disk that is not there, which the pass reports.
        if (auto tracked = sync::has_entries(**store); tracked && !*tracked) {
            std::error_code ec;
            // A folder that already exists is not an error for this call.
            std::filesystem::create_directories(context.root_path, ec);
            if (ec) {
                errors.push_back(fmt::format("{} : dossier inaccessible ({})", context.name, ec.message()));
                continue;
            }
        }

        std::expected<sync::ApplyStats, std::string> outcome;
        {
            // The block ends the engine's life, and with it its hold on the store and the folder,
            // before the outcome is handled and the next space is opened.
            sync::SyncEngine engine;
            engine.client = api::with_tenant(*client, context.slug);
            engine.root_path = context.root_path;
            engine.device_name = options_.device_name();
            // Not tested here: the handle or the reason for its absence goes to the pass as it is.
            engine.root = open_root_handle(context.root_path);
            engine.upload_settle_delay = options_.timings.upload_settle_delay;
            engine.retry_base_delay = std::chrono::seconds(30);
            engine.store = std::move(*store);
            engine.progress = on_sync_progress(state_, handle_);
            engine.cancel_flag = state_.cancel_flag;
            engine.scan_requested = scan_requested;
            // What escapes a pass fails that pass only: the other spaces still run, and the
            // loop backs off instead of ending with the program at every start.
            try {
                outcome = options_.pass(engine);
            } catch (...) {
                outcome = std::unexpected(sync::internal_error_text());
            }
        }

        if (outcome) {
            const sync::ApplyStats& s = *outcome;
            if (s.downloaded + s.uploaded + s.folders_created + s.moved + s.deleted + s.conflicts > 0) {
                log->info("sync {}: {}↓ {}↑ {} dossiers, {} déplacés, {} supprimés, {} conflits, {} erreurs",
                          context.name, s.downloaded, s.uploaded, s.folders_created, s.moved, s.deleted,
                          s.conflicts, s.failed);
            }
            item_errors += s.failed;
            // One space with unsettled files is enough to shorten the next wait; a later space
            // does not reset the flag.
            if (s.unsettled > 0) settle_wake_ = true;
            continue;
        }
        const std::string& e = outcome.error();
        // Tested before the error text, so that a pass that failed because it was cancelled is not
        // reported as an error.
        if (state_.cancel_flag->load()) break;
        // Failures are told apart by a piece of their text: whoever rewords one of these messages
        // must change the test here too. The spaces share one client, so after an expired session
        // the rest are not tried.
        if (e.contains("session expirée")) {
            log->warn("session invalide, reconnexion requise");
            session_expired = true;
            break;
        }
        if (e.contains("suspendue par sécurité")) {
            log->warn("garde anti-suppression ({}): {}", context.name, e);
            // The status has room for one guard: the first is kept, later ones are only logged. A
            // guard is not added to `errors`, and the other spaces still run.
            if (!guard) guard = SyncGuard{context.slug, context.name, e};
            continue;
        }
        log->warn("cycle de sync échoué ({}): {}", context.name, e);
        if (e.contains("Vérification 2FA requise")) needs_2fa = true;
        if (is_storage_full(e)) storage_full = true;
        errors.push_back(fmt::format("{} : {}", context.name, user_error_text(e)));
    }

    // Also catches a cancellation raised while the last space was succeeding. Neither a final
    // status nor a notification goes out, and what was notified before is kept.
    if (state_.cancel_flag->load()) {
        retry_delay_ = options_.timings.base_delay;
        return;
    }

    if (session_expired) {
        // The session is dropped before the event and the status go out, so that a reader of the
        // state who reacts to them finds it signed out.
        state_.set_session(std::nullopt);
        (void)handle_.emit(kStatusChangedEvent, std::nullopt);
        publish_status(state_, handle_, "signed_out", std::string(kSessionExpiredDetail));
        retry_delay_ = options_.timings.expired_delay;
        // One notification for a run of expired passes; the flag falls when a pass gets beyond
        // this branch.
        if (!expired_notified_) {
            show_notification(handle_, "Zorvik Fichiers — session expirée",
                              "Reconnectez-vous pour reprendre la synchronisation de vos fichiers.");
            expired_notified_ = true;
        }
        return;
    }

    expired_notified_ = false;
    if (!errors.empty()) {
        publish_status(state_, handle_, "error", error_detail(errors), std::nullopt, guard, needs_2fa);
        // With two refused spaces, two errors mean refusals only, and the base delay stays; a
        // third error means that a space really failed, and the delay grows. A guard lengthens it
        // in either case.
        if (errors.size() > contexts.refused.size() || guard) {
            back_off();
        } else {
            retry_delay_ = options_.timings.base_delay;
        }
    } else if (guard) {
        // No detail text: the guard carries its own message.
        publish_status(state_, handle_, "error", std::nullopt, std::nullopt, guard, needs_2fa);
        back_off();
    } else if (item_errors > 0) {
        // Failed items leave the delay at its base, but the time of the last successful sync does
        // not move.
        publish_status(state_, handle_, "error", fmt::format("{} élément(s) en erreur", item_errors));
        retry_delay_ = options_.timings.base_delay;
    } else {
        (void)sync::set_config(app_store, "last_successful_sync", sync::rfc3339_utc(std::chrono::system_clock::now()));
        // `publish_status` reads the last successful time back from the store, which is why it is
        // written first.
        publish_status(state_, handle_, "idle");
        retry_delay_ = options_.timings.base_delay;
    }

    if (!guard) {
        // A pass without a guard forgets the last one, so a suspension that returns is notified
        // again; a guard on the slug already notified stays silent.
        notified_guard_.reset();
    } else if (!notified_guard_ || *notified_guard_ != guard->slug) {
        show_notification(handle_, "Zorvik Fichiers — synchronisation suspendue",
                          fmt::format("Espace « {} » : suspension de sécurité (dossier local vide alors que des "
                                      "éléments sont attendus). Ouvrez Zorvik Fichiers pour resynchroniser.",
                                      guard->name));
        notified_guard_ = guard->slug;
    }
    if (storage_full && !storage_notified_) {
        show_notification(handle_, "Zorvik Fichiers — stockage plein",
                          "Stockage plein — libérez de l'espace ou gérez votre stockage sur le web.");
    }
    // Follows each pass that gets here: full storage is notified again only after a pass that did
    // not meet it.
    storage_notified_ = storage_full;
}

void SyncLoop::run_guarded(bool scan_requested) {
    try {
        run_pass(scan_requested);
    } catch (...) {
        // Outside the passes themselves (a store, the publication): the iteration counts as a
        // failed pass, and the loop goes on.
        try {
            const std::string text = sync::internal_error_text();
            log::get(kTarget)->error("cycle de sync échoué: {}", text);
            publish_status(state_, handle_, "error", user_error_text(text));
        } catch (...) {
        }
        // Outside the inner try, so the delay grows even when the report itself throws.
        back_off();
    }
}

// A stop request does not cut a wait short: notify `sync_wake` after it, or the loop ends only at
// its next wake-up or deadline. The second test keeps that wake-up from starting one more pass.
void SyncLoop::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        const WakeSource source = wait();
        if (stop.stop_requested()) break;
        run_guarded(decide_scan(source));
    }
}

void SyncLoop::run_forever() {
    // The wait comes first, so the first pass follows a wake-up or the base delay.
    for (;;) run_guarded(decide_scan(wait()));
}

void run_sync_thread(AppState& state, AppHandle& handle) {
    // What escapes the loop itself (its set-up, its waits) is published as a failed pass, and a
    // new loop starts after the longest back-off.
    for (;;) {
        keep_running(
            "boucle de synchronisation",
            [&] {
                // A new loop begins with the base delay and no scan time, so its first pass scans.
                SyncLoop loop(state, handle, SyncLoopOptions{});
                loop.run_forever();
            },
            [&](const std::string& text) { publish_status(state, handle, "error", user_error_text(text)); },
            pause_of(SyncLoopTimings{}.max_delay));
    }
}

}  // namespace zorvik::app
