// The local side of a pass after the scan: local names aligned with known ones, and the gate
// that holds back large remote deletions until the user confirms them.

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "sync/folder_index.hpp"
#include "sync/names.hpp"
#include "sync/pass_steps.hpp"
#include "sync/settings.hpp"
#include "sync/text_pool.hpp"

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
                substitutions.push_back({path, std::string(target)});
            }
            moved.emplace_back(rank, std::string(target));
        }
        ++rank;
    }
    if (moved.empty()) return scanned;

    // Every item goes under its target; a target met twice keeps the item later in key order.
    std::vector<LocalMap::node_type> nodes;
    nodes.reserve(scanned.size());
    std::size_t next = 0;
    for (rank = 0; !scanned.empty(); ++rank) {
        nodes.push_back(scanned.extract(scanned.begin()));
        if (next < moved.size() && moved[next].first == rank) nodes.back().key() = std::move(moved[next++].second);
    }
    std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
    LocalMap aligned;
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        if (n + 1 < nodes.size() && nodes[n + 1].key() == nodes[n].key()) continue;
        aligned.insert(aligned.end(), std::move(nodes[n]));
    }
    return aligned;
}

std::vector<std::string> deletion_plan_keys(const BaseMap& base, std::span<const SyncAction> plan) {
    std::vector<std::string> trashed;
    for (const SyncAction& action : plan) {
        if (const auto* trash = std::get_if<TrashRemote>(&action)) trashed.push_back(trash->rel_path);
    }
    std::vector<std::string> keys;
    if (trashed.empty()) return keys;
    const FolderIndex trashed_paths(trashed);
    for (const BaseEntry& entry : base) {
        if (trashed_paths.covers(entry.rel_path)) {
            keys.push_back(fmt::format("{}:{}", entry.remote_id, entry.remote_updated_at));
        }
    }
    return keys;
}

bool deletion_gate_closed(std::size_t n, std::size_t m, std::size_t t) {
    if (m == 0) return n >= 3;
    return n >= 20 && 2 * n >= t;
}

PassResult<> mass_deletion_gate(SyncEngine& engine, std::span<const SyncAction> plan, const BaseMap& base,
                                const LocalMap& local) {
    const std::vector<std::string> keys = deletion_plan_keys(base, plan);
    if (deletion_gate_closed(keys.size(), local.size(), base.size())) {
        const std::string plan_json = id_list_json(keys);
        auto confirmed = get_config(*engine.store, "confirmed_deletion_plan");
        if (!confirmed) return std::unexpected(format_db_error(confirmed.error()));
        if (*confirmed != std::optional<std::string>(plan_json)) {
            if (auto stored = set_config(*engine.store, "pending_deletion_plan", plan_json); !stored) {
                return std::unexpected(format_db_error(stored.error()));
            }
            return std::unexpected(fmt::format(
                "suppression massive de {} éléments sur {} — synchronisation suspendue par sécurité. "
                "Confirmez les suppressions ou resynchronisez cet espace.",
                keys.size(), base.size()));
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
