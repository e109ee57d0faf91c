// The scan's compact content hash: whatever text it is made from, it reads back and compares as
// that text, through copies and moves. The local map: whatever the order and the way its items
// come in, it holds what a std::map of the same items holds, in the same order.

#include "sync/model/local_item.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zorvik::sync {
namespace {

// Both constants spell the same 64 hex digits and differ only in letter case. A hash that kept
// just the value of the digits would read one back as the other.
const std::string kLower = "73ab66a033c267e00b7429bb256f6deb2734ebc4cd4ff5b564a8c9f9b2c8a719";
const std::string kUpper = "73AB66A033C267E00B7429BB256F6DEB2734EBC4CD4FF5B564A8C9F9B2C8A719";

TEST(HashText, EveryTextReadsBackAndComparesAsItself) {
    struct Case {
        const char* name;
        std::string text;
    };
    // Each case after the first breaks one property of 64 lowercase hex digits or drops them
    // altogether: the case, the length by one either way (63 and 65), or a single character.
    const Case cases[] = {
        {"SHA-256 in lowercase hex", kLower},
        {"the same digits in upper case", kUpper},
        {"one digit short", kLower.substr(1)},
        {"one digit more", kLower + "0"},
        {"64 characters, one not hex", kLower.substr(0, 63) + "g"},
        {"a short text", "h-lien"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HashText hash(c.text);
        EXPECT_EQ(hash.text(), c.text);
        EXPECT_EQ(hash, c.text);
        EXPECT_EQ(hash, HashText(c.text));
        const HashText copy = hash;
        EXPECT_EQ(copy, hash);
        // Holds another text first, so the assignment has to replace content rather than fill an
        // empty hash.
        HashText assigned("autre");
        assigned = copy;
        EXPECT_EQ(assigned.text(), c.text);
        HashText moved = std::move(assigned);
        EXPECT_EQ(moved.text(), c.text);
        for (const Case& other : cases) {
            // Skipped by address, as a case equals itself. Every other pair is compared from both
            // sides, since each case takes its turn as the outer one.
            if (&other == &c) continue;
            EXPECT_FALSE(hash == other.text) << other.name;
            EXPECT_FALSE(hash == HashText(other.text)) << other.name;
        }
    }
}

TEST(HashText, AnItemsHashComparesWithTheStoresText) {
    LocalItem item{5, 100, false, kLower};
    EXPECT_EQ(item.hash, kLower);
    EXPECT_NE(item.hash, kUpper);
    const std::optional<std::string_view> stored = kLower;
    EXPECT_TRUE(item.hash && *item.hash == *stored);
    LocalItem other = item;
    EXPECT_EQ(other, item);
    // Only the last digit changes, from 9 to 0, so equality has to look at the whole hash, and
    // writing to the copy must leave `item` as it was.
    other.hash = kLower.substr(0, 63) + "0";
    EXPECT_NE(other, item);
}

using ReferenceMap = std::map<std::string, LocalItem>;

// The size check comes first because the loop advances `it` without testing for the end. A failed
// ASSERT leaves only this function, so the caller has to check for it.
void expect_same(const LocalMap& map, const ReferenceMap& reference) {
    ASSERT_EQ(map.size(), reference.size());
    auto it = map.begin();
    for (const auto& [path, item] : reference) {
        ASSERT_EQ(it->first, path);
        ASSERT_EQ(it->second, item) << path;
        ++it;
    }
}

// Seeded random operations on both maps, over few enough paths that they meet often.
TEST(LocalMap, HoldsWhatAStdMapHoldsWhateverTheOperations) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        // Each number has a single spelling, so there are at most 60 paths: 45 gives
        // "dossier-3/f45" and 44 gives "f44".
        const auto path = [&] {
            const unsigned n = random() % 60;
            return (n % 3 == 0 ? "dossier-" + std::to_string(n % 7) + "/" : std::string()) + "f" + std::to_string(n);
        };
        // All fields follow from one number: 10 gives size 10, mtime 1000, a folder, hash "h-10";
        // 7 gives size 7, mtime 700, a file, no hash.
        const auto item = [&] {
            const auto n = static_cast<std::int64_t>(random() % 1000);
            return LocalItem{static_cast<std::uint64_t>(n), n * 100, n % 5 == 0,
                             n % 2 == 0 ? std::optional<HashText>("h-" + std::to_string(n)) : std::nullopt};
        };
        LocalMap map;
        ReferenceMap reference;
        for (int step = 0; step < 400; ++step) {
            // Drawn at every step, even for the operations that ignore it, because the lookups
            // after the switch use it.
            const std::string key = path();
            switch (random() % 6) {
                case 0: {
                    const LocalItem value = item();
                    const auto [at, inserted] = map.emplace(key, value);
                    EXPECT_EQ(inserted, reference.emplace(key, value).second);
                    EXPECT_EQ(at->first, key);
                    break;
                }
                case 1: {
                    const LocalItem value = item();
                    map.insert_or_assign(key, value);
                    reference.insert_or_assign(key, value);
                    break;
                }
                case 2:
                    // When the key is absent, both maps must first create a default item, so this
                    // covers an insertion as well as a change in place.
                    map[key].size += 1;
                    reference[key].size += 1;
                    break;
                case 3: {
                    // A batch, some of its keys twice: the later one stands.
                    std::vector<std::pair<std::string, LocalItem>> batch;
                    // Holds 0 to 11 items, so the empty batch comes up too. It outlives the call
                    // below, which keeps its path strings valid for entries that refer to them.
                    for (unsigned n = random() % 12; n > 0; --n) batch.emplace_back(path(), item());
                    std::vector<LocalMap::value_type> views;
                    for (const auto& [k, v] : batch) {
                        views.emplace_back(k, v);
                        // Taken one by one in batch order, so a repeated key ends with its last
                        // item, which the single call on `map` has to match.
                        reference.insert_or_assign(k, v);
                    }
                    map.insert_or_assign_all(std::move(views));
                    break;
                }
                case 4: {
                    // Items are drawn with sizes up to 999, so many of these erase nothing, and
                    // the counts returned must agree then too.
                    const unsigned size = random() % 200;
                    EXPECT_EQ(erase_if(map, [&](const LocalMap::value_type& e) { return e.second.size == size; }),
                              std::erase_if(reference, [&](const auto& e) { return e.second.size == size; }));
                    break;
                }
                case 5:
                    if (const auto found = map.find(key); found != map.end()) {
                        map.erase(found);
                        reference.erase(key);
                    }
                    break;
            }
            ASSERT_NO_FATAL_FAILURE(expect_same(map, reference)) << "step " << step;
            EXPECT_EQ(map.contains(key), reference.contains(key));
            const auto bound = map.lower_bound(key);
            const auto expected_bound = reference.lower_bound(key);
            // The key may be absent, for instance just erased, so this also checks where it would
            // go. Both ends are compared before either bound is read.
            ASSERT_EQ(bound == map.end(), expected_bound == reference.end());
            if (bound != map.end()) {
                EXPECT_EQ(bound->first, expected_bound->first);
            }
        }
    }
}

TEST(LocalMap, ListsAndLookups) {
    const LocalItem folder{0, 1, true, std::nullopt};
    const LocalItem file{5, 2, false, std::string("h")};
    // Of keys given twice in a list the first stands, as in a std::map made from that list.
    const LocalMap map = {{"b/x.txt", file}, {"b", folder}, {"a.txt", file}, {"b", file}};
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map.begin()->first, "a.txt");
    EXPECT_EQ(map.at("b"), folder);
    EXPECT_EQ(map.count("b/x.txt"), 1u);
    EXPECT_EQ(map.count("b/y.txt"), 0u);
    EXPECT_EQ(map.find("c"), map.end());
    EXPECT_THROW((void)map.at("c"), std::out_of_range);
    EXPECT_TRUE(LocalMap().empty());
    EXPECT_EQ(map, (LocalMap{{"a.txt", file}, {"b", folder}, {"b/x.txt", file}}));
    // Same three paths, but "b" is a file here, so equality must cover the items and not just the
    // keys.
    EXPECT_NE(map, (LocalMap{{"a.txt", file}, {"b", file}, {"b/x.txt", file}}));
}

TEST(LocalMap, CopiesAndMovesKeepTheirOwnPaths) {
    const LocalItem file{1, 1, false, std::nullopt};
    // Held in an optional so that the source can be destroyed while its copies live on.
    std::optional<LocalMap> original(LocalMap{});
    for (int i = 0; i < 100; ++i) original->emplace("dossier/fichier-" + std::to_string(i) + ".txt", file);
    const LocalMap copy = *original;
    LocalMap assigned;
    assigned = *original;
    LocalMap moved = std::move(*original);
    // The map moved from takes new items without touching the paths of the one moved to.
    original->emplace("zz-après", file);
    // A size of 1 shows that the move left the source empty, with none of its 100 items.
    EXPECT_EQ(original->size(), 1u);
    // Destroyed before the other maps are read, so that one still relying on the source's storage
    // for its paths would not go unnoticed.
    original.reset();
    for (const LocalMap* map : std::vector<const LocalMap*>{&copy, &assigned, &moved}) {
        ASSERT_EQ(map->size(), 100u);
        EXPECT_TRUE(map->contains("dossier/fichier-42.txt"));
        // Last in byte order, not by number alone: "fichier-9.txt" sorts before "fichier-99.txt"
        // because '.' is below '9'.
        EXPECT_EQ(std::prev(map->end())->first, "dossier/fichier-99.txt");
    }
}

}  // namespace
}  // namespace zorvik::sync
