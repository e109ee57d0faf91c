/*
 * Exercises the part of the store that remembers unfinished sync work: remote items that failed to
 * apply, the page commit that settles them and moves the anchor, and upload sessions with their
 * finished parts. The store tests seed rows through the library, run one operation, then read the
 * tables back with plain SQL, so stored text is checked apart from the library's own readers. The
 * commit tests also compare the pending rows and the settings together, because a commit has to
 * change both or neither. The parts parser and the mapping from API errors to upload errors are
 * pure conversions, tested from tables of inputs without a store.
 */
#include "sync/store/pending.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "store_fixture.hpp"
#include "sync/model/feed.hpp"
#include "sync/store/settings.hpp"
#include "sync/transfer/upload_error.hpp"

namespace zorvik::sync {
namespace {

using fixtures::error_of;

// Adds to the store fixture the views of pending_remote and config that the commit tests compare
// before and after a call.
class Pending : public fixtures::StoreFixture {
protected:
    // The JSON text the sync cycle keeps for a failed item.
    static std::string item_json(const std::string& id, const std::string& name) {
        // Only the id and the name vary, so two texts built for the same id differ in the name
        // alone and show which of two writes was kept.
        SyncItem item;
        item.id = id;
        item.name = name;
        item.created_at = "2024-05-01T10:00:00Z";
        item.updated_at = "2024-05-02T10:00:00Z";
        return serialize_sync_item(item);
    }

    // "id attempts item_json" of every pending row, by id.
    std::vector<std::string> pending_rows() {
        // Joins the three columns with SQL so one string comparison covers id, count and JSON. The
        // ORDER BY makes the result independent of insertion order, so expected rows have to be
        // listed by id.
        return texts("SELECT remote_id || ' ' || attempts || ' ' || item_json FROM pending_remote ORDER BY remote_id");
    }

    // What a commit may change: the pending rows and the settings.
    std::vector<std::string> snapshot() {
        // Pending rows come first and config rows after them.
        // CommitWithNothingWritesOnlyTheAppliedExclusion relies on this when it takes the last
        // line as a setting.
        auto rows = dump("pending_remote");
        for (auto& line : dump("config")) rows.push_back(line);
        return rows;
    }
};

// A repeated failure of the same id replaces the JSON and adds one to attempts: the first upsert
// gives "r1 1" with a.txt, the second "r1 2" with b.txt.
TEST_F(Pending, UpsertTwiceKeepsOneRowWithTheSecondJsonAndTwoAttempts) {
    const std::string first = item_json("r1", "a.txt");
    const std::string second = item_json("r1", "b.txt");
    ASSERT_TRUE(upsert_pending_remote(store(), "r1", first));
    EXPECT_EQ(pending_rows(), std::vector<std::string>{"r1 1 " + first});
    // SQLite's datetime() returns its argument unchanged only for text already in the form
    // YYYY-MM-DD HH:MM:SS, and NULL for text it cannot read. The row is therefore counted only if
    // created_at was filled in that form.
    EXPECT_EQ(count("SELECT count(*) FROM pending_remote WHERE created_at = datetime(created_at)"), 1);
    ASSERT_TRUE(upsert_pending_remote(store(), "r1", second));
    EXPECT_EQ(pending_rows(), std::vector<std::string>{"r1 2 " + second});

    auto listed = list_pending_remote(store());
    ASSERT_TRUE(listed) << format_db_error(listed.error());
    EXPECT_EQ(*listed, (std::vector<PendingRemoteRow>{{"r1", second}}));
    // What is kept reads back as the item.
    EXPECT_EQ(read_sync_item((*listed)[0].item_json).value().name, "b.txt");
}

// The first delete meets an empty table and still has to report success, so a caller need not
// check for rows beforehand. The second has two rows to remove, which shows that it is not limited
// to one id.
TEST_F(Pending, DeleteEmptiesTheTableAndSucceedsOnAnEmptyOne) {
    ASSERT_TRUE(delete_pending_remote(store()));
    ASSERT_TRUE(upsert_pending_remote(store(), "r1", "{}"));
    ASSERT_TRUE(upsert_pending_remote(store(), "r2", "{}"));
    ASSERT_TRUE(delete_pending_remote(store()));
    EXPECT_EQ(count("SELECT count(*) FROM pending_remote"), 0);
}

TEST_F(Pending, ListFailsOnARowThatIsNotText) {
    ASSERT_TRUE(upsert_pending_remote(store(), "r1", "{}"));
    // The row is inserted with raw SQL because the upsert takes text. SQLite never converts a blob
    // to text on storage, so item_json keeps the blob type that the list has to refuse.
    exec("INSERT INTO pending_remote(remote_id, item_json) VALUES ('r2', X'7b7d')");
    auto listed = list_pending_remote(store());
    // One bad row fails the whole list, although r1 is readable; a shortened list would hide the
    // lost item from the caller.
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, DbError::Kind::Sqlite);
}

// One commit_remote_page call and the state it has to leave. The fields failed, applied and anchor
// are its arguments, while rows_after and anchor_after are what is read back. An anchor of nullopt
// means that the stored one stays as it is.
struct CommitCase {
    const char* name;
    std::vector<PendingRemoteRow> failed;
    std::vector<std::string> applied;
    std::optional<std::string> anchor;
    std::vector<std::string> rows_after;  // "id attempts json"
    std::optional<std::string> anchor_after;
};

TEST_F(Pending, CommitRecordsFailuresSettlesAppliedIdsAndMovesTheAnchor) {
    // Each case starts from "old" and "other", both with one attempt, and the anchor "anchor-0".
    // In the third case "new" is inserted with attempts 1, "old" goes from 1 to 2 and takes the
    // new JSON, and "other" is deleted as applied, which leaves "new 1 j-new" and "old 2 j-old-2".
    // The second case lists "never", which has no row, to show that settling an unknown id is not
    // an error.
    const std::vector<CommitCase> cases = {
        {"nothing to record and no anchor", {}, {}, std::nullopt, {"old 1 j-old", "other 1 j-other"}, "anchor-0"},
        {"applied ids, one of them never pending",
         {},
         {"old", "never"},
         "anchor-1",
         {"other 1 j-other"},
         "anchor-1"},
        {"new and already pending failures",
         {{"new", "j-new"}, {"old", "j-old-2"}},
         {"other"},
         "anchor-2",
         {"new 1 j-new", "old 2 j-old-2"},
         "anchor-2"},
        // An id both failed again and listed as applied ends settled: deletions come last.
        {"failed then applied", {{"old", "j-again"}}, {"old"}, std::nullopt, {"other 1 j-other"}, "anchor-0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one store, so rows left by the previous one would raise the attempts
        // counts and change the anchor expected here.
        exec("DELETE FROM pending_remote; DELETE FROM config");
        ASSERT_TRUE(upsert_pending_remote(store(), "old", "j-old"));
        ASSERT_TRUE(upsert_pending_remote(store(), "other", "j-other"));
        ASSERT_TRUE(set_config(store(), "sync_anchor", "anchor-0"));
        // A setting the commit has no business with; the check at the end of the loop shows that
        // it survives.
        ASSERT_TRUE(set_config(store(), "unrelated", "kept"));

        // The optional string is turned into an optional view by hand, keeping the difference
        // between no anchor and an anchor. The view points into c, which outlives the call.
        auto done = commit_remote_page(store(), c.failed, c.applied,
                                       c.anchor ? std::optional<std::string_view>(*c.anchor) : std::nullopt, "[\"x\"]");
        ASSERT_TRUE(done) << format_db_error(done.error());
        EXPECT_EQ(pending_rows(), c.rows_after);
        EXPECT_EQ(get_config(store(), "sync_anchor").value(), c.anchor_after);
        // The applied exclusion is written in every case, also in the one with no failures, no
        // applied ids and no anchor.
        EXPECT_EQ(get_config(store(), "selective_sync_excluded_applied").value(), std::optional<std::string>("[\"x\"]"));
        EXPECT_EQ(get_config(store(), "unrelated").value(), std::optional<std::string>("kept"));
    }
}

// With empty lists and no anchor the commit still adds one config row for the exclusion. No
// sync_anchor row may appear: a missing anchor must not be stored as an empty one.
TEST_F(Pending, CommitWithNothingWritesOnlyTheAppliedExclusion) {
    const auto before = snapshot();
    ASSERT_TRUE(commit_remote_page(store(), {}, {}, std::nullopt, ""));
    auto after = snapshot();
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after.back(), "'selective_sync_excluded_applied'|''");
    EXPECT_FALSE(get_config(store(), "sync_anchor").value().has_value());
}

// A trigger that refuses one statement of the commit, named after the step at which it strikes.
struct FailingCommit {
    const char* name;
    const char* trigger;  // makes one chosen statement of the commit fail
};

// RAISE(ABORT) undoes only the statement that fired the trigger and leaves the transaction open
// with its earlier changes. The unchanged snapshot therefore depends on commit_remote_page rolling
// back the rest itself.
TEST_F(Pending, CommitThatFailsPartWayLeavesEverythingAsItWas) {
    // The event of each trigger follows from the seeded rows. "old" and sync_anchor already exist,
    // so their writes arrive as updates; "f2" and the exclusion setting do not, so theirs arrive
    // as inserts.
    const std::vector<FailingCommit> cases = {
        {"second failed item",
         "CREATE TRIGGER refuse BEFORE INSERT ON pending_remote WHEN NEW.remote_id = 'f2' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END"},
        {"failed item already pending",
         "CREATE TRIGGER refuse BEFORE UPDATE ON pending_remote WHEN NEW.remote_id = 'old' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END"},
        {"second applied id",
         "CREATE TRIGGER refuse BEFORE DELETE ON pending_remote WHEN OLD.remote_id = 'other' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END"},
        {"anchor",
         "CREATE TRIGGER refuse BEFORE UPDATE ON config WHEN NEW.key = 'sync_anchor' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END"},
        {"applied exclusion, the last statement",
         "CREATE TRIGGER refuse BEFORE INSERT ON config WHEN NEW.key = 'selective_sync_excluded_applied' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END"},
    };
    // "f1" stands before "f2", and "gone" before "other", so when the second of a pair is refused
    // the first has already been written or deleted, and the rollback has something to undo.
    const std::vector<PendingRemoteRow> failed = {{"f1", "j1"}, {"f2", "j2"}, {"old", "j-old-2"}};
    const std::vector<std::string> applied = {"gone", "other"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old trigger has to go before the tables are emptied: the one that refuses deleting
        // "other" would otherwise stop this cleanup too.
        exec("DROP TRIGGER IF EXISTS refuse; DELETE FROM pending_remote; DELETE FROM config");
        ASSERT_TRUE(upsert_pending_remote(store(), "old", "j-old"));
        ASSERT_TRUE(upsert_pending_remote(store(), "gone", "j-gone"));
        ASSERT_TRUE(upsert_pending_remote(store(), "other", "j-other"));
        ASSERT_TRUE(set_config(store(), "sync_anchor", "anchor-0"));
        // Installed after the seeding, so that only the commit runs into it, and before the
        // snapshot, which is the state the failed commit has to return to.
        exec(c.trigger);
        const auto before = snapshot();

        auto result = commit_remote_page(store(), failed, applied, "anchor-1", "[]");
        ASSERT_FALSE(result);
        // The message given to RAISE comes back behind the prefix for SQLite errors. This proves
        // that the chosen trigger caused the failure and not some other fault.
        EXPECT_EQ(format_db_error(result.error()), "sqlite: refused");
        EXPECT_EQ(snapshot(), before);
    }
    // No transaction was left open: the next commit goes through.
    exec("DROP TRIGGER refuse");
    ASSERT_TRUE(commit_remote_page(store(), failed, applied, "anchor-1", "[]"));
    EXPECT_EQ(get_config(store(), "sync_anchor").value(), std::optional<std::string>("anchor-1"));
}

// Once the store is poisoned, reads, single writes and the multi-statement commit all have to
// answer with the same locked error.
TEST_F(Pending, PoisonedStoreAnswersLocked) {
    store().poison();
    const std::vector<std::string> ids = {"a"};
    const UploadSession session{"u1", "a.bin", 10, 5, {}, std::nullopt, "2024-01-01T00:00:00Z"};
    // The operations return different value types, so error_of reduces each result to an optional
    // DbError and one table can hold them all. An operation that wrongly succeeds then shows up as
    // a mismatch under its own name.
    const std::vector<std::pair<const char*, std::function<std::optional<DbError>()>>> ops = {
        {"list_pending_remote", [&] { return error_of(list_pending_remote(store())); }},
        {"upsert_pending_remote", [&] { return error_of(upsert_pending_remote(store(), "a", "{}")); }},
        {"delete_pending_remote", [&] { return error_of(delete_pending_remote(store())); }},
        {"commit_remote_page", [&] { return error_of(commit_remote_page(store(), {}, ids, "x", "")); }},
        {"upsert_upload_session", [&] { return error_of(upsert_upload_session(store(), session)); }},
        {"delete_upload_session", [&] { return error_of(delete_upload_session(store(), "a.bin")); }},
    };
    for (const auto& [name, op] : ops) {
        EXPECT_EQ(op(), std::optional<DbError>(DbError::locked())) << name;
    }
}

// Adds a builder for sessions and a reader that goes through the production SELECT and parts
// parser, so a round trip covers writing, column order and parsing together.
class UploadSessions : public fixtures::StoreFixture {
protected:
    // Sizes, hash and expiry are fixed; a test that needs others changes the returned copy, as the
    // replacement test does with total_size and expires_at.
    static UploadSession session(std::string id, std::string path, std::vector<std::uint32_t> parts) {
        return UploadSession{std::move(id), std::move(path), 20'000'000, 8'388'608, std::move(parts),
                             std::string(64, 'c'), "2024-05-02T10:00:00Z"};
    }

    // Reads a path's session the way file transfers do.
    std::optional<UploadSession> read(const std::string& rel_path) {
        // Keeps three outcomes apart: a database error, success without a row, and success with a
        // session. The column numbers used below have to follow the order of columns in
        // kSelectUploadSessionSql.
        auto v = store().with_connection([&](sqlite3* db) -> DbResult<std::optional<UploadSession>> {
            auto stmt = Statement::prepare(db, kSelectUploadSessionSql);
            if (!stmt) return std::unexpected(stmt.error());
            stmt->bind(1, rel_path);
            auto row = stmt->step();
            if (!row) return std::unexpected(row.error());
            // The explicit empty optional makes this a success that found nothing, not an error.
            if (!*row) return std::optional<UploadSession>();
            auto parts = parse_parts_done(stmt->text(4));
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a successful parse. After a failure the session is built with an empty parts
            // list, and the test is already marked as failed.
            EXPECT_TRUE(parts) << parts.error();
            return UploadSession{stmt->text(0),       stmt->text(1),           stmt->int64(2),
                                 stmt->int64(3),      parts.value_or(std::vector<std::uint32_t>{}),
                                 stmt->optional_text(5), stmt->text(6)};
        });
        // A database error is reported here and then becomes nullopt, so callers can compare the
        // result directly.
        EXPECT_TRUE(v) << format_db_error(v.error());
        return v.value_or(std::nullopt);
    }
};

TEST_F(UploadSessions, PartsAreStoredAsCompactJsonAndReadBack) {
    // Covers several parts, none, and both ends of the unsigned 32-bit range; 4294967295 would
    // come out negative if it passed through a signed 32-bit value.
    const std::vector<std::pair<std::vector<std::uint32_t>, std::string>> cases = {
        {{1, 2, 5}, "[1,2,5]"},
        {{}, "[]"},
        {{0, 4'294'967'295u}, "[0,4294967295]"},
    };
    for (const auto& [parts, stored] : cases) {
        // The id changes with each case but the path does not, so each upsert replaces the
        // previous row. That is why the SELECT without a WHERE below expects exactly one value.
        const UploadSession s = session("u-" + stored, "big.bin", parts);
        ASSERT_TRUE(upsert_upload_session(store(), s));
        EXPECT_EQ(texts("SELECT parts_done FROM upload_sessions"), std::vector<std::string>{stored});
        EXPECT_EQ(read("big.bin"), std::optional<UploadSession>(s));
    }
    // A missing hash has to be stored as SQL NULL and read back as nullopt, not as an empty
    // string.
    UploadSession no_hash = session("u-x", "other.bin", {3});
    no_hash.file_hash.reset();
    ASSERT_TRUE(upsert_upload_session(store(), no_hash));
    EXPECT_EQ(read("other.bin"), std::optional<UploadSession>(no_hash));
    EXPECT_EQ(texts("SELECT file_hash FROM upload_sessions WHERE rel_path = 'other.bin'"),
              std::vector<std::string>{"NULL"});
}

// The path identifies a session, and a second upsert replaces the whole row instead of merging.
// The old parts 1 and 2 must vanish, because they were finished under "u-old" and not under
// "u-new".
TEST_F(UploadSessions, NewSessionForAPathReplacesTheOldOneIdIncluded) {
    ASSERT_TRUE(upsert_upload_session(store(), session("u-old", "big.bin", {1, 2})));
    UploadSession fresh = session("u-new", "big.bin", {});
    fresh.total_size = 30'000'000;
    fresh.expires_at = "2024-05-03T10:00:00Z";
    ASSERT_TRUE(upsert_upload_session(store(), fresh));
    EXPECT_EQ(count("SELECT count(*) FROM upload_sessions"), 1);
    EXPECT_EQ(read("big.bin"), std::optional<UploadSession>(fresh));
}

// Ids are unique across paths. Reusing "u1" for b.bin has to fail rather than push out the session
// of a.bin, so the full dump is compared and not just the row count.
TEST_F(UploadSessions, IdUsedByAnotherPathIsRefusedAndChangesNothing) {
    ASSERT_TRUE(upsert_upload_session(store(), session("u1", "a.bin", {1})));
    const auto before = dump("upload_sessions");
    auto result = upsert_upload_session(store(), session("u1", "b.bin", {}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, DbError::Kind::Sqlite);
    EXPECT_EQ(dump("upload_sessions"), before);
}

TEST_F(UploadSessions, DeleteRemovesOnlyThatPathAndAcceptsAbsentOnes) {
    ASSERT_TRUE(upsert_upload_session(store(), session("u1", "a.bin", {1})));
    ASSERT_TRUE(upsert_upload_session(store(), session("u2", "b.bin", {1})));
    // Deleting a path without a session succeeds, and the final query shows that neither delete
    // touched b.bin.
    ASSERT_TRUE(delete_upload_session(store(), "absent.bin"));
    ASSERT_TRUE(delete_upload_session(store(), "a.bin"));
    EXPECT_EQ(texts("SELECT rel_path FROM upload_sessions"), std::vector<std::string>{"b.bin"});
}

TEST(PartsDone, AcceptedInputs) {
    // White space is allowed around each token, but only the four JSON kinds: space, tab, carriage
    // return and line feed. The list is returned as written, so [5,3,5] is neither sorted nor
    // freed of its duplicate.
    const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> accepted = {
        {"[]", {}},
        {" [ ] ", {}},
        {"[1,2]", {1, 2}},
        {" [ 1 , 2 ] ", {1, 2}},
        {"\t\r\n[\n1,\t2\r]\n", {1, 2}},
        {"[0,4294967295]", {0, 4'294'967'295u}},
        {"[5,3,5]", {5, 3, 5}},
    };
    for (const auto& [text, parts] : accepted) {
        EXPECT_EQ(parse_parts_done(text), (std::expected<std::vector<std::uint32_t>, std::string>(parts))) << text;
    }
}

TEST(PartsDone, RefusedInputs) {
    // Each text is paired with the start of its message. A number with a fraction or exponent
    // counts as floating point even when its value is whole, so 1e2 is refused and reported as
    // 100.0. The integer 4294967296 is one past the largest u32, which makes it an invalid value
    // and not an invalid type.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {" [ 1 , 2 ] x", "trailing characters"},
        {"[1,2]]", "trailing characters"},
        {"[-1]", "invalid value: integer `-1`, expected u32"},
        {"[1.5]", "invalid type: floating point `1.5`, expected u32"},
        {"[1e2]", "invalid type: floating point `100.0`, expected u32"},
        {"[4294967296]", "invalid value: integer `4294967296`, expected u32"},
        {"[\"1\"]", "invalid type: string \"1\", expected u32"},
        {"[null]", "invalid type: null, expected u32"},
        {"[[1]]", "invalid type: sequence, expected u32"},
        {"{}", "invalid type: map, expected a sequence"},
        {"1", "invalid type: integer `1`, expected a sequence"},
        {"null", "invalid type: null, expected a sequence"},
        {"", "EOF while parsing a value"},
        {"   ", "EOF while parsing a value"},
        {"[1,", "EOF while parsing a value"},
        {"[1", "EOF while parsing a list"},
        {"[1,]", "trailing comma"},
        {"[1 2]", "expected `,` or `]`"},
        {"\xEF\xBB\xBF[1]", "expected value at line 1 column 1"},  // a byte-order mark is not JSON white space
        {"\v[1]", ""},           // nor is a vertical tab
    };
    for (const auto& [text, message] : refused) {
        auto parsed = parse_parts_done(text);
        ASSERT_FALSE(parsed) << text;
        // Only the beginning is compared, so entries may leave out the position; an empty entry
        // accepts whatever message comes.
        EXPECT_TRUE(parsed.error().starts_with(message)) << text << " -> " << parsed.error();
        EXPECT_NE(parsed.error().find(" at line 1 column "), std::string::npos) << parsed.error();
    }
}

TEST(UploadErrorFromApiError, KindDecidesTheVariant) {
    using api::ApiError;
    // A failed precondition drops its payload, and a refusal keeps the server's text, even an
    // empty one, but not the status code. The remaining kinds become "other" with a full message:
    // 500 with "oops" gives "réponse inattendue du serveur (500): oops", while a protocol error
    // passes its text on without a prefix.
    const std::vector<std::pair<ApiError, UploadError>> cases = {
        {ApiError::precondition_failed(nlohmann::json{{"id", "x"}, {"updated_at", "t"}}), UploadError::precondition()},
        {ApiError::precondition_failed(nullptr), UploadError::precondition()},
        {ApiError::refused(409, "un fichier porte déjà ce nom"), UploadError::rejected("un fichier porte déjà ce nom")},
        {ApiError::refused(403, ""), UploadError::rejected("")},
        {ApiError::rate_limited(), UploadError::other("limite de requêtes atteinte")},
        {ApiError::session_expired(), UploadError::other("session expirée, reconnexion requise")},
        {ApiError::network("délai dépassé"), UploadError::other("erreur réseau: délai dépassé")},
        {ApiError::unexpected_response(500, "oops"), UploadError::other("réponse inattendue du serveur (500): oops")},
        {ApiError::auth("jeton refusé"), UploadError::other("erreur d'authentification: jeton refusé")},
        {ApiError::protocol("réponse sans id"), UploadError::other("réponse sans id")},
    };
    for (const auto& [api_error, expected] : cases) {
        EXPECT_EQ(upload_error_from_api_error(api_error), expected) << api_error;
    }
}

// A variant without text prints as its bare name. Otherwise the text stands in quotes with inner
// quotes escaped by a backslash, while accented letters stay as they are.
TEST(UploadErrorFromApiError, DebugFormNamesTheVariantAndQuotesItsText) {
    EXPECT_EQ(debug_text(UploadError::precondition()), "Precondition");
    EXPECT_EQ(debug_text(UploadError::rejected("quota dépassé")), "Rejected(\"quota dépassé\")");
    EXPECT_EQ(debug_text(UploadError::other("dit \"non\"")), "Other(\"dit \\\"non\\\"\")");
    EXPECT_EQ(debug_text(UploadError::unsettled()), std::string("Unsettled(\"") + kStillBeingWrittenText + "\")");
}

}  // namespace
}  // namespace zorvik::sync
