#pragma once

// Local deletions that follow deletions on the server. Nothing is destroyed: unchanged items
// go into quarantine; content that changed since the last sync, or was never synchronised,
// stays where it is and is only forgotten by the store, so that the next pass sends it to the
// server again. The one thing removed outright is a folder just emptied into quarantine.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sync/model/actions.hpp"
#include "sync/model/engine.hpp"
#include "sync/plan/plan.hpp"

namespace zorvik::sync {

// Whether anything inside the local folder must not be thrown away: a changed or untracked
// file, a link, a name that is not valid text, or any error met on the way. `folder_path` is
// the folder below the sync root (relative, or joined to the root's path); `rel_path` is the
// same place as a relative path, for the store lookups.
bool subtree_has_local_changes(const SyncEngine& engine, std::string_view folder_path, std::string_view rel_path);

// Empties a folder into quarantine, leaving in place what must stay (changed or untracked
// files, links, names that are not text), and removes the folder when nothing stayed. True
// when everything went; the text of the first failure otherwise (what was already moved
// stays in quarantine).
std::expected<bool, std::string> remove_local_tree(const SyncEngine& engine, std::string_view folder_path,
                                                   std::string_view rel_path);

// The DeleteLocal phase. Actions covered by the deletion of an ancestor in the same list are
// dropped, the rest run deepest first. Ends the run on a store failure before the local work
// (reading the entry at the path, dropping the row of a path taken over) and on cancellation.
PhaseResult run_delete_local_phase(PlanRun& run, std::vector<DeleteLocal> actions);

}  // namespace zorvik::sync
