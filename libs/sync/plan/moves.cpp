#include "sync/plan/moves.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sync/model/rel_path.hpp"
#include "sync/plan/conflict_name.hpp"
#include "sync/plan/move_journal.hpp"
#include "sync/plan/quarantine.hpp"
#include "sync/root/name_folding.hpp"
#include "sync/root/sync_root.hpp"
#include "sync/store/entries.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::sync {

namespace {

using Step = std::expected<void, std::string>;

std::unexpected<std::string> db_failure(const DbError& error) { return std::unexpected(format_db_error(error)); }

// Keeps the occupant of `to_rel` beside it under a conflict-copy name.
Step keep_as_conflict_copy(const SyncEngine& engine, const SyncRoot& root, std::string_view to_rel) {
    const std::string copy = conflict_copy_name(engine, to_rel);
    if (auto renamed = rename_to_conflict_copy(root, to_rel, copy); !renamed) {
        return std::unexpected(conflict_copy_failure_text(std::move(renamed.error())));
    }
    (void)log_activity(*engine.store, "conflict", to_rel, std::nullopt, copy);
    return {};
}

// Whether two paths are one name on the root's disk: the same text, or spellings that the disk
// folds to one (letter case, Unicode form).
bool one_name_on_disk(const SyncEngine& engine, std::string_view a, std::string_view b) {
    const NameFolding folding = name_folding_of(engine);
    return folded_key(a, folding) == folded_key(b, folding);
}

// Whether what stands at `to_rel` is the item at `source` reached under another spelling of its
// name, which the disk folds to one: then nothing else stands there. Another name of the same
// file that the disk keeps apart (a hard link of the user's) is another file, for the service as
// for the user.
bool is_respelling(const SyncEngine& engine, std::string_view source, const Metadata& item,
                   std::string_view to_rel, const Metadata& occupant) {
    return occupant.id() == item.id() && one_name_on_disk(engine, source, to_rel);
}

// Clears the destination of a move, or refuses when it holds another tracked item the server
// still has.
Step clear_destination(const SyncEngine& engine, const SyncRoot& root, const MoveLocal& action,
                       const RemoteInventory& remote) {
    auto tracked = get_entry_by_rel_path(*engine.store, action.to_rel);
    if (!tracked) return db_failure(tracked.error());
    if (!*tracked) return keep_as_conflict_copy(engine, root, action.to_rel);

    const TrackedEntry& holder = **tracked;
    const RemoteItem* holder_remote = remote.find(holder.remote_id);
    const bool gone_remotely = holder_remote && holder_remote->deleted;
    if (!gone_remotely) {
        if (holder.remote_id != action.remote_id) return std::unexpected(std::string(kDestinationTrackedText));
        // The store already puts the moving item there, yet something else stands in its place:
        // that content is kept beside it, and the item's own row follows the move below.
        return keep_as_conflict_copy(engine, root, action.to_rel);
    } else {
        auto fresh_root = sync_root_dir(engine);
        if (!fresh_root) return std::unexpected(std::move(fresh_root.error().text));
        auto now = stat_in_root(**fresh_root, action.to_rel);
        if (unchanged_since_entry(now, engine, action.to_rel)) {
            // A file saved there since that look goes back to its place, and the move waits.
            if (auto kept = quarantine_as_seen(engine, action.to_rel, *now); !kept) {
                return std::unexpected(std::move(kept.error().text));
            }
        } else if (auto kept = keep_as_conflict_copy(engine, **fresh_root, action.to_rel); !kept) {
            return kept;
        }
    }
    if (auto deleted = delete_entry(*engine.store, holder.remote_id); !deleted) return db_failure(deleted.error());
    return {};
}

// `source` is where the item stands now (its planned source, or where a folder's move carried it).
Step record_move(const SyncEngine& engine, const MoveLocal& action, std::string_view source,
                 const RemoteInventory& remote) {
    auto tracked = get_entry_by_remote_id(*engine.store, action.remote_id);
    if (!tracked) return db_failure(tracked.error());
    std::optional<TrackedEntry> moved;
    if (const RemoteItem* item = remote.find(action.remote_id); item && *tracked) {
        moved = std::move(**tracked);
        moved->rel_path = action.to_rel;
        moved->name = std::string(item->name);
        moved->parent_remote_id =
            item->parent_id ? std::optional<std::string>(std::string(*item->parent_id)) : std::nullopt;
        moved->remote_updated_at = std::string(item->updated_at);
    }
    if (auto renamed = rename_subtree(*engine.store, source, action.to_rel, moved); !renamed) {
        return db_failure(renamed.error());
    }
    (void)log_activity(*engine.store, "move", action.to_rel, "down", action.from_rel);
    return {};
}

Step move_one(const PlanRun& run, const MoveLocal& action) {
    const SyncEngine& engine = run.engine;
    auto root = sync_root_dir(engine);
    if (!root) return std::unexpected(std::move(root.error().text));
    // A folder of the source that moved earlier in this phase carried the source along; the
    // store's rows went with it.
    const std::string source = run.moved_path(action.from_rel);
    // A source that cannot be seen was moved already (by an earlier run, for instance).
    if (auto found = stat_in_root(**root, source); found && source != action.to_rel) {
        if (auto made = ensure_root_folder(**root, parent_of(action.to_rel)); !made) {
            return std::unexpected(std::move(made.error().text));
        }
        RenameTo target = RenameTo::free_name;
        if (auto occupant = stat_in_root(**root, action.to_rel)) {
            if (is_respelling(engine, source, *found, action.to_rel, *occupant)) {
                target = RenameTo::respelling;
            } else if (auto cleared = clear_destination(engine, **root, action, run.remote); !cleared) {
                return cleared;
            }
        }
        // What stands at the destination now was not there when it was cleared: it stays, and
        // the move waits for the next pass, which finds it there.
        auto renamed = rename_in_root(**root, source, action.to_rel, target);
        if (!renamed) {
            if (renamed.error().kind == IoErrorKind::AlreadyExists) {
                engine_log()->info("{} apparu avant le déplacement de {} — conservé, déplacement reporté "
                                   "au prochain cycle",
                                   action.to_rel, source);
            }
            return std::unexpected(rename_error_text(std::move(renamed.error())));
        }
    }
    return record_move(engine, action, source, run.remote);
}

// Takes out of the batch the moves already made here: the same move made on both sides leaves
// the item at its destination, which no other tracked item holds, with nothing at its source.
// Only the store has to follow them. In a journalled batch such a source would read as one
// that vanished before the batch began, and the batch would be given up on every pass.
std::expected<std::vector<MoveLocal>, std::string> take_moves_made_here(const PlanRun& run,
                                                                         std::vector<MoveLocal>& actions) {
    std::vector<MoveLocal> made;
    auto root = sync_root_dir(run.engine);
    if (!root) return made;
    for (auto it = actions.begin(); it != actions.end();) {
        const auto source = stat_in_root(**root, it->from_rel);
        bool in_place = !source && source.error().is_not_found() && stat_in_root(**root, it->to_rel);
        if (in_place) {
            auto holder = get_entry_by_rel_path(*run.engine.store, it->to_rel);
            if (!holder) return db_failure(holder.error());
            in_place = !*holder || (*holder)->remote_id == it->remote_id;
        }
        if (in_place) {
            made.push_back(std::move(*it));
            it = actions.erase(it);
        } else {
            ++it;
        }
    }
    return made;
}

// Where the move of the nearest folder above `path` that moves carries it; nothing when none of
// its folders moves. `to_by_source` maps each move's source to its destination.
std::optional<std::string> carried_by_folder(const std::map<std::string_view, std::string_view>& to_by_source,
                                             std::string_view path) {
    for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
        if (const auto folder = to_by_source.find(path.substr(0, slash)); folder != to_by_source.end()) {
            return std::string(folder->second) + std::string(path.substr(slash));
        }
    }
    return std::nullopt;
}

// Where the phase's moves leave the store's rows: a row that no move takes away stays where it
// is, or goes where the move of its deepest moving folder carries it.
class RowsAfterMoves {
  public:
    explicit RowsAfterMoves(std::span<const MoveLocal> actions) {
        for (const MoveLocal& action : actions) {
            to_by_source_.emplace(action.from_rel, action.to_rel);
            source_by_to_.emplace(action.to_rel, action.from_rel);
            moving_ids_.insert(action.remote_id);
        }
    }

    // The tracked item whose row would be left at `to_rel`, other than `mover` and than the
    // items that the moves take along with their own rows.
    std::expected<std::optional<TrackedEntry>, std::string> left_at(SyncStore& store, std::string_view to_rel,
                                                                    std::string_view mover) const {
        // Such a row stands now at `to_rel` itself, or below the source of a move whose
        // destination is a folder of `to_rel`.
        std::vector<std::string> candidates{std::string(to_rel)};
        for (std::size_t slash = to_rel.rfind('/'); slash != std::string_view::npos && slash > 0;
             slash = to_rel.rfind('/', slash - 1)) {
            if (const auto folder = source_by_to_.find(to_rel.substr(0, slash)); folder != source_by_to_.end()) {
                candidates.push_back(std::string(folder->second) + std::string(to_rel.substr(slash)));
            }
        }
        for (const std::string& path : candidates) {
            if (to_by_source_.contains(path) || carried(path) != to_rel) continue;
            auto tracked = get_entry_by_rel_path(store, path);
            if (!tracked) return std::unexpected(format_db_error(tracked.error()));
            if (*tracked && (*tracked)->remote_id != mover && !moving_ids_.contains((*tracked)->remote_id)) {
                return std::move(*tracked);
            }
        }
        return std::nullopt;
    }

  private:
    std::string carried(std::string_view path) const {
        return carried_by_folder(to_by_source_, path).value_or(std::string(path));
    }

    std::map<std::string_view, std::string_view> to_by_source_;
    std::map<std::string_view, std::string_view> source_by_to_;
    std::set<std::string_view> moving_ids_;
};

// Holds back, as failed, every move whose destination the store would still give to another
// item: one moved, renamed or deleted here, for instance, whose own action comes in a later
// phase. A path holds one row only. A move made on its own meets an item that the service no
// longer has at its destination (see clear_destination); a journalled batch meets none, and
// one that could not record its last move would stop every later pass. The held move is
// planned again by the next pass, once that item's row has left.
PhaseResult hold_back_tracked_destinations(PlanRun& run, std::vector<MoveLocal>& actions) {
    std::vector<std::pair<MoveLocal, std::string>> held;
    // A folder's move held back carries nothing, and the batch may no longer need the journal:
    // the others are looked at again without it.
    for (std::size_t before = SIZE_MAX; before != held.size();) {
        before = held.size();
        const RowsAfterMoves rows(actions);
        const bool journalled = local_moves_need_journal(actions);
        // `rows` views the actions' texts: they are copied, not moved, until the sweep ends.
        std::vector<MoveLocal> kept;
        for (const MoveLocal& action : actions) {
            auto holder = rows.left_at(*run.engine.store, action.to_rel, action.remote_id);
            std::optional<std::string> failure;
            if (!holder) {
                failure = std::move(holder.error());
            } else if (*holder) {
                const RemoteItem* item = run.remote.find((*holder)->remote_id);
                if (journalled || item == nullptr || !item->deleted) failure = std::string(kDestinationTrackedText);
            }
            if (failure) {
                held.emplace_back(action, std::move(*failure));
            } else {
                kept.push_back(action);
            }
        }
        actions = std::move(kept);
    }
    for (const auto& [action, failure] : held) {
        if (auto reported = run.report(action.to_rel); !reported) return reported;
        engine_log()->warn("move local {} → {}: {}", action.from_rel, action.to_rel, failure);
        run.fail(action.remote_id);
    }
    return {};
}

// In a batch that goes through the journal, a destination that is another name of its source's
// own file, which the disk keeps apart from the source's (a hard link of the user's), is another
// file standing there: it is kept as a conflict copy before the batch is written, as a move of
// its own would keep it. When the batch puts the parked item in its place, a name of that item at
// its destination can then only be the batch's own link, which a stop cut short.
Step keep_other_names_of_sources(const PlanRun& run, std::span<const MoveLocal> actions) {
    auto root = sync_root_dir(run.engine);
    if (!root) return std::unexpected(std::move(root.error().text));
    for (const MoveLocal& action : actions) {
        const auto source = stat_in_root(**root, action.from_rel);
        const auto occupant = stat_in_root(**root, action.to_rel);
        if (!source || !occupant || source->is_dir() || occupant->id() != source->id()) continue;
        // The name of a source of the batch (or a spelling of it) goes with that source's item.
        const bool parked = std::any_of(actions.begin(), actions.end(), [&](const MoveLocal& other) {
            return one_name_on_disk(run.engine, other.from_rel, action.to_rel);
        });
        if (parked) continue;
        if (auto kept = keep_as_conflict_copy(run.engine, **root, action.to_rel); !kept) return kept;
    }
    return {};
}

}  // namespace

bool local_moves_form_chain(std::span<const MoveLocal> actions) {
    std::set<std::string_view> sources;
    for (const MoveLocal& action : actions) sources.insert(action.from_rel);
    return std::any_of(actions.begin(), actions.end(),
                       [&](const MoveLocal& action) { return sources.contains(action.to_rel); });
}

bool local_moves_need_journal(std::span<const MoveLocal> actions) {
    if (local_moves_form_chain(actions)) return true;
    std::map<std::string_view, std::string_view> to_by_source;
    for (const MoveLocal& action : actions) to_by_source.emplace(action.from_rel, action.to_rel);
    for (const MoveLocal& action : actions) {
        const auto carried = carried_by_folder(to_by_source, action.from_rel);
        if (carried && *carried != action.to_rel) return true;
    }
    return false;
}

PhaseResult apply_direct_local_moves(PlanRun& run, std::vector<MoveLocal> actions) {
    // Shallowest destinations first: a folder is in place before anything moves into it, and
    // before its own descendants, whose moves then start from where it carried them (items
    // leaving a moving folder go through the journal instead).
    sort_shallowest_first(actions, [](const MoveLocal& a) -> std::string_view { return a.to_rel; });
    for (const MoveLocal& action : actions) {
        if (auto reported = run.report(action.to_rel); !reported) return reported;
        if (auto moved = move_one(run, action); !moved) {
            engine_log()->warn("move local {} → {}: {}", action.from_rel, action.to_rel, moved.error());
            run.fail(action.remote_id);
            continue;
        }
        run.record_local_move(action.from_rel, action.to_rel);
        ++run.stats.moved;
    }
    return {};
}

PhaseResult run_move_local_phase(PlanRun& run, std::vector<MoveLocal> actions) {
    if (actions.empty()) return {};
    auto made = take_moves_made_here(run, actions);
    if (!made) return std::unexpected(std::move(made.error()));
    if (!made->empty()) {
        if (auto recorded = apply_direct_local_moves(run, std::move(*made)); !recorded) return recorded;
        // A folder among them carried its items along, here and in the store.
        for (MoveLocal& action : actions) action.from_rel = run.moved_path(action.from_rel);
    }
    if (auto held = hold_back_tracked_destinations(run, actions); !held) return held;
    if (actions.empty()) return {};
    if (!local_moves_need_journal(actions)) return apply_direct_local_moves(run, std::move(actions));
    if (auto kept = keep_other_names_of_sources(run, actions); !kept)
        return std::unexpected(std::move(kept.error()));

    // The journalled batch reports no progress of its own: it counts as done at once. Each of
    // its writes guards the file moves that follow it, so none waits in a batch of the store.
    std::expected<std::vector<LocalMove>, std::string> written;
    std::expected<MoveOutcome, std::string> outcome;
    {
        const UnbatchedWrites unbatched(*run.engine.store);
        if (!unbatched.ended()) return std::unexpected(format_db_error(unbatched.ended().error()));
        written = write_local_move_journal(run.engine, actions, run.remote);
        if (!written) return std::unexpected(std::move(written.error()));
        outcome = replay_local_move_journal(run.engine);
    }
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    const std::uint64_t count = actions.size();
    run.done += count;
    if (*outcome == MoveOutcome::Moved) {
        run.stats.moved += count;
        for (const LocalMove& move : *written) run.record_local_move(move.from, move.to);
    } else {
        for (const LocalMove& move : *written) run.failed_ids.insert(move.remote_id);
        run.stats.failed += count;
    }
    return {};
}

}  // namespace zorvik::sync
