// The local side of a pass after the scan: local names aligned with known ones, and the gate
// that holds back large remote deletions until the user confirms them.

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "sync/model/text_pool.hpp"
#include "sync/pass/folder_index.hpp"
#include "sync/pass/pass_steps.hpp"
#include "sync/root/names.hpp"
#include "sync/root/sorted_runs.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::sync {
namespace {

struct FolderSubstitution {
    std::string scanned;
    std::string aligned;
};

// The folded form of a path: `collision_key`, written into `out`. ASCII texts, most paths,
// take the letter-by-letter lowering without going through Unicode.
void fold_path(std::string_view path, std::string& out) {
    bool ascii = true;
    for (const char c : path) ascii &= static_cast<unsigned char>(c) < 0x80;
    if (!ascii) {
        out = collision_key(path);
        return;
    }
    out.assign(path);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

// Folded form -> known path, over the base map's keys and then the live remote paths: an entry
// with a folded form already present replaces the earlier path, so a remote path wins over a
// stored one. The known paths are views into the two maps; folded forms that differ from
// their path are kept in the table's own pool.
class KnownPaths {
  public:
    KnownPaths(const BaseMap& base, const RemoteInventory& inventory) {
        const std::size_t count = base.size() + inventory.size();
        folded_.reserve(count);
        paths_.reserve(count);
        index_.reserve(count);
        for (const BaseEntry& entry : base) add(entry.rel_path);
        for (const RemoteEntry& entry : inventory) {
            if (!entry.item.deleted && entry.item.rel_path) add(*entry.item.rel_path);
        }
    }

    std::optional<std::string_view> find(std::string_view path) {
        fold_path(path, scratch_);
        const auto found = index_.find(scratch_, [this](std::uint32_t n) { return folded_[n]; });
        if (!found) return std::nullopt;
        return paths_[*found];
    }

  private:
    void add(std::string_view path) {
        fold_path(path, scratch_);
        folded_.push_back(scratch_ == path ? path : pool_.store(scratch_));
        paths_.push_back(path);
        index_.insert(static_cast<std::uint32_t>(paths_.size() - 1), [this](std::uint32_t n) { return folded_[n]; }, true);
    }

    TextPool pool_;
    std::vector<std::string_view> folded_;
    std::vector<std::string_view> paths_;
    TextIndex index_;
    std::string scratch_;
};

}  // namespace

LocalMap align_local_keys(LocalMap scanned, const BaseMap& base, const RemoteInventory& inventory,
                          const SameItemOnDisk& same_on_disk) {
    KnownPaths known(base, inventory);

    // Whether a path is a key of the scanned map; the index of the keys is made only when a
    // known spelling differs from a scanned one.
    std::vector<std::string_view> scanned_keys;
    TextIndex scanned_index;
    const auto is_scanned = [&](std::string_view path) {
        if (scanned_keys.empty()) {
            scanned_keys.reserve(scanned.size());
            scanned_index.reserve(scanned.size());
            for (const auto& [key, item] : scanned) {
                scanned_keys.push_back(key);
                scanned_index.insert(static_cast<std::uint32_t>(scanned_keys.size() - 1),
                                     [&](std::uint32_t n) { return scanned_keys[n]; }, false);
            }
        }
        return scanned_index.find(path, [&](std::uint32_t n) { return scanned_keys[n]; }).has_value();
    };

    // Scanned folders that took another spelling, each position with its substitution.
    FolderIndex substituted;
    std::vector<FolderSubstitution> substitutions;
    // The items whose key changes: their rank in key order and their target.
    std::vector<std::pair<std::size_t, std::string>> moved;
    std::size_t rank = 0;
    std::string under_substitution;
    for (const auto& [path, item] : scanned) {
        std::string_view p = path;
        // The longest substituted folder above the path; of equally long ones (the same path
        // added twice) the one added last.
        if (const auto best = substituted.deepest_strict_ancestor(path)) {
            const FolderSubstitution& sub = substitutions[*best];
            under_substitution.assign(sub.aligned).append(path, sub.scanned.size());
            p = under_substitution;
        }

        std::string_view target = p;
        if (const auto found = known.find(p);
            found && *found != p && !is_scanned(*found) && (!same_on_disk || same_on_disk(path, *found))) {
            target = *found;
        }
        if (target != path) {
            if (item.is_dir) {
                substituted.add(path);
                substitutions.push_back({std::string(path), std::string(target)});
            }
            moved.emplace_back(rank, std::string(target));
        }
        ++rank;
    }
    if (moved.empty()) return scanned;

    // Every item goes under its target; a target met twice keeps the item later in key order.
    std::vector<LocalMap::value_type> entries;
    entries.reserve(scanned.size());
    std::size_t next = 0;
    rank = 0;
    for (auto& [path, item] : scanned) {
        const std::string_view key = next < moved.size() && moved[next].first == rank ? moved[next++].second : path;
        entries.emplace_back(key, std::move(item));
        ++rank;
    }
    LocalMap aligned;
    aligned.insert_or_assign_all(std::move(entries));
    return aligned;
}

namespace {

// The first position at or after `from` whose path is not below `key` in byte order: steps of
// doubling length from `from`, then a binary search in the last step. The sought position is
// most often `from` itself or near it.
std::size_t first_not_below(std::span<const BaseEntry> entries, std::size_t from, std::string_view key) {
    std::size_t low = from;
    std::size_t high = from;
    std::size_t step = 1;
    while (high < entries.size() && entries[high].rel_path < key) {
        low = high + 1;
        high = from + step;
        step *= 2;
    }
    high = std::min(high, entries.size());
    return static_cast<std::size_t>(
        std::lower_bound(entries.begin() + static_cast<std::ptrdiff_t>(low),
                         entries.begin() + static_cast<std::ptrdiff_t>(high), key,
                         [](const BaseEntry& e, std::string_view k) { return e.rel_path < k; }) -
        entries.begin());
}

// Sorts texts that come as a few ascending runs, as the plan's deletions do (folders in path
// order, then files in path order), by merging the runs; texts in no order are simply sorted.
void sort_by_runs(std::vector<std::string_view>& texts) {
    std::vector<std::size_t> bounds = {0};
    for (std::size_t n = 1; n < texts.size(); ++n) {
        if (texts[n] < texts[n - 1]) bounds.push_back(n);
    }
    bounds.push_back(texts.size());
    if (bounds.size() - 1 > 64) {
        std::sort(texts.begin(), texts.end());
        return;
    }
    merge_runs(texts.begin(), std::move(bounds));
}

// Text of one deletion plan element written straight into the JSON array when it needs no
// escaping: printable ASCII without quote or backslash.
bool is_plain_json_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

}  // namespace

std::vector<std::uint32_t> deletion_plan_positions(const BaseMap& base, std::span<const SyncAction> plan) {
    std::vector<std::string_view> trashed;
    for (const SyncAction& action : plan) {
        if (const auto* trash = std::get_if<TrashRemote>(&action)) trashed.push_back(trash->rel_path);
    }
    if (trashed.empty()) return {};
    sort_by_runs(trashed);

    // Both lists in byte order: one walk over the tracked paths finds each trashed path, and what
    // lies under a trashed folder is the one run of paths that start with it and a '/'.
    const std::span<const BaseEntry> entries = base.entries();
    std::vector<std::uint8_t> covered(entries.size(), 0);
    std::size_t cursor = 0;
    std::string under;
    for (const std::string_view path : trashed) {
        cursor = first_not_below(entries, cursor, path);
        std::size_t from = cursor;
        if (cursor < entries.size() && entries[cursor].rel_path == path) {
            // Already covered: the same path twice, or a path under a trashed folder met before,
            // whose run holds this path's run as well.
            if (covered[cursor] != 0) continue;
            covered[cursor] = 1;
            from = cursor + 1;
        }
        under.assign(path).push_back('/');
        // Paths such as "name.txt" or "name 2" sort between "name" and "name/": skipped.
        for (std::size_t k = first_not_below(entries, from, under);
             k < entries.size() && entries[k].rel_path.starts_with(under); ++k) {
            covered[k] = 1;
        }
    }
    std::vector<std::uint32_t> positions;
    for (std::size_t k = 0; k < covered.size(); ++k) {
        if (covered[k] != 0) positions.push_back(static_cast<std::uint32_t>(k));
    }
    return positions;
}

namespace {

// Hands each piece of the plan's JSON text, in order, to `piece`, which answers false to stop.
// Plain texts are handed as they are; others as the JSON writer makes them, with replacement
// characters for bytes that are not UTF-8 rather than an exception.
template <class Piece>
bool for_each_json_piece(const BaseMap& base, std::span<const std::uint32_t> positions, Piece piece) {
    const std::span<const BaseEntry> entries = base.entries();
    if (!piece(std::string_view("["))) return false;
    std::string key;
    bool first = true;
    for (const std::uint32_t n : positions) {
        const BaseEntry& entry = entries[n];
        if (!first && !piece(std::string_view(","))) return false;
        first = false;
        if (is_plain_json_text(entry.remote_id) && is_plain_json_text(entry.remote_updated_at)) {
            if (!piece(std::string_view("\"")) || !piece(entry.remote_id) || !piece(std::string_view(":")) ||
                !piece(entry.remote_updated_at) || !piece(std::string_view("\""))) {
                return false;
            }
        } else {
            key.assign(entry.remote_id).push_back(':');
            key.append(entry.remote_updated_at);
            const std::string escaped = nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            if (!piece(std::string_view(escaped))) return false;
        }
    }
    return piece(std::string_view("]"));
}

}  // namespace

std::string deletion_plan_json(const BaseMap& base, std::span<const std::uint32_t> positions) {
    const std::span<const BaseEntry> entries = base.entries();
    std::size_t length = 2;
    for (const std::uint32_t n : positions) length += entries[n].remote_id.size() + entries[n].remote_updated_at.size() + 4;
    std::string out;
    out.reserve(length);
    for_each_json_piece(base, positions, [&out](std::string_view piece) {
        out.append(piece);
        return true;
    });
    return out;
}

bool deletion_plan_json_equals(const BaseMap& base, std::span<const std::uint32_t> positions, std::string_view text) {
    std::size_t at = 0;
    const bool same = for_each_json_piece(base, positions, [&text, &at](std::string_view piece) {
        if (text.substr(at, piece.size()) != piece) return false;
        at += piece.size();
        return true;
    });
    return same && at == text.size();
}

std::size_t deletion_plan_json_size(const BaseMap& base, std::span<const std::uint32_t> positions) {
    std::size_t size = 0;
    for_each_json_piece(base, positions, [&size](std::string_view piece) {
        size += piece.size();
        return true;
    });
    return size;
}

DbResult<bool> stored_deletion_plan_equals(SyncStore& store, std::string_view key, const BaseMap& base,
                                           std::span<const std::uint32_t> positions) {
    return config_equals(store, key, deletion_plan_json_size(base, positions), [&](ConfigValueReader& stored) {
        return for_each_json_piece(base, positions, [&stored](std::string_view piece) { return stored.next_is(piece); });
    });
}

std::vector<std::string> deletion_plan_keys(const BaseMap& base, std::span<const SyncAction> plan) {
    std::vector<std::string> keys;
    for (const std::uint32_t n : deletion_plan_positions(base, plan)) {
        const BaseEntry& entry = base.entries()[n];
        keys.push_back(fmt::format("{}:{}", entry.remote_id, entry.remote_updated_at));
    }
    return keys;
}

bool deletion_gate_closed(std::size_t n, std::size_t m, std::size_t t) {
    if (m == 0) return n >= 3;
    return n >= 20 && 2 * n >= t;
}

PassResult<> mass_deletion_gate(SyncEngine& engine, std::span<const SyncAction> plan, const BaseMap& base,
                                const LocalMap& local) {
    const std::vector<std::uint32_t> positions = deletion_plan_positions(base, plan);
    if (deletion_gate_closed(positions.size(), local.size(), base.size())) {
        // The plan's JSON text is compared with the stored ones piece by piece where they lie in
        // the store, and written out only when it has to be stored: at a million items it is tens
        // of megabytes.
        auto confirmed = stored_deletion_plan_equals(*engine.store, "confirmed_deletion_plan", base, positions);
        if (!confirmed) return std::unexpected(format_db_error(confirmed.error()));
        if (!*confirmed) {
            // While the user has not answered, every pass stops on the same plan: a plan already
            // stored as it is is not written again. Should the read fail, the plan is written.
            const auto pending = stored_deletion_plan_equals(*engine.store, "pending_deletion_plan", base, positions);
            const bool already_pending = pending && *pending;
            if (!already_pending) {
                if (auto stored = set_config(*engine.store, "pending_deletion_plan", deletion_plan_json(base, positions));
                    !stored) {
                    return std::unexpected(format_db_error(stored.error()));
                }
            }
            return std::unexpected(fmt::format(
                "suppression massive de {} éléments sur {} — synchronisation suspendue par sécurité. "
                "Confirmez les suppressions ou resynchronisez cet espace.",
                positions.size(), base.size()));
        }
        if (auto consumed = delete_config(*engine.store, "confirmed_deletion_plan"); !consumed) {
            return std::unexpected(format_db_error(consumed.error()));
        }
    }
    if (auto cleared = delete_config(*engine.store, "pending_deletion_plan"); !cleared) {
        return std::unexpected(format_db_error(cleared.error()));
    }
    return {};
}

}  // namespace zorvik::sync
