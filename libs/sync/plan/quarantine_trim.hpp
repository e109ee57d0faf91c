#pragma once

// The bound of the quarantine ".zorvik/trash": when its items together take more than a share of
// the disk, the oldest go, down to that share, but never one quarantined within the last days,
// counted by the computer's clock (removal_by_age). Only names the quarantine made
// ("{unix ms}-{32 hex}-…") and what its removals left aside (".removing-{32 hex}") are counted or
// removed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/model/engine.hpp"
#include "sync/root/io.hpp"
#include "sync/root/sync_root.hpp"

namespace zorvik::sync {

// The time, in milliseconds since 1970, that a quarantine name carries; none for a name that
// the quarantine did not make.
std::optional<std::int64_t> quarantine_time(std::string_view name);

// An item set aside to be removed: ".removing-{32 hex}" in the quarantine folder. A removal
// cut short leaves only such a name, which the next trimming finishes.
std::string removal_aside_name(std::string_view identifier);
bool is_removal_aside_name(std::string_view name);

struct TrimLimits {
    std::uint64_t ceiling_bytes = 0;  // the bytes on disk that the items may take together
    std::int64_t now_ms = 0;          // milliseconds since 1970
    std::int64_t min_age_ms = 0;      // an item younger than this stays whatever the total
};

// The limits of a root: `bound.share_percent` of the size of the disk the root lies on
// (statvfs), the bound's minimum age, and the clock; the bound's test values replace the disk's
// size and the clock where set.
std::expected<TrimLimits, IoError> quarantine_limits(const SyncRoot& root, const QuarantineBound& bound);

struct TrimOutcome {
    std::uint64_t bytes_before = 0;  // on disk, of what is counted, before trimming
    std::uint64_t bytes_after = 0;
    std::uint64_t removed = 0;          // items removed
    std::uint64_t leftovers = 0;        // removals cut short or stopped earlier, finished now
    bool stopped = false;               // `stop` answered true before the end
    std::vector<std::string> failures;  // what could not be removed, and why
    // The folders that could not be read, and so count for nothing (another owner's): the first
    // ten, each with why, and how many there were.
    std::vector<std::string> unreadable;
    std::size_t unreadable_count = 0;
};

// Trims the quarantine of `root` to `limits`. What an item takes is what the disk holds for it,
// as du counts it (its blocks, those of a folder and of all it holds, each file once however many
// names it has), read without following a link or crossing into another mount, the user's folders
// made unreadable read as the removal reaches them (measure_tree_at); a file of several names
// counts for the item that goes last of those that hold one, since removing the others frees none
// of it; sums stop at the largest count, never wrap. What cannot be read counts for nothing and is
// named in `unreadable`. What earlier
// removals left aside is finished first, whatever the bound; what still cannot go of it is
// counted with the items. Items go oldest first (by the time in their names) while the total
// exceeds the ceiling and they are at least the minimum age old: an item exactly that old goes,
// one a millisecond younger or dated ahead of `now_ms` stays. A folder item is first renamed
// aside in the quarantine folder, then removed as a tree by descriptors (remove_tree_at: links
// removed as themselves, never followed; read-only folders opened up); a file goes in one
// unlink. `stop` is asked before each item and inside a folder's removal; its true ends the
// trimming, and what it cut short is finished next time. A missing quarantine folder is no
// error; failing to open or list it is, and so is one that is a mount point or a link
// (open_folder_to_clean); what cannot be removed is noted in `failures`, named
// by the item, stays counted, and the trimming goes on with the next.
std::expected<TrimOutcome, IoError> trim_quarantine(const SyncRoot& root, const TrimLimits& limits,
                                                    const std::function<bool()>& stop = {});

// Trims the engine's quarantine when it is due: when this engine put something into the
// quarantine, or when the last trimming of this root (noted in the store) is a day old or more
// (or dated ahead of the clock); never while clock_for_removals_by_age gives no clock. A
// trimming that was stopped is not noted. Its failures, and what it could not read (in one line),
// are logged under the engine's target; they never fail a pass.
void trim_quarantine_when_due(const SyncEngine& engine);

}  // namespace zorvik::sync
