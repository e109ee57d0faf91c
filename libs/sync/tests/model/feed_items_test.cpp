// The feed's items of a pass held as compact records: every field comes back as it was given,
// a later item replaces an earlier one in place, and dropping records keeps the others findable.

#include "sync/model/feed_items.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik::sync {
namespace {

// Sets every optional field, so a case can clear or empty just the one it is about. The size of 0
// is deliberate: it has to come back as 0 and not as absent.
SyncItem full_item(std::string id, std::string name) {
    return SyncItem{
        .id = std::move(id),
        .type = ItemType::File,
        .name = std::move(name),
        .mime_type = "text/plain",
        .size_bytes = 0,
        .content_hash = std::string(64, 'a'),
        .parent_id = "dossier",
        .created_at = "2026-01-01T00:00:00Z",
        .updated_at = "2026-01-02T00:00:00Z",
        .trashed_at = "2026-01-03T00:00:00Z",
        .role = "reader",
    };
}

std::vector<std::string> ids_of(const FeedItems& items) {
    std::vector<std::string> ids;
    for (const FeedItems::Record& record : items.records()) ids.emplace_back(record.id());
    return ids;
}

TEST(FeedItems, EveryFieldComesBackAsGiven) {
    SyncItem bare;  // empty texts, nothing optional
    bare.id = "vide";
    // Present but empty texts must not turn into absent ones, which a record that marked absence
    // by zero length would do.
    SyncItem empty_optionals = full_item("textes-vides", "");
    empty_optionals.mime_type = "";
    empty_optionals.content_hash = "";
    empty_optionals.parent_id = "";
    empty_optionals.trashed_at = "";
    empty_optionals.role = "";
    SyncItem folder = full_item("dossier", "Été ’25 'x'");
    folder.type = ItemType::Folder;
    folder.size_bytes = std::nullopt;
    folder.trashed_at = std::nullopt;
    // A negative size is a value like others and must not be taken for a missing one.
    SyncItem negative = full_item("negatif", "n.bin");
    negative.size_bytes = -5;

    const std::vector<SyncItem> cases = {bare, empty_optionals, folder, negative, full_item("plein", "a.txt")};
    const FeedItems items = FeedItems::of(cases);
    ASSERT_EQ(items.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(items.records()[i].item(), cases[i]) << cases[i].id;
        // Goes through the id lookup, while the line above reads by position; both have to rebuild
        // the whole item.
        EXPECT_EQ(items.find(cases[i].id), cases[i]) << cases[i].id;
    }
    EXPECT_FALSE(items.find("absent"));
    // Some records hold empty texts, but none has an empty id, so the empty key must find nothing.
    EXPECT_FALSE(items.contains(""));
}

TEST(FeedItems, ALaterItemReplacesTheEarlierWhereItStands) {
    FeedItems items;
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(items.texts(), nullptr);
    for (const char* id : {"c", "a", "b"}) items.put(full_item(id, "avant"));
    items.put(full_item("a", "après"));
    // The second "a" takes over position 1 instead of moving to the end, so the order of first
    // arrival stays.
    EXPECT_EQ(ids_of(items), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(items.find("a")->name, "après");
    EXPECT_EQ(items.find("c")->name, "avant");

    // The texts outlive the items once their pool is kept.
    const auto texts = items.texts();
    const std::string_view name = items.records()[1].name();
    items.clear();
    EXPECT_TRUE(items.empty());
    EXPECT_FALSE(items.contains("a"));
    EXPECT_EQ(name, "après");
}

TEST(FeedItems, DroppedRecordsLeaveTheOthersFindableAndMovesLeaveNothingBehind) {
    FeedItems items;
    for (int i = 0; i < 100; ++i) items.put(full_item("id" + std::to_string(i), "n" + std::to_string(i)));
    // Drops n3, n13 and so on up to n93, ten of the hundred. Survivors change position, so the
    // lookups below fail if the id index still points at the old places.
    items.erase_if([](const FeedItems::Record& record) { return record.name().ends_with('3'); });
    ASSERT_EQ(items.size(), 90u);
    for (int i = 0; i < 100; ++i) {
        const std::string id = "id" + std::to_string(i);
        const auto found = items.find(id);
        if (i % 10 == 3) {
            EXPECT_FALSE(found) << id;
        } else {
            ASSERT_TRUE(found) << id;
            EXPECT_EQ(found->name, "n" + std::to_string(i));
        }
    }
    // An id that was dropped counts as new: it goes to the end, not back to its former place, and
    // brings the size to 91.
    items.put(full_item("id3", "revenu"));
    EXPECT_EQ(ids_of(items).back(), "id3");

    FeedItems moved = std::move(items);
    EXPECT_TRUE(items.empty());  // NOLINT(bugprone-use-after-move): a moved-from store is empty
    EXPECT_FALSE(items.contains("id0"));
    EXPECT_EQ(moved.size(), 91u);
    EXPECT_EQ(moved.find("id3")->name, "revenu");
}

}  // namespace
}  // namespace zorvik::sync
