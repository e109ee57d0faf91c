#pragma once

// The partial downloads that no download wants any more: files "{file key}.{version key}.part" of
// ".zorvik/tmp" that a download left (stopped, failed, or kept for a later pass) for a remote
// file that no action of the pass downloads, once untouched for a week by the computer's clock.
// A download writes its partial as it goes, and a download that is still wanted is planned again
// at every pass, so a week without a write and without a wanting action is a partial that only a
// removed remote file, or a version replaced since, has left behind.

#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/model/actions.hpp"
#include "sync/model/engine.hpp"
#include "sync/root/io.hpp"
#include "sync/root/sync_root.hpp"

namespace zorvik::sync {

// How long a partial that no action wants stays untouched before it goes: the quarantine's own
// minimum age, far beyond any wait of a download between two writes or two passes.
inline constexpr std::int64_t kPartialKeptMs = 7LL * 24 * 60 * 60 * 1000;

// Whether `name` is a partial download's: 64 lowercase hexadecimal digits (the file key), a dot,
// 16 of them (the version key) and ".part".
bool is_partial_download_name(std::string_view name);

// The file keys (download_file_key) of the remote files that the actions of `plan` download: a
// new file, new content, the remote side of a conflict.
std::set<std::string> partials_wanted_by(std::span<const SyncAction> plan);

struct PartialsOutcome {
    std::uint64_t removed = 0;
    std::vector<std::string> failures;  // what could not be removed, and why
};

// Removes from ".zorvik/tmp" of `root` the partial downloads (regular files of a partial's name)
// whose file key is not in `wanted` and whose modification time is at least `min_age_ms` before
// `now_ms` (one exactly that old goes; one dated ahead of the clock stays). Nothing else there is
// touched. A missing folder is nothing to do; failing to open or list it is an error, and so is a
// folder that is a mount point or a link (open_folder_to_clean).
std::expected<PartialsOutcome, IoError> remove_unwanted_partials(const SyncRoot& root,
                                                                 const std::set<std::string>& wanted,
                                                                 std::int64_t now_ms,
                                                                 std::int64_t min_age_ms);

// At the end of a pass that made a plan, whose downloads want the file keys `wanted`: the
// partials that none wants and that are kPartialKeptMs old go, by the clock of
// clock_for_removals_by_age (nothing while it gives none). Nothing when a stop was asked.
// Failures are logged under the engine's target; they never fail a pass.
void remove_unwanted_partials_after_pass(const SyncEngine& engine, const std::set<std::string>& wanted);

}  // namespace zorvik::sync
