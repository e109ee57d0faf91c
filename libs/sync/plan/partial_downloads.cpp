// The partial downloads that no download wants any more (see partial_downloads.hpp).

#include "sync/plan/partial_downloads.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <cerrno>
#include <type_traits>
#include <variant>

#include "sync/plan/plan.hpp"
#include "sync/plan/removal_by_age.hpp"
#include "sync/plan/transfers.hpp"
#include "sync/root/disk.hpp"
#include "sync/root/lower_hex.hpp"
#include "sync/root/tree_walk.hpp"

namespace zorvik::sync {

namespace {

// The version key is checked for its form but never compared, so a partial of an older version
// stays as long as its remote file is wanted.
constexpr std::size_t kFileKeyLength = 64;
constexpr std::size_t kVersionKeyLength = 16;
constexpr std::string_view kPartialSuffix = ".part";

// The modification time in milliseconds since 1970.
std::int64_t modified_ms(const FileTime& time) {
    // The nanoseconds are cut down, not rounded: 5 s and 1,999,999 ns give 5001 ms.
    return time.sec * 1000 + static_cast<std::int64_t>(time.nsec / 1'000'000);
}

}  // namespace

bool is_partial_download_name(std::string_view name) {
    constexpr std::size_t kLength = kFileKeyLength + 1 + kVersionKeyLength + kPartialSuffix.size();
    // The size test must come first: it is what keeps the index 64 and both substr calls in range.
    // The full length is 64 + 1 + 16 + 5 = 86 characters.
    return name.size() == kLength && name.ends_with(kPartialSuffix) && name[kFileKeyLength] == '.' &&
           is_lower_hex(name.substr(0, kFileKeyLength)) &&
           is_lower_hex(name.substr(kFileKeyLength + 1, kVersionKeyLength));
}

std::set<std::string> partials_wanted_by(std::span<const SyncAction> plan) {
    std::set<std::string> wanted;
    for (const SyncAction& action : plan) {
        std::visit(
            [&wanted](const auto& a) {
                using A = std::decay_t<decltype(a)>;
                // An action type that downloads remote content has to be listed here, or its
                // partial counts as unwanted and goes once it is old enough.
                if constexpr (std::is_same_v<A, DownloadNew> || std::is_same_v<A, DownloadEdit> ||
                              std::is_same_v<A, Conflict>) {
                    wanted.insert(download_file_key(a.remote_id));
                }
            },
            action);
    }
    return wanted;
}

std::expected<PartialsOutcome, IoError> remove_unwanted_partials(const SyncRoot& root,
                                                                 const std::set<std::string>& wanted,
                                                                 std::int64_t now_ms,
                                                                 std::int64_t min_age_ms) {
    auto tmp = open_folder_to_clean(root, kDownloadTempFolder);
    if (!tmp) return std::unexpected(std::move(tmp.error()));
    if (!*tmp) return PartialsOutcome{};
    // The descriptor is borrowed from `tmp`, which has to stay alive until the last unlinkat.
    const int dir = (*tmp)->get();
    auto entries = entries_of(dir);
    if (!entries) return std::unexpected(IoError::from_errno(entries.error()));
    PartialsOutcome outcome;
    for (const DirEntry& entry : *entries) {
        // An entry without a modification time is kept, since its age cannot be told.
        if (!entry.metadata.is_file() || !is_partial_download_name(entry.name) || !entry.metadata.modified)
            continue;
        if (wanted.contains(entry.name.substr(0, kFileKeyLength))) continue;
        if (!old_enough(modified_ms(*entry.metadata.modified), now_ms, min_age_ms)) continue;
        // With flags 0 a folder is never removed, even one that took the name after the listing;
        // that ends up among the failures. ENOENT means the partial is already gone, which is
        // neither a removal nor a failure.
        if (disk().unlinkat(dir, entry.name.c_str(), 0) == 0) {
            ++outcome.removed;
        } else if (errno != ENOENT) {
            outcome.failures.push_back(fmt::format("{}: {}", entry.name, os_error_text(errno)));
        }
    }
    return outcome;
}

void remove_unwanted_partials_after_pass(const SyncEngine& engine, const std::set<std::string>& wanted) {
    // Each early return leaves the partials in place, and a later pass can still take them,
    // because the decision rests only on names, ages and that pass's plan.
    if (engine.cancel_requested()) return;
    auto root = sync_root_dir(engine);
    if (!root) return;
    const auto now = clock_for_removals_by_age(engine);
    if (!now) return;
    auto removed = remove_unwanted_partials(**root, wanted, *now, kPartialKeptMs);
    if (!removed) {
        engine_log()->warn("téléchargements partiels non nettoyés : {}", removed.error().text);
        return;
    }
    for (const std::string& failure : removed->failures)
        engine_log()->warn("téléchargement partiel non retiré : {}", failure);
    if (removed->removed > 0)
        engine_log()->info("{} téléchargement(s) partiel(s) abandonné(s) retiré(s)", removed->removed);
}

}  // namespace zorvik::sync
