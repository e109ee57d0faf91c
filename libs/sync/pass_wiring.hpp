#pragma once

// WIRING: the pass's calls into the move journal replay and plan execution go through here.
// Each stand-in below gives way to the real function (replay_local_move_journal, apply_plan)
// as soon as it is available; until then the stand-in keeps the pass buildable.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sync/actions.hpp"
#include "sync/engine.hpp"
#include "sync/inventory.hpp"
#include "sync/local_item.hpp"
#include "sync/pass_steps.hpp"

namespace zorvik::sync::wiring {

// WIRING: replay_local_move_journal(engine).
inline PassResult<> replay_moves(SyncEngine&) { return {}; }

// WIRING: apply_plan(plan, engine, inventory, stats).
inline PassResult<std::set<std::string>> execute_plan(std::vector<SyncAction> plan, SyncEngine& engine,
                                                      const RemoteInventory&, ApplyStats&) {
    if (!plan.empty()) return std::unexpected(std::string("exécution du plan indisponible"));
    if (auto done = report_progress(engine, "done", 0, 0); !done) return std::unexpected(std::move(done.error()));
    return std::set<std::string>{};
}

}  // namespace zorvik::sync::wiring
