// The local side of a pass after the scan: local names aligned with known ones, and the gate
// that holds back large remote deletions until the user confirms them.

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "sync/names.hpp"
#include "sync/pass_steps.hpp"
#include "sync/settings.hpp"

namespace zorvik::sync {
namespace {

struct FolderSubstitution {
    std::string scanned;
    std::string aligned;
};

}  // namespace

LocalMap align_local_keys(const LocalMap& scanned, const BaseMap& base, const RemoteInventory& inventory) {
    // Folded form -> known path; a remote path replaces a stored one of the same form.
    std::unordered_map<std::string, std::string> known;
    known.reserve(base.size() + inventory.size());
    for (const BaseEntry& entry : base) known.insert_or_assign(collision_key(entry.rel_path), std::string(entry.rel_path));
    for (const RemoteEntry& entry : inventory) {
        if (entry.item.deleted || !entry.item.rel_path) continue;
        known.insert_or_assign(collision_key(*entry.item.rel_path), std::string(*entry.item.rel_path));
    }

    std::vector<FolderSubstitution> substitutions;
    LocalMap aligned;
    for (const auto& [path, item] : scanned) {
        std::string p = path;
        const FolderSubstitution* best = nullptr;
        for (const FolderSubstitution& sub : substitutions) {
            const bool under = path.size() > sub.scanned.size() && path.starts_with(sub.scanned) &&
                               path[sub.scanned.size()] == '/';
            // Of equally long matches the one added last wins.
            if (under && (!best || sub.scanned.size() >= best->scanned.size())) best = &sub;
        }
        if (best) p = best->aligned + path.substr(best->scanned.size());

        std::string target = p;
        if (auto found = known.find(collision_key(p)); found != known.end()) {
            if (found->second != p && !scanned.contains(found->second)) target = found->second;
        }
        if (item.is_dir && target != path) substitutions.push_back({path, target});
        aligned.insert_or_assign(std::move(target), item);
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
    for (const BaseEntry& entry : base) {
        if (is_at_or_under(entry.rel_path, trashed)) {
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
