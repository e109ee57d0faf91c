#pragma once

// Plan execution: the actions of one pass carried out on disk, on the server and in the store
// in eleven fixed phases (folders, moves, adoptions, transfers, conflicts, deletions and
// forgotten entries), with a progress report and a cancellation check before each action.
//
// `PlanRun` is the bookkeeping of one run that every phase shares: the counters handed in by
// the pass, the progress counters and the remote ids whose remote-side change was not applied.
// A phase returns nothing on success, or the text of a failure that ends the whole run (the
// cancellation text among them); every other failure of an action is counted and passed over.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sync/model/actions.hpp"
#include "sync/model/engine.hpp"
#include "sync/model/inventory.hpp"

namespace spdlog {
class logger;
}

namespace zorvik::sync {

// Remote ids whose remote change a run did not apply, in id order; later phases skip their
// actions and the pass keeps their remote changes for the next one.
using FailedIds = std::set<std::string, std::less<>>;

// Nothing, or the text that ends the run.
using PhaseResult = std::expected<void, std::string>;

// The depth of a relative path: the number of its '/' characters.
std::size_t path_depth(std::string_view rel_path);

// The log target of plan execution ("zorvik_sync::engine").
std::shared_ptr<spdlog::logger> engine_log();

struct PlanRun {
    PlanRun(SyncEngine& engine, const RemoteInventory& remote, ApplyStats& stats, std::uint64_t total)
        : engine(engine), remote(remote), stats(stats), total(total) {}

    SyncEngine& engine;
    const RemoteInventory& remote;
    ApplyStats& stats;
    std::uint64_t total = 0;  // actions in the plan as handed in
    std::uint64_t done = 0;
    FailedIds failed_ids;

    // Counts one more action and reports it ("apply", done, total, current); the cancellation
    // text instead when the engine's cancel flag is set.
    PhaseResult report(std::string_view current);
    bool failed_before(std::string_view remote_id) const { return failed_ids.contains(remote_id); }
    // One failed action whose remote change was not applied: `failed` + 1 and the id kept.
    void fail(std::string_view remote_id);

    // Local moves carried out so far in this run: the item's path when the plan was made, and
    // where the move put it.
    std::map<std::string, std::string, std::less<>> local_moves;
    void record_local_move(std::string_view from_rel, std::string_view to_rel);
    // Where the item that stood at `rel_path` when the plan was made stands now: the path taken
    // through the local move of the deepest folder of it (or of the item itself) moved so far.
    std::string moved_path(std::string_view rel_path) const;
};

// Stable sort on the depth of each action's path, shallowest first.
template <class Action, class PathOf>
void sort_shallowest_first(std::vector<Action>& actions, PathOf path_of) {
    std::stable_sort(actions.begin(), actions.end(), [&](const Action& a, const Action& b) {
        return path_depth(path_of(a)) < path_depth(path_of(b));
    });
}

// Drops every action whose path lies strictly below the path of another action of the list
// (its ancestor's work covers it), then sorts the rest deepest first, stably.
template <class Action, class PathOf>
void prune_covered_deepest_first(std::vector<Action>& actions, PathOf path_of) {
    std::vector<std::string> paths;
    paths.reserve(actions.size());
    for (const Action& a : actions) paths.emplace_back(path_of(a));
    std::erase_if(actions, [&](const Action& a) {
        const std::string_view own = path_of(a);
        return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
            return own.size() > p.size() && own[p.size()] == '/' && own.starts_with(p);
        });
    });
    std::stable_sort(actions.begin(), actions.end(), [&](const Action& a, const Action& b) {
        return path_depth(path_of(a)) > path_depth(path_of(b));
    });
}

// Carries out the plan of one pass in its eleven phases: MkdirLocal, MkdirRemote, MoveLocal,
// MoveRemote, AdoptConverged, downloads, uploads, Conflict, TrashRemote, DeleteLocal and
// ForgetEntry. Each action is reported ("apply") before its work, after a check of the cancel
// flag; counters are added to `stats`, which keeps what was added when the run ends early.
// At the end the flag is checked once more and "done" is reported with done = total. The ids
// whose remote change was not applied, or the cancellation text or a fatal phase failure.
std::expected<FailedIds, std::string> apply_plan(SyncEngine& engine, std::vector<SyncAction> plan,
                                                 const RemoteInventory& remote, ApplyStats& stats);

}  // namespace zorvik::sync
