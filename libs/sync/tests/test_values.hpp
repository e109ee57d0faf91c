// Values and small readers shared by the sync library's tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sync/model/engine.hpp"
#include "sync/model/inventory.hpp"
#include "sync/model/local_scan.hpp"

namespace zorvik::sync::fixtures {

// The text a pass ends with when its cancel flag was set.
inline const std::string kCancelled{kPassCancelledText};

// Item ids: one in the quarantine's 32-hex form, two service ids.
inline const std::string kHexId = "0123456789abcdef0123456789abcdef";
inline const std::string kId1 = "11111111-1111-4111-8111-111111111111";
inline const std::string kId2 = "22222222-2222-4222-8222-222222222222";

// "été" composed (NFC) and decomposed (NFD).
inline const std::string kNfcEte = "\xC3\xA9t\xC3\xA9";
inline const std::string kNfdEte = "e\xCC\x81te\xCC\x81";

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// The quarantine's and the partials' clock in tests: "now" (2027-01-15) and a day, in ms.
inline constexpr std::int64_t kNowMs = 1'800'000'000'000;
inline constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

// The paths of a local listing, in its order.
inline std::vector<std::string> keys_of(const LocalMap& map) {
    std::vector<std::string> keys;
    for (const auto& [path, item] : map) keys.emplace_back(path);
    return keys;
}

// The path of an item of the inventory: "<absent>" for an unknown id, "<none>" without a path.
inline std::string path_of(const RemoteInventory& inventory, std::string_view id) {
    const RemoteItem* item = inventory.find(id);
    if (item == nullptr) return "<absent>";
    return item->rel_path ? std::string(*item->rel_path) : "<none>";
}

}  // namespace zorvik::sync::fixtures
