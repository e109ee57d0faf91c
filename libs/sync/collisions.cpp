#include "sync/collisions.hpp"

#include "sync/names.hpp"

#include <algorithm>
#include <functional>

namespace zorvik::sync {
namespace {

// collision_key, with a shortcut for ASCII texts: their NFC form is themselves and their full
// lower-case mapping is the ASCII one. Most paths are ASCII and a pass may hold millions.
void compute_key(std::string_view path, std::string& key) {
    const bool ascii = std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
        key = collision_key(path);
        return;
    }
    key.assign(path);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

}  // namespace

std::vector<CollidingItem> detect_name_collisions(RemoteInventory& inventory, std::span<const TrackedEntry> entries) {
    std::vector<bool> tracked(inventory.size(), false);
    for (const TrackedEntry& e : entries) {
        if (const auto position = inventory.position(e.remote_id)) tracked[*position] = true;
    }

    // First pass: only the hash of each key is kept; keys are compared in full only among items
    // whose hashes meet.
    struct Candidate {
        std::size_t hash;
        std::uint32_t position;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(inventory.size());
    std::string key;
    for (std::size_t n = 0; n < inventory.size(); ++n) {
        const RemoteItem& item = inventory.at(n).item;
        if (item.deleted || !item.rel_path) continue;
        compute_key(*item.rel_path, key);
        candidates.push_back({std::hash<std::string>{}(key), static_cast<std::uint32_t>(n)});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.position < b.position;
    });

    // Members of groups: (key, position), sorted by key then ascending id (position order).
    std::vector<std::pair<std::string, std::uint32_t>> members;
    for (std::size_t i = 0; i < candidates.size();) {
        std::size_t j = i + 1;
        while (j < candidates.size() && candidates[j].hash == candidates[i].hash) ++j;
        if (j - i >= 2) {
            for (std::size_t k = i; k < j; ++k) {
                compute_key(*inventory.at(candidates[k].position).item.rel_path, key);
                members.emplace_back(key, candidates[k].position);
            }
        }
        i = j;
    }
    std::sort(members.begin(), members.end());

    std::vector<CollidingItem> refused;
    for (std::size_t i = 0; i < members.size();) {
        std::size_t j = i + 1;
        while (j < members.size() && members[j].first == members[i].first) ++j;
        if (j - i >= 2) {
            std::size_t tracked_count = 0;
            std::uint32_t keeper = members[i].second;
            for (std::size_t k = i; k < j; ++k) {
                if (tracked[members[k].second]) {
                    ++tracked_count;
                    keeper = members[k].second;
                }
            }
            if (tracked_count < 2) {
                if (tracked_count == 0) keeper = members[i].second;
                for (std::size_t k = i; k < j; ++k) {
                    const std::uint32_t position = members[k].second;
                    if (position == keeper) continue;
                    RemoteItem& item = inventory.item_at(position);
                    refused.push_back(CollidingItem{std::string(inventory.at(position).id), std::string(*item.rel_path)});
                    item.rel_path.reset();
                }
            }
        }
        i = j;
    }
    return refused;
}

}  // namespace zorvik::sync
