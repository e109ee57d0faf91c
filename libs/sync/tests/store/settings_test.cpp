/*
 * Exercises the key/value settings and the activity journal of a store, each test on a fresh
 * database in a temporary folder. Rows are arranged through the operations themselves or with raw
 * SQL; the tests then check the returned result and, where it matters, the rows left in the
 * tables. A result holds either a value or a DbError, so it is tested before it is dereferenced.
 * Settings and Activity name the same fixture class and serve only to group the tests. The
 * settings tests come first, then two that run several operations against a broken store, then the
 * journal's order, cap and suppression of repeats.
 */
#include "sync/store/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace zorvik::sync {
namespace {

using Settings = fixtures::StoreFixture;

// The outcome without its value, so that operations of every result type fit one table.
template <class T>
DbResult<> drop_value(const DbResult<T>& result) {
    // The error is copied out, and a success of any T becomes an empty success, so only the value
    // is lost.
    if (!result) return std::unexpected(result.error());
    return {};
}
using Activity = fixtures::StoreFixture;

TEST_F(Settings, AbsentKeyThenSetTwiceKeepsOneRowWithTheLastValue) {
    auto missing = get_config(store(), "paused");
    ASSERT_TRUE(missing) << format_db_error(missing.error());
    // Two layers are told apart here: the outer result says whether the read worked, the inner
    // optional whether the key exists.
    EXPECT_FALSE(missing->has_value());

    ASSERT_TRUE(set_config(store(), "paused", "1"));
    ASSERT_TRUE(set_config(store(), "paused", "0"));
    auto value = get_config(store(), "paused");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, std::optional<std::string>("0"));
    // The second set has to replace the row; reading the key back alone would not reveal a
    // leftover duplicate.
    EXPECT_EQ(count("SELECT count(*) FROM config WHERE key = 'paused'"), 1);
}

TEST_F(Settings, EmptyValueIsAValueNotAnAbsence) {
    ASSERT_TRUE(set_config(store(), "user_name", ""));
    auto value = get_config(store(), "user_name");
    ASSERT_TRUE(value);
    // An optional holding "" differs from nullopt, so a getter that took empty text for a missing
    // key would fail here.
    EXPECT_EQ(*value, std::optional<std::string>(""));
}

TEST_F(Settings, KeysAndValuesAreBoundNotSpliced) {
    // Spliced into SQL, this key would close the literal and drop the table, and the value would
    // be evaluated as 'v' || 'x' and stored as vx. Bound, both come back byte for byte.
    const std::string key = "k'); DROP TABLE config; --";
    const std::string value = "v' || 'x";
    ASSERT_TRUE(set_config(store(), key, value));
    EXPECT_EQ(get_config(store(), key).value(), std::optional<std::string>(value));
    EXPECT_EQ(count("SELECT count(*) FROM config"), 1);
}

TEST_F(Settings, DeleteOfMissingKeySucceedsAndDeleteRemovesOnlyThatKey) {
    ASSERT_TRUE(set_config(store(), "a", "1"));
    // Row "a" is already there, so a delete that ignored its key would show up as a count of 0
    // instead of 1.
    ASSERT_TRUE(delete_config(store(), "absent"));
    EXPECT_EQ(count("SELECT count(*) FROM config"), 1);
    ASSERT_TRUE(set_config(store(), "b", "2"));
    ASSERT_TRUE(delete_config(store(), "a"));
    EXPECT_FALSE(get_config(store(), "a").value().has_value());
    EXPECT_EQ(get_config(store(), "b").value(), std::optional<std::string>("2"));
}

TEST_F(Settings, ValueThatIsNotTextIsAnSqliteError) {
    // SQLite keeps a blob as a blob even in a TEXT column, so this row gets past the schema and
    // only the read can object to it.
    exec("INSERT INTO config(key, value) VALUES ('blob', X'0001')");
    auto value = get_config(store(), "blob");
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind, DbError::Kind::Sqlite);
}

// A value compared in place with a text handed out in pieces, for chunk sizes that cut the
// pieces anywhere: each row holds the stored value (none: the key is absent), the size claimed
// for the text, its pieces and the expected answer.
TEST_F(Settings, ValueComparedInPlaceWithATextInPieces) {
    const struct {
        const char* name;
        std::optional<std::string> stored;
        std::size_t size;
        std::vector<std::string> pieces;
        bool equal;
        // An absent key or a different size settles the answer before the callback runs. An empty
        // value with size 0 still runs it, which separates "empty" from "absent".
        bool read;  // whether the pieces are asked for at all
    } cases[] = {
        {"same", "abcdefgh", 8, {"abc", "defgh"}, true, true},
        {"same, empty pieces around", "abcdefgh", 8, {"", "abcdefgh", ""}, true, true},
        {"same, one byte at a time", "abcdefgh", 8, {"a", "b", "c", "d", "e", "f", "g", "h"}, true, true},
        {"same, not ASCII", "\xC3\xA9t\xC3\xA9", 5, {"\xC3", "\xA9t\xC3\xA9"}, true, true},
        {"first byte differs", "abcdefgh", 8, {"xbc", "defgh"}, false, true},
        {"middle byte differs", "abcdefgh", 8, {"abc", "dXfgh"}, false, true},
        {"last byte differs", "abcdefgh", 8, {"abcdefg", "x"}, false, true},
        {"pieces end early", "abcdefgh", 8, {"abcdefg"}, false, true},
        {"pieces go on past the value", "abcdefgh", 8, {"abcdefgh", "i"}, false, true},
        {"other size", "abcdefgh", 9, {"abcdefgh", "i"}, false, false},
        {"absent", std::nullopt, 0, {}, false, false},
        {"empty", "", 0, {}, true, true},
        {"empty, empty piece", "", 0, {""}, true, true},
    };
    // A chunk of 3 divides the eight-byte value into 3, 3 and 2 bytes, so the piece "defgh"
    // crosses a boundary; a chunk of 1 puts a boundary after every byte. The answer must not
    // depend on the chunk size.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, kConfigChunkBytes}) {
        for (const auto& c : cases) {
            // The row of the previous case would otherwise still be there when the "absent" case
            // runs.
            ASSERT_TRUE(delete_config(store(), "k"));
            if (c.stored) {
                ASSERT_TRUE(set_config(store(), "k", *c.stored));
            }
            bool asked = false;
            const auto equal = config_equals(
                store(), "k", c.size,
                [&](ConfigValueReader& stored) {
                    asked = true;
                    // all_of stops at the first piece that differs and is true for no pieces at
                    // all. For "pieces end early" the seven bytes offered do match, so the false
                    // answer has to come from config_equals noticing that the eighth byte was
                    // never compared.
                    return std::all_of(c.pieces.begin(), c.pieces.end(), [&](const std::string& p) { return stored.next_is(p); });
                },
                chunk);
            ASSERT_TRUE(equal) << c.name << ", chunk " << chunk << ": " << format_db_error(equal.error());
            EXPECT_EQ(*equal, c.equal) << c.name << ", chunk " << chunk;
            EXPECT_EQ(asked, c.read) << c.name << ", chunk " << chunk;
        }
    }

    // A value that is not text fails as a read of it does; the key is bound, not spliced.
    exec("INSERT INTO config(key, value) VALUES ('blob', X'0001')");
    // The size given equals the blob's two bytes and the callback accepts anything, so neither a
    // size difference nor a refused piece can hide the type error.
    const auto blob = config_equals(store(), "blob", 2, [](ConfigValueReader&) { return true; });
    ASSERT_FALSE(blob);
    EXPECT_EQ(blob.error().kind, DbError::Kind::Sqlite);
    EXPECT_EQ(blob.error().code, SQLITE_MISMATCH);
    // The last table case left "k" with an empty value. A spliced key would match that row, whose
    // size is 0, and the answer could be true; bound, the key is simply absent.
    EXPECT_FALSE(config_equals(store(), "k' OR '1'='1", 0, [](ConfigValueReader&) { return true; }).value());
}

TEST_F(Settings, MissingTableIsAnSqliteError) {
    exec("DROP TABLE config");
    // The four calls have run by the time the loop starts, while the list is being built. That is
    // fine because the table stays dropped and no call depends on another.
    for (const DbResult<>& result : std::vector<DbResult<>>{
             drop_value(get_config(store(), "k")), set_config(store(), "k", "v"), delete_config(store(), "k"),
             drop_value(config_equals(store(), "k", 1, [](ConfigValueReader&) { return true; }))}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, DbError::Kind::Sqlite);
        EXPECT_TRUE(format_db_error(result.error()).starts_with("sqlite: no such table: config"));
    }
}

TEST_F(Settings, PoisonedStoreAnswersLockedWithoutTouchingTheTables) {
    // With a row in place, a get that still reached the table would succeed and so fail the test.
    ASSERT_TRUE(set_config(store(), "k", "v"));
    store().poison();
    // Each operation is wrapped in a function so that it runs inside the loop, after the store is
    // poisoned, and its failure is reported under its own name.
    const std::vector<std::pair<const char*, std::function<DbResult<>()>>> ops = {
        {"get_config", [&] { return drop_value(get_config(store(), "k")); }},
        {"set_config", [&] { return set_config(store(), "k", "w"); }},
        {"delete_config", [&] { return delete_config(store(), "k"); }},
        {"config_equals", [&] { return drop_value(config_equals(store(), "k", 1, [](ConfigValueReader&) { return true; })); }},
        {"log_activity", [&] { return log_activity(store(), "upload", "a", "up", std::nullopt); }},
        {"log_activity_dedup", [&] { return log_activity_dedup(store(), "upload", "a", "up", std::nullopt); }},
    };
    for (const auto& [name, op] : ops) {
        auto result = op();
        ASSERT_FALSE(result) << name;
        // The whole error is compared, not just its kind, so the journal functions must answer
        // exactly as the settings functions do.
        EXPECT_EQ(result.error(), DbError::locked()) << name;
        EXPECT_EQ(format_db_error(result.error()), "db verrouillée") << name;
    }
}

// Reads up to `limit` journal rows with the query and row reader the library provides, binding the
// limit as parameter 1. A failure is recorded by EXPECT and yields an empty list, so callers check
// the size before they index.
std::vector<ActivityEntry> recent(SyncStore& store, int limit) {
    auto rows = store.with_connection([&](sqlite3* db) -> DbResult<std::vector<ActivityEntry>> {
        auto stmt = Statement::prepare(db, kRecentActivitySql);
        if (!stmt) return std::unexpected(stmt.error());
        stmt->bind(1, limit);
        return read_activity_rows(*stmt);
    });
    EXPECT_TRUE(rows) << format_db_error(rows.error());
    return rows.value_or(std::vector<ActivityEntry>{});
}

TEST_F(Activity, RowsCarryTheStoreTimeAndReadBackNewestFirst) {
    ASSERT_TRUE(log_activity(store(), "upload", "docs/a.txt", "up", std::nullopt));
    ASSERT_TRUE(log_activity(store(), "conflict", "docs/b.txt", std::nullopt, std::nullopt));
    ASSERT_TRUE(log_activity(store(), "error", "c", "down", "lecture impossible"));

    auto rows = recent(store(), 20);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].action, "error");
    EXPECT_EQ(rows[0].direction, std::optional<std::string>("down"));
    EXPECT_EQ(rows[0].detail, std::optional<std::string>("lecture impossible"));
    // The time cannot be known beforehand, so the row's own ts is put into the expected entry and
    // the comparison covers the other four fields.
    EXPECT_EQ(rows[1], (ActivityEntry{rows[1].ts, "conflict", "docs/b.txt", std::nullopt, std::nullopt}));
    EXPECT_EQ(rows[2], (ActivityEntry{rows[2].ts, "upload", "docs/a.txt", "up", std::nullopt}));
    // SQLite's datetime('now'): "YYYY-MM-DD HH:MM:SS", UTC, the same clock the store reads.
    for (const auto& row : rows) {
        // datetime() rewrites its argument in the standard form, so equality holds only if the
        // text already had it: a "T" between date and time or a trailing "Z" would come back
        // changed.
        EXPECT_EQ(count("SELECT datetime('" + row.ts + "') = '" + row.ts + "'"), 1) << row.ts;
        // Sixty seconds of slack allows for a slow run yet still catches a time written in a zone
        // offset from UTC by whole hours.
        EXPECT_LE(count("SELECT abs(strftime('%s','now') - strftime('%s','" + row.ts + "'))"), 60);
    }
    EXPECT_EQ(recent(store(), 2).size(), 2u);
}

TEST_F(Activity, JournalKeepsTheNewest500Rows) {
    // One row more than the cap: ids run from 1 to 501 and the last insert has to remove exactly
    // id 1, leaving 2 to 501.
    for (int i = 1; i <= 501; ++i) {
        ASSERT_TRUE(log_activity(store(), "upload", "f" + std::to_string(i), "up", std::nullopt));
    }
    EXPECT_EQ(count("SELECT count(*) FROM activity_log"), 500);
    EXPECT_EQ(count("SELECT min(id) FROM activity_log"), 2);
    EXPECT_EQ(count("SELECT max(id) FROM activity_log"), 501);
    EXPECT_EQ(texts("SELECT rel_path FROM activity_log WHERE id = 2"), std::vector<std::string>{"f2"});
}

TEST_F(Activity, OneInsertBringsAJournalWithGapsInItsIdsBackToTheCap) {
    // 600 rows whose ids are 7 apart (as an older store may hold): the next row leaves the
    // newest 500, whatever the ids between them.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
         "INSERT INTO activity_log(id, ts, action, rel_path) SELECT i * 7, 't', 'upload', 'v' || i FROM n");
    ASSERT_TRUE(log_activity(store(), "upload", "nouveau", "up", std::nullopt));
    EXPECT_EQ(count("SELECT count(*) FROM activity_log"), kActivityRowsKept);
    // The new row and 499 old ones stay, so 101 of the 600 go and the oldest left is i = 102, id
    // 714. Trimming by id distance would fail here: the new id is 4201, and keeping ids above 3701
    // would leave only 73 rows.
    EXPECT_EQ(count("SELECT min(id) FROM activity_log"), 102 * 7);
    EXPECT_EQ(texts("SELECT rel_path FROM activity_log ORDER BY id DESC LIMIT 1"), std::vector<std::string>{"nouveau"});
}

TEST_F(Activity, FailedInsertSkipsTheTrimAndFailedTrimKeepsTheNewRow) {
    ASSERT_TRUE(log_activity(store(), "upload", "kept", "up", std::nullopt));

    // The WHEN clause limits the refusal to the path 'bad', so the inserts further down still go
    // through.
    exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON activity_log WHEN NEW.rel_path = 'bad' "
         "BEGIN SELECT RAISE(ABORT, 'insert refused'); END");
    auto refused = log_activity(store(), "upload", "bad", "up", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(format_db_error(refused.error()), "sqlite: insert refused");
    EXPECT_EQ(count("SELECT count(*) FROM activity_log"), 1);

    exec("CREATE TRIGGER refuse_trim BEFORE DELETE ON activity_log BEGIN SELECT RAISE(ABORT, 'trim refused'); END");
    // One row is kept from before and the loop adds 499, which makes 500. The delete trigger is
    // already armed, so these successes also show that no row is deleted up to the cap.
    for (int i = 1; i < kActivityRowsKept; ++i) {  // up to 500 rows: nothing to trim yet
        ASSERT_TRUE(log_activity(store(), "upload", "n" + std::to_string(i), "up", std::nullopt));
    }
    // The 501st row needs a trim, which fails: the error is returned and the row stays.
    auto trimmed = log_activity(store(), "upload", "over", "up", std::nullopt);
    ASSERT_FALSE(trimmed);
    EXPECT_EQ(format_db_error(trimmed.error()), "sqlite: trim refused");
    // The insert is not undone along with the failed trim. A caller that gets this error must not
    // assume that its row is missing.
    EXPECT_EQ(count("SELECT count(*) FROM activity_log"), 501);
    EXPECT_EQ(count("SELECT count(*) FROM activity_log WHERE rel_path = 'over'"), 1);
}

TEST_F(Activity, DedupComparesDetailOfTheNewestRowForActionAndPath) {
    struct Step {
        const char* action;
        const char* path;
        std::optional<std::string_view> direction;
        std::optional<std::string_view> detail;
        // A running total: the steps share one journal, so moving or inserting a step changes the
        // counts of those after it.
        int rows_after;
    };
    const std::vector<Step> steps = {
        {"blocked", "x.exe", "up", "type de fichier interdit", 1},
        {"blocked", "x.exe", "up", "type de fichier interdit", 1},
        {"blocked", "x.exe", "down", "type de fichier interdit", 1},  // direction is not compared
        {"blocked", "x.exe", "up", "nom réservé", 2},
        {"blocked", "x.exe", "up", std::nullopt, 3},  // absent differs from any detail
        {"blocked", "x.exe", "up", std::nullopt, 3},  // both absent: same
        {"blocked", "x.exe", "up", "nom réservé", 4},  // only the newest row counts
        {"error", "x.exe", "up", "nom réservé", 5},    // another action
        {"blocked", "y.exe", "up", "nom réservé", 6},  // another path
        {"blocked", "x.exe", "up", "Nom réservé", 7},  // byte for byte
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        // A suppressed repeat is also reported as success, so only the row count tells whether
        // something was written.
        ASSERT_TRUE(log_activity_dedup(store(), s.action, s.path, s.direction, s.detail)) << i;
        EXPECT_EQ(count("SELECT count(*) FROM activity_log"), s.rows_after) << "step " << i;
    }
}

TEST_F(Activity, DedupWritesAgainOnceTheMatchingRowWasTrimmedAway) {
    ASSERT_TRUE(log_activity_dedup(store(), "blocked", "x.exe", "up", "interdit"));
    // The 500 newer rows plus the blocked one make 501, so the last insert trims the blocked row,
    // the oldest.
    for (int i = 0; i < kActivityRowsKept; ++i) {
        ASSERT_TRUE(log_activity(store(), "upload", "n" + std::to_string(i), "up", std::nullopt));
    }
    ASSERT_EQ(count("SELECT count(*) FROM activity_log WHERE rel_path = 'x.exe'"), 0);
    ASSERT_TRUE(log_activity_dedup(store(), "blocked", "x.exe", "up", "interdit"));
    EXPECT_EQ(count("SELECT count(*) FROM activity_log WHERE rel_path = 'x.exe'"), 1);
}

TEST_F(Activity, DedupLookupFailureWritesNothing) {
    // Same action and path as the call below, so the lookup picks this row and fails on its blob
    // detail. The count of 1 afterwards is this row alone.
    exec("INSERT INTO activity_log(ts, action, rel_path, detail) VALUES ('t', 'blocked', 'x', X'00')");
    auto result = log_activity_dedup(store(), "blocked", "x", "up", "d");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, DbError::Kind::Sqlite);
    EXPECT_EQ(count("SELECT count(*) FROM activity_log"), 1);
}

TEST_F(Activity, ReadingStopsAtTheFirstRowThatDoesNotConvert) {
    ASSERT_TRUE(log_activity(store(), "upload", "good", "up", std::nullopt));
    exec("INSERT INTO activity_log(ts, action, rel_path, direction) VALUES ('t', 'upload', 'bad', X'07')");
    // Calls the reader directly because recent() expects success and would record the failure
    // wanted here as a test failure.
    auto rows = store().with_connection([&](sqlite3* db) -> DbResult<std::vector<ActivityEntry>> {
        auto stmt = Statement::prepare(db, kRecentActivitySql);
        if (!stmt) return std::unexpected(stmt.error());
        stmt->bind(1, 20);
        return read_activity_rows(*stmt);
    });
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind, DbError::Kind::Sqlite);
    // The index counts from zero, so 3 is the fourth column of the query. The bad row is the
    // newest and read first, and the good row behind it is not handed back as a partial result.
    EXPECT_EQ(format_db_error(rows.error()), "sqlite: Invalid column type Blob at index: 3, name: direction");
}

}  // namespace
}  // namespace zorvik::sync
