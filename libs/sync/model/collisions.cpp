#include "sync/model/collisions.hpp"

#include "sync/root/names.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace zorvik::sync {
namespace {

// folded_key, with a shortcut for ASCII texts: their NFC form is themselves and their full
// lower-case mapping is the ASCII one. Most paths are ASCII and a pass may hold millions.
void compute_key(std::string_view path, std::string& key, NameFolding folding) {
    if (!is_ascii(path)) {
        key = folded_key(path, folding);
        return;
    }
    key.assign(path);
    if (!folding.letter_case) return;
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

// Eight bytes with the ASCII capitals among them lowered, all at once: a byte whose high bit
// is clear and that lies between 'A' and 'Z' gets 0x20 added. Bytes of multi-byte characters
// (high bit set) stay as they are.
std::uint64_t lower_ascii_word(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    const std::uint64_t low7 = w & ~kHigh;
    const std::uint64_t at_least_a = low7 + (0x80 - 'A') * kOnes;
    const std::uint64_t above_z = low7 + (0x80 - 'Z' - 1) * kOnes;
    const std::uint64_t capitals = at_least_a & ~above_z & ~w & kHigh;
    return w | (capitals >> 2);
}

std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ull;
    h ^= h >> 32;
    return h;
}

// A hash of the lower-cased bytes, eight at a time. Equal keys hash equally: an ASCII path
// hashes as its lower-cased form, and any key hashed here is already lower-cased. `high_bits`
// gathers the top bit of every byte: zero when the text is ASCII.
std::uint64_t folded_hash(std::string_view bytes, std::uint64_t& high_bits) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ bytes.size();
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, bytes.data() + i, 8);
        high |= w & kHigh;
        h = mix(h ^ lower_ascii_word(w)) + 0x9e3779b97f4a7c15ull;
    }
    if (i < bytes.size()) {
        std::uint64_t w = 0;
        std::memcpy(&w, bytes.data() + i, bytes.size() - i);
        high |= w & kHigh;
        h = mix(h ^ lower_ascii_word(w));
    }
    high_bits = high;
    return mix(h);
}

// A hash of folded_key(path), without making the key of an ASCII path. Keys that differ only
// in ASCII letter case hash alike under every folding; the full keys tell them apart.
std::uint64_t key_hash(std::string_view path, std::string& scratch, NameFolding folding) {
    std::uint64_t high_bits = 0;
    const std::uint64_t ascii_hash = folded_hash(path, high_bits);
    if (high_bits == 0) return ascii_hash;
    scratch = folded_key(path, folding);
    return folded_hash(scratch, high_bits);
}

struct Candidate {
    std::uint64_t hash;
    std::uint32_t position;
};

// Sorts by hash, sixteen bits at a time from the lowest, each round keeping the order the
// previous ones left: four passes over the candidates instead of a comparison sort's twenty.
void sort_by_hash(std::vector<Candidate>& candidates) {
    constexpr std::size_t kBuckets = 1 << 16;
    std::vector<Candidate> other(candidates.size());
    std::vector<std::uint32_t> start(kBuckets);
    for (unsigned shift = 0; shift < 64; shift += 16) {
        std::fill(start.begin(), start.end(), 0u);
        for (const Candidate& c : candidates) ++start[(c.hash >> shift) & (kBuckets - 1)];
        std::uint32_t next = 0;
        for (std::uint32_t& s : start) next += std::exchange(s, next);
        for (const Candidate& c : candidates) other[start[(c.hash >> shift) & (kBuckets - 1)]++] = c;
        candidates.swap(other);
    }
}

}  // namespace

std::vector<CollidingItem> detect_name_collisions(RemoteInventory& inventory, std::span<const TrackedEntry> entries,
                                                  NameFolding folding) {
    return detect_name_collisions(inventory, EntryTable::viewing(entries).records(), folding);
}

std::vector<CollidingItem> detect_name_collisions(RemoteInventory& inventory, std::span<const EntryRecord> entries,
                                                  NameFolding folding) {
    if (!folding.any()) return {};

    std::vector<bool> tracked(inventory.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (const auto position = inventory.position_of_entry(i, entries[i].remote_id)) tracked[*position] = true;
    }

    // First pass: only the hash of each key is kept; keys are compared in full only among items
    // whose hashes meet.
    std::vector<Candidate> candidates;
    candidates.reserve(inventory.size());
    std::string key;
    // The paths lie wherever their texts were loaded, not in id order: each is fetched a few
    // items ahead, so that the hashing of one overlaps the fetching of the next ones.
    constexpr std::size_t kAhead = 16;
    for (std::size_t n = 0; n < inventory.size(); ++n) {
        if (n + kAhead < inventory.size()) {
            if (const auto& ahead = inventory.at(n + kAhead).item.rel_path) {
                __builtin_prefetch(ahead->data());
                __builtin_prefetch(ahead->data() + ahead->size() - 1);
            }
        }
        const RemoteItem& item = inventory.at(n).item;
        if (item.deleted || !item.rel_path) continue;
        candidates.push_back({key_hash(*item.rel_path, key, folding), static_cast<std::uint32_t>(n)});
    }
    // By hash, and by position among equal hashes: the candidates come in position order and
    // the sort keeps the order of equal keys.
    sort_by_hash(candidates);

    // Members of groups: (key, position), sorted by key then ascending id (position order).
    std::vector<std::pair<std::string, std::uint32_t>> members;
    for (std::size_t i = 0; i < candidates.size();) {
        std::size_t j = i + 1;
        while (j < candidates.size() && candidates[j].hash == candidates[i].hash) ++j;
        if (j - i >= 2) {
            for (std::size_t k = i; k < j; ++k) {
                compute_key(*inventory.at(candidates[k].position).item.rel_path, key, folding);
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
