#pragma once

// Local folders that exist on the server, files adopted when both sides converged, and the
// writers of tracked entries that adoption and the transfers share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/model/actions.hpp"
#include "sync/model/engine.hpp"
#include "sync/model/inventory.hpp"
#include "sync/plan/plan.hpp"

namespace zorvik::sync {

// Makes sure no tracked entry other than the one of `remote_id` holds `rel_path`: a row of
// another id there is deleted (that row alone, never the rows below it). The store's error
// text on failure.
std::optional<std::string> evict_stale_entry_at_path(const SyncEngine& engine, std::string_view rel_path,
                                                     std::string_view remote_id);

// Records the file at `rel_path` as in sync with the remote item: the remote item's name, parent
// and version, the hashes (each column falls back on the other hash) and `local`, the size and
// time the file had when its content was found to be the one hashed (null when none is given).
// The file is not looked at again: a size and time taken later could belong to an edit made
// since, and the entry would then pass that edit for the synced content. Evicts a stale entry at
// the path first. The text of the first failure; steps before it stay done.
std::optional<std::string> commit_synced_file_entry(const SyncEngine& engine, std::string_view remote_id,
                                                    const RemoteItem& remote_item, std::string_view rel_path,
                                                    std::optional<std::string> local_hash,
                                                    const std::optional<LocalFileMetadata>& local);

// Creates each folder, parents first (the list is sorted shallowest first, stably), and
// records it in sync.
// A non-folder standing in the way goes into quarantine, unless it is the tracked copy of
// another live remote item, in which case the action fails untouched. A folder whose path the
// row of another live remote item holds is made but not recorded, and the action fails: that
// row is never dropped while its item lives. Ends the run on an unavailable sync root, a store
// failure or a failed quarantine.
PhaseResult run_mkdir_local_phase(PlanRun& run, std::vector<MkdirLocal> actions);

// Rewrites the entry of each file that changed on both sides to the same content, with the size
// and time the scan saw it at: nothing is transferred. Never ends the run except on cancellation.
PhaseResult run_adopt_converged_phase(PlanRun& run, const std::vector<AdoptConverged>& actions);

}  // namespace zorvik::sync
