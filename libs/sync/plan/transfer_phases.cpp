/*
 * Drives the transfer actions of a plan, with one pass over the whole action list for downloads
 * and another for uploads. Each action it handles goes through the same order: build the retry
 * gate, report progress, skip an item that failed earlier in the run, ask the gate whether the
 * transfer is due, run it, then clear or record its failure. A `continue` gives up one action
 * only, while a returned error ends the phase. Counters and failed remote ids live in the PlanRun,
 * which both phases read and change.
 */
#include "sync/plan/transfer_phases.hpp"

#include <spdlog/logger.h>

#include "sync/plan/transfers.hpp"
#include "sync/store/retry.hpp"
#include "sync/store/settings.hpp"
#include "sync/transfer/transfer_gate.hpp"

namespace zorvik::sync {

namespace {

// Points into the action it was taken from and owns nothing, so it must not outlive the plan's
// action list.
struct DownloadFields {
    const std::string* remote_id = nullptr;
    const std::string* rel_path = nullptr;
    const std::optional<std::string>* hash = nullptr;
};

// An action of any other kind gives nothing, which is how the download loop passes over the rest
// of the plan.
std::optional<DownloadFields> download_fields(const SyncAction& action) {
    if (const auto* a = std::get_if<DownloadNew>(&action)) return DownloadFields{&a->remote_id, &a->rel_path, &a->hash};
    if (const auto* a = std::get_if<DownloadEdit>(&action)) return DownloadFields{&a->remote_id, &a->rel_path, &a->hash};
    return std::nullopt;
}

// The path is borrowed from the action, but the two optionals are copies, because the upload loop
// moves them into the upload action.
struct UploadFields {
    const std::string* rel_path = nullptr;
    std::optional<std::string> remote_id;
    std::optional<std::string> expected_updated_at;
};

// A new upload leaves both optionals empty. That makes the action send a new file, and it also
// bypasses the check on remote items that failed before.
std::optional<UploadFields> upload_fields(const SyncAction& action) {
    if (const auto* a = std::get_if<UploadNew>(&action)) return UploadFields{&a->rel_path, std::nullopt, std::nullopt};
    if (const auto* a = std::get_if<UploadEdit>(&action)) {
        return UploadFields{&a->rel_path, a->remote_id, a->expected_updated_at};
    }
    return std::nullopt;
}

}  // namespace

PhaseResult run_download_phase(PlanRun& run, const std::vector<SyncAction>& actions) {
    for (const SyncAction& action : actions) {
        const auto fields = download_fields(action);
        if (!fields) continue;
        const std::string& remote_id = *fields->remote_id;
        const std::string& rel_path = *fields->rel_path;

        auto gate = transfer_retry_gate(run.engine, action, run.remote);
        if (!gate) return std::unexpected(std::move(gate.error()));
        if (auto reported = run.report(rel_path); !reported) return reported;
        // The earlier failure was dealt with where it happened, so this action adds no counter and
        // no retry record of its own.
        if (run.failed_before(remote_id)) continue;

        auto allowed = transfer_retry_allowed(*gate);
        if (!allowed) return std::unexpected(std::move(allowed.error()));
        if (!*allowed) {
            // Keeping the remote id makes later actions on the same item skip too, instead of
            // working on a file that was not fetched.
            run.fail(remote_id);
            continue;
        }

        auto done = run_download_action(run.engine, run.remote, remote_id, rel_path, *fields->hash);
        if (done) {
            if (auto cleared = clear_transfer_failure(*gate); !cleared) return std::unexpected(std::move(cleared.error()));
            ++run.stats.downloaded;
            continue;
        }
        // This comes before the failure is recorded: a transfer cut short by the user's stop would
        // otherwise get a retry record and be held back later.
        if (auto going_on = check_cancelled(run.engine); !going_on) return going_on;
        if (auto recorded = record_transfer_failure(*gate); !recorded) {
            return std::unexpected(std::move(recorded.error()));
        }
        engine_log()->warn("download {}: {}", rel_path, done.error());
        (void)log_activity_dedup(*run.engine.store, "error", rel_path, "down", done.error());
        run.fail(remote_id);
    }
    return {};
}

PhaseResult run_upload_phase(PlanRun& run, const std::vector<SyncAction>& actions) {
    for (const SyncAction& action : actions) {
        auto fields = upload_fields(action);
        if (!fields) continue;
        const std::string& rel_path = *fields->rel_path;

        auto gate = transfer_retry_gate(run.engine, action, run.remote);
        if (!gate) return std::unexpected(std::move(gate.error()));
        if (auto reported = run.report(rel_path); !reported) return reported;
        // Only an edit depends on an earlier phase's work on the same remote item.
        if (fields->remote_id && run.failed_before(*fields->remote_id)) continue;

        auto allowed = transfer_retry_allowed(*gate);
        if (!allowed) return std::unexpected(std::move(allowed.error()));
        if (!*allowed) {
            ++run.stats.failed;
            continue;
        }

        auto done = run_upload_action(run.engine, rel_path, std::move(fields->remote_id),
                                      std::move(fields->expected_updated_at));
        // A refused precondition clears the retry record just as a success does, so no back-off
        // delays the next pass in handling the conflict.
        if (done || done.error().kind == UploadError::Kind::Precondition) {
            if (auto cleared = clear_transfer_failure(*gate); !cleared) return std::unexpected(std::move(cleared.error()));
            if (done) {
                ++run.stats.uploaded;
            } else {
                // The server's copy changed: the next pass sees both sides changed.
                engine_log()->info("412 sur {} — conflit au prochain cycle", rel_path);
                ++run.stats.conflicts;
            }
            continue;
        }
        // As for downloads, a stop is told apart from a failure before any record or counter is
        // touched.
        if (auto going_on = check_cancelled(run.engine); !going_on) return going_on;
        const UploadError& error = done.error();
        // A file still being written is put off, not failed: a back-off would hold it long
        // after it settles.
        if (error.kind == UploadError::Kind::Unsettled) {
            ++run.stats.unsettled;
        } else if (auto recorded = record_transfer_failure(*gate); !recorded) {
            return std::unexpected(std::move(recorded.error()));
        }
        if (error.kind == UploadError::Kind::Rejected) {
            (void)log_activity_dedup(*run.engine.store, "blocked", rel_path, "up", error.text);
        } else {
            engine_log()->warn("upload {}: {}", rel_path, error.text);
            (void)log_activity_dedup(*run.engine.store, "error", rel_path, "up", error.text);
        }
        ++run.stats.failed;
    }
    return {};
}

}  // namespace zorvik::sync
