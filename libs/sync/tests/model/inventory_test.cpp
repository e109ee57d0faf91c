#include "sync/model/inventory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik::sync {
namespace {

TrackedEntry tracked(std::string id, std::string type, std::optional<std::string> parent, std::string name,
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

SyncItem feed_item(std::string id, ItemType type, std::optional<std::string> parent, std::string name) {
    SyncItem item;
    item.id = std::move(id);
    item.type = type;
    item.name = std::move(name);
    item.parent_id = std::move(parent);
    item.created_at = "2024-01-01T00:00:00Z";
    item.updated_at = "2024-02-01T00:00:00Z";
    return item;
}

std::string path_of(const RemoteInventory& inventory, std::string_view id) {
    const RemoteItem* item = inventory.find(id);
    if (item == nullptr) return "<absent>";
    return item->rel_path ? std::string(*item->rel_path) : "<none>";
}

TEST(BaseMap, KeepsEveryEntryButIgnoredOnesByPathInByteOrder) {
    std::vector<TrackedEntry> entries{
        tracked("1", "file", "f", "a.txt", "é.txt"),
        tracked("2", "folder", std::nullopt, "Docs", "Docs"),
        tracked("3", "Folder", std::nullopt, "docs", "docs"),
        tracked("4", "file", "2", "x", "Docs/x", "ignored"),
        tracked("5", "file", std::nullopt, "B", "B"),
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
    EXPECT_TRUE(index_entries_by_path({}).empty());
}

TEST(BaseMap, LaterRowWithTheSamePathWins) {
    const std::vector<TrackedEntry> entries{tracked("old", "file", std::nullopt, "a", "a"),
                                            tracked("new", "file", std::nullopt, "a", "a")};
    const BaseMap base = index_entries_by_path(entries);
    ASSERT_EQ(base.size(), 1u);
    EXPECT_EQ(base.find("a")->remote_id, "new");
}

TEST(RemoteInventory, EmptyInputsGiveAnEmptyInventory) { EXPECT_TRUE(build_remote_inventory({}, {}).empty()); }

TEST(RemoteInventory, NestedFoldersAndTrackedItemsKeepTheirStoredValues) {
    std::vector<TrackedEntry> entries{
        tracked("a", "folder", std::nullopt, "Projets", "Projets"),
        tracked("b", "folder", "a", "Client", "Projets/Client"),
        tracked("c", "file", "b", "plan.txt", "Projets/Client/plan.txt"),
        tracked("z", "file", std::nullopt, "zero", "zero"),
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
        tracked("a", "folder", std::nullopt, "Projets", "Projets"),
        tracked("c", "file", "a", "plan.txt", "Projets/plan.txt"),
    };
    std::vector<SyncItem> items{feed_item("a", ItemType::Folder, std::nullopt, "Archives")};
    SyncItem negative = feed_item("n", ItemType::File, "a", "neg.bin");
    negative.size_bytes = -5;
    items.push_back(negative);
    // A later item with the same id wins over an earlier one.
    items.push_back(feed_item("m", ItemType::File, "a", "first"));
    items.push_back(feed_item("m", ItemType::File, "a", "second"));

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
        tracked("t", "folder", std::nullopt, "Corbeille", "Corbeille"),
        tracked("t1", "file", "t", "a.txt", "Corbeille/a.txt"),
        tracked("ig", "file", std::nullopt, "x", "x", "ignored"),
        tracked("ok", "file", std::nullopt, "ok.txt", "ok.txt"),
    };
    SyncItem trashed = feed_item("t", ItemType::Folder, std::nullopt, "Corbeille");
    trashed.trashed_at = "2024-03-01T00:00:00Z";
    const std::vector<SyncItem> items{
        trashed,
        feed_item("t2", ItemType::File, "t", "b.txt"),              // child of a trashed folder, in the feed
        feed_item("orphan", ItemType::Folder, "nowhere", "Perdu"),  // parent neither tracked nor in the feed
        feed_item("orphan1", ItemType::File, "orphan", "c.txt"),
        feed_item("loop1", ItemType::Folder, "loop2", "Un"),  // two folders that contain each other
        feed_item("loop2", ItemType::Folder, "loop1", "Deux"),
        feed_item("loop3", ItemType::File, "loop2", "d.txt"),
        feed_item("dots", ItemType::Folder, std::nullopt, ".."),
        feed_item("dots1", ItemType::File, "dots", "e.txt"),
        feed_item("dot", ItemType::File, std::nullopt, "fin."),
        feed_item("thumbs", ItemType::Folder, std::nullopt, "Thumbs.db"),
        feed_item("thumbs1", ItemType::File, "thumbs", "f.txt"),
        feed_item("self", ItemType::Folder, "self", "Moi"),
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
        items.push_back(feed_item(std::to_string(i), ItemType::Folder,
                                  i == 0 ? std::nullopt : std::optional<std::string>(std::to_string(i - 1)), "d"));
    }
    const RemoteInventory inventory = build_remote_inventory({}, items);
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
        tracked("a", "folder", std::nullopt, "Projets", "Projets"),
        tracked("c", "file", "a", "plan.txt", "Projets/plan.txt"),
        tracked("d", "file", "a", "vieux.txt", "Projets/vieux.txt"),
        tracked("i", "file", "a", "x.tmp", "Projets/x.tmp", "ignored"),
    };
    entries[1].remote_hash = "h1";
    entries[1].local_hash = "h1";
    entries[2].remote_hash = "h2";
    entries[2].local_hash = "h3";
    // The feed renamed d and changed its stamp: those texts differ from the entry's.
    SyncItem renamed = feed_item("d", ItemType::File, "a", "neuf.txt");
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
