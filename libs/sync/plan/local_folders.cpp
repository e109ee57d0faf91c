/*
 * Creates local folders, and adopts files whose two sides already match, keeping tracked entries
 * in step with the disk. Both phases take their actions one at a time and share the PlanRun, which
 * carries the inventory, the counters and the failed ids. For a folder, a non-folder in the way is
 * cleared first, then the folder is made, and only then is its row written. An unexpected result
 * ends the run, while an action marked with run.fail lets the loop go on.
 */
#include "sync/plan/local_folders.hpp"

#include <spdlog/logger.h>

#include "sync/plan/quarantine.hpp"
#include "sync/root/names.hpp"
#include "sync/root/sync_root.hpp"
#include "sync/store/entries.hpp"

namespace zorvik::sync {

namespace {

constexpr std::string_view kPathHeldText = "chemin occupé par un autre élément suivi — création reportée";

// An absent view stays absent rather than becoming an empty string, and the copy lets the row
// outlive the text the view points into.
std::optional<std::string> optional_text(const std::optional<std::string_view>& view) {
    if (!view) return std::nullopt;
    return std::string(*view);
}

TrackedEntry folder_row(const MkdirLocal& action, const RemoteItem& item) {
    TrackedEntry row;
    row.remote_id = action.remote_id;
    row.item_type = "folder";
    row.parent_remote_id = optional_text(item.parent_id);
    row.name = std::string(item.name);
    row.rel_path = action.rel_path;
    row.remote_updated_at = std::string(item.updated_at);
    row.status = "synced";
    return row;
}

// Next means the action is over and already marked as failed; MakeFolder means the path is free
// for the folder.
enum class Clearing { Next, MakeFolder };

// A non-folder stands where the folder must go: it is quarantined unless it is the tracked
// copy of another remote item that is still live.
std::expected<Clearing, std::string> clear_the_way(PlanRun& run, const MkdirLocal& action) {
    auto occupant = get_entry_by_rel_path(*run.engine.store, action.rel_path);
    if (!occupant) return std::unexpected(format_db_error(occupant.error()));
    if (*occupant && (*occupant)->remote_id != action.remote_id) {
        const RemoteItem* other = run.remote.find((*occupant)->remote_id);
        if (other && !other->deleted) {
            run.fail(action.remote_id);
            return Clearing::Next;
        }
    }
    auto root = sync_root_dir(run.engine);
    if (!root) return std::unexpected(std::move(root.error().text));
    // The path is looked at once more after the store lookup: an occupant that vanished meanwhile
    // leaves nothing to quarantine, so the way counts as cleared.
    auto again = stat_in_root(**root, action.rel_path);
    if (!again) {
        if (again.error().is_not_found()) return Clearing::MakeFolder;
        return std::unexpected(std::move(again.error().text));
    }
    if (auto moved = quarantine_local_copy(run.engine, action.rel_path); !moved) {
        return std::unexpected(std::move(moved.error().text));
    }
    return Clearing::MakeFolder;
}

// An empty success covers both a made folder and an action given up through run.fail; only an
// unexpected result stops the actions that follow.
PhaseResult make_local_folder(PlanRun& run, const MkdirLocal& action) {
    if (auto reported = run.report(action.rel_path); !reported) return reported;

    auto root = sync_root_dir(run.engine);
    if (!root) return std::unexpected(std::move(root.error().text));
    auto found = stat_in_root(**root, action.rel_path);
    // A failed look, a missing path included, is not judged here: it goes on to
    // ensure_root_folder, whose own error then fails the action.
    if (found && !found->is_dir()) {
        auto cleared = clear_the_way(run, action);
        if (!cleared) return std::unexpected(std::move(cleared.error()));
        if (*cleared == Clearing::Next) return {};
    }

    root = sync_root_dir(run.engine);
    if (!root) return std::unexpected(std::move(root.error().text));
    if (auto made = ensure_root_folder(**root, action.rel_path); !made) {
        engine_log()->warn("mkdir {}: {}", action.rel_path, made.error().text);
        run.fail(action.remote_id);
        return {};
    }

    const RemoteItem* item = run.remote.find(action.remote_id);
    // Without the inventory item there is no name, parent or stamp for a row, so the folder is
    // counted as created but stays unrecorded.
    if (!item) {
        ++run.stats.folders_created;
        return {};
    }
    // The row of another item the server still has stays: that item is live and only its local
    // move is pending (it failed, or comes later). The folder is recorded in a later pass.
    auto holder = get_entry_by_rel_path(*run.engine.store, action.rel_path);
    if (!holder) return std::unexpected(format_db_error(holder.error()));
    if (*holder && (*holder)->remote_id != action.remote_id) {
        const RemoteItem* other = run.remote.find((*holder)->remote_id);
        if (other && !other->deleted) {
            engine_log()->warn("mkdir {}: {}", action.rel_path, kPathHeldText);
            run.fail(action.remote_id);
            return {};
        }
        // The holder's item is deleted or unknown to the inventory, so its row gives up the path
        // before the new row claims it; the reverse order would put two rows on one path.
        if (auto deleted = delete_entry(*run.engine.store, (*holder)->remote_id); !deleted) {
            return std::unexpected(format_db_error(deleted.error()));
        }
    }
    if (auto written = upsert_entry(*run.engine.store, folder_row(action, *item)); !written) {
        return std::unexpected(format_db_error(written.error()));
    }
    ++run.stats.folders_created;
    return {};
}

}  // namespace

// An empty result means success here, the reverse of the functions returning std::expected. A row
// already held by `remote_id` is kept, because commit_synced_file_entry then rewrites it.
std::optional<std::string> evict_stale_entry_at_path(const SyncEngine& engine, std::string_view rel_path,
                                                     std::string_view remote_id) {
    auto occupant = get_entry_by_rel_path(*engine.store, rel_path);
    if (!occupant) return format_db_error(occupant.error());
    if (*occupant && (*occupant)->remote_id != remote_id) {
        if (auto deleted = delete_entry(*engine.store, (*occupant)->remote_id); !deleted) {
            return format_db_error(deleted.error());
        }
    }
    return std::nullopt;
}

std::optional<std::string> commit_synced_file_entry(const SyncEngine& engine, std::string_view remote_id,
                                                    const RemoteItem& remote_item, std::string_view rel_path,
                                                    std::optional<std::string> local_hash,
                                                    const std::optional<LocalFileMetadata>& local) {
    if (auto evicted = evict_stale_entry_at_path(engine, rel_path, remote_id)) return evicted;

    TrackedEntry row;
    row.remote_id = std::string(remote_id);
    row.item_type = "file";
    row.parent_remote_id = optional_text(remote_item.parent_id);
    row.name = std::string(remote_item.name);
    row.rel_path = std::string(rel_path);
    if (local) {
        row.size_bytes = static_cast<std::int64_t>(local->size);
        row.local_size = row.size_bytes;
        row.local_mtime_ns = local->mtime_ns;
    }
    row.remote_updated_at = std::string(remote_item.updated_at);
    // This line must come before the next, which moves local_hash away. With a remote hash "a" and
    // no local one both columns hold "a"; with only a local "b" both hold "b"; with neither both
    // stay empty.
    row.remote_hash = remote_item.hash ? optional_text(remote_item.hash) : local_hash;
    row.local_hash = local_hash ? std::move(local_hash) : optional_text(remote_item.hash);
    row.status = "synced";

    if (auto written = upsert_entry(*engine.store, row); !written) return format_db_error(written.error());
    return std::nullopt;
}

PhaseResult run_mkdir_local_phase(PlanRun& run, std::vector<MkdirLocal> actions) {
    sort_shallowest_first(actions, [](const MkdirLocal& a) -> std::string_view { return a.rel_path; });
    for (const MkdirLocal& action : actions) {
        if (auto done = make_local_folder(run, action); !done) return done;
    }
    return {};
}

PhaseResult run_adopt_converged_phase(PlanRun& run, const std::vector<AdoptConverged>& actions) {
    for (const AdoptConverged& action : actions) {
        if (run.failed_before(action.remote_id)) continue;
        if (auto reported = run.report(action.rel_path); !reported) return reported;
        const RemoteItem* item = run.remote.find(action.remote_id);
        if (!item) continue;
        // Both sides hold the same content, so the server's hash is passed as the local one too. A
        // store failure here only fails this action, unlike in the folder phase.
        if (auto failure = commit_synced_file_entry(run.engine, action.remote_id, *item, action.rel_path,
                                                    optional_text(item->hash), action.seen)) {
            engine_log()->warn("adoption {}: {}", action.rel_path, *failure);
            run.fail(action.remote_id);
            continue;
        }
        ++run.stats.adopted;
    }
    return {};
}

}  // namespace zorvik::sync
