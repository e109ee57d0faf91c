// The quarantine's bound and its trimming (see quarantine_trim.hpp).

#include "sync/plan/quarantine_trim.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <tuple>

#include "sync/plan/plan.hpp"
#include "sync/plan/quarantine.hpp"
#include "sync/root/disk.hpp"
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

bool is_identifier(std::string_view text) {
    return text.size() == kIdentifierLength && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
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

// The size of what the folder `name` of `dir` holds: the sizes of its files and links, without
// following a link or going into another mount. What cannot be read counts for nothing.
std::uint64_t tree_bytes(int dir, const std::string& name, const MountPlace& tree) {
    std::uint64_t total = 0;
    std::vector<FileHandle> pending;
    if (FileHandle top = open_dir_at(dir, name.c_str())) pending.push_back(std::move(top));
    while (!pending.empty()) {
        FileHandle folder = std::move(pending.back());
        pending.pop_back();
        const auto place = mount_place_at(folder.get(), "");
        if (!place || !same_mount(*place, tree)) continue;
        const auto entries = entries_of(folder.get());
        if (!entries) continue;
        for (const DirEntry& entry : *entries) {
            if (!entry.metadata.is_dir()) {
                total += entry.metadata.size;
            } else if (FileHandle sub = open_dir_at(folder.get(), entry.name.c_str())) {
                pending.push_back(std::move(sub));
            }
        }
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
    // Removes `name` of the quarantine folder, a folder as a whole tree; true when all went.
    const auto remove = [&](const std::string& name) {
        auto failed = remove_tree_at(dir, name, *place, keep_going);
        if (!failed) return true;
        if (failed->kind == WalkFailure::Kind::stopped) {
            outcome.stopped = true;
        } else {
            outcome.failures.push_back(walk_failure_text(*failed));
        }
        return false;
    };

    std::vector<Item> items;
    for (const DirEntry& entry : *entries) {
        if (is_removal_aside_name(entry.name)) {
            if (stopping()) {
                outcome.stopped = true;
                return outcome;
            }
            if (remove(entry.name)) ++outcome.leftovers;
            if (outcome.stopped) return outcome;
            continue;
        }
        const auto ms = quarantine_time(entry.name);
        if (!ms) continue;
        const bool folder = entry.metadata.is_dir();
        items.push_back({entry.name, *ms, folder ? tree_bytes(dir, entry.name, *place) : entry.metadata.size, folder});
    }
    std::uint64_t total = 0;
    for (const Item& item : items) total += item.bytes;
    outcome.bytes_before = outcome.bytes_after = total;
    if (total <= limits.ceiling_bytes) return outcome;

    std::ranges::sort(items, [](const Item& a, const Item& b) { return std::tie(a.ms, a.name) < std::tie(b.ms, b.name); });
    for (const Item& item : items) {
        if (total <= limits.ceiling_bytes) break;
        // A time ahead of the clock is young too.
        if (item.ms > limits.now_ms || limits.now_ms - item.ms < limits.min_age_ms) break;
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
        if (remove(name)) {
            total -= item.bytes;
            ++outcome.removed;
        }
        if (outcome.stopped) break;
    }
    outcome.bytes_after = total;
    return outcome;
}

void trim_quarantine_when_due(const SyncEngine& engine) {
    if (!engine.store || engine.cancel_requested()) return;
    auto root = sync_root_dir(engine);
    if (!root) return;
    const std::int64_t now = engine.quarantine_bound.now_ms.value_or(unix_millis_now());
    if (engine.quarantined_items.load() == 0) {
        const auto last = get_config(*engine.store, kTrimmedAtKey);
        const auto last_ms = last && *last ? parse_ms(**last) : std::nullopt;
        if (last_ms && *last_ms <= now && now - *last_ms < kTrimEveryMs) return;
    }
    auto limits = quarantine_limits(**root, engine.quarantine_bound);
    if (!limits) {
        engine_log()->warn("quarantaine : taille du disque inconnue ({})", limits.error().text);
        return;
    }
    limits->now_ms = now;
    auto trimmed = trim_quarantine(**root, *limits, [&engine] { return engine.cancel_requested(); });
    if (!trimmed) {
        engine_log()->warn("quarantaine illisible : {}", trimmed.error().text);
        return;
    }
    for (const std::string& failure : trimmed->failures) engine_log()->warn("quarantaine, non retiré : {}", failure);
    if (trimmed->removed > 0) {
        engine_log()->info("quarantaine : {} élément(s) retiré(s), {} octets libérés", trimmed->removed,
                           trimmed->bytes_before - trimmed->bytes_after);
    }
    if (trimmed->stopped) return;
    // The next check is a day away unless something comes into the quarantine meanwhile.
    (void)set_config(*engine.store, kTrimmedAtKey, std::to_string(now));
}

}  // namespace zorvik::sync
