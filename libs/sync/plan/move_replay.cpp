/*
 * Carries out the stored batch of local moves, or finishes one that stopped halfway. run() loads
 * and validates the journal, checks where each item now stands, parks the items unless that was
 * already done, then places them and updates their entries, and deletes the journal last. Progress
 * is deduced from the disk, the tracked entries and the staged mark, so steps have to cope with
 * having been done before. In parking and placing, the disk changes before the matching entry.
 * Disagreement between journal, store and disk ends in an error marked RECOVERY_REQUIRED, while
 * plain I/O, store or cancellation errors leave the journal for another try.
 */
#include <spdlog/logger.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "sync/model/rel_path.hpp"
#include "sync/plan/move_journal.hpp"
#include "sync/plan/plan.hpp"
#include "sync/plan/quarantine.hpp"
#include "sync/root/content_hash.hpp"
#include "sync/root/names.hpp"
#include "sync/root/rename_no_replace.hpp"
#include "sync/root/sync_root.hpp"
#include "sync/store/entries.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::sync {

namespace {

constexpr std::string_view kUnreadable = "Journal de déplacement illisible.";
constexpr std::string_view kInconsistent = "Journal de déplacement incohérent ; aucun chemin n’a été modifié.";
constexpr std::string_view kStageUnreadable = "Impossible de lire une copie de récupération.";
constexpr std::string_view kStageIsLink = "Une copie de récupération est un lien symbolique.";
constexpr std::string_view kEntryMissing = "Entrée de récupération absente.";
constexpr std::string_view kOldDestinationUnverifiable =
    "Copie temporaire absente ; destination d’un ancien journal non vérifiable.";
constexpr std::string_view kCopyNotFound = "Copie de déplacement introuvable ou inaccessible.";
constexpr std::string_view kCopyNotRegular = "Copie de déplacement non ordinaire.";
constexpr std::string_view kCopyUnreadable = "Copie de déplacement illisible.";
constexpr std::string_view kCopyChanged = "Le contenu de la copie de déplacement a changé.";
constexpr std::string_view kCopyVanished = "Copie de déplacement disparue pendant la récupération.";

std::string recovery_required(std::string_view reason) {
    return "RECOVERY_REQUIRED: " + std::string(reason) +
           " Conservez la base, le journal et .zorvik/moves ; restaurez les copies manquantes avec "
           "l’assistance avant de reprendre.";
}

using ReplayResult = std::expected<MoveOutcome, std::string>;

std::unexpected<std::string> fail(std::string_view reason) { return std::unexpected(recovery_required(reason)); }

// Every '/'-separated part, empty ones included, must be a possible local name.
bool valid_relative_path(std::string_view path) {
    if (path.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        // For "a/b" the first turn checks "a" and moves start to 2; the second finds no further
        // slash, checks "b" and ends. A trailing slash gives one more, empty part.
        const std::size_t slash = path.find('/', start);
        const std::string_view part =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!validate_local_name(part)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// The prefix is 14 characters long and is refused on its own. What follows is checked as a single
// name, not split at slashes as in valid_relative_path.
bool valid_stage(std::string_view stage) {
    constexpr std::string_view kPrefix = ".zorvik/moves/";
    return stage.size() > kPrefix.size() && stage.starts_with(kPrefix) &&
           validate_local_name(stage.substr(kPrefix.size())).has_value();
}

// Ids, sources, destinations and stages must each be unique: completed_ is keyed by id, and two
// moves to one destination would send the first placed item to quarantine. A path may still be the
// source of one move and the destination of another, so the swap "a" to "b", "b" to "a" passes.
bool journal_is_consistent(const std::vector<LocalMove>& moves) {
    std::set<std::string_view> ids, sources, destinations, stages;
    for (const LocalMove& move : moves) {
        if (!valid_stage(move.stage) || move.remote_id.empty() || !valid_relative_path(move.from) ||
            !valid_relative_path(move.to)) {
            return false;
        }
        if (!ids.insert(move.remote_id).second || !sources.insert(move.from).second ||
            !destinations.insert(move.to).second || !stages.insert(move.stage).second) {
            return false;
        }
    }
    return true;
}

class Replay {
  public:
    Replay(const SyncEngine& engine, const ReplayCheckpoint& checkpoint) : engine_(engine), checkpoint_(checkpoint) {}

    ReplayResult run();

  private:
    // Whether the step may go ahead; a stopped replay returns at once, changing nothing more.
    bool proceed(std::string_view step) const { return !checkpoint_ || checkpoint_(step); }
    static std::unexpected<std::string> stopped() { return std::unexpected(std::string(kReplayStoppedText)); }

    std::expected<bool, std::string> untouched_batch();
    // Answers nothing when the record was accepted, a result when the replay ends here.
    std::optional<ReplayResult> check_record(LocalMove& move);
    std::expected<void, std::string> park_all();
    std::expected<void, std::string> place(const LocalMove& move);
    std::expected<bool, std::string> finish_linked_move(std::string_view left, std::string_view kept);
    std::expected<void, std::string> finish_in_store(const LocalMove& move);

    const SyncEngine& engine_;
    const ReplayCheckpoint& checkpoint_;
    const SyncRoot* root_ = nullptr;
    std::vector<LocalMove> moves_;
    // True once the staged mark is stored, meaning that each item has left its source; it decides
    // whether an item without a parked copy is looked for at its source or at its destination.
    bool staged_ = false;
    bool untouched_ = false;
    bool journal_changed_ = false;
    // Ids whose entry already stands at the destination path: these skip the disk step but not the
    // store step.
    std::set<std::string> completed_;
};

ReplayResult Replay::run() {
    SyncStore& store = *engine_.store;
    auto text = get_config(store, kLocalMoveJournalKey);
    if (!text) return std::unexpected(format_db_error(text.error()));
    if (!*text) return MoveOutcome::Moved;

    auto parsed = parse_move_journal(**text);
    if (!parsed) return fail(kUnreadable);
    moves_ = std::move(*parsed);
    if (!journal_is_consistent(moves_)) return fail(kInconsistent);

    auto root = sync_root_dir(engine_);
    if (!root) return std::unexpected(std::move(root.error().text));
    root_ = *root;
    if (auto made = ensure_root_folder(*root_, kMoveParkingFolder); !made) {
        return std::unexpected(std::move(made.error().text));
    }

    auto staged = get_config(store, kLocalMoveStagedKey);
    if (!staged) return std::unexpected(format_db_error(staged.error()));
    staged_ = staged->has_value();

    auto untouched = untouched_batch();
    if (!untouched) return std::unexpected(std::move(untouched.error()));
    untouched_ = *untouched;

    // Each record is checked before this run's first rename, so a bad one ends the replay with no
    // further item moved.
    for (LocalMove& move : moves_) {
        if (auto ended = check_record(move)) return std::move(*ended);
    }

    // Accepted new hashes are stored before any parking; otherwise a stop after parking would
    // leave the old hash, and the next replay would refuse the parked copy as changed.
    if (journal_changed_) {
        auto serialized = serialize_move_journal(moves_);
        if (!serialized) return std::unexpected(std::move(serialized.error()));
        if (!proceed("journal")) return stopped();
        if (auto set = set_config(store, kLocalMoveJournalKey, *serialized); !set) {
            return std::unexpected(format_db_error(set.error()));
        }
    }

    if (!staged_) {
        if (auto parked = park_all(); !parked) return std::unexpected(std::move(parked.error()));
    }

    // Shallowest destinations first, so that a folder is in place before items move into it.
    std::vector<const LocalMove*> order;
    order.reserve(moves_.size());
    for (const LocalMove& move : moves_) order.push_back(&move);
    // With destinations "x" and "x/y", the other order would make a plain folder "x" to hold "y",
    // and the real "x" would then find it as an occupant and send it to quarantine together with
    // "y".
    std::stable_sort(order.begin(), order.end(), [](const LocalMove* a, const LocalMove* b) {
        return component_count(a->to) < component_count(b->to);
    });
    for (const LocalMove* move : order) {
        // The store step is repeated even for completed moves: a stop between its path change and
        // its entry write leaves the old name, parent and stamp behind.
        if (!completed_.contains(move->remote_id)) {
            if (auto placed = place(*move); !placed) return std::unexpected(std::move(placed.error()));
        }
        if (auto recorded = finish_in_store(*move); !recorded) return std::unexpected(std::move(recorded.error()));
    }

    // The journal goes last, so a stop at an earlier step still finds it and the next replay does
    // what remains.
    if (!proceed("clear")) return stopped();
    if (auto cleared = clear_move_journal(store); !cleared) return std::unexpected(std::move(cleared.error()));
    return MoveOutcome::Moved;
}

// True needs proof for each move: no parked copy, and an entry still at its source. Doubt, such as
// a parked path that cannot be read, answers false, because true allows the journal to be
// discarded.
std::expected<bool, std::string> Replay::untouched_batch() {
    if (staged_) return false;
    for (const LocalMove& move : moves_) {
        auto stage = stat_in_root(*root_, move.stage);
        if (stage || !stage.error().is_not_found()) return false;
        auto entry = get_entry_by_remote_id(*engine_.store, move.remote_id);
        if (!entry) return std::unexpected(format_db_error(entry.error()));
        if (!*entry || (*entry)->rel_path != move.from) return false;
    }
    return true;
}

// First finds where the item should be: at its stage when a parked copy exists, at its source when
// there is none and the batch is not staged, at its destination when it is staged. The item there
// must then be a file or folder, and a recorded hash must match it. Staged with "b" as destination
// and no parked copy, for example, means that "b" is hashed.
std::optional<ReplayResult> Replay::check_record(LocalMove& move) {
    std::string_view checked;
    auto stage = stat_in_root(*root_, move.stage);
    if (!stage) {
        if (!stage.error().is_not_found()) return fail(kStageUnreadable);
        if (!staged_) {
            checked = move.from;
        } else {
            auto entry = get_entry_by_remote_id(*engine_.store, move.remote_id);
            if (!entry) return std::unexpected(format_db_error(entry.error()));
            if (!*entry) return fail(kEntryMissing);
            // The entry takes this path only after the item was placed, so the disk step is known
            // to be done. The content is not compared, since the file may have been edited in its
            // new place.
            if ((*entry)->rel_path == move.to) {
                completed_.insert(move.remote_id);
                return std::nullopt;
            }
            if (!move.expected_hash) {
                // A folder has no content hash. Only the replay renames the items of a batch, so
                // a folder at the destination while the parked one is gone is the folder this
                // batch placed before its store step; the placing loop repeats that step.
                if ((*entry)->item_type == "folder") {
                    auto placed = stat_in_root(*root_, move.to);
                    if (placed && placed->is_dir()) return std::nullopt;
                }
                return fail(kOldDestinationUnverifiable);
            }
            checked = move.to;
        }
    } else if (stage->is_link()) {
        return fail(kStageIsLink);
    } else {
        checked = move.stage;
    }

    const bool source_check = checked == move.from;
    auto meta = stat_in_root(*root_, checked);
    const bool ordinary = meta && (meta->is_file() || meta->is_dir());
    // Nothing has moved yet, so a source that vanished or became something else just calls off the
    // batch instead of asking for recovery.
    if (!ordinary && source_check && untouched_) return abandon_local_moves(engine_, move.from);
    if (!meta) return fail(kCopyNotFound);
    if (!ordinary) return fail(kCopyNotRegular);
    if (!move.expected_hash) return std::nullopt;

    std::optional<std::string> hash;
    if (meta->is_file()) {
        auto file = open_regular_file(*root_, checked);
        if (!file) return fail(kCopyUnreadable);
        auto hashed = hash_file(std::move(*file), engine_.cancel_flag);
        if (!hashed) return std::unexpected(hashed.error().display());
        if (*hashed == *move.expected_hash) return std::nullopt;
        hash = std::move(*hashed);
    }
    // The order of these tests matters: a parked or placed copy with other content needs recovery,
    // a changed source in an untouched batch abandons it, and a folder where a file was hashed
    // leaves `hash` empty and cannot be accepted.
    if (!source_check) return fail(kCopyChanged);
    if (untouched_) return abandon_local_moves(engine_, move.from);
    if (!hash) return fail(kCopyNotRegular);
    // Part of the batch has moved already, so it can no longer be given up: the source's
    // current content is what gets moved.
    move.expected_hash = std::move(hash);
    journal_changed_ = true;
    return std::nullopt;
}

// Keeps the journal's order, deepest sources first. After a stop the loop runs again from the
// start: of two moves with only the first parked, the first skips its rename and repeats its store
// step, and the second is renamed.
std::expected<void, std::string> Replay::park_all() {
    for (const LocalMove& move : moves_) {
        if (!stat_in_root(*root_, move.stage)) {
            if (!proceed("park")) return stopped();
            if (auto renamed = rename_in_root(*root_, move.from, move.stage); !renamed) {
                return std::unexpected("préparation du déplacement " + move.from + ": " + renamed.error().text);
            }
        } else if (auto finished = finish_linked_move(move.from, move.stage); !finished) {
            return std::unexpected(std::move(finished.error()));
        }
        if (!proceed("park-store")) return stopped();
        if (auto recorded = record_local_move_in_store(engine_, move.remote_id, move.from, move.stage); !recorded) {
            return recorded;
        }
    }
    if (!proceed("staged")) return stopped();
    // Set only after the last item is parked and recorded; set earlier, it would make the next
    // replay look for unparked items at their destinations.
    if (auto set = set_config(*engine_.store, kLocalMoveStagedKey, "1"); !set) {
        return std::unexpected(format_db_error(set.error()));
    }
    staged_ = true;
    return {};
}

std::expected<void, std::string> Replay::place(const LocalMove& move) {
    if (!stat_in_root(*root_, move.stage)) {
        // An earlier run put it in place and stopped before its store step.
        if (stat_in_root(*root_, move.to)) return {};
        return std::unexpected(recovery_required(kCopyVanished));
    }
    auto linked = finish_linked_move(move.stage, move.to);
    if (!linked) return std::unexpected(std::move(linked.error()));
    if (*linked) return {};
    if (stat_in_root(*root_, move.to)) {
        // Whatever stands at the destination now is kept in quarantine, never overwritten.
        if (!proceed("quarantine")) return stopped();
        auto root = sync_root_dir(engine_);
        if (!root) return std::unexpected(std::move(root.error().text));
        // Looked at again just before the quarantine: an occupant gone by now is no obstacle,
        // while another failure stops the move.
        auto occupant = stat_in_root(**root, move.to);
        if (occupant) {
            auto kept = quarantine_local_copy(engine_, join_rel_path((*root)->path, move.to));
            if (!kept) return std::unexpected(std::move(kept.error().text));
        } else if (!occupant.error().is_not_found()) {
            return std::unexpected(std::move(occupant.error().text));
        }
    }
    if (auto made = ensure_root_folder(*root_, parent_of(move.to)); !made) {
        return std::unexpected(std::move(made.error().text));
    }
    if (!proceed("place")) return stopped();
    // Never over what stands there: a file made at the destination since its occupant went
    // into quarantine stays, and the journal waits for the next pass's replay.
    if (auto renamed = rename_in_root(*root_, move.stage, move.to); !renamed) {
        if (renamed.error().kind == IoErrorKind::AlreadyExists) {
            engine_log()->info("{} apparu pendant la reprise des déplacements — conservé, reprise au prochain cycle",
                               move.to);
        }
        return std::unexpected("fin du déplacement " + move.to + ": " + renamed.error().text);
    }
    return {};
}

// Where renames take no flags, a file moves by a link, then its old name goes: `left` and `kept`
// are then two names of one file when a crash fell between the two. (Another name of a parked
// item at its destination, a hard link of the user's, was kept as a conflict copy before the
// batch was written.) The old name `left` goes, never from a file saved there since this look,
// which stays: that finishes the move; true when it did.
std::expected<bool, std::string> Replay::finish_linked_move(std::string_view left, std::string_view kept) {
    // False is not an error, only the sign that there is no linked pair to finish. A missing name,
    // a folder, or two different files under the names all answer so, and nothing is removed.
    auto old_name = stat_in_root(*root_, left);
    auto new_name = stat_in_root(*root_, kept);
    if (!old_name || !new_name || old_name->is_dir() || old_name->id() != new_name->id()) return false;
    if (!proceed("unlink")) return stopped();
    auto parent = resolve_parent(*root_, left);
    if (!parent) return std::unexpected(std::move(parent.error().text));
    if (auto removed = remove_name_of(parent->dir.get(), parent->name.c_str(), new_name->id()); !removed) {
        return std::unexpected(IoError::from_errno(removed.error()).text);
    }
    return true;
}

// Makes two store writes: the first moves the paths of the entry and of what lies below it, the
// second sets the name, parent and stamp of this item alone. The entry is read again in between,
// because writing back a copy from before would restore the parked path.
std::expected<void, std::string> Replay::finish_in_store(const LocalMove& move) {
    if (!proceed("place-store")) return stopped();
    if (auto recorded = record_local_move_in_store(engine_, move.remote_id, move.stage, move.to); !recorded) {
        return recorded;
    }
    auto entry = get_entry_by_remote_id(*engine_.store, move.remote_id);
    if (!entry) return std::unexpected(format_db_error(entry.error()));
    if (!*entry) return std::unexpected(std::string("entrée absente"));
    TrackedEntry placed = std::move(**entry);
    placed.name = std::string(name_of(move.to));
    placed.parent_remote_id = move.parent_id;
    placed.remote_updated_at = move.updated_at;
    if (!proceed("entry")) return stopped();
    if (auto written = upsert_entry(*engine_.store, placed); !written) {
        return std::unexpected(format_db_error(written.error()));
    }
    return {};
}

}  // namespace

std::expected<MoveOutcome, std::string> replay_local_move_journal(const SyncEngine& engine,
                                                                  const ReplayCheckpoint& checkpoint) {
    return Replay(engine, checkpoint).run();
}

}  // namespace zorvik::sync
