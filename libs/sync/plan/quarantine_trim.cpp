// The quarantine's bound and its trimming (see quarantine_trim.hpp).

#include "sync/plan/quarantine_trim.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <tuple>

#include "sync/plan/plan.hpp"
#include "sync/plan/quarantine.hpp"
#include "sync/root/disk.hpp"
#include "sync/root/lower_hex.hpp"
#include "sync/root/random_id.hpp"
#include "sync/root/tree_removal.hpp"
#include "sync/root/tree_walk.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::sync {

namespace {

constexpr std::size_t kIdentifierLength = 32;
constexpr std::string_view kAsidePrefix = ".removing-";
// The store's note of the last trimming of the root, in milliseconds since 1970.
constexpr std::string_view kTrimmedAtKey = "quarantine_trimmed_at";
constexpr std::int64_t kTrimEveryMs = 24LL * 60 * 60 * 1000;
// The store's note of the latest time the computer's clock read at the end of a pass, in
// milliseconds since 1970, noted again once the clock has gone an hour past it.
constexpr std::string_view kClockSeenKey = "quarantine_clock_seen_at";
constexpr std::int64_t kClockNoteEveryMs = 60LL * 60 * 1000;
constexpr std::uint64_t kNoMoreBytes = std::numeric_limits<std::uint64_t>::max();

// a + b, or the largest count when that would not fit.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
    return a > kNoMoreBytes - b ? kNoMoreBytes : a + b;
}

bool is_identifier(std::string_view text) {
    return text.size() == kIdentifierLength && is_lower_hex(text);
}

std::optional<std::int64_t> parse_ms(std::string_view text) {
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string walk_failure_text(const WalkFailure& failure) {
    if (failure.kind == WalkFailure::Kind::mount_point) return fmt::format("{}: point de montage laissé en place", failure.path);
    if (failure.kind == WalkFailure::Kind::stopped) return fmt::format("{}: interrompu", failure.path);
    return fmt::format("{}: {}", failure.path, os_error_text(failure.code));
}

// What the folder `name` of `dir` takes on the disk, as du counts it: the blocks of every folder,
// file and link it holds and its own, without following a link or going into another mount. The
// walk goes down depth first and holds one descriptor per level, as the removal does (and none for
// a level with no folder left to walk), so that a folder of thousands of subfolders takes no more
// than a deep one. What cannot be read counts for nothing.
std::uint64_t tree_bytes(int dir, const std::string& name, const MountPlace& tree) {
    struct Level {
        FileHandle folder;
        std::vector<std::string> folders;  // still to walk
    };
    std::vector<Level> levels;
    std::uint64_t total = 0;
    const auto enter = [&](int parent, const std::string& sub) {
        FileHandle folder = open_dir_on_mount(parent, sub.c_str(), tree, false);
        struct stat st {};
        if (!folder || ::fstat(folder.get(), &st) != 0) return;
        total = plus(total, metadata_from_stat(st).allocated);
        const auto entries = entries_of(folder.get());
        if (!entries) return;
        Level level{std::move(folder), {}};
        for (const DirEntry& entry : *entries) {
            if (entry.metadata.is_dir()) {
                level.folders.push_back(entry.name);
            } else {
                total = plus(total, entry.metadata.allocated);
            }
        }
        if (!level.folders.empty()) levels.push_back(std::move(level));
    };
    enter(dir, name);
    while (!levels.empty()) {
        Level& deepest = levels.back();
        const std::string sub = std::move(deepest.folders.back());
        deepest.folders.pop_back();
        if (!deepest.folders.empty()) {
            enter(deepest.folder.get(), sub);
            continue;
        }
        // Its last folder: the level is let go first.
        const FileHandle folder = std::move(deepest.folder);
        levels.pop_back();
        enter(folder.get(), sub);
    }
    return total;
}

struct Item {
    std::string name;
    std::int64_t ms = 0;
    std::uint64_t bytes = 0;
    bool folder = false;
};

}  // namespace

std::optional<std::int64_t> quarantine_time(std::string_view name) {
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto ms = parse_ms(name.substr(0, dash));
    const std::string_view rest = name.substr(dash + 1);
    if (!ms || rest.size() <= kIdentifierLength || rest[kIdentifierLength] != '-' ||
        !is_identifier(rest.substr(0, kIdentifierLength))) {
        return std::nullopt;
    }
    return ms;
}

std::string removal_aside_name(std::string_view identifier) { return fmt::format("{}{}", kAsidePrefix, identifier); }

bool is_removal_aside_name(std::string_view name) {
    return name.starts_with(kAsidePrefix) && is_identifier(name.substr(kAsidePrefix.size()));
}

std::expected<TrimLimits, IoError> quarantine_limits(const SyncRoot& root, const QuarantineBound& bound) {
    std::uint64_t disk_bytes = 0;
    if (bound.disk_bytes) {
        disk_bytes = *bound.disk_bytes;
    } else {
        struct statvfs st {};
        if (::fstatvfs(root.dir.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
        const std::uint64_t blocks = st.f_blocks;
        const std::uint64_t block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
        disk_bytes = blocks > std::numeric_limits<std::uint64_t>::max() / std::max<std::uint64_t>(block, 1)
                         ? std::numeric_limits<std::uint64_t>::max()
                         : blocks * block;
    }
    TrimLimits limits;
    limits.ceiling_bytes = disk_bytes / 100 * bound.share_percent + disk_bytes % 100 * bound.share_percent / 100;
    limits.now_ms = bound.now_ms.value_or(unix_millis_now());
    limits.min_age_ms = bound.min_age.count();
    return limits;
}

std::expected<TrimOutcome, IoError> trim_quarantine(const SyncRoot& root, const TrimLimits& limits,
                                                    const std::function<bool()>& stop) {
    const auto stopping = [&] { return stop && stop(); };
    auto names = validate_rel_path(root.path, kQuarantineFolder);
    if (!names) return std::unexpected(std::move(names.error()));
    auto trash = open_dir_chain(root.dir, *names, false);
    if (!trash) {
        if (trash.error().is_not_found()) return TrimOutcome{};
        return std::unexpected(std::move(trash.error()));
    }
    const int dir = trash->get();
    const auto place = mount_place_at(dir, "");
    if (!place) return std::unexpected(IoError::from_errno(errno));
    auto entries = entries_of(dir);
    if (!entries) return std::unexpected(IoError::from_errno(entries.error()));

    TrimOutcome outcome;
    const auto keep_going = std::function<bool()>([&] { return !stopping(); });
    // What `name` of the quarantine folder takes on the disk.
    const auto bytes_of = [&](const std::string& name, const Metadata& metadata) {
        return metadata.is_dir() ? tree_bytes(dir, name, *place) : metadata.allocated;
    };
    // Removes `name` of the quarantine folder, a folder as a whole tree; true when all went.
    // What could not go is noted, under `shown` when the item had another name before.
    const auto remove = [&](const std::string& name, const std::string& shown) {
        auto failed = remove_tree_at(dir, name, *place, keep_going, ReadOnlyFolders::opened_up);
        if (!failed) return true;
        if (failed->kind == WalkFailure::Kind::stopped) {
            outcome.stopped = true;
        } else if (shown == name) {
            outcome.failures.push_back(walk_failure_text(*failed));
        } else {
            outcome.failures.push_back(fmt::format("{} ({}) : {}", shown, name, walk_failure_text(*failed)));
        }
        return false;
    };

    // What earlier removals left aside is finished first, whatever the bound; what still cannot
    // go is counted with the items.
    std::uint64_t left_aside = 0;
    std::vector<Item> items;
    for (const DirEntry& entry : *entries) {
        if (is_removal_aside_name(entry.name)) {
            if (stopping()) {
                outcome.stopped = true;
                return outcome;
            }
            if (remove(entry.name, entry.name)) {
                ++outcome.leftovers;
                continue;
            }
            if (outcome.stopped) return outcome;
            left_aside = plus(left_aside, bytes_of(entry.name, entry.metadata));
            continue;
        }
        const auto ms = quarantine_time(entry.name);
        if (!ms) continue;
        items.push_back({entry.name, *ms, bytes_of(entry.name, entry.metadata), entry.metadata.is_dir()});
    }
    // The items' total, from the item `from` on (those before it are removed), with what is left
    // aside; counted anew only once a sum reached the largest count, which no longer tells a part.
    const auto total_from = [&](std::size_t from) {
        std::uint64_t sum = left_aside;
        for (std::size_t i = from; i < items.size(); ++i) sum = plus(sum, items[i].bytes);
        return sum;
    };
    std::uint64_t total = total_from(0);
    outcome.bytes_before = outcome.bytes_after = total;
    if (total <= limits.ceiling_bytes) return outcome;

    std::ranges::sort(items, [](const Item& a, const Item& b) { return std::tie(a.ms, a.name) < std::tie(b.ms, b.name); });
    for (std::size_t i = 0; i < items.size(); ++i) {
        Item& item = items[i];
        if (total <= limits.ceiling_bytes) break;
        if (!old_enough(item.ms, limits.now_ms, limits.min_age_ms)) break;
        if (stopping()) {
            outcome.stopped = true;
            break;
        }
        std::string name = item.name;
        if (item.folder) {
            // Aside first: a removal cut short leaves no half item under a quarantine name.
            std::string aside = removal_aside_name(random_uuid_hex());
            if (disk().renameat(dir, name.c_str(), dir, aside.c_str()) != 0) {
                if (errno == ENOENT) continue;
                outcome.failures.push_back(fmt::format("{}: {}", name, os_error_text(errno)));
                continue;
            }
            name = std::move(aside);
        }
        const std::uint64_t before = item.bytes;
        if (remove(name, item.name)) {
            ++outcome.removed;
            item.bytes = 0;
        } else if (!outcome.stopped) {
            // What is left of it stays counted.
            if (item.folder) item.bytes = tree_bytes(dir, name, *place);
        }
        total = total == kNoMoreBytes ? total_from(0) : plus(total - before, item.bytes);
        if (outcome.stopped) break;
    }
    outcome.bytes_after = total;
    return outcome;
}

bool old_enough(std::int64_t at_ms, std::int64_t now_ms, std::int64_t min_age_ms) {
    return at_ms <= now_ms && now_ms - at_ms >= min_age_ms;
}

std::optional<std::int64_t> clock_for_removals_by_age(const SyncEngine& engine) {
    const std::int64_t now = engine.quarantine_bound.now_ms.value_or(unix_millis_now());
    if (!engine.store) return now;
    const auto seen = get_config(*engine.store, kClockSeenKey);
    if (!seen) return std::nullopt;
    const auto seen_ms = *seen ? parse_ms(**seen) : std::nullopt;
    if (seen_ms && now < *seen_ms) {
        engine_log()->debug(
            "horloge en arrière de l’heure déjà vue ({} < {} ms) : rien n’est retiré par l’âge", now,
            *seen_ms);
        return std::nullopt;
    }
    if (!seen_ms || now - *seen_ms >= kClockNoteEveryMs)
        (void)set_config(*engine.store, kClockSeenKey, std::to_string(now));
    return now;
}

void trim_quarantine_when_due(const SyncEngine& engine) {
    if (!engine.store || engine.cancel_requested()) return;
    auto root = sync_root_dir(engine);
    if (!root) return;
    const auto now = clock_for_removals_by_age(engine);
    if (!now) return;
    if (engine.quarantined_items.load() == 0) {
        const auto last = get_config(*engine.store, kTrimmedAtKey);
        const auto last_ms = last && *last ? parse_ms(**last) : std::nullopt;
        if (last_ms && *last_ms <= *now && *now - *last_ms < kTrimEveryMs) return;
    }
    auto limits = quarantine_limits(**root, engine.quarantine_bound);
    if (!limits) {
        engine_log()->warn("quarantaine : taille du disque inconnue ({})", limits.error().text);
        return;
    }
    limits->now_ms = *now;
    auto trimmed = trim_quarantine(**root, *limits, [&engine] { return engine.cancel_requested(); });
    if (!trimmed) {
        engine_log()->warn("quarantaine illisible : {}", trimmed.error().text);
        return;
    }
    for (const std::string& failure : trimmed->failures)
        engine_log()->warn("quarantaine, non retiré (nouvel essai au prochain nettoyage) : {}", failure);
    if (trimmed->removed > 0) {
        const std::uint64_t freed =
            trimmed->bytes_before > trimmed->bytes_after ? trimmed->bytes_before - trimmed->bytes_after : 0;
        engine_log()->info("quarantaine : {} élément(s) retiré(s), {} octets libérés", trimmed->removed,
                           freed);
    }
    if (trimmed->stopped) return;
    // The next check is a day away unless something comes into the quarantine meanwhile.
    (void)set_config(*engine.store, kTrimmedAtKey, std::to_string(*now));
    (void)set_config(*engine.store, kClockSeenKey, std::to_string(*now));
}

}  // namespace zorvik::sync
