#pragma once

// The local move journal: a batch of local moves in which one move's destination is another
// move's source (swaps, rotations, an item moving into a place another item leaves) cannot be
// carried out rename by rename without overwriting something. Such a batch is first written to
// the context store, every item is then parked under ".zorvik/moves" and only then put at its
// destination, the tracked entries following each rename. Replay is the only code that renames
// items of a batch; it runs right after the journal is written and again at the start of every
// pass, so a batch interrupted by a crash is finished, abandoned while nothing has moved yet, or
// reported as needing assisted recovery.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/model/actions.hpp"
#include "sync/model/engine.hpp"
#include "sync/model/inventory.hpp"
#include "sync/store/store.hpp"

namespace zorvik::sync {

// Configuration keys of the journal in the context store.
inline constexpr std::string_view kLocalMoveJournalKey = "local_move_journal";
// Present once every item of the journal is parked; only its presence counts.
inline constexpr std::string_view kLocalMoveStagedKey = "local_move_staged";
// "1" asks the next pass to plan local work again.
inline constexpr std::string_view kLocalRetryPendingKey = "local_retry_pending";

// Parking folder of journalled moves, relative to the sync root.
inline constexpr std::string_view kMoveParkingFolder = ".zorvik/moves";

// One journalled move. The field order is the key order of the stored JSON.
struct LocalMove {
    std::optional<std::string> expected_hash;  // content hash of a file source; none for folders
    std::string remote_id;
    std::string from;
    std::string to;
    std::string stage;                     // ".zorvik/moves/" + 32 lowercase hexadecimal digits
    std::optional<std::string> parent_id;  // the item's new parent folder on the server
    std::string updated_at;                // the remote item's stamp; empty when unknown

    bool operator==(const LocalMove&) const = default;
};

// What a replay did with the batch.
enum class MoveOutcome {
    Moved,     // no journal, or the batch is complete and the journal deleted
    NotMoved,  // the batch was given up before anything moved; the next pass plans again
};

// The record of one move with a fresh parking path; the remote item's parent and stamp come
// from the inventory (none and empty when it does not hold the id).
LocalMove plan_local_move(const MoveLocal& action, const RemoteInventory& remote);

// Compact JSON: an array of objects with the seven keys in field order, absent values as null.
std::expected<std::string, std::string> serialize_move_journal(std::span<const LocalMove> moves);

// Reads a journal text. Records are objects (keys in any order, unknown keys ignored,
// `expected_hash` and `parent_id` may be missing or null) or arrays of exactly seven values
// in field order. Anything else, a repeated key or text after the array fails.
std::expected<std::vector<LocalMove>, std::string> parse_move_journal(std::string_view text);

// Moves the tracked entry of `remote_id` and everything under `old_path` to `new_path`, in one
// transaction. No entry for the id: "entrée de déplacement absente".
std::expected<void, std::string> record_local_move_in_store(const SyncEngine& engine, std::string_view remote_id,
                                                            std::string_view old_path, std::string_view new_path);

// Deletes both journal keys.
std::expected<void, std::string> clear_move_journal(SyncStore& store);

// Gives up the whole batch before anything was renamed, because the source at `from_path`
// changed or vanished: deletes the journal, asks the next pass to plan again and writes one
// activity row. Nothing on disk is touched.
std::expected<MoveOutcome, std::string> abandon_local_moves(const SyncEngine& engine, std::string_view from_path);

// Steps 1 to 4 of a journalled batch: one record per action in plan order, sorted deepest
// source first, each file source hashed, then the journal written to the store. Any failure is
// returned before anything is renamed; the journal is written only when every record is ready.
std::expected<std::vector<LocalMove>, std::string> write_local_move_journal(const SyncEngine& engine,
                                                                            std::span<const MoveLocal> actions,
                                                                            const RemoteInventory& remote);

// Called before each step of a replay that changes the disk or the store, with the step's
// name; answering false stops the replay right there with an error, as a crash at that point
// would. Only tests stop a replay this way.
using ReplayCheckpoint = std::function<bool(std::string_view step)>;

// Text of the error a replay stopped by its checkpoint answers.
inline constexpr std::string_view kReplayStoppedText = "rejeu du journal arrêté";

// Carries out or finishes the journalled batch. Errors whose text starts with
// "RECOVERY_REQUIRED: " mean the journal, the store and the disk disagree in a way that cannot
// be repaired safely: nothing further is changed and every later pass stops at the same point.
// Every other error leaves the journal for the next pass.
std::expected<MoveOutcome, std::string> replay_local_move_journal(const SyncEngine& engine,
                                                                  const ReplayCheckpoint& checkpoint = {});

}  // namespace zorvik::sync
