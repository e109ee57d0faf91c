#include "sync/model/inventory.hpp"
#include "sync/tests/test_values.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace zorvik::sync {
namespace {

using fixtures::path_of;

TrackedEntry tracked_item(std::string id, std::string type, std::optional<std::string> parent, std::string name,
                     std::string rel_path, std::string status = "synced") {
    TrackedEntry e;
    e.remote_id = std::move(id);
    e.item_type = std::move(type);
    e.parent_remote_id = std::move(parent);
    e.name = std::move(name);
    e.rel_path = std::move(rel_path);
    e.remote_updated_at = "2024-01-01T00:00:00Z";
    e.status = std::move(status);
    return e;
}

SyncItem feed_record(std::string id, ItemType type, std::optional<std::string> parent, std::string name) {
    SyncItem item;
    item.id = std::move(id);
    item.type = type;
    item.name = std::move(name);
    item.parent_id = std::move(parent);
    item.created_at = "2024-01-01T00:00:00Z";
    item.updated_at = "2024-02-01T00:00:00Z";
    return item;
}

TEST(BaseMap, KeepsEveryEntryButIgnoredOnesByPathInByteOrder) {
    std::vector<TrackedEntry> entries{
        tracked_item("1", "file", "f", "a.txt", "é.txt"),
        tracked_item("2", "folder", std::nullopt, "Docs", "Docs"),
        tracked_item("3", "Folder", std::nullopt, "docs", "docs"),
        tracked_item("4", "file", "2", "x", "Docs/x", "ignored"),
        tracked_item("5", "file", std::nullopt, "B", "B"),
    };
    entries[0].remote_hash = "h1";
    entries[0].local_hash = "h1";
    entries[0].local_size = 12;
    entries[0].local_mtime_ns = 1'000'000'000;
    entries[0].size_bytes = 99;  // not part of the base map

    const BaseMap base = index_entries_by_path(entries);
    std::vector<std::string> paths;
    for (const BaseEntry& e : base) paths.emplace_back(e.rel_path);
    EXPECT_EQ(paths, (std::vector<std::string>{"B", "Docs", "docs", "é.txt"}));

    const BaseEntry* file = base.find("é.txt");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->remote_id, "1");
    EXPECT_FALSE(file->is_folder);
    EXPECT_EQ(file->remote_updated_at, "2024-01-01T00:00:00Z");
    EXPECT_EQ(file->remote_hash, "h1");
    EXPECT_EQ(file->local_hash, "h1");
    EXPECT_EQ(file->local_size, 12);
    EXPECT_EQ(file->local_mtime_ns, 1'000'000'000);
    EXPECT_TRUE(base.find("Docs")->is_folder);
    EXPECT_FALSE(base.find("docs")->is_folder);  // "Folder" is not "folder"
    EXPECT_EQ(base.find("Docs/x"), nullptr);
    EXPECT_TRUE(index_entries_by_path(std::span<const TrackedEntry>()).empty());
}

TEST(BaseMap, LaterRowWithTheSamePathWins) {
    const std::vector<TrackedEntry> entries{tracked_item("old", "file", std::nullopt, "a", "a"),
                                            tracked_item("new", "file", std::nullopt, "a", "a")};
    const BaseMap base = index_entries_by_path(entries);
    ASSERT_EQ(base.size(), 1u);
    EXPECT_EQ(base.find("a")->remote_id, "new");
}

TEST(RemoteInventory, EmptyInputsGiveAnEmptyInventory) { EXPECT_TRUE(build_remote_inventory(std::span<const TrackedEntry>(), {}).empty()); }

TEST(RemoteInventory, NestedFoldersAndTrackedItemsKeepTheirStoredValues) {
    std::vector<TrackedEntry> entries{
        tracked_item("a", "folder", std::nullopt, "Projets", "Projets"),
        tracked_item("b", "folder", "a", "Client", "Projets/Client"),
        tracked_item("c", "file", "b", "plan.txt", "Projets/Client/plan.txt"),
        tracked_item("z", "file", std::nullopt, "zero", "zero"),
    };
    entries[2].size_bytes = 12;
    entries[2].remote_hash = "hc";
    entries[3].size_bytes = 0;
    const RemoteInventory inventory = build_remote_inventory(entries, {});
    ASSERT_EQ(inventory.size(), 4u);
    EXPECT_EQ(path_of(inventory, "a"), "Projets");
    EXPECT_EQ(path_of(inventory, "b"), "Projets/Client");
    const RemoteItem* file = inventory.find("c");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(*file, (RemoteItem{.size = 12,
                                 .is_dir = false,
                                 .rel_path = "Projets/Client/plan.txt",
                                 .name = "plan.txt",
                                 .parent_id = "b",
                                 .updated_at = "2024-01-01T00:00:00Z",
                                 .hash = "hc",
                                 .deleted = false}));
    EXPECT_EQ(inventory.find("z")->size, 0u);
    EXPECT_TRUE(inventory.find("a")->is_dir);
    // Ascending id order.
    std::string ids;
    for (const RemoteEntry& e : inventory) ids += e.id;
    EXPECT_EQ(ids, "abcz");
}

TEST(RemoteInventory, FeedItemReplacesTrackedEntryAndRenamesItsSubtree) {
    const std::vector<TrackedEntry> entries{
        tracked_item("a", "folder", std::nullopt, "Projets", "Projets"),
        tracked_item("c", "file", "a", "plan.txt", "Projets/plan.txt"),
    };
    std::vector<SyncItem> items{feed_record("a", ItemType::Folder, std::nullopt, "Archives")};
    SyncItem negative = feed_record("n", ItemType::File, "a", "neg.bin");
    negative.size_bytes = -5;
    items.push_back(negative);
    // A later item with the same id wins over an earlier one.
    items.push_back(feed_record("m", ItemType::File, "a", "first"));
    items.push_back(feed_record("m", ItemType::File, "a", "second"));

    const RemoteInventory inventory = build_remote_inventory(entries, items);
    EXPECT_EQ(path_of(inventory, "a"), "Archives");
    EXPECT_EQ(inventory.find("a")->updated_at, "2024-02-01T00:00:00Z");
    EXPECT_EQ(path_of(inventory, "c"), "Archives/plan.txt");
    EXPECT_EQ(inventory.find("n")->size, std::nullopt);
    EXPECT_EQ(path_of(inventory, "m"), "Archives/second");
    EXPECT_EQ(inventory.size(), 4u);
}

TEST(RemoteInventory, ItemsWithoutAPathOnThisDevice) {
    const std::vector<TrackedEntry> entries{
        tracked_item("t", "folder", std::nullopt, "Corbeille", "Corbeille"),
        tracked_item("t1", "file", "t", "a.txt", "Corbeille/a.txt"),
        tracked_item("ig", "file", std::nullopt, "x", "x", "ignored"),
        tracked_item("ok", "file", std::nullopt, "ok.txt", "ok.txt"),
    };
    SyncItem trashed = feed_record("t", ItemType::Folder, std::nullopt, "Corbeille");
    trashed.trashed_at = "2024-03-01T00:00:00Z";
    const std::vector<SyncItem> items{
        trashed,
        feed_record("t2", ItemType::File, "t", "b.txt"),              // child of a trashed folder, in the feed
        feed_record("orphan", ItemType::Folder, "nowhere", "Perdu"),  // parent neither tracked nor in the feed
        feed_record("orphan1", ItemType::File, "orphan", "c.txt"),
        feed_record("loop1", ItemType::Folder, "loop2", "Un"),  // two folders that contain each other
        feed_record("loop2", ItemType::Folder, "loop1", "Deux"),
        feed_record("loop3", ItemType::File, "loop2", "d.txt"),
        feed_record("dots", ItemType::Folder, std::nullopt, ".."),
        feed_record("dots1", ItemType::File, "dots", "e.txt"),
        feed_record("dot", ItemType::File, std::nullopt, "fin."),
        feed_record("thumbs", ItemType::Folder, std::nullopt, "Thumbs.db"),
        feed_record("thumbs1", ItemType::File, "thumbs", "f.txt"),
        feed_record("self", ItemType::Folder, "self", "Moi"),
    };
    const RemoteInventory inventory = build_remote_inventory(entries, items);

    const RemoteItem* t = inventory.find("t");
    EXPECT_TRUE(t->deleted);
    EXPECT_EQ(t->rel_path, std::nullopt);
    for (const char* id : {"t1", "t2"}) {
        EXPECT_EQ(path_of(inventory, id), "<none>") << id;
        EXPECT_FALSE(inventory.find(id)->deleted) << id;
    }
    for (const char* id :
         {"orphan", "orphan1", "loop1", "loop2", "loop3", "dots", "dots1", "dot", "thumbs", "thumbs1", "self"}) {
        EXPECT_EQ(path_of(inventory, id), "<none>") << id;
    }
    // An ignored entry stays in the inventory and in path resolution.
    EXPECT_EQ(path_of(inventory, "ig"), "x");
    EXPECT_EQ(path_of(inventory, "ok"), "ok.txt");
}

TEST(RemoteInventory, DeepChainsResolveWithoutRecursion) {
    std::vector<SyncItem> items;
    const int depth = 3000;
    for (int i = 0; i < depth; ++i) {
        items.push_back(feed_record(std::to_string(i), ItemType::Folder,
                                  i == 0 ? std::nullopt : std::optional<std::string>(std::to_string(i - 1)), "d"));
    }
    const RemoteInventory inventory = build_remote_inventory(std::span<const TrackedEntry>(), items);
    const std::string leaf = path_of(inventory, std::to_string(depth - 1));
    EXPECT_EQ(leaf.size(), static_cast<std::size_t>(depth * 2 - 1));
}

TEST(RemoteInventory, BuilderKeepsTheLastItemOfAnId) {
    RemoteInventory::Builder builder;
    builder.add("b", RemoteItem{.rel_path = "one", .name = "one"});
    builder.add("a", RemoteItem{.rel_path = "x", .name = "x"});
    builder.add("b", RemoteItem{.rel_path = "two", .name = "two"});
    const RemoteInventory inventory = std::move(builder).build();
    ASSERT_EQ(inventory.size(), 2u);
    EXPECT_EQ(inventory.at(0).id, "a");
    EXPECT_EQ(path_of(inventory, "b"), "two");
    EXPECT_EQ(inventory.position("b"), 1u);
    EXPECT_EQ(inventory.find("c"), nullptr);
}

}  // namespace
}  // namespace zorvik::sync

namespace zorvik::sync {
namespace {

TEST(BaseMap, SharingTextsWithTheInventoryGivesTheSameMapAndOutlivesIt) {
    std::vector<TrackedEntry> entries{
        tracked_item("a", "folder", std::nullopt, "Projets", "Projets"),
        tracked_item("c", "file", "a", "plan.txt", "Projets/plan.txt"),
        tracked_item("d", "file", "a", "vieux.txt", "Projets/vieux.txt"),
        tracked_item("i", "file", "a", "x.tmp", "Projets/x.tmp", "ignored"),
    };
    entries[1].remote_hash = "h1";
    entries[1].local_hash = "h1";
    entries[2].remote_hash = "h2";
    entries[2].local_hash = "h3";
    // The feed renamed d and changed its stamp: those texts differ from the entry's.
    SyncItem renamed = feed_record("d", ItemType::File, "a", "neuf.txt");
    renamed.content_hash = "h9";

    BaseMap shared;
    {
        const RemoteInventory inventory = build_remote_inventory(entries, std::vector<SyncItem>{renamed});
        shared = index_entries_by_path(entries, &inventory);
    }  // the inventory is gone; the base map keeps the texts it shares
    const BaseMap plain = index_entries_by_path(entries);
    ASSERT_EQ(shared.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(shared.entries()[i], plain.entries()[i]) << plain.entries()[i].rel_path;
    }
    EXPECT_EQ(shared.find("Projets/vieux.txt")->remote_updated_at, "2024-01-01T00:00:00Z");
    EXPECT_EQ(shared.find("Projets/vieux.txt")->local_hash, "h3");
}

}  // namespace
}  // namespace zorvik::sync

namespace zorvik::sync {
namespace {

// Entries and feed items over tricky names: NFC and NFD spellings, bytes that are not UTF-8, an
// ignored entry, an empty id, a deep chain of folders, an entry the feed moves into that chain
// and a new id given twice.
struct TrickySources {
    std::vector<TrackedEntry> entries;
    std::vector<SyncItem> items;
    std::string deep_path;
};

TrickySources tricky_sources() {
    const std::string nfc = "caf\xc3\xa9";
    const std::string nfd = "cafe\xcc\x81";
    TrickySources sources;
    std::vector<TrackedEntry>& entries = sources.entries;
    entries = {
        tracked_item("z-root", "folder", std::nullopt, "Dossier 100% 'cité' #1", "Dossier 100% 'cité' #1"),
        tracked_item("y-nfc", "file", "z-root", nfc, "Dossier 100% 'cité' #1/" + nfc),
        tracked_item("x-nfd", "file", "z-root", nfd, "Dossier 100% 'cité' #1/" + nfd),
        tracked_item("w-bad", "file", "z-root", "\xff\xfe.bin", "Dossier 100% 'cité' #1/\xff\xfe.bin"),
        tracked_item("v-thumbs", "file", "z-root", "Thumbs.db", "Dossier 100% 'cité' #1/Thumbs.db", "ignored"),
        tracked_item("u-moved", "file", "z-root", "avant.txt", "Dossier 100% 'cité' #1/avant.txt"),
        tracked_item("", "file", std::nullopt, "vide", "vide"),
    };
    entries[5].remote_hash = "h-old";
    // Deep nesting, each level named with a separator-like and a quote character.
    std::string& deep_path = sources.deep_path;
    for (int level = 0; level < 40; ++level) {
        const std::string id = "d" + std::to_string(1000 + level);
        const std::string name = "niv#eau 'n" + std::to_string(level);
        deep_path = level == 0 ? name : deep_path + "/" + name;
        entries.push_back(tracked_item(
            id, "folder", level == 0 ? std::nullopt : std::optional("d" + std::to_string(999 + level)), name,
            deep_path));
    }
    SyncItem moved = feed_record("u-moved", ItemType::File, "d1039", "après.txt");
    moved.content_hash = "h-new";
    sources.items = {moved, feed_record("t-new", ItemType::File, "z-root", "nouveau"),
                     feed_record("t-new", ItemType::File, "z-root", "nouveau 2")};
    return sources;
}

// The inventory is laid out in id order from the entries and items; its index by id and the
// shortcut from an entry's index to its position must agree with a plain lookup for any name.
TEST(RemoteInventory, IndexAndEntryPositionsAgreeWithLookupsOverTrickyNames) {
    const std::string nfc = "caf\xc3\xa9";
    const std::string nfd = "cafe\xcc\x81";
    const TrickySources sources = tricky_sources();
    const std::vector<TrackedEntry>& entries = sources.entries;
    const std::vector<SyncItem>& items = sources.items;
    const std::string& deep_path = sources.deep_path;

    const RemoteInventory inventory = build_remote_inventory(entries, items);
    ASSERT_EQ(inventory.size(), entries.size() + 1);
    for (std::size_t n = 0; n < inventory.size(); ++n) {
        if (n > 0) {
            EXPECT_LT(inventory.at(n - 1).id, inventory.at(n).id);
        }
        EXPECT_EQ(inventory.position(inventory.at(n).id), n);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(inventory.position_of_entry(i, entries[i].remote_id),
                  inventory.position(entries[i].remote_id))
            << entries[i].remote_id;
    }
    // Another id than the entry's at that index is looked up, found or not.
    EXPECT_EQ(inventory.position_of_entry(0, "y-nfc"), inventory.position("y-nfc"));
    EXPECT_EQ(inventory.position_of_entry(0, "absent"), std::nullopt);
    EXPECT_EQ(inventory.position_of_entry(entries.size() + 5, "t-new"), inventory.position("t-new"));

    const std::string root = "Dossier 100% 'cité' #1";
    EXPECT_EQ(path_of(inventory, "y-nfc"), root + "/" + nfc);
    EXPECT_EQ(path_of(inventory, "x-nfd"), root + "/" + nfd);
    EXPECT_EQ(path_of(inventory, "v-thumbs"), "<none>");
    EXPECT_EQ(path_of(inventory, "u-moved"), deep_path + "/après.txt");
    EXPECT_EQ(inventory.find("u-moved")->hash, "h-new");
    EXPECT_EQ(inventory.find("u-moved")->name, "après.txt");
    EXPECT_EQ(inventory.find("u-moved")->parent_id, "d1039");
    EXPECT_EQ(path_of(inventory, "t-new"), root + "/nouveau 2");
    EXPECT_EQ(path_of(inventory, ""), "vide");
    EXPECT_EQ(path_of(inventory, "d1039"), deep_path);
    // Whatever the name, the inventory's texts equal the entry's where the feed changed nothing.
    const RemoteItem* bad = inventory.find("w-bad");
    EXPECT_EQ(bad->name, "\xff\xfe.bin");
    EXPECT_EQ(bad->updated_at, "2024-01-01T00:00:00Z");

    // The base map built with the inventory's texts is the one built without them.
    const BaseMap shared = index_entries_by_path(entries, &inventory);
    const BaseMap plain = index_entries_by_path(entries);
    ASSERT_EQ(shared.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(shared.entries()[i], plain.entries()[i]);
    // Other entries than those the inventory was built from (fewer, in another order) too.
    const std::vector<TrackedEntry> others{entries[5], entries[1],
                                           tracked_item("q", "file", std::nullopt, "q", "q")};
    const BaseMap other_shared = index_entries_by_path(others, &inventory);
    const BaseMap other_plain = index_entries_by_path(others);
    ASSERT_EQ(other_shared.size(), other_plain.size());
    for (std::size_t i = 0; i < other_plain.size(); ++i)
        EXPECT_EQ(other_shared.entries()[i], other_plain.entries()[i]);
}

// A base map built over the table the inventory was built from names, for each entry, the tracked
// entry it came from: the reconciler finds the entry's remote item there without a lookup. The
// inventory checks the id it is asked about, so a source that names another entry still gives
// the item of that id.
TEST(BaseMap, SourcesLeadToTheInventoryPositionOfEachEntry) {
    TrickySources sources = tricky_sources();
    std::swap(sources.entries[1], sources.entries[20]);  // out of path order
    const EntryTable table = EntryTable::copying(sources.entries);
    const RemoteInventory inventory = build_remote_inventory(table, sources.items);
    const BaseMap base = index_entries_by_path(table, &inventory);
    ASSERT_FALSE(base.empty());
    for (std::size_t k = 0; k < base.size(); ++k) {
        const BaseEntry& entry = base.entries()[k];
        const std::optional<std::size_t> source = base.source_of(k);
        ASSERT_TRUE(source) << entry.rel_path;
        EXPECT_EQ(sources.entries[*source].rel_path, entry.rel_path);
        EXPECT_EQ(inventory.position_of_entry(*source, entry.remote_id), inventory.position(entry.remote_id));
    }
    // Built over other entries (fewer, in another order), its sources name those entries.
    const EntryTable others = EntryTable::copying(std::vector<TrackedEntry>{sources.entries[5], sources.entries[1],
                                                                            tracked_item("q", "file", std::nullopt, "q", "q")});
    const BaseMap other = index_entries_by_path(others, &inventory);
    for (std::size_t k = 0; k < other.size(); ++k) {
        const BaseEntry& entry = other.entries()[k];
        ASSERT_TRUE(other.source_of(k));
        EXPECT_EQ(inventory.position_of_entry(*other.source_of(k), entry.remote_id), inventory.position(entry.remote_id))
            << entry.rel_path;
    }
    // A map that had to be sorted once built knows no sources.
    EXPECT_EQ(index_entries_by_path(sources.entries).source_of(0), std::nullopt);
}

// A table that holds its own texts lends them to the inventory and the base map instead of
// having them copied: both are what copies give, and both outlive the table.
TEST(RemoteInventory, MapsBuiltOverATableThatOwnsItsTextsViewThemAndOutliveIt) {
    TrickySources sources = tricky_sources();
    // Entries out of path order, and one whose stored path no longer matches its folder's.
    std::swap(sources.entries[1], sources.entries[20]);
    sources.entries[2].rel_path = "ailleurs/" + sources.entries[2].name;
    const RemoteInventory copied = build_remote_inventory(sources.entries, sources.items);
    const BaseMap copied_base = index_entries_by_path(sources.entries, &copied);

    RemoteInventory lent;
    {
        const EntryTable table = EntryTable::copying(sources.entries);
        ASSERT_NE(table.texts(), nullptr);
        lent = build_remote_inventory(table, sources.items);
    }  // the table is gone
    BaseMap lent_base;
    {
        const EntryTable table = EntryTable::copying(sources.entries);
        const RemoteInventory inventory = build_remote_inventory(table, sources.items);
        lent_base = index_entries_by_path(table, &inventory);
        // A path that did not change is the table's own text in the inventory; the base map
        // holds its paths one after the other in path order, to be read front to back.
        const RemoteItem* kept = inventory.find("y-nfc");
        ASSERT_TRUE(kept != nullptr && kept->rel_path);
        const auto record = std::find_if(table.begin(), table.end(), [](const EntryRecord& r) { return r.remote_id == "y-nfc"; });
        ASSERT_NE(record, table.end());
        EXPECT_EQ(kept->rel_path->data(), record->rel_path.data());
        for (std::size_t k = 1; k < lent_base.size(); ++k) {
            EXPECT_EQ(lent_base.entries()[k - 1].rel_path.data() + lent_base.entries()[k - 1].rel_path.size(),
                      lent_base.entries()[k].rel_path.data())
                << lent_base.entries()[k].rel_path;
        }
    }  // the table and the inventory are gone
    sources.entries.clear();

    ASSERT_EQ(lent.size(), copied.size());
    for (std::size_t n = 0; n < copied.size(); ++n) {
        EXPECT_EQ(lent.at(n).id, copied.at(n).id);
        EXPECT_EQ(lent.at(n).item, copied.at(n).item) << copied.at(n).id;
        EXPECT_EQ(lent.position(copied.at(n).id), n);
    }
    ASSERT_EQ(lent_base.size(), copied_base.size());
    for (std::size_t i = 0; i < copied_base.size(); ++i) {
        EXPECT_EQ(lent_base.entries()[i], copied_base.entries()[i]) << copied_base.entries()[i].rel_path;
    }
    // A table that only views texts it does not own has nothing to lend.
    const std::vector<TrackedEntry> others = tricky_sources().entries;
    EXPECT_EQ(EntryTable::viewing(others).texts(), nullptr);
}

// Both maps are sorted on a few bytes of the key at a time: keys that are prefixes of one
// another, that differ only past a long shared start, by a zero byte or by a byte above 0x7f
// must still come in byte order, the later of two equal keys kept.
TEST(BaseMap, OrderIsByteOrderOverKeysThatShareLongStarts) {
    // Once as they are, once all under one start that the sort skips.
    for (const std::string lead : {"", "Dossier commun/"}) {
        const std::string start(60, 'p');
        std::vector<std::string> keys{
            "", "a", std::string("a\0", 2), std::string("a\0\0", 3), "ab", "a\xff", "a\x80", "A"};
        for (const std::size_t length : {0u, 1u, 7u, 8u, 23u, 24u, 25u, 47u, 48u, 49u, 100u}) {
            keys.push_back(start + std::string(length, 'x'));
            keys.push_back(start + std::string(length, 'x') + "\xc3\xa9");
            keys.push_back(start + std::string(length, '\0'));
            keys.push_back(start.substr(0, length % 60) + "/" + std::to_string(length));
        }
        for (std::string& key : keys) key = lead + key;
        std::vector<std::string> sorted_keys = keys;
        std::sort(sorted_keys.begin(), sorted_keys.end());
        // Every key twice, the second time with another id: in an order that is not the sorted
        // one, and as ascending runs (each run's keys sorted, the runs one after the other, as
        // the store gives the entries that each pass wrote).
        for (const bool in_runs : {false, true}) {
        SCOPED_TRACE(in_runs ? "ascending runs" : "shuffled");
        std::vector<std::pair<std::string, std::string>> added;
        for (std::size_t round = 0; round < 2; ++round) {
            for (std::size_t i = 0; i < keys.size(); ++i) {
                const std::string& key = in_runs ? sorted_keys[i] : keys[(i * 7 + round * 3) % keys.size()];
                added.emplace_back(key, "id" + std::to_string(round) + "-" + std::to_string(i));
            }
            // A third run holding some keys a third time.
            if (in_runs && round == 1) {
                for (std::size_t i = 0; i < sorted_keys.size(); i += 3) added.emplace_back(sorted_keys[i], "id2-" + std::to_string(i));
            }
        }
        std::map<std::string, std::string> expected;
        BaseMap::Builder builder;
        RemoteInventory::Builder remote;
        for (const auto& [key, id] : added) {
            expected[key] = id;
            builder.add(BaseEntry{.remote_id = id, .rel_path = key});
            remote.add(key, RemoteItem{.name = id});
        }
        const BaseMap base = std::move(builder).build();
        const RemoteInventory inventory = std::move(remote).build();
        ASSERT_EQ(base.size(), expected.size());
        ASSERT_EQ(inventory.size(), expected.size());
        std::size_t n = 0;
        for (const auto& [key, id] : expected) {
            EXPECT_EQ(base.entries()[n].rel_path, key) << n;
            EXPECT_EQ(base.entries()[n].remote_id, id) << n;
            EXPECT_EQ(inventory.at(n).id, key) << n;
            EXPECT_EQ(inventory.at(n).item.name, id) << n;
            EXPECT_EQ(base.find(key)->remote_id, id);
            EXPECT_EQ(inventory.position(key), n);
            ++n;
        }
        }
    }
}

}  // namespace
}  // namespace zorvik::sync
