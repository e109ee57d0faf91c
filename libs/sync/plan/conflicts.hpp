#pragma once

// The Conflict phase of plan execution: a file changed both locally and on the server since it
// was last in sync. The server's version takes the path; the local version survives elsewhere:
// as a conflict copy beside it, sent to the server as a new file, or, when the account may only
// read the item, in the quarantine folder ".zorvik/trash", sent nowhere.

#include <string_view>
#include <vector>

#include "sync/model/actions.hpp"
#include "sync/plan/plan.hpp"

namespace zorvik::sync {

// Detail of the activity row of a read-only item whose local edit went into quarantine.
inline constexpr std::string_view kReadOnlyConflictDetail =
    "édition locale en lecture seule conservée dans .zorvik/trash";

// Runs the phase over its actions in plan order. An action whose remote id failed earlier in the
// run is skipped without a report. Building, reading, recording or clearing an action's retry
// record and the cancellation end the run; every other failure is recorded for the back-off,
// counted, and the phase goes on.
PhaseResult run_conflict_phase(PlanRun& run, std::vector<Conflict> actions);

}  // namespace zorvik::sync
