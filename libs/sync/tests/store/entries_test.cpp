/*
 * Checks the operations on the store's entry rows: lookups, upserts, deletes, renames and deletes
 * of whole subtrees, and marking paths as ignored. The tests put rows through the fixture, call an
 * operation, then read the table back through the same functions or through raw SQL. Failures are
 * provoked with constraints, triggers that abort on a chosen row, or values of the wrong SQL type.
 * Where a refused write must change nothing, a dump of the table taken before it is compared with
 * one taken after.
 */
#include "sync/store/entries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace zorvik::sync {
namespace {

// Both helpers return the whole table keyed by id, so a single comparison also catches a row that
// should have gone or one that should not be there.
class Entries : public fixtures::EntryRowsFixture {
protected:
    // remote_id -> rel_path of every row.
    std::map<std::string, std::string> paths() {
        std::map<std::string, std::string> out;
        auto all = load_all_entries(store());
        EXPECT_TRUE(all) << format_db_error(all.error());
        // After a failed load the expectation above has already reported the error; the empty
        // fallback lets the loop run without touching a missing value.
        for (const auto& e : all.value_or(std::vector<TrackedEntry>{})) out[e.remote_id] = e.rel_path;
        return out;
    }

    // remote_id -> status of every row.
    std::map<std::string, std::string> statuses() {
        std::map<std::string, std::string> out;
        for (const auto& e : load_all_entries(store()).value_or(std::vector<TrackedEntry>{})) {
            out[e.remote_id] = e.status;
        }
        return out;
    }
};

TEST_F(Entries, ColumnListIsTheReadersSelection) {
    // The text is compared whole, line break and indentation included, so adding, dropping or
    // reordering a column fails here.
    EXPECT_STREQ(kEntryColumns,
                 "remote_id, item_type, parent_remote_id, name, rel_path, size_bytes,\n"
                 "    remote_updated_at, remote_hash, local_mtime_ns, local_size, local_hash, status, last_error");
}

TEST_F(Entries, EveryFieldRoundTripsWithValuesAndWithAbsences) {
    TrackedEntry full = make("id-full", "docs/été.txt", "file", "id-docs");
    // The largest 64-bit value must come back without passing through a narrower or floating type.
    full.size_bytes = INT64_MAX;
    full.remote_hash = std::string(64, 'a');
    full.local_mtime_ns = -100;
    // Zero is a value and not an absence: a reader that took 0 for null would return an empty
    // field and fail the comparison below.
    full.local_size = 0;
    full.local_hash = std::string(64, 'b');
    full.status = "error";
    full.last_error = "lecture: refusé";
    TrackedEntry bare = make("id-bare", "docs", "folder");
    put(full);
    put(bare);

    EXPECT_EQ(get_entry_by_remote_id(store(), "id-full").value(), std::optional<TrackedEntry>(full));
    EXPECT_EQ(get_entry_by_rel_path(store(), "docs").value(), std::optional<TrackedEntry>(bare));
    auto all = load_all_entries(store());
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);
    // The rows are searched for instead of compared by position, so no load order is assumed; the
    // size check above rules out extra rows.
    EXPECT_NE(std::find(all->begin(), all->end(), full), all->end());
    EXPECT_NE(std::find(all->begin(), all->end(), bare), all->end());
}

TEST_F(Entries, LookupsOfUnknownKeysAreAbsentNotErrors) {
    put(make("a", "a"));
    auto by_path = get_entry_by_rel_path(store(), "nope");
    // There are two levels to the answer: the outer result says whether the query worked, the
    // inner optional whether a row was found. An unknown key is a success holding nothing.
    ASSERT_TRUE(by_path) << format_db_error(by_path.error());
    EXPECT_FALSE(by_path->has_value());
    auto by_id = get_entry_by_remote_id(store(), "nope");
    ASSERT_TRUE(by_id);
    EXPECT_FALSE(by_id->has_value());
}

TEST_F(Entries, UpsertOfAKnownIdRewritesTheRowInPlace) {
    put(make("a", "old.txt"));
    // SQLite's datetime() gives back the same text only if the column already holds its
    // 'YYYY-MM-DD HH:MM:SS' form. The comparison by '>' further down relies on that form, where
    // text order is time order.
    EXPECT_EQ(count("SELECT count(*) FROM entries WHERE updated_at_local = datetime(updated_at_local)"), 1);
    // The time is set far back because two writes within the same second would carry the same
    // stamp, and the refresh could not be seen.
    exec("UPDATE entries SET updated_at_local = '2000-01-01 00:00:00'");

    TrackedEntry changed = make("a", "new.txt");
    changed.status = "pending_up";
    changed.size_bytes = 12;
    put(changed);
    EXPECT_EQ(count("SELECT count(*) FROM entries"), 1);
    EXPECT_EQ(get_entry_by_remote_id(store(), "a").value(), std::optional<TrackedEntry>(changed));
    EXPECT_EQ(count("SELECT count(*) FROM entries WHERE updated_at_local > '2000-01-01 00:00:00'"), 1);

    // Fields that become absent are written as null, not kept.
    changed.size_bytes.reset();
    put(changed);
    EXPECT_EQ(texts("SELECT size_bytes FROM entries"), std::vector<std::string>{"NULL"});
}

TEST_F(Entries, RefusedWritesFailWithSqliteAndChangeNothing) {
    put(make("a", "taken"));
    const auto before = dump("entries");
    struct Case {
        const char* name;
        TrackedEntry entry;
    };
    TrackedEntry bad_status = make("b", "b");
    bad_status.status = "done";
    TrackedEntry bad_type = make("c", "c", "symlink");
    const std::vector<Case> cases = {
        {"path of another id", make("b", "taken")},
        {"status outside the allowed values", bad_status},
        {"item type outside the allowed values", bad_type},
    };
    for (const auto& c : cases) {
        // The first case gives id "b" the path held by "a". It must be refused, not settled by
        // replacing the row of "a", which the dump would show.
        auto result = upsert_entry(store(), c.entry);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, DbError::Kind::Sqlite) << c.name;
        EXPECT_EQ(dump("entries"), before) << c.name;
    }
}

TEST_F(Entries, ColumnOfTheWrongSqlTypeFailsTheRead) {
    // Column affinity leaves these values as they are: a blob is never converted, 1.5 has no exact
    // integer and 'big' is not a number. The wrong type is therefore really stored, and it is the
    // read that must refuse it. An empty blob is still a blob, not a null.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"name", "X'00'"},         {"rel_path", "X'61'"},  {"parent_remote_id", "X'00'"},
        {"size_bytes", "1.5"},     {"size_bytes", "'big'"}, {"local_mtime_ns", "X'01'"},
        {"local_hash", "X'00'"},   {"last_error", "X'00'"}, {"remote_updated_at", "X''"},
    };
    for (const auto& [column, value] : cases) {
        // Each case starts from one fresh row, since the unreadable row of the case before would
        // make the next load fail on the wrong column.
        exec("DELETE FROM entries");
        put(make("a", "a"));
        exec(std::string("UPDATE entries SET ") + column + " = " + value);
        auto all = load_all_entries(store());
        ASSERT_FALSE(all) << column;
        EXPECT_EQ(all.error().kind, DbError::Kind::Sqlite) << column;
        EXPECT_NE(all.error().text.find(std::string("name: ") + column), std::string::npos) << all.error().text;
        // The outer result is what is false here: the lookup reports an error and does not pass
        // the damaged row off as absent.
        EXPECT_FALSE(get_entry_by_remote_id(store(), "a")) << column;
    }
}

TEST_F(Entries, DeleteEntryRemovesOneRowAndAcceptsUnknownIds) {
    put(make("a", "a"));
    put(make("b", "b"));
    // An id without a row is a success, so deleting the same entry twice is not an error.
    ASSERT_TRUE(delete_entry(store(), "zzz"));
    ASSERT_TRUE(delete_entry(store(), "a"));
    EXPECT_EQ(paths(), (std::map<std::string, std::string>{{"b", "b"}}));
}

// The folder being renamed has id "A" in the tables of paths. Its own row moves only when
// with_moved is set, because the rename by itself rewrites just the rows below the old path.
struct RenameCase {
    const char* name;
    std::map<std::string, std::string> before;  // id -> path
    std::string from, to;
    bool with_moved;
    std::map<std::string, std::string> after;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RenameCase; a failure then prints the case's name instead of its raw bytes.
void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface is used because Entries already derives from testing::Test; TestWithParam
// would bring in that base a second time.
class Rename : public Entries, public ::testing::WithParamInterface<RenameCase> {};

TEST_P(Rename, MovesRowsStrictlyUnderTheOldPath) {
    const RenameCase& c = GetParam();
    for (const auto& [id, path] : c.before) put(make(id, path));
    std::optional<TrackedEntry> moved;
    if (c.with_moved) {
        moved = make("A", c.to, "folder");
        // A status other than the "synced" that make gives shows that the whole entry is written,
        // not only its path.
        moved->status = "pending_down";
    }
    auto done = rename_subtree(store(), c.from, c.to, moved);
    ASSERT_TRUE(done) << format_db_error(done.error());
    EXPECT_EQ(paths(), c.after);
    if (moved) {
        EXPECT_EQ(get_entry_by_remote_id(store(), "A").value(), moved);
    }
}

// The neighbours are chosen to trip a loose prefix match: "ab" and "a.txt" begin with "a" but have
// no slash after it, and "z/a/x" holds "a/x" further along. None of them may move.
const std::map<std::string, std::string> kTree = {
    {"A", "a"}, {"X", "a/x"}, {"Y", "a/x/y"}, {"AB", "ab"}, {"AT", "a.txt"}, {"Z", "z/a/x"}};

// For "a" to "b", "a/x/y" keeps what follows its first character, "/x/y", and becomes "b/x/y". In
// the multi-byte case "été" is 3 characters but 5 bytes: cutting 5 characters off "été/ü" would
// leave nothing, giving "ñ" instead of "ñ/ü". In the last case a LIKE on 'a_%/%' would also catch
// "ab%/x" and "a_%x/y".
INSTANTIATE_TEST_SUITE_P(
    Entries, Rename,
    ::testing::Values(
        RenameCase{"without moved entry",
                   kTree,
                   "a",
                   "b",
                   false,
                   {{"A", "a"}, {"X", "b/x"}, {"Y", "b/x/y"}, {"AB", "ab"}, {"AT", "a.txt"}, {"Z", "z/a/x"}}},
        RenameCase{"with moved entry",
                   kTree,
                   "a",
                   "b",
                   true,
                   {{"A", "b"}, {"X", "b/x"}, {"Y", "b/x/y"}, {"AB", "ab"}, {"AT", "a.txt"}, {"Z", "z/a/x"}}},
        RenameCase{"into a deeper folder",
                   kTree,
                   "a",
                   "z/deep/a",
                   true,
                   {{"A", "z/deep/a"},
                    {"X", "z/deep/a/x"},
                    {"Y", "z/deep/a/x/y"},
                    {"AB", "ab"},
                    {"AT", "a.txt"},
                    {"Z", "z/a/x"}}},
        // Lengths count characters: a two-byte old name must not cut into the rest of the path.
        RenameCase{"multi-byte names",
                   {{"A", "été"}, {"X", "été/ü"}, {"Y", "été/ü/ß"}, {"N", "étés/x"}},
                   "été",
                   "ñ",
                   false,
                   {{"A", "été"}, {"X", "ñ/ü"}, {"Y", "ñ/ü/ß"}, {"N", "étés/x"}}},
        // No pattern matching: '%' and '_' in a name are ordinary characters.
        RenameCase{"pattern characters",
                   {{"A", "a_%"}, {"X", "a_%/x"}, {"N", "ab%/x"}, {"M", "a_%x/y"}},
                   "a_%",
                   "c",
                   false,
                   {{"A", "a_%"}, {"X", "c/x"}, {"N", "ab%/x"}, {"M", "a_%x/y"}}}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these suffixes, so "into a
        // deeper folder" becomes "into_a_deeper_folder". Names must still differ after the
        // replacement.
        std::string n = info.param.name;
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can hold.
        std::replace_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); },
                        '_');
        return n;
    });

TEST_F(Entries, RenameWhoseMovedEntryFailsRollsThePathUpdatesBack) {
    for (const auto& [id, path] : kTree) put(make(id, path));
    // "B" blocks only the folder's own new path: "b/x" and "b/x/y" are free, so the rows below can
    // be rewritten before the failure.
    put(make("B", "b"));
    const auto before = dump("entries");
    // The moved entry's path is held by another id: the upsert after the subtree update fails.
    auto result = rename_subtree(store(), "a", "b", make("A", "b", "folder"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, DbError::Kind::Sqlite);
    EXPECT_EQ(dump("entries"), before);
}

TEST_F(Entries, RenameThatFailsOnAChosenRowLeavesEveryRowAsItWas) {
    for (const auto& [id, path] : kTree) put(make(id, path));
    // RAISE(ABORT) undoes the current statement but leaves a surrounding transaction open, so
    // ending that transaction is up to the rename itself.
    exec("CREATE TRIGGER refuse_row BEFORE UPDATE ON entries WHEN NEW.rel_path = 'b/x/y' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const auto before = dump("entries");
    auto result = rename_subtree(store(), "a", "b", make("A", "b", "folder"));
    ASSERT_FALSE(result);
    EXPECT_EQ(format_db_error(result.error()), "sqlite: refused");
    EXPECT_EQ(dump("entries"), before);
    // The connection is usable afterwards: no transaction was left open.
    exec("DROP TRIGGER refuse_row");
    ASSERT_TRUE(rename_subtree(store(), "a", "b", std::nullopt));
    EXPECT_EQ(paths().at("Y"), "b/x/y");
}

TEST_F(Entries, DeleteSubtreeFollowsParentLinksNotPaths) {
    put(make("F", "f", "folder"));
    put(make("C1", "f/c1", "file", "F"));
    put(make("D", "f/d", "folder", "F"));
    put(make("C2", "elsewhere/c2", "file", "D"));  // linked under F, path outside it
    put(make("P", "f/stray", "file"));              // path under F, no link
    put(make("G", "g", "folder"));
    // A cycle of parent links below F must not loop.
    put(make("L1", "f/l1", "folder", "L2"));
    put(make("L2", "f/l2", "folder", "D"));
    exec("UPDATE entries SET parent_remote_id = 'L2' WHERE remote_id = 'L1'");

    // Links lead from F to C1 and D, from D to C2 and L2, and from L2 to L1, so all of these go. P
    // stays although its path lies under "f".
    ASSERT_TRUE(delete_subtree(store(), "F"));
    EXPECT_EQ(paths(), (std::map<std::string, std::string>{{"P", "f/stray"}, {"G", "g"}}));

    ASSERT_TRUE(delete_subtree(store(), "nobody"));
    EXPECT_EQ(paths().size(), 2u);
}

// What the caller spares stays with everything below it; the first entry itself goes anyway.
TEST_F(Entries, DeleteSubtreeKeepsSparedEntriesAndWhatHangsFromThem) {
    put(make("F", "f", "folder"));
    put(make("C1", "f/c1", "file", "F"));
    put(make("S", "f/s", "folder", "F"));
    put(make("S1", "f/s/s1", "file", "S"));
    put(make("D", "f/d", "folder", "F"));
    put(make("M", "f/d/m", "file", "D"));
    put(make("D1", "f/d/d1", "file", "D"));
    put(make("G", "g", "folder"));
    put(make("L1", "f/l1", "folder", "L2"));
    put(make("L2", "f/l2", "folder", "D"));
    // The first entry hangs from one below it: the loop ends there.
    exec("UPDATE entries SET parent_remote_id = 'L1' WHERE remote_id = 'F'");
    std::vector<std::string> asked;
    const auto spared = [&asked](std::string_view id) {
        // The id is copied because the view need not outlive the call.
        asked.emplace_back(id);
        return id == "S" || id == "M" || id == "F";
    };

    ASSERT_TRUE(delete_subtree(store(), "F", spared));
    EXPECT_EQ(paths(), (std::map<std::string, std::string>{{"S", "f/s"}, {"S1", "f/s/s1"}, {"M", "f/d/m"}, {"G", "g"}}));
    std::sort(asked.begin(), asked.end());
    // S1 is not asked about because the walk stops at the spared S. F is missing too, even though
    // the loop of links leads back to it, so its "yes" in the predicate counts for nothing. M
    // keeps its row although its parent D is deleted.
    EXPECT_EQ(asked, (std::vector<std::string>{"C1", "D", "D1", "L1", "L2", "M", "S"}));

    ASSERT_TRUE(delete_subtree(store(), "nobody", spared));
    // Even a predicate that spares everything does not save the starting entry: S goes, and S1
    // stays with a parent id that no longer has a row.
    ASSERT_TRUE(delete_subtree(store(), "S", [](std::string_view) { return true; }));
    EXPECT_EQ(paths(), (std::map<std::string, std::string>{{"S1", "f/s/s1"}, {"M", "f/d/m"}, {"G", "g"}}));
}

TEST_F(Entries, DeleteSubtreeThatFailsOnAChosenRowDeletesNothing) {
    // An empty function deletes without asking. Both forms must be all or nothing, so both run
    // against the same refusal.
    const std::vector<std::pair<const char*, std::function<bool(std::string_view)>>> forms = {
        {"tout", {}},
        {"épargne", [](std::string_view id) { return id == "C3"; }},
    };
    for (const auto& [name, spared] : forms) {
        // The trigger goes first, or clearing the table would be refused on the C2 left by the
        // previous case.
        exec("DROP TRIGGER IF EXISTS refuse_row");
        exec("DELETE FROM entries");
        put(make("F", "f", "folder"));
        put(make("C1", "f/c1", "file", "F"));
        put(make("C2", "f/c2", "file", "F"));
        put(make("C3", "f/c3", "file", "F"));
        exec("CREATE TRIGGER refuse_row BEFORE DELETE ON entries WHEN OLD.remote_id = 'C2' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
        const auto before = dump("entries");
        auto result = delete_subtree(store(), "F", spared);
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(format_db_error(result.error()), "sqlite: refused") << name;
        EXPECT_EQ(dump("entries"), before) << name;
    }
}

TEST_F(Entries, MarkIgnoredCoversEachPathAndItsSubtreeOnly) {
    for (const auto& [id, path] : std::map<std::string, std::string>{
             {"D", "docs"}, {"DA", "docs/a"}, {"DAB", "docs/a/b"}, {"D2", "docs2"}, {"P", "photos"},
             {"PX", "photos/x"}, {"M", "music"}}) {
        put(make(id, path));
    }
    const std::vector<std::string> excluded = {"docs", "photos/x", "absent"};
    ASSERT_TRUE(mark_subtree_ignored(store(), excluded));
    // "docs" takes its two descendants along but not "docs2", which only shares its beginning.
    // Marking "photos/x" leaves its parent "photos" synced, and "absent" matches no row without
    // being an error.
    EXPECT_EQ(statuses(), (std::map<std::string, std::string>{{"D", "ignored"},
                                                               {"DA", "ignored"},
                                                               {"DAB", "ignored"},
                                                               {"D2", "synced"},
                                                               {"P", "synced"},
                                                               {"PX", "ignored"},
                                                               {"M", "synced"}}));
    const auto before = dump("entries");
    ASSERT_TRUE(mark_subtree_ignored(store(), std::vector<std::string>{}));
    EXPECT_EQ(dump("entries"), before);
}

TEST_F(Entries, MarkIgnoredThatFailsOnTheSecondPathUndoesTheFirst) {
    put(make("D", "docs"));
    put(make("DA", "docs/a"));
    put(make("M", "music"));
    exec("CREATE TRIGGER refuse_row BEFORE UPDATE ON entries WHEN OLD.rel_path = 'music' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const auto before = dump("entries");
    auto result = mark_subtree_ignored(store(), std::vector<std::string>{"docs", "music"});
    ASSERT_FALSE(result);
    EXPECT_EQ(format_db_error(result.error()), "sqlite: refused");
    // The rows of "docs" must be back to synced although nothing refused them: the whole list is
    // one step, not one step per path.
    EXPECT_EQ(dump("entries"), before);
}

TEST_F(Entries, PoisonedStoreAnswersLocked) {
    put(make("a", "a"));
    store().poison();
    const std::vector<std::string> paths_arg = {"a"};
    // The operations return results of different types; error_of reduces each to an optional error
    // so that one table can hold them all. Reads are listed as well as writes, since a poisoned
    // store must refuse both.
    const std::vector<std::pair<const char*, std::function<std::optional<DbError>()>>> ops = {
        {"load_all_entries", [&] { return fixtures::error_of(load_all_entries(store())); }},
        {"get_entry_by_rel_path", [&] { return fixtures::error_of(get_entry_by_rel_path(store(), "a")); }},
        {"get_entry_by_remote_id", [&] { return fixtures::error_of(get_entry_by_remote_id(store(), "a")); }},
        {"upsert_entry", [&] { return fixtures::error_of(upsert_entry(store(), make("b", "b"))); }},
        {"delete_entry", [&] { return fixtures::error_of(delete_entry(store(), "a")); }},
        {"rename_subtree", [&] { return fixtures::error_of(rename_subtree(store(), "a", "b", std::nullopt)); }},
        {"delete_subtree", [&] { return fixtures::error_of(delete_subtree(store(), "a")); }},
        {"delete_subtree épargnant",
         [&] { return fixtures::error_of(delete_subtree(store(), "a", [](std::string_view) { return false; })); }},
        {"mark_subtree_ignored", [&] { return fixtures::error_of(mark_subtree_ignored(store(), paths_arg)); }},
    };
    for (const auto& [name, op] : ops) {
        EXPECT_EQ(op(), std::optional<DbError>(DbError::locked())) << name;
    }
}

}  // namespace
}  // namespace zorvik::sync
