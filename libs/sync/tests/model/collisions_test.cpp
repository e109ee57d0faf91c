/*
 * Checks which remote items lose their path when several paths would name the same file on disk.
 * Each test builds an inventory, runs `detect_name_collisions` on it, then compares the returned
 * list of refused items, and in most tests also the paths left in the inventory. Detection changes
 * the inventory it is given, so every case builds a new one. Within a group of colliding paths,
 * tracked items stay; when none is tracked, the item with the smallest id stays.
 */
#include "sync/model/collisions.hpp"
#include "sync/tests/test_values.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace zorvik::sync {
namespace {

using fixtures::path_of;

// The part of a remote item that matters for collisions; `inventory_of` fills the other fields
// with fixed values.
struct Remote {
    std::string id;
    std::optional<std::string> path;
    bool deleted = false;
};

// The path handed to the builder is a view into `items`, so the strings must stay in place until
// `build` has run. `build` is called on an rvalue, which uses the builder up.
RemoteInventory inventory_of(const std::vector<Remote>& items) {
    RemoteInventory::Builder builder;
    for (const Remote& r : items) {
        builder.add(r.id, RemoteItem{.rel_path = r.path ? std::optional<std::string_view>(*r.path) : std::nullopt,
                                     .name = "n",
                                     .updated_at = "u",
                                     .deleted = r.deleted});
    }
    return std::move(builder).build();
}

std::vector<TrackedEntry> tracked(const std::vector<std::string>& ids) {
    std::vector<TrackedEntry> entries;
    for (const std::string& id : ids) {
        TrackedEntry e;
        e.remote_id = id;
        e.item_type = "file";
        e.name = "n";
        // This path matches none of the remote paths in the tests, so an entry can protect an item
        // through its id but not through an equal path.
        e.rel_path = "tracked/" + id;
        e.remote_updated_at = "u";
        e.status = "synced";
        entries.push_back(e);
    }
    return entries;
}

// Refused items are listed by group, in ascending order of the folded path, then by id. In the
// last case the group of "a" comes before the group of "b", so D is listed before B. Two tracked
// items of one group both stay, so a group may end with nothing refused. Folding joins the capital
// and small sharp s but does not expand either to "ss". Literals such as `"\x9f" "e"` are split
// because the `e` would otherwise extend the hex escape.
TEST(NameCollisions, KeepsOneItemOfEachGroup) {
    const std::string nfc = "caf\xc3\xa9.txt";   // é precomposed
    const std::string nfd = "cafe\xcc\x81.txt";  // e + combining acute
    const struct {
        const char* what;
        std::vector<Remote> items;
        std::vector<std::string> tracked_ids;
        std::vector<CollidingItem> expected;
    } cases[] = {
        {"no collision", {{"A", "Rapport.pdf"}, {"B", "Rapport2.pdf"}}, {}, {}},
        {"neither tracked: smallest id keeps", {{"A", "Rapport.pdf"}, {"B", "rapport.pdf"}}, {}, {{"B", "rapport.pdf"}}},
        {"only B tracked", {{"A", "Rapport.pdf"}, {"B", "rapport.pdf"}}, {"B"}, {{"A", "Rapport.pdf"}}},
        {"both tracked", {{"A", "Rapport.pdf"}, {"B", "rapport.pdf"}}, {"A", "B"}, {}},
        {"three, one tracked", {{"A", "x.txt"}, {"B", "X.txt"}, {"C", "X.TXT"}}, {"B"}, {{"A", "x.txt"}, {"C", "X.TXT"}}},
        {"deleted item never takes part", {{"A", "Plan.txt", true}, {"B", "plan.txt"}}, {}, {}},
        {"item without a path never takes part", {{"A", std::nullopt}, {"B", "plan.txt"}}, {}, {}},
        {"whole path, separators included", {{"A", "Docs/Plan.txt"}, {"B", "docs/plan.TXT"}}, {}, {{"B", "docs/plan.TXT"}}},
        {"NFD against NFC", {{"A", nfd}, {"B", nfc}}, {}, {{"B", nfc}}},
        {"case of non-ASCII letters", {{"A", "\xc3\x89t\xc3\xa9"}, {"B", "\xc3\xa9t\xc3\xa9"}}, {}, {{"B", "\xc3\xa9t\xc3\xa9"}}},
        {"sharp s is not double s", {{"A", "Stra\xc3\x9f" "e"}, {"B", "Strasse"}}, {}, {}},
        {"capital and small sharp s", {{"A", "STRA\xe1\xba\x9e" "E"}, {"B", "stra\xc3\x9f" "e"}}, {}, {{"B", "stra\xc3\x9f" "e"}}},
        {"groups by ascending key",
         {{"A", "b"}, {"B", "B"}, {"C", "a"}, {"D", "A"}},
         {},
         {{"D", "A"}, {"B", "B"}}},
    };
    for (const auto& c : cases) {
        RemoteInventory inventory = inventory_of(c.items);
        const auto entries = tracked(c.tracked_ids);
        // No folding is passed here, and the expected lists need both case and normal form to be
        // folded by default.
        EXPECT_EQ(detect_name_collisions(inventory, entries), c.expected) << c.what;
        for (const CollidingItem& refused : c.expected) {
            EXPECT_EQ(path_of(inventory, refused.remote_id), "<none>") << c.what;
        }
        // Every other item keeps its path.
        for (const Remote& r : c.items) {
            const bool was_refused = std::any_of(c.expected.begin(), c.expected.end(),
                                                 [&](const CollidingItem& x) { return x.remote_id == r.id; });
            if (!was_refused) {
                EXPECT_EQ(path_of(inventory, r.id), r.path.value_or("<none>")) << c.what << " " << r.id;
            }
        }
    }
}

// Paths are compared whole and a refusal is not passed down. B loses to A, yet C and E, whose
// paths start with B's spelling, keep theirs. F is refused because its own full path collides with
// E's, and E has the smaller id.
TEST(NameCollisions, ChildrenOfARefusedFolderKeepTheirPaths) {
    RemoteInventory inventory = inventory_of({{"A", "Photos"},
                                              {"B", "photos"},
                                              {"C", "photos/a.jpg"},
                                              {"D", "Photos/b.jpg"},
                                              {"E", "photos/c.jpg"},
                                              {"F", "Photos/C.jpg"}});
    const std::vector<CollidingItem> expected{{"B", "photos"}, {"F", "Photos/C.jpg"}};
    EXPECT_EQ(detect_name_collisions(inventory, std::span<const TrackedEntry>()), expected);
    EXPECT_EQ(path_of(inventory, "C"), "photos/a.jpg");
    EXPECT_EQ(path_of(inventory, "E"), "photos/c.jpg");
    // Losing the path does not remove the item: it is still found by its id.
    EXPECT_TRUE(inventory.find("B")->name == "n");  // the item keeps its other fields
}

// On an inventory built from the entries, an entry counts as tracked by its id, whether a feed
// item replaced it and whatever list of entries is given.
TEST(NameCollisions, TrackedItemsOfABuiltInventoryFollowTheirIds) {
    std::vector<TrackedEntry> entries = tracked({"A", "C"});
    // The names matter here, not the "tracked/..." paths set by the helper: B can collide with A
    // only if the inventory takes A's path from its name.
    entries[0].name = "Rapport.pdf";
    entries[1].name = "plan.txt";
    const auto item = [](std::string id, std::string name) {
        SyncItem i;
        i.id = std::move(id);
        i.type = ItemType::File;
        i.name = std::move(name);
        i.updated_at = "v";
        return i;
    };
    // "0D" sorts before "C", so the smallest id and the tracked id point to different winners in
    // the plan.txt group. C is both an entry and a feed item; A comes from the entries alone.
    const std::vector<SyncItem> items{item("B", "rapport.pdf"), item("0D", "Plan.txt"),
                                      item("C", "plan.txt")};
    // With C in the given list, C stays and "0D" is refused despite its smaller id. With an empty
    // list the smallest id decides, so "0D" stays and C is refused. B is refused in all three
    // cases, because A is also the smaller id of that pair.
    const struct {
        const char* what;
        std::vector<TrackedEntry> given;
        std::vector<CollidingItem> expected;
    } cases[] = {
        {"the entries built from", entries, {{"0D", "Plan.txt"}, {"B", "rapport.pdf"}}},
        {"another list: C alone", {entries[1]}, {{"0D", "Plan.txt"}, {"B", "rapport.pdf"}}},
        {"no entries", {}, {{"C", "plan.txt"}, {"B", "rapport.pdf"}}},
    };
    for (const auto& c : cases) {
        RemoteInventory inventory = build_remote_inventory(entries, items);
        EXPECT_EQ(detect_name_collisions(inventory, c.given), c.expected) << c.what;
    }
}

// Only spellings that the root's disk opens as one item collide: a disk that keeps names byte
// for byte holds every spelling as its own file, one that folds a single kind merges only that.
TEST(NameCollisions, OnlyVariantsThatTheDiskFoldsCollide) {
    const std::string nfc = "\xc3\x89t\xc3\xa9";     // "Été" precomposed
    const std::string nfd = "E\xcc\x81te\xcc\x81";   // decomposed
    const std::string small_nfd = "e\xcc\x81te\xcc\x81";
    // G differs from F by case alone, but from E by both case and form. Folding case only
    // therefore groups F with G and refuses G, while folding form only groups E with F and refuses
    // F. With both, the three form one group and E stays.
    const std::vector<Remote> items = {
        {"A", "Docs"}, {"B", "docs"}, {"C", "docs/a.txt"}, {"D", "Docs/A.txt"},  // case pair, with children
        {"E", nfc},    {"F", nfd},                                               // normal-form pair
        {"G", small_nfd},                                                        // both kinds apart from E
    };
    const struct {
        const char* what;
        // The first flag turns on case folding and the second normal-form folding, as the two
        // mixed rows show.
        NameFolding folding;
        std::vector<CollidingItem> expected;
    } cases[] = {
        {"case and form", kFoldsCaseAndForm, {{"B", "docs"}, {"D", "Docs/A.txt"}, {"F", nfd}, {"G", small_nfd}}},
        {"case only", {true, false}, {{"B", "docs"}, {"D", "Docs/A.txt"}, {"G", small_nfd}}},
        {"form only", {false, true}, {{"F", nfd}}},
        {"nothing", kFoldsNothing, {}},
    };
    for (const auto& c : cases) {
        RemoteInventory inventory = inventory_of(items);
        std::vector<CollidingItem> refused = detect_name_collisions(inventory, std::span<const TrackedEntry>(), c.folding);
        // Groups come back ordered by folded path, which depends on the folding in use; sorting by
        // id lets the expected lists be written in one fixed order.
        std::sort(refused.begin(), refused.end(), [](const auto& a, const auto& b) { return a.remote_id < b.remote_id; });
        EXPECT_EQ(refused, c.expected) << c.what;
        for (const Remote& r : items) {
            const bool was_refused = std::any_of(c.expected.begin(), c.expected.end(),
                                                 [&](const CollidingItem& x) { return x.remote_id == r.id; });
            // Each item of this test has a path, so the optional can be read directly.
            EXPECT_EQ(path_of(inventory, r.id), was_refused ? "<none>" : *r.path) << c.what << " " << r.id;
        }
    }
}

}  // namespace
}  // namespace zorvik::sync
