/*
 * Compares the texts that the rendering functions give for sync actions, local file metadata and
 * remote items with expected strings written out in full, so a renamed field, a changed order or a
 * different escape fails a test. The values are plain literals and the tests share nothing but one
 * hash constant. Optional values appear as `Some(...)` or `None`, and texts are quoted.
 */
#include "sync/model/actions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvik::sync {
namespace {

// A present hash for the download rows, where the expected text must wrap it in `Some("...")`; the
// rows without it expect `None`.
const std::string H = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SyncActionRendering, EveryKindWithItsFieldsInOrder) {
    // `AdoptConverged` is built with three values but its text shows two: the optional hash is
    // left out, unlike in `Conflict`. In the last row the literal is split after `\x01` because a
    // hex escape takes every hex digit that follows, and the `e` would otherwise be read as part
    // of it.
    const struct {
        SyncAction action;
        std::string expected;
    } cases[] = {
        {MkdirLocal{"r1", "Docs"}, R"(MkdirLocal { remote_id: "r1", rel_path: "Docs" })"},
        {MkdirRemote{"Docs"}, R"(MkdirRemote { rel_path: "Docs" })"},
        {DownloadNew{"r1", "a.txt", std::nullopt}, R"(DownloadNew { remote_id: "r1", rel_path: "a.txt", hash: None })"},
        {DownloadNew{"r1", "a.txt", H}, R"(DownloadNew { remote_id: "r1", rel_path: "a.txt", hash: Some(")" + H + R"(") })"},
        {DownloadEdit{"r1", "a.txt", H}, R"(DownloadEdit { remote_id: "r1", rel_path: "a.txt", hash: Some(")" + H + R"(") })"},
        {UploadNew{"a.txt"}, R"(UploadNew { rel_path: "a.txt" })"},
        {UploadEdit{"r1", "a.txt", "2024-01-01T00:00:00Z"},
         R"(UploadEdit { remote_id: "r1", rel_path: "a.txt", expected_updated_at: "2024-01-01T00:00:00Z" })"},
        {MoveLocal{"r1", "a", "b/a"}, R"(MoveLocal { remote_id: "r1", from_rel: "a", to_rel: "b/a" })"},
        {MoveRemote{"r1", "a", "b/a"}, R"(MoveRemote { remote_id: "r1", from_rel: "a", to_rel: "b/a" })"},
        {DeleteLocal{"r1", "a"}, R"(DeleteLocal { remote_id: "r1", rel_path: "a" })"},
        {TrashRemote{"r1", "a"}, R"(TrashRemote { remote_id: "r1", rel_path: "a" })"},
        {Conflict{"r1", "a", std::nullopt}, R"(Conflict { remote_id: "r1", rel_path: "a", remote_hash: None })"},
        {AdoptConverged{"r1", "a", std::nullopt}, R"(AdoptConverged { remote_id: "r1", rel_path: "a" })"},
        {ForgetEntry{"r1"}, R"(ForgetEntry { remote_id: "r1" })"},
        // Texts: quote and backslash escaped, controls and combining marks as code points, accents kept.
        {UploadNew{"dir\\\"q\".txt"}, R"(UploadNew { rel_path: "dir\\\"q\".txt" })"},
        {UploadNew{"Été/l’été l'an.txt"}, R"(UploadNew { rel_path: "Été/l’été l'an.txt" })"},
        {UploadNew{"a\tb\nc\x01" "e\xcc\x81"}, R"(UploadNew { rel_path: "a\tb\nc\u{1}e\u{301}" })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render_action(c.action), c.expected);
    }
    // Both actions carry the same two fields, so the name in front is all that tells a local
    // deletion from a remote one.
    EXPECT_NE(render_action(DeleteLocal{"r", "p"}), render_action(TrashRemote{"r", "p"}));
    EXPECT_EQ(action_kind(ForgetEntry{"x"}), ActionKind::ForgetEntry);
    // Pins the numeric value as well as the name: counted from 0 in the order of the table above,
    // the thirteenth kind is 12.
    EXPECT_EQ(static_cast<int>(action_kind(ForgetEntry{"x"})), 12);
}

TEST(SyncActionRendering, LocalMetadataAsFileTimeIntervals) {
    EXPECT_EQ(render_local_metadata(std::nullopt), "None");
    EXPECT_EQ(render_local_metadata(LocalFileMetadata{12, std::nullopt}), "Some((12, None))");
    // A time of 0 is present and differs from no time at all; it gives the offset that the other
    // expected values are built on.
    EXPECT_EQ(render_local_metadata(LocalFileMetadata{0, 0}), "Some((0, Some(SystemTime { intervals: 116444736000000000 })))");
    // The input is in nanoseconds and an interval is 100 of them: 1700000000123456700 / 100 =
    // 17000000001234567, plus 116444736000000000 gives 133444736001234567.
    EXPECT_EQ(render_local_metadata(LocalFileMetadata{5, 1'700'000'000'123'456'700}),
              "Some((5, Some(SystemTime { intervals: 133444736001234567 })))");
    // Before 1970, rounded down to the whole interval.
    EXPECT_EQ(render_local_metadata(LocalFileMetadata{1, -1}), "Some((1, Some(SystemTime { intervals: 116444735999999999 })))");
}

TEST(SyncActionRendering, RemoteItemWithItsEightFields) {
    // A null pointer is a valid argument and stands for an absent item.
    EXPECT_EQ(render_remote_item(nullptr), "None");
    const RemoteItem item{.size = 12,
                          .is_dir = false,
                          .rel_path = "Docs/a.txt",
                          .name = "a.txt",
                          .parent_id = "p1",
                          .updated_at = "2024-01-01T00:00:00Z",
                          .hash = std::nullopt,
                          .deleted = false};
    EXPECT_EQ(render_remote_item(&item),
              R"(Some(RemoteItem { size: Some(12), is_dir: false, rel_path: Some("Docs/a.txt"), name: "a.txt", )"
              R"(parent_id: Some("p1"), updated_at: "2024-01-01T00:00:00Z", hash: None, deleted: false }))");
    // The size, path and parent are left unset here and must show as `None`, while the hash is set
    // and both flags are true: the reverse of the item above.
    const RemoteItem folder{.is_dir = true, .name = "Docs", .updated_at = "u", .hash = "h", .deleted = true};
    EXPECT_EQ(render_remote_item(&folder),
              R"(Some(RemoteItem { size: None, is_dir: true, rel_path: None, name: "Docs", parent_id: None, )"
              R"(updated_at: "u", hash: Some("h"), deleted: true }))");
}

}  // namespace
}  // namespace zorvik::sync
