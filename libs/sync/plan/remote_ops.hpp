#pragma once

// The plan phases that change the drive service or forget stored state: folders created on
// the server for new local folders, local renames and moves repeated there, local deletions
// sent to the server's trash, and entries dropped. None of them ends the run except through
// cancellation; a failed action is counted, logged and passed over. A failed folder creation
// holds nothing back; a failed move, trash or ForgetEntry keeps its id in `failed_ids`, so that
// what the service did to the item meanwhile is read again at the next pass.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/model/actions.hpp"
#include "sync/model/engine.hpp"
#include "sync/plan/plan.hpp"

namespace zorvik::sync {

// The remote id of the folder holding `rel_path`: nothing for an item at the top of the sync
// root; "dossier parent inconnu: {}" when no entry holds the parent path; the store's text on
// a store failure.
std::expected<std::optional<std::string>, std::string> parent_remote_id(const SyncEngine& engine,
                                                                        std::string_view rel_path);

// Creates the folders on the server, parents first (sorted shallowest first, stably).
PhaseResult run_mkdir_remote_phase(PlanRun& run, std::vector<MkdirRemote> actions);
// Renames and/or moves each item on the server, then its entry and everything below it.
PhaseResult run_move_remote_phase(PlanRun& run, const std::vector<MoveRemote>& actions);
// Sends each item to the server's trash: actions below another one's path are dropped, the
// rest run deepest first. An item the server no longer has counts as trashed.
PhaseResult run_trash_remote_phase(PlanRun& run, std::vector<TrashRemote> actions);
// Drops each entry; no progress report, no counter. A failure keeps the id in `failed_ids`.
PhaseResult run_forget_entry_phase(PlanRun& run, const std::vector<ForgetEntry>& actions);

}  // namespace zorvik::sync
