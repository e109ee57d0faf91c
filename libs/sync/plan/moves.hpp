#pragma once

// The MoveLocal phase of plan execution: local files and folders follow moves made on the
// server. A batch in which some move's destination is some move's source, or in which an item
// leaves a folder that moves too, goes through the local move journal (sync/plan/move_journal.hpp);
// every other move is carried out on its own, keeping whatever already stands at its
// destination as a conflict copy or in quarantine.

#include <span>
#include <string_view>
#include <vector>

#include "sync/model/actions.hpp"
#include "sync/plan/plan.hpp"

namespace zorvik::sync {

// Failure text of a move whose destination another tracked item holds.
inline constexpr std::string_view kDestinationTrackedText =
    "destination occupée par un autre fichier suivi — déplacement suspendu";

// Whether the batch forms a chain: some action's destination equals some action's source,
// byte for byte (one action with itself included).
bool local_moves_form_chain(std::span<const MoveLocal> actions);

// Whether the batch goes through the journal: it forms a chain, or some item moves out of a
// folder that moves too (or to another name inside it). Carried along by its folder first and
// moved on after, such an item would stand where no row says, should the pass stop between the
// two renames; the journal finishes the batch in the next pass. An item that goes where its
// folder's move carries it needs nothing more than its row.
bool local_moves_need_journal(std::span<const MoveLocal> actions);

// Runs the phase over its actions in plan order. A move already made here (nothing at its
// source, the item at its destination, which no other tracked item holds) only moves the store's
// rows, before the rest of the batch is looked at. An error (cancellation, or any failure while
// preparing, writing or replaying a journal) ends the run; every other failure of a move is
// counted, its remote id kept in the run's failed ids, and the phase goes on. A move whose
// destination the store would still give to another item once the moves have carried the rows
// along (an item moved or deleted here whose own action comes later) fails that way before
// anything moves, and waits for a later pass.
PhaseResult run_move_local_phase(PlanRun& run, std::vector<MoveLocal> actions);

// Carries the moves out one by one, shallowest destination first: folders before their
// descendants and before what moves into them. A failure stays inside its action; only a
// cancellation ends the run.
PhaseResult apply_direct_local_moves(PlanRun& run, std::vector<MoveLocal> actions);

}  // namespace zorvik::sync
