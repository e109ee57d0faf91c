// The quarantine's bound and its trimming (see quarantine_trim.hpp).

#include "sync/plan/quarantine_trim.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/logger.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <tuple>
#include <unordered_map>

#include "sync/plan/plan.hpp"
#include "sync/plan/quarantine.hpp"
#include "sync/plan/removal_by_age.hpp"
#include "sync/root/disk.hpp"
#include "sync/root/lower_hex.hpp"
#include "sync/root/random_id.hpp"
#include "sync/root/tree_measure.hpp"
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
constexpr std::uint64_t kNoMoreBytes = std::numeric_limits<std::uint64_t>::max();
// The files of several names that one trimming tells apart (some megabytes at most); past them,
// each name of such a file counts.
constexpr std::size_t kSharedFilesKept = std::size_t{1} << 17;
// The folders that could not be read, named in the log, of one trimming.
constexpr std::size_t kUnreadableNamed = 10;

// a + b, or the largest count when that would not fit.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
    return a > kNoMoreBytes - b ? kNoMoreBytes : a + b;
}

bool is_identifier(std::string_view text) {
    return text.size() == kIdentifierLength && is_lower_hex(text);
}

std::string walk_failure_text(const WalkFailure& failure) {
    static constexpr WalkFailureWords kWords{.listing = "{path}: {cause}",
                                             .opening = "{path}: {cause}",
                                             .removing = "{path}: {cause}",
                                             .moving = "{path}: {cause}",
                                             .mount_point = "{path}: point de montage laissé en place",
                                             .stopped = "{path}: interrompu",
                                             .program = "{path}: {cause}"};
    return tell_walk_failure(failure, kWords, failure.path);
}

// What stands at `name` in the folder open as `dir`, as itself; none when nothing can be seen there.
std::optional<Metadata> metadata_at(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return metadata_from_stat(st);
}

// One thing of the quarantine folder that is counted: an item, or what a removal left aside.
struct Item {
    std::string name;
    std::int64_t ms = 0;  // the time in its name; the earliest for what a removal left aside
    std::uint64_t bytes = 0;
    bool folder = false;
    bool aside = false;  // left aside by a removal that could not finish: never one the bound takes
};

// The later of two items in the order in which the bound takes them (the oldest first).
bool goes_later(const Item& a, const Item& b) {
    return std::tie(a.ms, a.name) > std::tie(b.ms, b.name);
}

struct FileIdHash {
    std::size_t operator()(const FileId& id) const {
        return std::hash<std::uint64_t>{}(id.inode * 0x9E3779B97F4A7C15ULL ^ id.device);
    }
};

// What the items of the quarantine take on the disk, as du counts it: each file once, however many
// names it has. A file of several names counts for the item that goes last of those holding one of
// them, since removing the others frees none of it.
class ItemCount {
  public:
    explicit ItemCount(std::vector<Item>& items) : items_(items) {}

    // Adds what `metadata`, met in the item `at`, takes on the disk.
    void add(std::size_t at, const Metadata& metadata) {
        Item& item = items_[at];
        if (metadata.is_dir() || metadata.links < 2) {
            item.bytes = plus(item.bytes, metadata.allocated);
            return;
        }
        const auto found = owners_.find(metadata.id());
        if (found == owners_.end()) {
            if (owners_.size() < kSharedFilesKept)
                owners_.emplace(metadata.id(), Owner{at, metadata.allocated});
            item.bytes = plus(item.bytes, metadata.allocated);
            return;
        }
        Owner& owner = found->second;
        if (owner.item == at || !goes_later(item, items_[owner.item])) return;
        std::uint64_t& before = items_[owner.item].bytes;
        before = before == kNoMoreBytes ? before : before - std::min(before, owner.bytes);
        owner = Owner{at, metadata.allocated};
        item.bytes = plus(item.bytes, metadata.allocated);
    }

    // Forgets the files counted for the item `at`, which is counted again.
    void forget(std::size_t at) {
        std::erase_if(owners_, [at](const auto& entry) { return entry.second.item == at; });
        items_[at].bytes = 0;
    }

  private:
    struct Owner {
        std::size_t item;
        std::uint64_t bytes;
    };
    std::vector<Item>& items_;
    std::unordered_map<FileId, Owner, FileIdHash> owners_;
};

}  // namespace

std::optional<std::int64_t> quarantine_time(std::string_view name) {
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto ms = parse_unix_ms(name.substr(0, dash));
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
    auto trash = open_folder_to_clean(root, kQuarantineFolder);
    if (!trash) return std::unexpected(std::move(trash.error()));
    if (!*trash) return TrimOutcome{};
    const int dir = (*trash)->get();
    const auto place = mount_place_at(dir, "");
    if (!place) return std::unexpected(IoError::from_errno(errno));
    auto entries = entries_of(dir);
    if (!entries) return std::unexpected(IoError::from_errno(entries.error()));

    TrimOutcome outcome;
    const auto keep_going = std::function<bool()>([&] { return !stopping(); });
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
    std::vector<Item> items;
    std::vector<Metadata> tops;  // each item's own, as listed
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
            if (const auto left = metadata_at(dir, entry.name)) {
                items.push_back(
                    {entry.name, std::numeric_limits<std::int64_t>::min(), 0, left->is_dir(), true});
                tops.push_back(*left);
            }
            continue;
        }
        const auto ms = quarantine_time(entry.name);
        if (!ms) continue;
        items.push_back({entry.name, *ms, 0, entry.metadata.is_dir(), false});
        tops.push_back(entry.metadata);
    }
    // What each takes on the disk, the folders it holds walked by measure_tree_at; what cannot be
    // read is named once, the first time it is met.
    ItemCount count(items);
    const auto note_unreadable = [&](const WalkFailure& failure) {
        if (outcome.unreadable.size() < kUnreadableNamed)
            outcome.unreadable.push_back(walk_failure_text(failure));
        ++outcome.unreadable_count;
    };
    const auto count_item = [&](std::size_t at, const std::string& name, const Metadata& top,
                                bool first_time) {
        count.add(at, top);
        if (!top.is_dir()) return;
        measure_tree_at(
            dir, name, *place, [&](const Metadata& met) { count.add(at, met); },
            first_time ? std::function<void(const WalkFailure&)>(note_unreadable) : nullptr);
    };
    for (std::size_t i = 0; i < items.size(); ++i) count_item(i, items[i].name, tops[i], true);
    // The total, counted anew only once a sum reached the largest count, which no longer tells a part.
    const auto total_of_all = [&] {
        std::uint64_t sum = 0;
        for (const Item& item : items) sum = plus(sum, item.bytes);
        return sum;
    };
    std::uint64_t total = total_of_all();
    outcome.bytes_before = outcome.bytes_after = total;
    if (total <= limits.ceiling_bytes) return outcome;

    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return goes_later(items[b], items[a]); });
    for (const std::size_t at : order) {
        Item& item = items[at];
        if (item.aside) continue;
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
        } else if (!outcome.stopped && item.folder) {
            // What is left of it stays counted.
            count.forget(at);
            if (const auto left = metadata_at(dir, name)) count_item(at, name, *left, false);
        }
        total = total == kNoMoreBytes ? total_of_all() : plus(total - before, item.bytes);
        if (outcome.stopped) break;
    }
    outcome.bytes_after = total;
    return outcome;
}

void trim_quarantine_when_due(const SyncEngine& engine) {
    if (!engine.store || engine.cancel_requested()) return;
    auto root = sync_root_dir(engine);
    if (!root) return;
    const auto now = clock_for_removals_by_age(engine);
    if (!now) return;
    if (engine.quarantined_items.load() == 0) {
        const auto last = get_config(*engine.store, kTrimmedAtKey);
        const auto last_ms = last && *last ? parse_unix_ms(**last) : std::nullopt;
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
        engine_log()->warn("quarantaine non réduite : {}", trimmed.error().text);
        return;
    }
    if (trimmed->unreadable_count > 0) {
        std::string named = fmt::format("{}", fmt::join(trimmed->unreadable, " ; "));
        if (trimmed->unreadable_count > trimmed->unreadable.size())
            named += fmt::format(" (et {} autre(s))", trimmed->unreadable_count - trimmed->unreadable.size());
        engine_log()->warn("quarantaine, non compté (illisible) : {}", named);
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
}

}  // namespace zorvik::sync
