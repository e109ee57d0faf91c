// The steps of a pass that need no server: page checks, pending replay, read-only items, access
// removal, refusals, selective sync, key alignment, the deletion gate and the commit.

#include "sync/pass/pass_steps.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "api/log.hpp"
#include "support/temp_dir.hpp"
#include "sync/store/entries.hpp"
#include "sync/store/pending.hpp"
#include "sync/store/settings.hpp"
#include "sync/tests/test_values.hpp"

namespace zorvik::sync {
namespace {

using fixtures::kId1;
using fixtures::kId2;
using fixtures::kNfcEte;
using fixtures::kNfdEte;
using fixtures::keys_of;

namespace fs = std::filesystem;
using nlohmann::json;

// These ids sort by bytes in the order of their numbers. Tests that compare the sorted
// pending_ids() with a literal list such as {kId1, kId4} depend on that order.
const std::string kId3 = "33333333-3333-4333-8333-333333333333";
const std::string kId4 = "44444444-4444-4444-8444-444444444444";
const std::string kId5 = "55555555-5555-4555-8555-555555555555";

// Builds a feed item with the values that entry() gives a tracked one: the same size, hash and
// update stamp. An item and an entry of one id and name therefore describe an unchanged file. A
// test then alters just the field it is about, for example `trashed_at` or `role`.
SyncItem item(std::string id, std::string name, std::optional<std::string> parent = std::nullopt,
              bool folder = false) {
    SyncItem i;
    i.id = std::move(id);
    i.type = folder ? ItemType::Folder : ItemType::File;
    i.name = std::move(name);
    i.parent_id = std::move(parent);
    i.created_at = "2026-01-01T00:00:00Z";
    i.updated_at = "2026-01-02T00:00:00Z";
    i.role = "owner";
    // A folder has neither size nor hash. Both stay unset, and PendingItemKeepsNullForAbsentFields
    // expects them to be written as null.
    if (!folder) {
        i.size_bytes = 3;
        i.content_hash = std::string(64, 'a');
    }
    return i;
}

// The tracked counterpart of item(): a synced entry whose local and remote sides agree. The name
// is not passed in but cut from the path, so path and name cannot disagree in a test.
TrackedEntry entry(std::string id, std::string rel_path, bool folder = false,
                   std::optional<std::string> parent = std::nullopt) {
    TrackedEntry e;
    e.remote_id = std::move(id);
    e.item_type = folder ? "folder" : "file";
    e.parent_remote_id = std::move(parent);
    // Takes what follows the last slash: "Docs/Sub" has it at 4, so the name is substr(5), "Sub".
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    // This must come before `rel_path` is moved from on the next line.
    e.name = rel_path.substr(rel_path.rfind('/') + 1);
    e.rel_path = std::move(rel_path);
    e.remote_updated_at = "2026-01-02T00:00:00Z";
    if (!folder) {
        e.size_bytes = 3;
        e.remote_hash = std::string(64, 'a');
        e.local_size = 3;
        // Equal hashes on both sides, with the equal sizes above, are what makes the file count as
        // unchanged.
        e.local_hash = e.remote_hash;
    }
    e.status = "synced";
    return e;
}

// Collects what the pass logs under its target, one "level message" line each.
class EngineLog {
  public:
    // The sink keeps a reference to `out_` rather than a copy, so the stream has to exist before
    // the sink and outlast its use.
    EngineLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        // The level name comes first on the line, which is why the tests search for texts starting
        // with "info " or "warning ".
        sink_->set_pattern("%l %v");
        // The sink is added to the logger shared by the whole process, next to those it already
        // has. Two EngineLog objects alive at once would both receive each line.
        log::get(kEngineLogTarget)->sinks().push_back(sink_);
    }
    // Takes the sink out of the shared logger again. The logger would otherwise keep the sink
    // alive through its shared pointer and write later lines into a stream that has been destroyed
    // with this object.
    ~EngineLog() { std::erase(log::get(kEngineLogTarget)->sinks(), sink_); }
    // Returns all that was logged since construction, without clearing it. A second call gives the
    // earlier lines again.
    std::string text() {
        sink_->flush();
        return out_.str();
    }

  private:
    // Declared before `sink_` because members are built in this order and the sink is constructed
    // on the stream.
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// An engine over a sync root with its store, without a server.
class PassStepsTest : public ::testing::Test {
  protected:
    // The store file lies beside the root folder, not in it, so it is not part of the tree being
    // synchronised. A failed ASSERT here keeps googletest from running the test body, so the tests
    // may use the store without checking it.
    void SetUp() override {
        fs::create_directory(root_);
        auto opened = open_store(tmp_ / "sync.db");
        ASSERT_TRUE(opened);
        engine_.store = *opened;
        engine_.open_root(root_.string());
    }

    SyncStore& store() { return *engine_.store; }

    // The ASSERT returns from this helper alone. After a store error the calling test is marked
    // failed but runs on with the entry missing. The same holds for set().
    void track(const TrackedEntry& e) { ASSERT_TRUE(upsert_entry(store(), e)); }
    // An absent key gives an empty optional, while a store error makes value() throw. The two
    // cannot be confused in an expectation.
    std::optional<std::string> config(const std::string& key) { return get_config(store(), key).value(); }
    void set(const std::string& key, const std::string& value) { ASSERT_TRUE(set_config(store(), key, value)); }

    // Returns the journal oldest row first, by ascending row id.
    // AccessRemovalQuarantinesWhatTheSnapshotNoLongerLists relies on that order to see which items
    // were removed first.
    std::vector<ActivityEntry> activity() {
        return store()
            .with_connection([](sqlite3* db) -> DbResult<std::vector<ActivityEntry>> {
                auto stmt = Statement::prepare(db, "SELECT ts, action, rel_path, direction, detail FROM activity_log ORDER BY id");
                if (!stmt) return std::unexpected(stmt.error());
                return read_activity_rows(*stmt);
            })
            .value();
    }
    // Tells how often an item has been put into the pending table. No row gives 0, so 0 means the
    // item is not pending; the first insertion already counts as 1.
    std::int64_t attempts(const std::string& id) {
        return store()
            .with_connection([&](sqlite3* db) -> DbResult<std::int64_t> {
                auto stmt = Statement::prepare(db, "SELECT attempts FROM pending_remote WHERE remote_id = ?1");
                if (!stmt) return std::unexpected(stmt.error());
                stmt->bind(1, id);
                auto row = stmt->step();
                if (!row) return std::unexpected(row.error());
                // step() separates an error, handled above, from the end of the rows. Column 0 is
                // read just when there is a row.
                return *row ? stmt->int64(0) : 0;
            })
            .value();
    }
    std::vector<std::string> pending_ids() {
        std::vector<std::string> ids;
        // The list is held in a local before looping. value() on a temporary result gives a
        // reference into it, and before C++23 a range-for over that reference would outlive the
        // temporary. The entries below are held for the same reason.
        const auto rows = list_pending_remote(store()).value();
        for (const auto& row : rows) ids.push_back(row.remote_id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // Reads the paths from the store, not from `state_.entries`, so a test can see a change that
    // reached one but not the other. Sorting frees the expectations from the load order.
    std::vector<std::string> entry_paths() {
        std::vector<std::string> paths;
        const auto entries = load_all_entries(store()).value();
        for (const auto& e : entries) paths.push_back(e.rel_path);
        std::sort(paths.begin(), paths.end());
        return paths;
    }
    // Lists the top level of the quarantine folder only: a folder moved there whole is one name,
    // whatever it contains. The order is that of the directory iterator, which is unspecified.
    std::vector<std::string> quarantined() {
        std::vector<std::string> names;
        // No quarantine has happened yet if the folder is absent. The iterator below would throw
        // on a missing directory.
        if (!fs::exists(root_ / ".zorvik/trash")) return names;
        for (const auto& e : fs::directory_iterator(root_ / ".zorvik/trash")) names.push_back(e.path().filename().string());
        return names;
    }

    // The order of these members matters: `root_` is computed from `tmp_`, and destruction runs
    // backwards, so the engine lets go of its store before the temporary folder object is
    // destroyed.
    zorvik::testing::TempDir tmp_;
    fs::path root_ = tmp_ / "racine";
    SyncEngine engine_;
    // googletest builds a new fixture for each test, so the state starts empty there. Tests that
    // loop over several passes have to reset `stats` and refill the items themselves.
    PassState state_;
};

// --- Page checks -----------------------------------------------------------------------------

TEST(PassFeedChecks, UuidTextForms) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The accepted forms are 32 bare hexadecimal digits, the groups 8-4-4-4-12, and those groups
    // in braces or after a lower-case "urn:uuid:". Digits may be in either case. Nothing is
    // trimmed, so a leading space is enough to refuse the text.
    const Case cases[] = {
        {"0123456789abcdefABCDEF0123456789", true},
        {"01234567-89ab-cdef-ABCD-ef0123456789", true},
        {"{01234567-89ab-cdef-abcd-ef0123456789}", true},
        {"urn:uuid:01234567-89ab-cdef-abcd-ef0123456789", true},
        {"", false},
        {"0123456789abcdef0123456789abcde", false},                // 31 digits
        {"0123456789abcdef0123456789abcdeg", false},               // not hexadecimal
        {"0123456-789ab-cdef-abcd-ef0123456789", false},           // hyphens misplaced
        {"{01234567-89ab-cdef-abcd-ef0123456789", false},          // unclosed brace
        {"urn:uuid:0123456789abcdef0123456789abcdef", false},      // URN needs the hyphens
        {"URN:UUID:01234567-89ab-cdef-abcd-ef0123456789", false},  // prefix is lower case
        {" 01234567-89ab-cdef-abcd-ef0123456789", false},
        {"../../etc", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_uuid_text(c.text), c.valid) << c.text;
}

// With its defaults this is a page that passes all checks, so a test removes or changes the one
// field it wants refused. The braces make a JSON object because each element is a pair that starts
// with a text.
json page_json(json items, bool full = false, json cursor = nullptr, std::string anchor = "A1") {
    return {{"protocol", 2}, {"full_snapshot", full}, {"items", std::move(items)},
            {"next_cursor", std::move(cursor)}, {"sync_anchor", std::move(anchor)}};
}

// Goes through the engine's own serializer, so the test items have the same field names and nulls
// as the texts kept in pending_remote.
json item_json(const SyncItem& i) { return json::parse(serialize_sync_item(i)); }

TEST(PassFeedChecks, EachFaultOfAPageIsRefusedWithItsText) {
    // The item has a parent so that there is a valid `parent_id` to spoil as well as a valid `id`.
    const json good = item_json(item(kId1, "a.txt", kId2));
    // Works on a copy of `good`, so the changes of one case do not leak into the next. Passing
    // nullptr stores a JSON null: the "role absent" case has the key present with a null value.
    auto with = [&](const char* key, json value) {
        json i = good;
        i[key] = std::move(value);
        return i;
    };
    // Absent, null and too low are three ways for the protocol to be wrong, and all must give the
    // same text. The missing anchor, in contrast, is reported as a failed read of the page.
    json no_anchor = page_json(json::array());
    no_anchor.erase("sync_anchor");
    json no_protocol = page_json(json::array());
    no_protocol.erase("protocol");
    json null_protocol = page_json(json::array());
    null_protocol["protocol"] = nullptr;
    json protocol_one = page_json(json::array());
    protocol_one["protocol"] = 1;

    struct Case {
        const char* name;
        json page;
        // Compared as a prefix. For a page that is not an object the JSON reader's own wording
        // follows, and the test does not pin it.
        std::string failure;
    };
    // A single faulty item refuses the whole page, even after a valid one, as in "id not a uuid".
    // In the last case the role of the first item is reported although the second has a bad id, so
    // items are checked in page order.
    const Case cases[] = {
        {"missing anchor", no_anchor, "page /sync/ invalide: missing field `sync_anchor`"},
        {"not an object", json("page"), "page /sync/ invalide: "},
        {"protocol absent", no_protocol, kProtocolTooOldText},
        {"protocol null", null_protocol, kProtocolTooOldText},
        {"protocol 1", protocol_one, kProtocolTooOldText},
        {"id not a uuid", page_json({good, with("id", "nope")}), kBadFileIdText},
        {"parent not a uuid", page_json({with("parent_id", "racine")}), kBadFolderIdText},
        {"role absent", page_json({with("role", nullptr)}), kBadRoleText},
        {"role unknown", page_json({with("role", "admin")}), kBadRoleText},
        {"role in capitals", page_json({with("role", "Reader")}), kBadRoleText},
        // The first failing check of the first failing item decides.
        {"first fault wins", page_json({with("role", "admin"), with("id", "x")}), kBadRoleText},
    };
    for (const Case& c : cases) {
        auto read = read_checked_page(c.page);
        ASSERT_FALSE(read) << c.name;
        EXPECT_TRUE(read.error().starts_with(c.failure)) << c.name << ": " << read.error();
    }

    // The three known roles pass. The items share one id and all three are still returned, so
    // repeated ids are not merged while a page is read.
    json roles = page_json({with("role", "owner"), with("role", "editor"), with("role", "reader")}, true, "c");
    // A parent key that is missing altogether is accepted like a null one.
    roles["items"][1].erase("parent_id");
    auto read = read_checked_page(roles);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->items.size(), 3u);
    EXPECT_TRUE(read->full_snapshot);
    EXPECT_EQ(read->next_cursor, "c");
}

// --- Stored position and re-included folders ----------------------------------------------

TEST_F(PassStepsTest, AReincludedFolderAsksForACompleteEnumeration) {
    // `excluded` is the list as it is set now and `applied` the list that the last commit_pass()
    // recorded. Their difference is what decides.
    struct Case {
        const char* name;
        std::optional<std::string> excluded;
        std::optional<std::string> applied;
        bool reincluded;
    };
    // A folder is re-included when an id of the applied list is gone from the current one: applied
    // ["a","b"] against ["a"] drops "b". Order does not matter, and a newly added id does not
    // count. An unreadable list is taken as empty, so "{" as the current list re-includes "a",
    // while an unreadable applied list re-includes nothing.
    const Case cases[] = {
        {"nothing excluded", std::nullopt, std::nullopt, false},
        {"same list", R"(["a","b"])", R"(["b","a"])", false},
        {"newly excluded", R"(["a","b"])", R"(["a"])", false},
        {"one id dropped", R"(["a"])", R"(["a","b"])", true},
        {"list emptied", "[]", R"(["a"])", true},
        {"list deleted", std::nullopt, R"(["a"])", true},
        {"list unreadable", "{", R"(["a"])", true},
        {"applied unreadable", R"(["a"])", "pas du JSON", false},
        {"applied empty", std::nullopt, "[]", false},
        {"ids compared byte for byte", R"(["A"])", R"(["a"])", true},
    };
    for (const Case& c : cases) {
        // The cases share one store, so the keys of the previous case have to go first. A case
        // without a value needs the key absent, not empty.
        ASSERT_TRUE(delete_config(store(), "selective_sync_excluded"));
        ASSERT_TRUE(delete_config(store(), "selective_sync_excluded_applied"));
        if (c.excluded) set("selective_sync_excluded", *c.excluded);
        if (c.applied) set("selective_sync_excluded_applied", *c.applied);
        set("sync_anchor", "P");
        // A new capture for each case, so that the message of an earlier case cannot satisfy the
        // search below.
        EngineLog log;
        PassState state;
        ASSERT_TRUE(read_feed_position(engine_, state)) << c.name;
        // A re-included folder empties both positions in memory: the request then asks for
        // everything. The stored anchor is still "P" in either case, because writing it is left to
        // the commit.
        const std::optional<std::string> expected = c.reincluded ? std::nullopt : std::optional<std::string>("P");
        EXPECT_EQ(state.request_position, expected) << c.name;
        EXPECT_EQ(state.position_to_store, expected) << c.name;
        EXPECT_EQ(config("sync_anchor"), "P") << c.name;
        EXPECT_EQ(log.text().find("info dossier ré-inclus dans la sync sélective — énumération complète") !=
                      std::string::npos,
                  c.reincluded)
            << c.name << ": " << log.text();
    }

    // The lists of the last case are still stored, which is where the expected "A" comes from. A
    // case appended to the table would change that value.
    ASSERT_TRUE(delete_config(store(), "sync_anchor"));
    PassState state;
    ASSERT_TRUE(read_feed_position(engine_, state));
    EXPECT_FALSE(state.request_position);
    EXPECT_EQ(state.excluded, std::vector<std::string>{"A"});
}

// --- Pending replay and read-only items -----------------------------------------------------

TEST_F(PassStepsTest, PendingReplayDropsUnreadableRowsAndKeepsTheOthers) {
    // Four rows: a valid one, an object without the required fields, a valid text followed by a
    // stray character, and a valid text with blanks around it. The second and third are
    // unreadable; surrounding blanks are allowed.
    const std::string valid = serialize_sync_item(item(kId1, "a.txt"));
    ASSERT_TRUE(upsert_pending_remote(store(), kId1, valid));
    ASSERT_TRUE(upsert_pending_remote(store(), kId2, "{}"));
    ASSERT_TRUE(upsert_pending_remote(store(), kId3, valid + "x"));
    ASSERT_TRUE(upsert_pending_remote(store(), kId4, "  " + serialize_sync_item(item(kId4, "b.txt")) + "\n"));
    EngineLog log;

    // Unreadable rows do not fail the replay. They are deleted from the store, so they cannot come
    // back on the next pass, and the readable ones go into `merged` while their rows stay.
    ASSERT_TRUE(replay_pending_remote(engine_, state_));

    EXPECT_EQ(pending_ids(), (std::vector<std::string>{kId1, kId4}));
    ASSERT_EQ(state_.merged.size(), 2u);
    // Compares all the fields, so it also shows that writing an item and reading it back loses
    // nothing.
    EXPECT_EQ(state_.merged.find(kId1), item(kId1, "a.txt"));
    EXPECT_EQ(state_.merged.find(kId4)->name, "b.txt");
    const std::string text = log.text();
    // The reader's reason stands between the parentheses and is not pinned, hence one search for
    // the start of the line and one for its end.
    EXPECT_NE(text.find("warning pending_remote " + kId2 + " illisible ("), std::string::npos) << text;
    EXPECT_NE(text.find(") — abandonné"), std::string::npos) << text;
    EXPECT_NE(text.find("warning pending_remote " + kId3 + " illisible ("), std::string::npos) << text;
}

// Compares the exact text, so the order of the fields and the absence of blanks are fixed too. A
// field without a value is written as null, not left out.
TEST_F(PassStepsTest, PendingItemKeepsNullForAbsentFields) {
    SyncItem bare = item(kId1, "dossier", std::nullopt, true);
    bare.role.reset();
    EXPECT_EQ(serialize_sync_item(bare),
              R"({"id":")" + kId1 +
                  R"(","type":"folder","name":"dossier","mime_type":null,"size_bytes":null,"content_hash":null,)"
                  R"("parent_id":null,"created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-02T00:00:00Z",)"
                  R"("trashed_at":null,"role":null})");
}

TEST_F(PassStepsTest, ReadOnlySetLoadsOnlyAnArrayOfTexts) {
    struct Case {
        std::optional<std::string> stored;
        std::set<std::string> loaded;
    };
    // The list is taken whole or not at all: ["a",2] loads nothing, not "a". Repeated ids collapse
    // in the set, so ["a","b","a"] gives two.
    const Case cases[] = {
        {std::nullopt, {}},
        {"pas du JSON", {}},
        {R"({"a":1})", {}},
        {R"(["a",2])", {}},
        {R"(["a","b","a"])", {"a", "b"}},
        {"[]", {}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(delete_config(store(), "read_only_ids"));
        if (c.stored) set("read_only_ids", *c.stored);
        // A value left from before shows that loading replaces the set. It must be gone even where
        // the key is absent or its text unreadable.
        state_.read_only = {"stale"};
        ASSERT_TRUE(load_read_only_set(engine_, state_));
        EXPECT_EQ(state_.read_only, c.loaded) << c.stored.value_or("<absent>");
    }

    set("read_only_ids", "pas du JSON");
    // Storing writes two places: the config key and the set that the engine shares. Both are
    // replaced, not merged: the unreadable text and "old" must disappear. The ids come out as "a",
    // "b" because the set is ordered.
    state_.read_only = {"b", "a"};
    engine_.read_only_ids.write([](auto& ids) { ids = {"old"}; });
    ASSERT_TRUE(store_read_only_set(engine_, state_));
    EXPECT_EQ(parse_id_list(config("read_only_ids").value()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(engine_.read_only_ids.read([](const auto& ids) { return ids; }), (std::set<std::string>{"a", "b"}));
}

TEST_F(PassStepsTest, ReadOnlyFilterDropsChangesToReadOnlyItems) {
    // "Lecture" (kId1) and "Lecture/r.txt" (kId2) are read-only, "Libre" (kId3) is not.
    const std::vector<TrackedEntry> entries = {entry(kId1, "Lecture", true), entry(kId2, "Lecture/r.txt", false, kId1),
                                               entry(kId3, "Libre", true)};
    // Without feed items the inventory holds just the tracked entries, which is enough to find the
    // paths of the read-only folders.
    const RemoteInventory inventory = build_remote_inventory(entries, {});
    const std::set<std::string> read_only = {kId1, kId2};
    // The filter counts refusals into this variable by reference, so it has to outlive the filter.
    std::uint64_t failed = 0;
    ReadOnlyFilter filter(read_only, inventory, failed, store());

    struct Case {
        SyncAction action;
        bool kept;
        // The path that the journal names for a refusal. For a move it is the destination, not the
        // path the item has now.
        std::string recorded;
    };
    // New folders and files are refused strictly under "Lecture": the folder itself and "Lecture
    // 2/x", which merely shares the prefix, pass. Edits and trashing are judged by the item's id.
    // A move is refused when the item is read-only or when its target lies in a read-only folder.
    // DownloadNew, DeleteLocal and Conflict pass even for the read-only kId2.
    const Case cases[] = {
        {MkdirRemote{"Lecture/neuf"}, false, "Lecture/neuf"},
        {MkdirRemote{"Lecture"}, true, ""},
        {MkdirRemote{"Lecture 2/x"}, true, ""},
        {UploadNew{"Lecture/sous/n.txt"}, false, "Lecture/sous/n.txt"},
        {UploadNew{"Libre/n.txt"}, true, ""},
        {UploadEdit{kId2, "Lecture/r.txt", "t"}, false, "Lecture/r.txt"},
        {UploadEdit{kId3, "Libre", "t"}, true, ""},
        {MoveRemote{kId2, "Lecture/r.txt", "Libre/r.txt"}, false, "Libre/r.txt"},
        {MoveRemote{kId3, "Libre", "Lecture/Libre"}, false, "Lecture/Libre"},
        {MoveRemote{kId3, "Libre", "Autre"}, true, ""},
        {TrashRemote{kId2, "Lecture/r.txt"}, false, "Lecture/r.txt"},
        {TrashRemote{kId3, "Libre"}, true, ""},
        {DownloadNew{kId2, "Lecture/r.txt", std::nullopt}, true, ""},
        {DeleteLocal{kId2, "Lecture/r.txt"}, true, ""},
        {Conflict{kId2, "Lecture/r.txt", std::nullopt}, true, ""},
    };
    // Two tallies, because refusals and rows differ: six of the actions are dropped, but
    // "Lecture/r.txt" is refused both as an edit and as a removal, so five paths are journalled.
    std::uint64_t dropped = 0;
    std::set<std::string> recorded;
    for (const Case& c : cases) {
        EXPECT_EQ(filter_read_only_action(filter, c.action), c.kept) << render_action(c.action);
        if (!c.kept) {
            ++dropped;
            recorded.insert(c.recorded);
            const auto rows = activity();
            const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.rel_path == c.recorded; });
            ASSERT_NE(row, rows.end()) << render_action(c.action);
            EXPECT_EQ(row->action, "blocked");
            EXPECT_EQ(row->direction, "up");
            EXPECT_EQ(row->detail, kReadOnlyBlockedDetail);
        }
        // One row per blocked path: a repeated refusal is not journalled twice.
        EXPECT_EQ(activity().size(), recorded.size()) << render_action(c.action);
    }
    EXPECT_EQ(failed, dropped);
    // Only the dropped moves hold their items back.
    EXPECT_EQ(filter.held_back, (FailedIds{kId2, kId3}));

    // The same refusal again counts again but is journalled once.
    EXPECT_FALSE(filter_read_only_action(filter, TrashRemote{kId2, "Lecture/r.txt"}));
    EXPECT_EQ(failed, dropped + 1);
    EXPECT_EQ(activity().size(), recorded.size());
}

// --- Access removal, refusals and selective sync --------------------------------------------

TEST_F(PassStepsTest, AccessRemovalQuarantinesWhatTheSnapshotNoLongerLists) {
    track(entry(kId1, "Partage", true));
    track(entry(kId2, "Partage/a.txt", false, kId1));
    track(entry(kId3, "Partage/b.txt", false, kId1));
    track(entry(kId4, "Absent.txt"));  // its local copy is already gone
    track(entry(kId5, "Reste.txt"));
    fs::create_directories(root_ / "Partage");
    zorvik::testing::write_file(root_ / "Partage/a.txt", "aaa");
    zorvik::testing::write_file(root_ / "Partage/b.txt", "bbb");
    zorvik::testing::write_file(root_ / "Reste.txt", "rrr");
    // A pending row for an item that the snapshot does list, to show below that a full snapshot
    // empties the pending table for known items too.
    ASSERT_TRUE(upsert_pending_remote(store(), kId5, serialize_sync_item(item(kId5, "Reste.txt"))));

    state_.full_snapshot = true;
    // `merged` stands for what the server listed. With the snapshot marked as full, the four
    // tracked items that are not in it count as withdrawn.
    state_.merged.put(item(kId5, "Reste.txt"));
    ASSERT_TRUE(remove_withdrawn_items(engine_, state_));

    EXPECT_EQ(entry_paths(), (std::vector<std::string>{"Reste.txt"}));
    EXPECT_FALSE(fs::exists(root_ / "Partage"));
    EXPECT_TRUE(fs::exists(root_ / "Reste.txt"));
    // The folder is moved as a whole, so its two files do not get quarantine entries of their own.
    // Three tracked items thus leave one name, which has a prefix before "-Partage", and the files
    // are found inside it.
    const auto names = quarantined();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].ends_with("-Partage"));
    EXPECT_EQ(zorvik::testing::read_file(root_ / ".zorvik/trash" / names[0] / "a.txt"), "aaa");
    EXPECT_TRUE(pending_ids().empty());

    std::vector<std::string> removed;
    for (const auto& row : activity()) {
        EXPECT_EQ(row.action, "access_removed");
        EXPECT_EQ(row.direction, "down");
        EXPECT_EQ(row.detail, kAccessRemovedDetail);
        removed.push_back(row.rel_path);
    }
    // Shallowest first, load order among equals.
    ASSERT_EQ(removed.size(), 4u);
    // The order between equals comes from the store, which the test does not fix, so each depth is
    // compared as a set. "Partage" and "Absent.txt" have one segment, the others two. The size
    // check above has to be fatal because begin() + 2 needs the elements.
    EXPECT_EQ(std::set<std::string>(removed.begin(), removed.begin() + 2),
              (std::set<std::string>{"Partage", "Absent.txt"}));
    EXPECT_EQ(std::set<std::string>(removed.begin() + 2, removed.end()),
              (std::set<std::string>{"Partage/a.txt", "Partage/b.txt"}));
}

// In a page that is not a full snapshot, an item that is not listed is simply unchanged. Nothing
// may be removed then, neither the entry and its file nor the pending rows.
TEST_F(PassStepsTest, AccessRemovalNeedsAFullSnapshot) {
    track(entry(kId1, "a.txt"));
    zorvik::testing::write_file(root_ / "a.txt", "aaa");
    ASSERT_TRUE(upsert_pending_remote(store(), kId2, serialize_sync_item(item(kId2, "b.txt"))));
    state_.full_snapshot = false;
    ASSERT_TRUE(remove_withdrawn_items(engine_, state_));
    EXPECT_EQ(entry_paths(), (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{kId2}));
    EXPECT_TRUE(activity().empty());
}

TEST_F(PassStepsTest, AccessRemovalStopsWhenTheLocalCopyCannotBeKept) {
    track(entry(kId1, "a.txt"));
    zorvik::testing::write_file(root_ / "a.txt", "aaa");
    // The quarantine folder cannot be made: a file stands where ".zorvik" must be.
    zorvik::testing::write_file(root_ / ".zorvik", "");
    // The entry and the file must both survive the failure. Forgetting the entry without having
    // kept the copy would leave the file looking like a new local one.
    state_.full_snapshot = true;
    auto removed = remove_withdrawn_items(engine_, state_);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().starts_with("conservation après retrait d’accès: ")) << removed.error();
    EXPECT_EQ(entry_paths(), (std::vector<std::string>{"a.txt"}));
    EXPECT_TRUE(fs::exists(root_ / "a.txt"));

    // A root that could not be opened holds its error text, and the removal passes it on behind
    // the same prefix. This works here because "a.txt" is still tracked after the first failure,
    // so there is still something to remove.
    engine_.root = std::unexpected(std::string("miroir inaccessible: racine de volume interdite"));
    EXPECT_EQ(remove_withdrawn_items(engine_, state_).error(),
              "conservation après retrait d’accès: miroir inaccessible: racine de volume interdite");
}

// Of the two names with a colon, only the live item is refused: a trashed one needs no local file
// of that name. The ignored "desktop.ini" is let through this step as well.
TEST_F(PassStepsTest, NamesThatCannotExistHereAreRefusedAndKeptPending) {
    SyncItem colon = item(kId1, "a:b.txt");
    SyncItem trashed = item(kId2, "c:d.txt");
    trashed.trashed_at = "2026-01-03T00:00:00Z";
    SyncItem ignored = item(kId3, "desktop.ini");
    SyncItem plain = item(kId4, "ok.txt");
    // The second pass shows what adds up and what does not: the attempts go from 1 to 2, while the
    // journal still has a single row. The map is refilled because the step empties it, and the
    // counter is reset so that it counts one pass.
    for (int pass = 1; pass <= 2; ++pass) {
        for (const SyncItem& i : {colon, trashed, ignored, plain}) state_.merged.put(i);
        state_.stats = {};
        ASSERT_TRUE(refuse_untranslatable_names(engine_, state_));
        EXPECT_TRUE(state_.merged.empty()) << "the kept items are moved out, the map let go";
        EXPECT_EQ(state_.stats.failed, 1u);
        std::vector<std::string> kept;
        for (const auto& i : state_.kept.records()) kept.emplace_back(i.id());
        // The list is replaced on each pass. Were it appended to, the second pass would find six
        // ids here.
        EXPECT_EQ(kept, (std::vector<std::string>{kId2, kId3, kId4}));
        EXPECT_EQ(pending_ids(), (std::vector<std::string>{kId1}));
        EXPECT_EQ(attempts(kId1), pass);
        const auto rows = activity();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].action, "error");
        EXPECT_EQ(rows[0].rel_path, "a:b.txt");
        EXPECT_EQ(rows[0].direction, "down");
        EXPECT_EQ(rows[0].detail, kUntranslatableNameDetail);
    }
}

// An ignored name counts at any depth: "~$rapport.docx" is the last segment of its path,
// ".DS_Store" the first. The file of the second is dropped although its own name is ordinary.
TEST_F(PassStepsTest, EntriesWithAnIgnoredSegmentLeaveTheStore) {
    track(entry(kId1, "Docs", true));
    track(entry(kId2, "Docs/~$rapport.docx", false, kId1));
    track(entry(kId3, ".DS_Store/x.txt"));
    track(entry(kId4, "Docs/rapport.docx", false, kId1));
    ASSERT_TRUE(purge_ignored_entries(engine_, state_));
    EXPECT_EQ(entry_paths(), (std::vector<std::string>{"Docs", "Docs/rapport.docx"}));
    // The step also loads the remaining entries into the state. Later steps work from that list,
    // so it has to agree with the store.
    std::set<std::string> in_memory;
    for (const auto& e : state_.entries) in_memory.insert(std::string(e.rel_path));
    EXPECT_EQ(in_memory, (std::set<std::string>{"Docs", "Docs/rapport.docx"}));
}

TEST_F(PassStepsTest, CollidingNewNamesAreRefusedOncePerPass) {
    // Two new items whose names differ in case alone. One of them, here that of kId1, gets the
    // path; the other stays in the inventory without one, so that it is not synchronised over the
    // first.
    state_.kept = FeedItems::of(std::vector<SyncItem>{item(kId1, "Rapport.txt"), item(kId2, "rapport.txt")});
    EngineLog log;
    for (int pass = 1; pass <= 2; ++pass) {
        // Building the inventory has side effects: it counts the refused item in `stats`, logs it
        // and journals it. The counter is reset above so that each pass shows its own 1.
        state_.stats = {};
        const RemoteInventory inventory = build_pass_inventory(engine_, state_);
        EXPECT_EQ(inventory.find(kId1)->rel_path, std::optional<std::string_view>("Rapport.txt"));
        EXPECT_FALSE(inventory.find(kId2)->rel_path);
        EXPECT_EQ(state_.stats.failed, 1u);
    }
    const auto rows = activity();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, "error");
    EXPECT_EQ(rows[0].rel_path, "rapport.txt");
    EXPECT_EQ(rows[0].detail, kCollisionDetail);
    const std::string line = "warning collision de casse/normalisation: rapport.txt (" + kId2 + ") non synchronisé";
    const std::string text = log.text();
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // Searches again from one character after the first hit, so it succeeds only if the line was
    // logged twice. The journal, checked above, got one row from the same two passes.
    EXPECT_NE(text.find(line, text.find(line) + 1), std::string::npos) << "logged on every pass";
}

TEST(PassSelectiveSync, AtOrUnderComparesWholeSegments) {
    const std::vector<std::string> folders = {"Projets", "A/B"};
    struct Case {
        std::string path;
        bool inside;
    };
    // The comparison is by bytes and by whole segments. "A/Bc" is not under "A/B", "A" is above it
    // and not inside, and "projets" is another name than "Projets". The empty path is inside
    // neither folder.
    const Case cases[] = {{"Projets", true},    {"Projets/a.txt", true}, {"Projets 2/b.txt", false},
                          {"Projets2", false},  {"projets/a.txt", false}, {"A/B/c", true},
                          {"A", false},         {"A/Bc", false},          {"", false}};
    for (const Case& c : cases) EXPECT_EQ(is_at_or_under(c.path, folders), c.inside) << c.path;
    EXPECT_FALSE(is_at_or_under("Projets", {}));
}

// An empty array is a valid list without ids, which is not the same as an unreadable text: the
// first gives an empty vector, the second no value. One element that is not a text makes the whole
// list unreadable.
TEST(PassSelectiveSync, IdListsReadOnlyArraysOfTexts) {
    EXPECT_EQ(parse_id_list(R"(["a","b"])"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(parse_id_list(" [ ] "), std::vector<std::string>{});
    EXPECT_FALSE(parse_id_list(R"(["a",null])"));
    EXPECT_FALSE(parse_id_list(R"("a")"));
    EXPECT_FALSE(parse_id_list("[1"));
    EXPECT_EQ(id_list_json(std::vector<std::string>{"a\"b", "é"}), "[\"a\\\"b\",\"é\"]");
    EXPECT_EQ(id_list_json(std::vector<std::string>{}), "[]");
    // Plain texts are written as they are, the others as the JSON writer escapes them.
    EXPECT_EQ(id_list_json(std::vector<std::string>{"id:2024-05-01T10:00:00Z", "a\nb\\c", "\x01", "fin"}),
              R"(["id:2024-05-01T10:00:00Z","a\nb\\c","\u0001","fin"])");
    // A lone lead byte is not valid UTF-8. It is written as the replacement character U+FFFD, the
    // bytes EF BF BD, instead of making the writer throw.
    EXPECT_EQ(id_list_json(std::vector<std::string>{"\xC3"}), "[\"\xEF\xBF\xBD\"]");
}

TEST_F(PassStepsTest, ExcludedFoldersAreIgnoredInStoreAndLeftOutOfEveryView) {
    track(entry(kId1, "Projets", true));
    track(entry(kId2, "Projets/a.txt", false, kId1));
    track(entry(kId3, "Projets 2", true));
    track(entry(kId4, "Projets 2/b.txt", false, kId3));
    // An excluded id that nothing knows has no effect.
    set("selective_sync_excluded", R"([")" + kId1 + R"(","99999999-9999-4999-8999-999999999999"])");
    // read_feed_position() is not called here, so the list has to be put into the state by hand.
    state_.excluded = read_selective_sync_excluded(store());
    // Loads the entries into the state, which has to happen before the inventory is built from
    // them.
    ASSERT_TRUE(purge_ignored_entries(engine_, state_));
    RemoteInventory inventory = build_pass_inventory(engine_, state_);

    // Excluding works by folder id but reaches what lies under the folder: kId2 is not in the
    // list, yet its entry is marked. Entries are kept with the status "ignored", not deleted.
    ASSERT_TRUE(apply_selective_sync(engine_, state_, inventory));
    const auto stored = load_all_entries(store()).value();
    for (const auto& e : stored) {
        EXPECT_EQ(e.status, e.rel_path.starts_with("Projets/") || e.rel_path == "Projets" ? "ignored" : "synced")
            << e.rel_path;
    }
    for (const auto& e : state_.entries) {
        EXPECT_EQ(e.is_ignored(), e.rel_path == "Projets" || e.rel_path == "Projets/a.txt") << e.rel_path;
    }

    // The second application, after the scan, filters the three views by the list as it is now.
    BaseMap base = index_entries_by_path(std::vector<TrackedEntry>{entry(kId1, "Projets", true),
                                                                   entry(kId2, "Projets/a.txt", false, kId1),
                                                                   entry(kId4, "Projets 2/b.txt", false, kId3)});
    // "Projetsx" and "Projets 2/b.txt" begin with the excluded name without lying under it, and
    // both must stay.
    LocalMap local = {{"Projets", {0, 0, true, {}}},
                      {"Projets/a.txt", {3, 0, false, {}}},
                      {"Projets 2/b.txt", {3, 0, false, {}}},
                      {"Projetsx", {3, 0, false, {}}}};
    apply_exclusion_filters(engine_, base, local, inventory);
    std::vector<std::string> base_keys, local_keys, remote_ids;
    for (const auto& e : base) base_keys.emplace_back(e.rel_path);
    for (const auto& [k, v] : local) local_keys.emplace_back(k);
    for (const auto& e : inventory) remote_ids.emplace_back(e.id);
    EXPECT_EQ(base_keys, (std::vector<std::string>{"Projets 2/b.txt"}));
    EXPECT_EQ(local_keys, (std::vector<std::string>{"Projets 2/b.txt", "Projetsx"}));
    EXPECT_EQ(remote_ids, (std::vector<std::string>{kId3, kId4}));

    // With the list emptied since the start of the pass, nothing is filtered.
    ASSERT_TRUE(delete_config(store(), "selective_sync_excluded"));
    base = index_entries_by_path(std::vector<TrackedEntry>{entry(kId2, "Projets/a.txt", false, kId1)});
    local = {{"Projets/a.txt", {3, 0, false, {}}}};
    apply_exclusion_filters(engine_, base, local, inventory);
    EXPECT_EQ(base.size(), 1u);
    EXPECT_EQ(local.size(), 1u);
}

// --- Key alignment and the deletion gate ----------------------------------------------------

TEST(PassAlignment, LocalNamesTakeTheKnownSpelling) {
    // The known spellings are the composed form and the capitalised names. The scans below differ
    // from them in Unicode form or in case.
    const std::vector<TrackedEntry> entries = {entry(kId1, kNfcEte, true), entry(kId2, kNfcEte + "/Note.txt", false, kId1),
                                               entry(kId3, "Rapport.txt")};
    const RemoteInventory inventory = build_remote_inventory(entries, {});
    const BaseMap base = index_entries_by_path(entries);
    const LocalItem dir{0, 1, true, {}};
    const LocalItem file{3, 2, false, {}};

    // A decomposed folder and a lower-case file under it, a lower-case file beside.
    const LocalMap scanned = {{kNfdEte, dir}, {kNfdEte + "/note.txt", file}, {"rapport.txt", file}, {"neuf.txt", file}};
    EXPECT_EQ(keys_of(align_local_keys(scanned, base, inventory)),
              (std::vector<std::string>{"Rapport.txt", "neuf.txt", kNfcEte, kNfcEte + "/Note.txt"}));

    // Both spellings on disk: each keeps its scanned path.
    const LocalMap both = {{"Rapport.txt", file}, {"rapport.txt", file}};
    EXPECT_EQ(keys_of(align_local_keys(both, base, inventory)), (std::vector<std::string>{"Rapport.txt", "rapport.txt"}));

    // Two scanned paths aligning to one target leave the later one.
    const LocalMap twice = {{"RAPPORT.txt", LocalItem{1, 1, false, {}}}, {"rapport.TXT", LocalItem{2, 2, false, {}}}};
    const LocalMap aligned = align_local_keys(twice, base, inventory);
    ASSERT_EQ(keys_of(aligned), (std::vector<std::string>{"Rapport.txt"}));
    EXPECT_EQ(aligned.at("Rapport.txt").size, 2u);
}

// On a disk that tells spellings apart, another spelling is another name: a local rename of
// "Rapport.txt" to "rapport.txt" keeps its scanned key, so the plan renames it on the service.
TEST(PassAlignment, OnlySpellingsThatTheDiskOpensAsOneItemAreAligned) {
    const std::vector<TrackedEntry> entries = {entry(kId1, kNfcEte, true), entry(kId3, "Rapport.txt")};
    const RemoteInventory inventory = build_remote_inventory(entries, {});
    const BaseMap base = index_entries_by_path(entries);
    const LocalItem dir{0, 1, true, {}};
    const LocalItem file{3, 2, false, {}};
    const LocalMap scanned = {{kNfdEte, dir}, {kNfdEte + "/x.txt", file}, {"rapport.txt", file}};
    std::vector<std::pair<std::string, std::string>> asked;
    // Stands for the question put to the disk: do these two spellings open the same item? It gets
    // the scanned path first and the known one second, records them and always says no.
    const auto apart = [&](std::string_view seen, std::string_view known) {
        asked.emplace_back(seen, known);
        return false;
    };
    EXPECT_EQ(keys_of(align_local_keys(scanned, base, inventory, apart)),
              (std::vector<std::string>{kNfdEte, kNfdEte + "/x.txt", "rapport.txt"}));
    // The disk is asked once per candidate pair. The file under the decomposed folder is not asked
    // about, because it has no known spelling of its own.
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{kNfdEte, kNfcEte}, {"rapport.txt", "Rapport.txt"}}));

    // The same scan with a disk that says yes to everything: now the folder, the file under it and
    // the renamed file all take the known spelling.
    const auto folded = [](std::string_view, std::string_view) { return true; };
    EXPECT_EQ(keys_of(align_local_keys(scanned, base, inventory, folded)),
              (std::vector<std::string>{"Rapport.txt", kNfcEte, kNfcEte + "/x.txt"}));
}

// Three spellings of one folder: "docs" in the store, "Docs" from the feed and "DOCS" on disk. The
// key follows the inventory, so the path that the service gives now is the one that the scan is
// compared by.
TEST(PassAlignment, RemotePathWinsOverStoredSpelling) {
    const std::vector<TrackedEntry> entries = {entry(kId1, "docs", true)};
    SyncItem renamed = item(kId1, "Docs", std::nullopt, true);
    const RemoteInventory inventory = build_remote_inventory(entries, std::vector<SyncItem>{renamed});
    const BaseMap base = index_entries_by_path(entries);
    const LocalMap scanned = {{"DOCS", {0, 0, true, {}}}, {"DOCS/x", {1, 1, false, {}}}};
    EXPECT_EQ(keys_of(align_local_keys(scanned, base, inventory)), (std::vector<std::string>{"Docs", "Docs/x"}));
}

TEST(PassAlignment, TheDeepestAlignedFolderSpellsWhatIsUnderIt) {
    const std::vector<TrackedEntry> entries = {entry(kId1, "Docs", true), entry(kId2, "Docs/Sub", true, kId1),
                                               entry(kId3, "Docs/Sub/f.txt", false, kId2)};
    const RemoteInventory inventory = build_remote_inventory(entries, {});
    const BaseMap base = index_entries_by_path(entries);
    const LocalItem dir{0, 1, true, {}};
    const LocalItem file{3, 2, false, {}};
    // "DOCS/SUB/new.txt" takes its folder from the deeper match and becomes "Docs/Sub/new.txt";
    // "DOCS/new.txt" takes it from "Docs". "DOCSX" and "DOCS!" are other folders. As "!" sorts
    // before "/", "DOCS!/f.txt" even lies between "DOCS" and "DOCS/SUB" in the map, so neighbours
    // in the order are not necessarily inside.
    const LocalMap scanned = {{"DOCS", dir},           {"DOCS/SUB", dir},  {"DOCS/SUB/F.TXT", file},
                              {"DOCS/SUB/new.txt", file}, {"DOCS/new.txt", file}, {"DOCSX", dir},
                              {"DOCSX/f.txt", file},    {"DOCS!/f.txt", file}};
    EXPECT_EQ(keys_of(align_local_keys(scanned, base, inventory)),
              (std::vector<std::string>{"DOCS!/f.txt", "DOCSX", "DOCSX/f.txt", "Docs", "Docs/Sub", "Docs/Sub/f.txt",
                                        "Docs/Sub/new.txt", "Docs/new.txt"}));
}

TEST(PassDeletionGate, ClosesOnLargeSharesOfTrackedItems) {
    struct Case {
        std::size_t n, m, t;
        bool closed;
    };
    // The rows sit in pairs at the edges: 49 of 100 leaves the gate open and 50 closes it, 19 of
    // 30 leaves it open and 20 closes it, while 20 of 41 does not. The small case 3, 0, 3 closes
    // but 3, 1, 3 does not, and 2, 0, 2 is too few.
    const Case cases[] = {
        {3, 0, 3, true},      {2, 0, 2, false},     {0, 0, 0, false},    {49, 1, 100, false},
        {50, 1, 100, true},   {19, 1, 30, false},   {20, 1, 30, true},   {20, 5, 41, false},
        {3, 1, 3, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(deletion_gate_closed(c.n, c.m, c.t), c.closed) << c.n << " " << c.m << " " << c.t;
    }
}

TEST(PassDeletionGate, PlanKeysCoverTrashedFoldersAndWhatIsUnder) {
    std::vector<TrackedEntry> entries = {entry(kId1, "Projets", true), entry(kId2, "Projets/a.txt", false, kId1),
                                         entry(kId3, "Projets 2", true), entry(kId4, "b.txt")};
    // A stamp of its own for the file shows that its key uses the entry's stamp and not that of
    // the folder being trashed.
    entries[1].remote_updated_at = "T2";
    const BaseMap base = index_entries_by_path(entries);
    // A key is the id, a colon and the stamp of a tracked entry. Trashing "Projets" brings in the
    // file under it but not "Projets 2". DeleteLocal contributes no key, so kId3 is missing from
    // the result.
    const std::vector<SyncAction> plan = {TrashRemote{kId1, "Projets"}, DeleteLocal{kId3, "Projets 2"},
                                          TrashRemote{kId4, "b.txt"}};
    EXPECT_EQ(deletion_plan_keys(base, plan),
              (std::vector<std::string>{kId1 + ":2026-01-02T00:00:00Z", kId2 + ":T2", kId4 + ":2026-01-02T00:00:00Z"}));
    EXPECT_TRUE(deletion_plan_keys(base, std::vector<SyncAction>{DeleteLocal{kId4, "b.txt"}}).empty());
}

TEST(PassDeletionGate, PlanKeysMatchEveryTrashedPathByWholeSegments) {
    // Paths that share a prefix without lying under each other, a folder spelled with a slash at
    // its end, and one name in two Unicode forms, which differ as bytes.
    const std::vector<std::string> paths = {"a",     "a/b",    "a/b/c",  "a/bc", "a/bc/d", "a/b!",
                                            "a/b!/e", "a/b.d", kNfcEte, kNfcEte + "/x", kNfdEte + "/y", "z"};
    std::vector<TrackedEntry> entries;
    for (std::size_t n = 0; n < paths.size(); ++n) {
        // The index, padded to eight digits, is the first group of the id. That keeps the ids
        // distinct and in the order of the paths.
        entries.push_back(entry(fmt::format("{:08}-0000-4000-8000-000000000000", n), paths[n]));
    }
    const BaseMap base = index_entries_by_path(entries);
    const std::vector<std::vector<std::string>> trash_sets = {
        {"a/b"}, {"a/b", "a/bc"}, {"a/b!"}, {kNfdEte}, {kNfcEte}, {"a/b/"}, {"a", "a/b"}, {"a/b/c", "z"}, {"nulle/part"}};
    for (const auto& trashed : trash_sets) {
        std::vector<SyncAction> plan;
        // The id in the action is the same for all the paths. The expected keys hold the ids of
        // the tracked entries, so the match has to be made by path.
        for (const std::string& path : trashed) plan.push_back(TrashRemote{kId1, path});
        // What a comparison of every tracked entry with every trashed path gives.
        std::vector<std::string> expected;
        // Goes through the tracked entries once, in their order. The comparison therefore also
        // checks the order of the keys and that an entry under two trashed folders, as with {"a",
        // "a/b"}, appears once.
        for (const BaseEntry& e : base) {
            if (is_at_or_under(e.rel_path, trashed)) expected.push_back(fmt::format("{}:{}", e.remote_id, e.remote_updated_at));
        }
        EXPECT_EQ(deletion_plan_keys(base, plan), expected) << trashed.front();
    }
}

TEST(PassDeletionGate, PlanKeysAgreeWithTheSegmentRuleOverTreesOfNeighbouringNames) {
    // Names chosen so that trashed folders have neighbours sorting between "name" and "name/"
    // ("a b", "a-b", "a.txt") and beyond it ("a0", "ab"): seeded trees and trash sets, each
    // compared with the segment rule applied to every pair, and with trashed paths given out of
    // order, twice, nested, or absent from the tracked entries.
    const std::vector<std::string> names = {"a", "a b", "a-b", "a.txt", "a0", "ab", "b", "b!"};
    // The seed is fixed and the C++ standard defines this generator's numbers, so a failing round
    // can be repeated anywhere. Taking remainders instead of a distribution keeps that, since the
    // results of distributions differ between libraries.
    std::mt19937 random(18);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> paths;
        for (const std::string& top : names) {
            if (random() % 3 == 0) continue;
            paths.push_back(top);
            for (const std::string& inner : names) {
                if (random() % 2 == 0) continue;
                paths.push_back(top + "/" + inner);
                // A third level under some of the inner folders, so that trashing a folder also
                // has to reach entries that are not its direct children.
                if (random() % 3 == 0) paths.push_back(top + "/" + inner + "/" + names[random() % names.size()]);
            }
        }
        std::sort(paths.begin(), paths.end());
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
        std::vector<TrackedEntry> entries;
        for (std::size_t n = 0; n < paths.size(); ++n) {
            entries.push_back(entry(fmt::format("{:08}-0000-4000-8000-000000000000", n), paths[n]));
        }
        const BaseMap base = index_entries_by_path(entries);
        std::vector<std::string> trashed;
        // Between zero and four trashed paths. With zero the plan is empty, and so must be the
        // keys.
        const std::size_t count = random() % 5;
        for (std::size_t k = 0; k < count; ++k) {
            // About one path in six is "a/absent", which is not tracked. The test for an empty
            // tree also keeps the remainder below from dividing by zero. The same path may be
            // drawn twice.
            trashed.push_back(random() % 6 == 0 ? "a/absent" : paths.empty() ? "a" : paths[random() % paths.size()]);
        }
        std::vector<SyncAction> plan;
        for (const std::string& path : trashed) plan.push_back(TrashRemote{kId1, path});
        std::vector<std::string> expected;
        for (const BaseEntry& e : base) {
            if (is_at_or_under(e.rel_path, trashed)) expected.push_back(fmt::format("{}:{}", e.remote_id, e.remote_updated_at));
        }
        // Fatal on purpose: the round number names the first tree that differs, and the later
        // rounds would add nothing.
        ASSERT_EQ(deletion_plan_keys(base, plan), expected) << "round " << round;
    }
}

TEST(PassDeletionGate, PlanJsonIsTheJsonArrayOfItsTexts) {
    // Plain texts are written as they are; a quote, a backslash, a control character, a
    // non-ASCII letter and bytes that are not UTF-8 take the JSON writer's escaping.
    const std::vector<std::string> stamps = {"2026-01-02T00:00:00Z", "a\"b", "c\\d", "e\nf", kNfcEte, "\xff\xfe"};
    std::vector<TrackedEntry> entries;
    std::vector<SyncAction> plan;
    for (std::size_t n = 0; n < stamps.size(); ++n) {
        entries.push_back(entry(fmt::format("{:08}-0000-4000-8000-000000000000", n), fmt::format("f{}", n)));
        entries.back().remote_updated_at = stamps[n];
        plan.push_back(TrashRemote{entries.back().remote_id, entries.back().rel_path});
    }
    const BaseMap base = index_entries_by_path(entries);
    // Positions are indices into `base`. With them the text can be written straight from the
    // entries, without first building a list of keys; both ways must give the same bytes.
    const std::vector<std::uint32_t> positions = deletion_plan_positions(base, plan);
    EXPECT_EQ(deletion_plan_json(base, positions), id_list_json(deletion_plan_keys(base, plan)));
    EXPECT_EQ(deletion_plan_json(base, {}), "[]");
    // Parsing proves that the text is valid JSON even with the last stamp, whose bytes are not
    // UTF-8. The values of the quoted and the accented stamp must come back unchanged.
    const json parsed = json::parse(deletion_plan_json(base, positions));
    ASSERT_EQ(parsed.size(), stamps.size());
    EXPECT_EQ(parsed[1], "00000001-0000-4000-8000-000000000000:a\"b");
    EXPECT_EQ(parsed[4], "00000004-0000-4000-8000-000000000000:" + kNfcEte);
}

TEST(PassDeletionGate, PlanJsonComparesEqualOnlyToItsExactText) {
    // Plain and escaped elements; the comparison must agree with comparing the written text.
    std::vector<TrackedEntry> entries;
    std::vector<SyncAction> plan;
    for (const std::string& stamp : {std::string("2026-01-02T00:00:00Z"), std::string("a\"b"), std::string("\xff")}) {
        // The size is read before the new entry is added, so the entries are numbered 0, 1 and 2.
        entries.push_back(entry(fmt::format("{:08}-0000-4000-8000-000000000000", entries.size()), fmt::format("f{}", entries.size())));
        entries.back().remote_updated_at = stamp;
        plan.push_back(TrashRemote{entries.back().remote_id, entries.back().rel_path});
    }
    const BaseMap base = index_entries_by_path(entries);
    const std::vector<std::uint32_t> all = deletion_plan_positions(base, plan);
    // The plan without its last element. It serves twice: as a shorter plan against the full text,
    // and as the stored text against the full plan.
    const std::vector<std::uint32_t> two(all.begin(), all.begin() + 2);
    const std::string text = deletion_plan_json(base, all);
    // The same text with the byte at `at` changed: same size, one difference.
    const auto altered_at = [&text](std::size_t at) {
        std::string altered = text;
        // Puts a "0" there, or a "1" where a "0" already stands, so the byte differs whatever it
        // was.
        altered[at] = altered[at] == '0' ? '1' : '0';
        return altered;
    };
    // Only the brackets change, so the size and everything between them still match. A comparison
    // that skipped the outer characters would take it as equal.
    std::string not_an_array = text;
    not_an_array.front() = '{';
    not_an_array.back() = '}';
    const struct {
        const char* name;
        std::span<const std::uint32_t> positions;
        std::string stored;
        bool equal;
    } cases[] = {
        {"same", all, text, true},
        {"empty plan", {}, "[]", true},
        {"empty plan, other text", {}, "[ ]", false},
        {"nothing stored", all, "", false},
        {"cut short", all, text.substr(0, text.size() - 1), false},
        {"one byte more", all, text + " ", false},
        {"first byte changed", all, altered_at(0), false},
        {"one byte changed near the start", all, altered_at(5), false},
        {"one byte changed in the middle", all, altered_at(text.size() / 2), false},
        {"last byte changed", all, altered_at(text.size() - 1), false},
        {"one byte changed in the last element", all, altered_at(text.size() - 3), false},
        {"not an array, same size", all, not_an_array, false},
        {"a JSON text, not an array", all, R"("texte")", false},
        {"re-serialised with spaces", all, json::parse(text).dump(1), false},
        {"one element fewer", two, text, false},
        {"one element more", all, deletion_plan_json(base, two), false},
        {"the escaped element spelled otherwise", all,
         text.substr(0, text.find("\\\"")) + "\\u0022" + text.substr(text.find("\\\"") + 2), false},
    };
    // The comparison in memory, with the stored text where it lies in the store, and with the
    // written text must all agree.
    zorvik::testing::TempDir tmp;
    const StorePtr store = open_store(tmp / "sync.db").value();
    for (const auto& c : cases) {
        // The size is computed without writing the text, so it has to count escapes and replaced
        // bytes just as the writer produces them.
        EXPECT_EQ(deletion_plan_json_size(base, c.positions), deletion_plan_json(base, c.positions).size()) << c.name;
        EXPECT_EQ(deletion_plan_json_equals(base, c.positions, c.stored), c.equal) << c.name;
        EXPECT_EQ(deletion_plan_json(base, c.positions) == c.stored, c.equal) << c.name;
        ASSERT_TRUE(set_config(*store, "confirmed_deletion_plan", c.stored));
        const auto stored = stored_deletion_plan_equals(*store, "confirmed_deletion_plan", base, c.positions);
        // The message is evaluated only when the assertion fails, which is when there is an error
        // to format.
        ASSERT_TRUE(stored) << c.name << ": " << format_db_error(stored.error());
        EXPECT_EQ(*stored, c.equal) << c.name;
    }

    // Nothing stored differs from every plan, the empty one too; a stored value that is not
    // text is an error, as a read of it is.
    ASSERT_TRUE(delete_config(*store, "confirmed_deletion_plan"));
    // An absent value is not an empty plan: the text of an empty plan is "[]", so even that does
    // not match.
    EXPECT_FALSE(stored_deletion_plan_equals(*store, "confirmed_deletion_plan", base, all).value());
    EXPECT_FALSE(stored_deletion_plan_equals(*store, "confirmed_deletion_plan", base, {}).value());
    // The same two bytes as the text of an empty plan, but stored as a blob. Only the type can
    // cause the error below.
    ASSERT_TRUE(store->with_connection([](sqlite3* db) {
        return exec_batch(db, "INSERT INTO config(key, value) VALUES ('confirmed_deletion_plan', CAST('[]' AS BLOB))");
    }));
    const auto blob = stored_deletion_plan_equals(*store, "confirmed_deletion_plan", base, {});
    ASSERT_FALSE(blob);
    EXPECT_EQ(blob.error().kind, DbError::Kind::Sqlite);
}

TEST(PassDeletionGate, StoredPlanLongerThanAReadIsComparedWhole) {
    // Several reads' worth of plan: a difference is found wherever it lies, one at a read's
    // boundary included, and the same text is equal to its last byte.
    std::vector<TrackedEntry> entries;
    std::vector<SyncAction> plan;
    // Each element takes 60 bytes with its quotes and comma: 36 for the id, 1 for the colon, 20
    // for the stamp and 3 around them. Ten thousand make a text of about 600,000 bytes.
    for (std::size_t n = 0; n < 10'000; ++n) {
        entries.push_back(entry(fmt::format("{:08}-0000-4000-8000-000000000000", n), fmt::format("f{:05}", n)));
        plan.push_back(TrashRemote{entries.back().remote_id, entries.back().rel_path});
    }
    const BaseMap base = index_entries_by_path(entries);
    const std::vector<std::uint32_t> all = deletion_plan_positions(base, plan);
    const std::string text = deletion_plan_json(base, all);
    // Guards the test itself. If the read size grew so far that the text fitted into two reads,
    // the test would fail here instead of passing without checking what it is for.
    ASSERT_GT(text.size(), 2 * kConfigChunkBytes);
    zorvik::testing::TempDir tmp;
    const StorePtr store = open_store(tmp / "sync.db").value();
    ASSERT_TRUE(set_config(*store, "confirmed_deletion_plan", text));
    EXPECT_TRUE(stored_deletion_plan_equals(*store, "confirmed_deletion_plan", base, all).value());
    // The last byte of the first read, the first two of the second, and the last byte inside the
    // last element. These are the places where an index wrong by one, or a final short read left
    // out, would go unnoticed.
    for (const std::size_t at : {kConfigChunkBytes - 1, kConfigChunkBytes, kConfigChunkBytes + 1, text.size() - 3}) {
        std::string altered = text;
        altered[at] = altered[at] == 'x' ? 'y' : 'x';
        ASSERT_TRUE(set_config(*store, "confirmed_deletion_plan", altered));
        EXPECT_FALSE(stored_deletion_plan_equals(*store, "confirmed_deletion_plan", base, all).value()) << at;
    }
}

TEST_F(PassStepsTest, GateWaitsForConfirmationOfExactlyThisPlan) {
    std::vector<TrackedEntry> entries;
    std::vector<SyncAction> plan;
    for (int i = 0; i < 3; ++i) {
        // Replaces the last character of the 36-character id by the index, which gives three
        // distinct ids.
        entries.push_back(entry(kId1.substr(0, 35) + std::to_string(i), "f" + std::to_string(i)));
        plan.push_back(TrashRemote{entries.back().remote_id, entries.back().rel_path});
    }
    const BaseMap base = index_entries_by_path(entries);
    const LocalMap empty;
    // The text a stopped gate has to store, built here by the separate way through the list of
    // keys.
    const std::string expected_plan = id_list_json(deletion_plan_keys(base, plan));

    auto stopped = mass_deletion_gate(engine_, plan, base, empty);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(),
              "suppression massive de 3 éléments sur 3 — synchronisation suspendue par sécurité. Confirmez les "
              "suppressions ou resynchronisez cet espace.");
    EXPECT_EQ(config("pending_deletion_plan"), expected_plan);
    // Confirmations are compared byte for byte, so the stored plan has to be in the compact form,
    // without blanks.
    EXPECT_EQ(expected_plan.find(' '), std::string::npos);

    // A confirmation of another plan does not open the gate; the new plan is stored.
    set("confirmed_deletion_plan", R"(["autre:1"])");
    ASSERT_FALSE(mass_deletion_gate(engine_, plan, base, empty));
    EXPECT_EQ(config("pending_deletion_plan"), expected_plan);
    EXPECT_EQ(config("confirmed_deletion_plan"), R"(["autre:1"])");

    // The user confirms the stored plan: the gate opens once and both keys go.
    set("confirmed_deletion_plan", *config("pending_deletion_plan"));
    ASSERT_TRUE(mass_deletion_gate(engine_, plan, base, empty));
    EXPECT_FALSE(config("pending_deletion_plan"));
    EXPECT_FALSE(config("confirmed_deletion_plan"));
    ASSERT_FALSE(mass_deletion_gate(engine_, plan, base, empty));

    // An open gate clears a stale pending plan.
    const std::vector<SyncAction> two(plan.begin(), plan.begin() + 2);
    // Two removals are too few to stop. The call before this one stopped and stored a pending plan
    // again, so there is one to clear.
    ASSERT_TRUE(mass_deletion_gate(engine_, two, base, empty));
    EXPECT_FALSE(config("pending_deletion_plan"));
}

TEST_F(PassStepsTest, GateStoppingAgainOnTheSamePlanLeavesTheStoredPlanAlone) {
    std::vector<TrackedEntry> entries;
    std::vector<SyncAction> plan;
    for (int i = 0; i < 4; ++i) {
        entries.push_back(entry(kId1.substr(0, 35) + std::to_string(i), "f" + std::to_string(i)));
        plan.push_back(TrashRemote{entries.back().remote_id, entries.back().rel_path});
    }
    const BaseMap base = index_entries_by_path(entries);
    const LocalMap empty;
    // The first stop has to store the plan before the trigger exists. The trigger fires on
    // updates, which need a row to be there already.
    ASSERT_FALSE(mass_deletion_gate(engine_, plan, base, empty));
    const std::string stored = config("pending_deletion_plan").value();

    // From here any write of the pending plan fails, so that a write shows as a store error.
    ASSERT_TRUE(store().with_connection([](sqlite3* db) -> DbResult<> {
        auto trigger = Statement::prepare(db,
                                          "CREATE TRIGGER no_plan_write BEFORE UPDATE ON config "
                                          "WHEN old.key = 'pending_deletion_plan' BEGIN SELECT RAISE(ABORT, 'plan written'); END");
        if (!trigger) return std::unexpected(trigger.error());
        return trigger->run();
    }));
    const std::string stop_text =
        "suppression massive de 4 éléments sur 4 — synchronisation suspendue par sécurité. Confirmez les "
        "suppressions ou resynchronisez cet espace.";
    // Once without a confirmation and once with that of another plan. Both must give the usual
    // text and not a store error, which shows that the unchanged plan was not written again.
    for (const std::optional<std::string>& confirmed : {std::optional<std::string>(), std::optional<std::string>(R"(["autre:1"])")}) {
        if (confirmed) set("confirmed_deletion_plan", *confirmed);
        auto stopped = mass_deletion_gate(engine_, plan, base, empty);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error(), stop_text);
        EXPECT_EQ(config("pending_deletion_plan"), stored);
    }

    // Another plan is written, here into the failing store.
    const std::vector<SyncAction> three(plan.begin(), plan.begin() + 3);
    // A different plan has to be stored, so the trigger fires and its text comes back as the
    // error. This also proves that the trigger works; without it, the loop above would prove
    // nothing.
    auto changed = mass_deletion_gate(engine_, three, base, empty);
    ASSERT_FALSE(changed);
    EXPECT_NE(changed.error().find("plan written"), std::string::npos) << changed.error();
}

// Thirty of thirty tracked items with an empty local side, far more than the three of three that
// stop a plan of TrashRemote. The gate stays open just because these actions remove local copies.
TEST_F(PassStepsTest, LocalDeletionsNeverCountTowardsTheGate) {
    std::vector<TrackedEntry> entries;
    std::vector<SyncAction> plan;
    for (int i = 0; i < 30; ++i) {
        // Two digits, 10 to 39, replace the last two characters, so the ids keep their length.
        entries.push_back(entry(kId1.substr(0, 34) + std::to_string(10 + i), "f" + std::to_string(i)));
        plan.push_back(DeleteLocal{entries.back().remote_id, entries.back().rel_path});
    }
    const BaseMap base = index_entries_by_path(entries);
    EXPECT_TRUE(mass_deletion_gate(engine_, plan, base, LocalMap{}));
}

// --- Commit ---------------------------------------------------------------------------------

TEST_F(PassStepsTest, CommitKeepsFailedAndUnresolvedItemsPending) {
    SyncItem failed = item(kId1, "echec.txt");
    SyncItem orphan = item(kId2, "orphelin.txt", kId5);  // its folder is unknown
    // Has the same unknown folder as the orphan but is trashed. It needs no place in the tree, so
    // it must not stay pending.
    SyncItem trashed = item(kId3, "corbeille.txt", kId5);
    trashed.trashed_at = "2026-01-03T00:00:00Z";
    SyncItem done = item(kId4, "fait.txt");
    state_.kept = FeedItems::of(std::vector<SyncItem>{failed, orphan, trashed, done});
    // Gives the four items a row with an unreadable text and a first attempt, so that the commit
    // can be seen to rewrite some rows and delete the others.
    for (const auto& i : state_.kept.records()) ASSERT_TRUE(upsert_pending_remote(store(), i.id(), "{}"));
    state_.position_to_store = "A2";
    state_.excluded = {"x"};
    const RemoteInventory inventory = build_remote_inventory(std::span<const EntryRecord>(), state_.kept);

    // The last argument names the items whose action failed. kId1 stays for that reason, and kId2
    // because its folder is unknown and it has no path.
    ASSERT_TRUE(commit_pass(engine_, state_, inventory, {kId1}));
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{kId1, kId2}));
    // One attempt from the setup above and one from the commit.
    EXPECT_EQ(attempts(kId1), 2);
    const auto rows = list_pending_remote(store()).value();
    for (const auto& row : rows) {
        // The commit must write the real item over the "{}". Left as it was, the row would be
        // dropped as unreadable by the next replay_pending_remote().
        EXPECT_EQ(read_sync_item(row.item_json).value().name, row.remote_id == kId1 ? "echec.txt" : "orphelin.txt");
    }
    EXPECT_EQ(config("sync_anchor"), "A2");
    EXPECT_EQ(config("selective_sync_excluded_applied"), R"(["x"])");
    // The flag follows `stats.failed`, which is still 0 here, and not the set of failed ids, which
    // holds kId1. Below, the counter is 1 with an empty set and the flag becomes "1".
    EXPECT_EQ(config("local_retry_pending"), "0");

    // No new anchor: the stored one stays; a failure is left to retry.
    state_.position_to_store.reset();
    // An emptied list is written as "[]" and replaces ["x"]. If the old value stayed, the next
    // read_feed_position() would see "x" as re-included again.
    state_.excluded = {};
    state_.stats.failed = 1;
    ASSERT_TRUE(commit_pass(engine_, state_, inventory, {}));
    EXPECT_EQ(config("sync_anchor"), "A2");
    EXPECT_EQ(config("selective_sync_excluded_applied"), "[]");
    EXPECT_EQ(config("local_retry_pending"), "1");
    // kId1 is no longer named as failed, so its row goes. The orphan still has no folder and
    // stays.
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{kId2}));
}

}  // namespace
}  // namespace zorvik::sync
