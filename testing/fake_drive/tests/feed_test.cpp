// The change feed: snapshots, changes since an anchor, frozen pages, expiry.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fixture.hpp"

namespace zorvik::testing {
namespace {

using nlohmann::json;

// Changes a fake drive through direct calls, then reads its change feed over HTTP and compares the
// two. A read without an anchor gives a snapshot of the live items, and a read from an anchor
// gives what changed after it. A sequence longer than one page is continued by cursor, and its
// pages share one anchor, which is the starting point for the next sequence. The remaining tests
// cover positions that are refused with 410 and malformed requests that are refused with 400.
std::string fmt_name(int i) { return "f" + std::to_string(i) + ".txt"; }

// Adds two readers on top of the base helpers: one merges pages into a map by id, the other
// fetches the current position.
class FeedTest : public FakeDriveTest {
protected:
    // Items of every page by id, each id at most once.
    std::map<std::string, json> items_of(const std::vector<json>& pages) {
        std::map<std::string, json> out;
        for (const auto& page : pages) {
            for (const auto& item : page["items"]) {
                // emplace refuses an id that is already present, so an item repeated on one page
                // or across pages fails here and is printed.
                EXPECT_TRUE(out.emplace(item["id"].get<std::string>(), item).second) << item.dump();
            }
        }
        return out;
    }

    std::string anchor_now() {
        // Walks a full snapshot just to learn the position. The last page serves as well as the
        // first, since the pages of a sequence carry the same anchor.
        const auto pages = feed_all(std::nullopt);
        return pages.back()["sync_anchor"];
    }
};

TEST_F(FeedTest, SnapshotListsLiveItemsInFull) {
    const std::string folder = drive.add_folder_at(kPersonalSpace, "Docs");
    const std::string file = drive.add_file_at(kPersonalSpace, "Docs/a.txt", "abc");
    const std::string gone = drive.add_file_at(kPersonalSpace, "b.txt", "b");
    // The trashed file must be missing from the snapshot altogether, which leaves the folder and
    // a.txt: two items.
    drive.trash(gone);

    const auto pages = feed_all(std::nullopt);
    // Two items fit well within the default limit of 500, so there is one page and no cursor.
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0]["protocol"], 2);
    EXPECT_TRUE(pages[0]["full_snapshot"].get<bool>());
    EXPECT_TRUE(pages[0]["next_cursor"].is_null());
    const auto items = items_of(pages);
    ASSERT_EQ(items.size(), 2u);
    const json& f = items.at(file);
    EXPECT_EQ(f["type"], "file");
    EXPECT_EQ(f["name"], "a.txt");
    // The file was added by path, and its parent is the id returned when "Docs" was created.
    EXPECT_EQ(f["parent_id"], folder);
    EXPECT_EQ(f["size_bytes"], 3);
    EXPECT_EQ(f["content_hash"], fake::sha256_hex("abc"));
    EXPECT_EQ(f["mime_type"], "text/plain");
    EXPECT_EQ(f["role"], "owner");
    EXPECT_TRUE(f["trashed_at"].is_null());
    EXPECT_EQ(items.at(folder)["type"], "folder");
    // Eleven keys, the same for every item.
    EXPECT_EQ(f.size(), 11u);
}

TEST_F(FeedTest, ChangesSinceAnAnchorIncludeEveryKindOfChange) {
    const std::string edited = drive.add_file_at(kPersonalSpace, "edit.txt", "v1");
    const std::string renamed = drive.add_file_at(kPersonalSpace, "old.txt", "r");
    const std::string moved = drive.add_file_at(kPersonalSpace, "m.txt", "m");
    const std::string trashed = drive.add_folder_at(kPersonalSpace, "Corbeille");
    const std::string trashed_child = drive.add_file_at(kPersonalSpace, "Corbeille/c.txt", "c");
    const std::string role = drive.add_folder_at(kPersonalSpace, "Lecture");
    const std::string untouched = drive.add_file_at(kPersonalSpace, "calme.txt", "z");
    const std::string dest = drive.add_folder_at(kPersonalSpace, "Destination");
    // Taken after the setup, so none of the creations above count as changes.
    const std::string anchor = anchor_now();

    // Copied before the edit, as the old time is needed for the comparison further down.
    const std::string before = drive.item(edited)->updated_at;
    drive.edit_file(edited, "v2");
    drive.rename(renamed, "new.txt");
    drive.move(moved, dest);
    drive.trash(trashed);
    drive.set_role(role, "reader");
    const std::string created = drive.add_file_at(kPersonalSpace, "neuf.txt", "n");

    const auto pages = feed_all(anchor);
    ASSERT_FALSE(pages.empty());
    EXPECT_FALSE(pages[0]["full_snapshot"].get<bool>());
    const auto items = items_of(pages);
    // Edited, renamed, moved, trashed, its child, the role change and the new file make 7.
    // Trashing a folder reports its child too, although the child was not touched directly.
    EXPECT_EQ(items.size(), 7u);
    EXPECT_EQ(items.count(untouched), 0u);
    // Receiving a moved file does not count as a change to the destination folder.
    EXPECT_EQ(items.count(dest), 0u);
    // Compared as text, which relies on the timestamp format sorting in time order. The edit must
    // give a strictly later value.
    EXPECT_GT(items.at(edited)["updated_at"].get<std::string>(), before);
    EXPECT_EQ(items.at(edited)["content_hash"], fake::sha256_hex("v2"));
    EXPECT_EQ(items.at(renamed)["name"], "new.txt");
    EXPECT_EQ(items.at(moved)["parent_id"], dest);
    EXPECT_TRUE(items.at(trashed)["trashed_at"].is_string());
    EXPECT_TRUE(items.at(trashed_child)["trashed_at"].is_string());
    EXPECT_EQ(items.at(role)["role"], "reader");
    EXPECT_TRUE(items.at(created)["trashed_at"].is_null());

    // Nothing new since the last anchor: one empty page with the same position.
    const std::string latest = pages.back()["sync_anchor"];
    // With nothing to report the feed still sends a page, so a client can always read an anchor
    // from it.
    const auto quiet = feed_all(latest);
    ASSERT_EQ(quiet.size(), 1u);
    EXPECT_TRUE(quiet[0]["items"].empty());
    EXPECT_EQ(quiet[0]["sync_anchor"], latest);

    // A restore is a change too.
    drive.restore(trashed);
    // Reads again from the same anchor as the quiet call: an anchor is not used up by reading. The
    // child comes back together with its folder.
    const auto restored = items_of(feed_all(latest));
    EXPECT_TRUE(restored.at(trashed)["trashed_at"].is_null());
    EXPECT_TRUE(restored.at(trashed_child)["trashed_at"].is_null());
}

TEST_F(FeedTest, PagesOfOneSequenceAreFrozenAndShareTheAnchor) {
    std::set<std::string> ids;
    // Seven items at three per page split into 3, 3 and 1.
    for (int i = 0; i < 7; ++i) ids.insert(drive.add_file_at(kPersonalSpace, fmt_name(i), "x"));

    const auto first = feed(std::nullopt, std::nullopt, 3).json();
    ASSERT_EQ(first["items"].size(), 3u);
    ASSERT_TRUE(first["next_cursor"].is_string());
    // Changes made while the client pages belong to the next sequence.
    const std::string late = drive.add_file_at(kPersonalSpace, "tard.txt", "t");
    // The set is ordered by id, so this renames the file with the smallest id, whichever page that
    // falls on.
    drive.rename(*ids.begin(), "renommé");

    std::vector<json> pages = {first};
    std::optional<std::string> cursor = first["next_cursor"].get<std::string>();
    std::set<std::string> cursors = {*cursor};
    while (cursor) {
        // Later pages are asked for by cursor alone, without an anchor.
        const auto res = feed(std::nullopt, cursor, 3);
        ASSERT_EQ(res.status, 200u);
        pages.push_back(res.json());
        EXPECT_EQ(pages.back()["sync_anchor"], first["sync_anchor"]);
        EXPECT_TRUE(pages.back()["full_snapshot"].get<bool>());
        // A reference into the last page, so the cursor is copied out as a string before the next
        // push_back can move the pages.
        const auto& next = pages.back()["next_cursor"];
        cursor = next.is_null() ? std::nullopt : std::optional<std::string>(next.get<std::string>());
        if (cursor) {
            // A cursor seen twice would mean the paging goes round in circles.
            EXPECT_TRUE(cursors.insert(*cursor).second) << "cursor repeated";
        }
    }
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[2]["items"].size(), 1u);
    auto items = items_of(pages);
    // Still the seven original files: the one added between pages is left out of this sequence.
    EXPECT_EQ(items.size(), 7u);
    EXPECT_EQ(items.count(late), 0u);

    const auto after = items_of(feed_all(first["sync_anchor"].get<std::string>()));
    // Both changes made during paging show up once the client continues from the shared anchor:
    // the late file and the rename. None is lost between the two sequences.
    EXPECT_EQ(after.size(), 2u);
    EXPECT_EQ(after.count(late), 1u);
    EXPECT_EQ(after.at(*ids.begin())["name"], "renommé");
}

TEST_F(FeedTest, ExpiredOrForeignPositionsAreGone) {
    drive.add_organisation("atelier", "Atelier");
    drive.add_file_at(kPersonalSpace, "a.txt", "a");
    // Two files are needed so that a page of one item, further down, leaves a cursor to continue
    // with.
    drive.add_file_at(kPersonalSpace, "b.txt", "b");
    const std::string anchor = anchor_now();
    const std::string org_anchor = feed(std::nullopt, std::nullopt, 500, "atelier").json()["sync_anchor"];

    struct Case {
        const char* what;
        std::optional<std::string> anchor;
        std::optional<std::string> cursor;
    };
    // One position is wrong in each case and the other is left out. The third takes a valid anchor
    // and appends digits, so it points beyond what the space has reached.
    const Case cases[] = {
        {"unknown cursor", std::nullopt, "pas-un-curseur"},
        {"garbage anchor", "n'importe quoi", std::nullopt},
        {"anchor ahead of the space", anchor + "999", std::nullopt},
        {"anchor of another space", org_anchor, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto res = feed(c.anchor, c.cursor);
        EXPECT_EQ(res.status, 410u) << c.what;
        EXPECT_TRUE(res.json()["error"].is_string()) << c.what;
    }
    // The unaltered anchor still works, so the refusals above come from the altered values.
    EXPECT_EQ(feed(anchor, std::nullopt).status, 200u);

    const auto first = feed(std::nullopt, std::nullopt, 1).json();
    drive.expire_cursors();
    // The cursor was good when issued; expire_cursors alone makes it 410. The anchor is expired
    // separately below.
    EXPECT_EQ(feed(std::nullopt, first["next_cursor"].get<std::string>(), 1).status, 410u);
    drive.expire_anchors(kPersonalSpace);
    EXPECT_EQ(feed(anchor, std::nullopt).status, 410u);
    // A new snapshot gives a position that works again.
    EXPECT_EQ(feed(anchor_now(), std::nullopt).status, 200u);
    // A cursor of one space is no cursor in another.
    const auto org_page = feed(std::nullopt, std::nullopt, 1).json();
    // The cursor comes from a read of the personal space, as no tenant was passed, and is then
    // presented for the organisation.
    EXPECT_EQ(feed(std::nullopt, org_page["next_cursor"].get<std::string>(), 1, "atelier").status, 410u);
}

TEST_F(FeedTest, RequestRules) {
    for (int i = 0; i < 3; ++i) drive.add_file_at(kPersonalSpace, fmt_name(i), "x");
    struct Case {
        const char* query;
        unsigned status;
        std::size_t items;
    };
    // A limit above what the drive holds is accepted, while zero, negative and non-numeric ones
    // are refused. Leaving the limit out falls back to a default that fits the three files, but
    // the protocol has no default: it must be present and equal to 2.
    const Case cases[] = {
        {"protocol=2&limit=2", 200, 2},
        {"protocol=2", 200, 3},
        {"protocol=2&limit=100000", 200, 3},
        {"protocol=2&limit=0", 400, 0},
        {"protocol=2&limit=-1", 400, 0},
        {"protocol=2&limit=deux", 400, 0},
        {"protocol=1&limit=500", 400, 0},
        {"limit=500", 400, 0},
    };
    for (const auto& c : cases) {
        // The query is written by hand because feed() always sends protocol 2 and a numeric limit.
        const auto res = http_get(url(std::string("/api/v1/drive/sync/?") + c.query), auth());
        EXPECT_EQ(res.status, c.status) << c.query;
        // The item count applies to accepted requests; for the refused ones the status is the
        // whole check.
        if (c.status == 200) {
            EXPECT_EQ(res.json()["items"].size(), c.items) << c.query;
        }
    }
}

}  // namespace
}  // namespace zorvik::testing
