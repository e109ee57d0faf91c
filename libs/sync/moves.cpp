#include "sync/moves.hpp"

#include <spdlog/spdlog.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <vector>

#include "sync/conflict_name.hpp"
#include "sync/entries.hpp"
#include "sync/quarantine.hpp"
#include "sync/move_journal.hpp"
#include "sync/settings.hpp"
#include "sync/sync_root.hpp"

namespace zorvik::sync {

namespace {

std::string_view parent_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The NFC form of a path; ill-formed bytes become U+FFFD, so such a path only ever equals
// another through this form when both carry the same replacement.
std::string nfc_form(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString normalized = nfc->normalize(unicode, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

using Step = std::expected<void, std::string>;

std::unexpected<std::string> db_failure(const DbError& error) { return std::unexpected(format_db_error(error)); }

// Keeps the occupant of `to_rel` beside it under a conflict-copy name.
Step keep_as_conflict_copy(const SyncEngine& engine, const SyncRoot& root, std::string_view to_rel) {
    const std::string copy = conflict_copy_name(engine, to_rel);
    if (auto renamed = rename_in_root(root, to_rel, copy); !renamed) {
        return std::unexpected(conflict_copy_failure_text(std::move(renamed.error())));
    }
    (void)log_activity(*engine.store, "conflict", to_rel, std::nullopt, copy);
    return {};
}

// Clears the destination of a move, or refuses when it holds another tracked item the server
// still has. `occupant` is what stands at `to_rel`.
Step clear_destination(const SyncEngine& engine, const SyncRoot& root, const MoveLocal& action,
                       const Metadata& occupant, const Metadata& source, const RemoteInventory& remote) {
    if (nfc_form(action.from_rel) == nfc_form(action.to_rel)) {
        // Only the normalisation form of the name changes. Where the file system keeps both forms
        // apart, the occupant is another item that the rename would overwrite: it is handled as
        // any other occupant.
        if (occupant.device == source.device && occupant.inode == source.inode) return {};
    }
    auto tracked = get_entry_by_rel_path(*engine.store, action.to_rel);
    if (!tracked) return db_failure(tracked.error());
    if (!*tracked) return keep_as_conflict_copy(engine, root, action.to_rel);

    const TrackedEntry& holder = **tracked;
    const RemoteItem* holder_remote = remote.find(holder.remote_id);
    const bool gone_remotely = holder_remote && holder_remote->deleted;
    if (!gone_remotely) {
        if (holder.remote_id != action.remote_id) return std::unexpected(std::string(kDestinationTrackedText));
        if (auto kept = keep_as_conflict_copy(engine, root, action.to_rel); !kept) return kept;
    } else {
        auto fresh_root = sync_root_dir(engine);
        if (!fresh_root) return std::unexpected(std::move(fresh_root.error().text));
        auto now = stat_in_root(**fresh_root, action.to_rel);
        if (unchanged_since_entry(now, engine, action.to_rel)) {
            if (auto kept = quarantine_if_present(engine, action.to_rel); !kept) {
                return std::unexpected(std::move(kept.error().text));
            }
        } else if (auto kept = keep_as_conflict_copy(engine, **fresh_root, action.to_rel); !kept) {
            return kept;
        }
    }
    if (auto deleted = delete_entry(*engine.store, holder.remote_id); !deleted) return db_failure(deleted.error());
    return {};
}

Step record_move(const SyncEngine& engine, const MoveLocal& action, const RemoteInventory& remote) {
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
    if (auto renamed = rename_subtree(*engine.store, action.from_rel, action.to_rel, moved); !renamed) {
        return db_failure(renamed.error());
    }
    (void)log_activity(*engine.store, "move", action.to_rel, "down", action.from_rel);
    return {};
}

Step move_one(const SyncEngine& engine, const MoveLocal& action, const RemoteInventory& remote) {
    auto root = sync_root_dir(engine);
    if (!root) return std::unexpected(std::move(root.error().text));
    // A source that cannot be seen was moved already (by an earlier run, or with its folder).
    if (auto source = stat_in_root(**root, action.from_rel)) {
        if (auto made = ensure_root_folder(**root, parent_of(action.to_rel)); !made) {
            return std::unexpected(std::move(made.error().text));
        }
        if (auto occupant = stat_in_root(**root, action.to_rel)) {
            if (auto cleared = clear_destination(engine, **root, action, *occupant, *source, remote); !cleared) {
                return cleared;
            }
        }
        if (auto renamed = rename_in_root(**root, action.from_rel, action.to_rel); !renamed) {
            return std::unexpected(rename_error_text(std::move(renamed.error())));
        }
    }
    return record_move(engine, action, remote);
}

}  // namespace

bool local_moves_form_chain(std::span<const MoveLocal> actions) {
    std::set<std::string_view> sources;
    for (const MoveLocal& action : actions) sources.insert(action.from_rel);
    return std::any_of(actions.begin(), actions.end(),
                       [&](const MoveLocal& action) { return sources.contains(action.to_rel); });
}

PhaseResult apply_direct_local_moves(PlanRun& run, std::vector<MoveLocal> actions) {
    // Folders first: a folder's move carries its descendants, whose own moves then find their
    // source gone and only update the store.
    sort_shallowest_first(actions, [](const MoveLocal& a) -> std::string_view { return a.from_rel; });
    for (const MoveLocal& action : actions) {
        if (auto reported = run.report(action.to_rel); !reported) return reported;
        if (auto moved = move_one(run.engine, action, run.remote); !moved) {
            engine_log()->warn("move local {} → {}: {}", action.from_rel, action.to_rel, moved.error());
            run.fail(action.remote_id);
            continue;
        }
        ++run.stats.moved;
    }
    return {};
}

PhaseResult run_move_local_phase(PlanRun& run, std::vector<MoveLocal> actions) {
    if (actions.empty()) return {};
    if (!local_moves_form_chain(actions)) return apply_direct_local_moves(run, std::move(actions));

    // The journalled batch reports no progress of its own: it counts as done at once.
    auto written = write_local_move_journal(run.engine, actions, run.remote);
    if (!written) return std::unexpected(std::move(written.error()));
    auto outcome = replay_local_move_journal(run.engine);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    const std::uint64_t count = actions.size();
    run.done += count;
    if (*outcome == MoveOutcome::Moved) {
        run.stats.moved += count;
    } else {
        for (const LocalMove& move : *written) run.failed_ids.insert(move.remote_id);
        run.stats.failed += count;
    }
    return {};
}

}  // namespace zorvik::sync
