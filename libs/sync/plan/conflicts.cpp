/*
 * Settles files changed on both sides by moving the local version out of the way first and then
 * downloading the server's version to the freed path. The phase loop asks the retry gate whether
 * an action may run, picks the read-only or the writable way, and turns the outcome into a cleared
 * or a recorded retry record. The two resolvers only answer success or a failure text; counters
 * and failed ids are changed in the loop alone.
 */
#include "sync/plan/conflicts.hpp"

#include <spdlog/spdlog.h>

#include <string>

#include "sync/plan/conflict_name.hpp"
#include "sync/plan/quarantine.hpp"
#include "sync/plan/transfers.hpp"
#include "sync/root/sync_root.hpp"
#include "sync/store/retry.hpp"
#include "sync/store/settings.hpp"
#include "sync/transfer/transfer_gate.hpp"

namespace zorvik::sync {

namespace {

using Outcome = std::expected<void, std::string>;

// The local edit of an item the account may only read goes into quarantine; the server's
// version is downloaded in its place.
Outcome resolve_read_only(const SyncEngine& engine, const RemoteInventory& remote, const Conflict& action) {
    auto root = sync_root_dir(engine);
    if (!root) return std::unexpected(std::move(root.error().text));
    // A missing file is accepted: there is nothing to keep, and an earlier attempt may have moved
    // it to quarantine before its download failed. Any other stat error stops here, before the
    // download could replace an edit that was not saved.
    if (auto local = stat_in_root(**root, action.rel_path)) {
        if (auto kept = quarantine_local_copy(engine, action.rel_path); !kept) {
            return std::unexpected(std::move(kept.error().text));
        }
    } else if (!local.error().is_not_found()) {
        return std::unexpected(std::move(local.error().text));
    }
    if (auto downloaded = run_download_action(engine, remote, action.remote_id, action.rel_path, action.remote_hash);
        !downloaded) {
        return downloaded;
    }
    // The only trace of where the local edit went: its failure fails the action.
    if (auto logged = log_activity(*engine.store, "conflict", action.rel_path, std::nullopt, kReadOnlyConflictDetail);
        !logged) {
        return std::unexpected(format_db_error(logged.error()));
    }
    return {};
}

// The local version becomes a conflict copy beside the file and is sent as a new file; the
// server's version is downloaded at the path.
Outcome resolve_writable(const SyncEngine& engine, const RemoteInventory& remote, const Conflict& action) {
    // Each call gives a new name, so it is made once and shared by the rename, the upload and the
    // activity rows.
    const std::string copy = conflict_copy_name(engine, action.rel_path);
    auto root = sync_root_dir(engine);
    if (!root) return std::unexpected(std::move(root.error().text));
    if (stat_in_root(**root, action.rel_path)) {
        // Must come before the download, which writes to the same path. If the rename fails, the
        // local version stays where it is and nothing is downloaded.
        if (auto renamed = rename_to_conflict_copy(**root, action.rel_path, copy); !renamed) {
            return std::unexpected(*conflict_copy_error_text(std::move(renamed.error())));
        }
    }
    if (auto downloaded = run_download_action(engine, remote, action.remote_id, action.rel_path, action.remote_hash);
        !downloaded) {
        return downloaded;
    }
    if (auto uploaded = run_upload_action(engine, copy, std::nullopt, std::nullopt); !uploaded) {
        const UploadError& error = uploaded.error();
        // A rejected upload does not fail the conflict: both versions are already on disk, so the
        // refusal is only noted as a "blocked" row for the copy. Other upload errors fail the
        // action, with the copy left in place.
        if (error.kind != UploadError::Kind::Rejected) {
            return std::unexpected("upload copie de conflit: " + debug_text(error));
        }
        (void)log_activity(*engine.store, "blocked", copy, "up", error.text);
    }
    (void)log_activity(*engine.store, "conflict", action.rel_path, std::nullopt, copy);
    return {};
}

}  // namespace

PhaseResult run_conflict_phase(PlanRun& run, std::vector<Conflict> actions) {
    const SyncEngine& engine = run.engine;
    for (const Conflict& action : actions) {
        auto gate = transfer_retry_gate(engine, SyncAction(action), run.remote);
        if (!gate) return std::unexpected(std::move(gate.error()));
        if (run.failed_before(action.remote_id)) continue;
        if (auto reported = run.report(action.rel_path); !reported) return reported;

        auto allowed = transfer_retry_allowed(*gate);
        if (!allowed) return std::unexpected(std::move(allowed.error()));
        // An action held back by the gate counts as failed for this run, but no new failure is
        // recorded for it.
        if (!*allowed) {
            run.fail(action.remote_id);
            continue;
        }

        // Read once per action, so the whole resolution follows one way even if the set changes
        // meanwhile.
        const bool read_only =
            engine.read_only_ids.read([&](const std::set<std::string>& ids) { return ids.contains(action.remote_id); });
        const Outcome outcome =
            read_only ? resolve_read_only(engine, run.remote, action) : resolve_writable(engine, run.remote, action);
        if (outcome) {
            if (auto cleared = clear_transfer_failure(*gate); !cleared) return std::unexpected(std::move(cleared.error()));
            ++run.stats.conflicts;
            continue;
        }
        if (auto recorded = record_transfer_failure(*gate); !recorded) {
            return std::unexpected(std::move(recorded.error()));
        }
        engine_log()->warn("conflit {}: {}", action.rel_path, outcome.error());
        run.fail(action.remote_id);
    }
    return {};
}

}  // namespace zorvik::sync
