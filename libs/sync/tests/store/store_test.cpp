/*
 * Checks the life of a store file: creating it, upgrading an old one, refusing one that cannot be
 * validated, locking, transactions, checkpoints and backups. Most tests prepare a file in a
 * temporary folder, open it with open_store and then query it through with_connection, which
 * passes the SQLite handle to a callback and returns the callback's result. Files in an old or
 * broken state are built over a raw connection, which skips the checks and the schema set-up that
 * open_store performs. Refused files are compared byte for byte before and after, since a refusal
 * must not change them.
 */
#include "sync/store/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zorvik::sync {
namespace {

namespace fs = std::filesystem;
using zorvik::testing::read_file;
using zorvik::testing::TempDir;
using zorvik::testing::write_file;

// A scratch connection for building fixture stores the way older versions left them.
Connection raw_open(const fs::path& path) {
    sqlite3* db = nullptr;
    // SQLite normally hands back a handle even when opening fails, so it goes into the owning
    // Connection either way and is closed with it.
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    return Connection(db);
}

void raw_exec(sqlite3* db, const std::string& sql) {
    auto done = exec_batch(db, sql.c_str());
    // ASSERT leaves only this helper, not the test that called it; the failure is recorded and the
    // caller goes on.
    ASSERT_TRUE(done) << format_db_error(done.error());
}

// Answers column 0 of the first row, so it is meant for queries that yield one. An SQL error is
// recorded as a test failure and gives -1, a value none of the expected counts or versions here
// uses.
std::int64_t query_int(SyncStore& store, const std::string& sql) {
    auto v = store.with_connection([&](sqlite3* db) -> DbResult<std::int64_t> {
        auto stmt = Statement::prepare(db, sql);
        if (!stmt) return std::unexpected(stmt.error());
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        return stmt->int64(0);
    });
    EXPECT_TRUE(v) << format_db_error(v.error());
    return v.value_or(-1);
}

std::vector<std::string> query_texts(SyncStore& store, const std::string& sql) {
    auto v = store.with_connection([&](sqlite3* db) -> DbResult<std::vector<std::string>> {
        auto stmt = Statement::prepare(db, sql);
        if (!stmt) return std::unexpected(stmt.error());
        std::vector<std::string> out;
        // step() has three outcomes: an error, false once the rows are used up, and true while a
        // row is ready to be read.
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return out;
            out.push_back(stmt->text(0));
        }
    });
    EXPECT_TRUE(v) << format_db_error(v.error());
    return v.value_or(std::vector<std::string>{});
}

// Every file below a folder with its bytes: what "left untouched" is checked against.
std::map<std::string, std::string> file_snapshot(const fs::path& dir) {
    // A map sorts by path, so two snapshots compare equal whatever order the directory is walked
    // in. A file that appears or vanishes changes the keys and is noticed as well.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // Links are tested first because is_regular_file() follows them: a link to a file would
        // otherwise be recorded as a copy of its target.
        if (e.is_symlink()) {
            out[e.path().string()] = "link:" + fs::read_symlink(e.path()).string();
        } else if (e.is_regular_file()) {
            out[e.path().string()] = read_file(e.path());
        } else {
            out[e.path().string()] = "dir";
        }
    }
    return out;
}

TEST(StoreOpen, CreatesCompleteSchemaInMissingFolders) {
    TempDir tmp;
    // Neither a nor b exists yet, so open_store has to create the folders as well as the file.
    const fs::path path = tmp / "a/b/state.db";
    auto store = open_store(path);
    ASSERT_TRUE(store) << format_db_error(store.error());
    SyncStore& s = **store;

    EXPECT_EQ(query_int(s, "PRAGMA user_version"), 1);
    EXPECT_EQ(query_texts(s, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    // Names starting with sqlite_ belong to SQLite itself, such as the automatic indexes behind
    // primary keys and the sequence table AUTOINCREMENT brings, and are left out of the list.
    EXPECT_EQ(query_texts(s, "SELECT type || ' ' || name FROM sqlite_schema "
                             "WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
              (std::vector<std::string>{"table activity_log", "table config", "table entries",
                                        "index idx_entries_parent", "index idx_entries_status",
                                        "index idx_upload_sessions_path", "table pending_remote",
                                        "table upload_sessions"}));

    // Columns with their declared type, NOT NULL flag, default and primary-key position.
    const std::map<std::string, std::vector<std::string>> columns = {
        {"entries",
         {"remote_id TEXT 0  1", "item_type TEXT 1  0", "parent_remote_id TEXT 0  0", "name TEXT 1  0",
          "rel_path TEXT 1  0", "size_bytes INTEGER 0  0", "remote_updated_at TEXT 1  0", "remote_hash TEXT 0  0",
          "local_mtime_ns INTEGER 0  0", "local_size INTEGER 0  0", "local_hash TEXT 0  0",
          "status TEXT 1 'synced' 0", "last_error TEXT 0  0", "updated_at_local TEXT 1 datetime('now') 0"}},
        {"pending_remote",
         {"remote_id TEXT 0  1", "item_json TEXT 1  0", "attempts INTEGER 1 1 0",
          "created_at TEXT 1 datetime('now') 0"}},
        {"upload_sessions",
         {"upload_id TEXT 0  1", "rel_path TEXT 1  0", "total_size INTEGER 1  0", "part_size INTEGER 1  0",
          "parts_done TEXT 1 '[]' 0", "file_hash TEXT 0  0", "expires_at TEXT 1  0"}},
        {"config", {"key TEXT 0  1", "value TEXT 1  0"}},
        {"activity_log",
         {"id INTEGER 0  1", "ts TEXT 1  0", "action TEXT 1  0", "rel_path TEXT 1  0", "direction TEXT 0  0",
          "detail TEXT 0  0"}},
    };
    for (const auto& [table, expected] : columns) {
        // Builds one line per column: name, type, NOT NULL flag, default, key position. A missing
        // default becomes an empty string, hence the two spaces in "remote_id TEXT 0  1". Ordering
        // by cid also fixes the order of the columns.
        EXPECT_EQ(query_texts(s, "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || "
                                 "coalesce(dflt_value, '') || ' ' || pk FROM pragma_table_info('" +
                                     table + "') ORDER BY cid"),
                  expected)
            << table;
    }
    // table_info shows neither CHECK nor UNIQUE constraints, so they are looked for in the stored
    // CREATE text. SQLite keeps that text as it was written, so even a change of spacing in the
    // schema breaks these searches.
    auto sql = query_texts(s, "SELECT sql FROM sqlite_schema WHERE name = 'entries'");
    ASSERT_EQ(sql.size(), 1u);
    EXPECT_NE(sql[0].find("CHECK (item_type IN ('file', 'folder'))"), std::string::npos);
    EXPECT_NE(sql[0].find("rel_path TEXT NOT NULL UNIQUE"), std::string::npos);
    EXPECT_NE(sql[0].find("'pending_up', 'pending_down', 'conflict', 'error', 'ignored'"), std::string::npos);
    // AUTOINCREMENT keeps SQLite from handing out the id of a deleted row again, so a higher
    // journal id always means a later automatic insert.
    EXPECT_EQ(query_texts(s, "SELECT sql FROM sqlite_schema WHERE name = 'activity_log'").at(0).find(
                  "AUTOINCREMENT") != std::string::npos,
              true);
    // The index has to be unique, not merely present: it is what limits each path to one upload
    // session.
    EXPECT_EQ(query_int(s, "SELECT \"unique\" FROM pragma_index_list('upload_sessions') "
                           "WHERE name = 'idx_upload_sessions_path'"),
              1);
}

TEST(StoreOpen, EmptyFileWithoutOrWithEmptyWalIsCreated) {
    // An empty file counts as a creation that was cut short, and an empty WAL beside it does not
    // change that. A WAL with content does, as the refusal cases further down show.
    for (bool with_wal : {false, true}) {
        TempDir tmp;
        const fs::path path = tmp / "sync-x.db";
        write_file(path, "");
        if (with_wal) write_file(tmp / "sync-x.db-wal", "");
        auto store = open_store(path);
        ASSERT_TRUE(store) << format_db_error(store.error());
        EXPECT_EQ(query_int(**store, "PRAGMA user_version"), 1);
        // Five tables show that the full schema was set up and not just the version number.
        EXPECT_EQ(query_int(**store, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' "
                                     "AND name NOT LIKE 'sqlite_%'"),
                  5);
    }
}

TEST(StoreOpen, ReopeningAVersionOneStoreKeepsItsRows) {
    TempDir tmp;
    const fs::path path = tmp / "state.db";
    {
        // The inner scope ends this store before the file is opened again, so the row has to come
        // back from disk.
        auto store = open_store(path);
        ASSERT_TRUE(store);
        (*store)->with_connection([](sqlite3* db) {
            return exec_batch(db, "INSERT INTO config(key, value) VALUES ('k', 'v')");
        });
    }
    auto again = open_store(path);
    ASSERT_TRUE(again) << format_db_error(again.error());
    EXPECT_EQ(query_texts(**again, "SELECT value FROM config WHERE key = 'k'"), std::vector<std::string>{"v"});
}

// One state of the folder that open_store must refuse, together with the message the user gets.
// Setup runs in a temporary folder of its own for each case.
struct Refusal {
    const char* name;
    // Prepares the folder and answers the store path to open.
    std::function<fs::path(const fs::path&)> setup;
    std::string expected_text;  // exact display text, or a prefix when `prefix_only`
    bool prefix_only = false;
};

fs::path make_versioned_store(const fs::path& dir, int version, const std::string& extra_sql) {
    const fs::path path = dir / "sync-v.db";
    auto db = raw_open(path);
    raw_exec(db.get(), extra_sql);
    raw_exec(db.get(), "PRAGMA user_version=" + std::to_string(version));
    return path;
}

TEST(StoreOpen, RefusalsGiveTheirTextAndLeaveEveryFileAsItWas) {
    // What stands between this prefix and the suffix is SQLite's own message, which tells the
    // refused files apart.
    const std::string probe_prefix = "RECOVERY_REQUIRED: La base locale ne peut pas être validée (";
    const std::string probe_suffix =
        "). Conservez la base, ses fichiers WAL/SHM et le miroir ; aucune réinitialisation automatique "
        "n’est autorisée.";
    const std::vector<Refusal> cases = {
        {"empty file beside a non-empty WAL",
         [](const fs::path& d) {
             write_file(d / "s.db", "");
             // One byte is enough: the size of the WAL decides here, not whether its content is
             // valid.
             write_file(d / "s.db-wal", "x");
             return d / "s.db";
         },
         "RECOVERY_REQUIRED: Base locale vide à côté d’un journal WAL non vide : ce n’est pas une création "
         "interrompue. Conservez la base et ses fichiers WAL/SHM ; une récupération est requise avant reprise."},
        {"folder at the store path",
         [](const fs::path& d) {
             fs::create_directory(d / "s.db");
             return d / "s.db";
         },
         "RECOVERY_REQUIRED: Base locale non ordinaire. Conservez la base et le miroir ; une récupération est "
         "requise avant reprise."},
        {"symbolic link at the store path",
         [](const fs::path& d) {
             // The link points to a complete, valid store, so the refusal can only come from the
             // path being a link. That store is closed again when the setup returns, before the
             // snapshot is taken.
             auto real = open_store(d / "real.db");
             EXPECT_TRUE(real);
             fs::create_symlink(d / "real.db", d / "s.db");
             return d / "s.db";
         },
         "RECOVERY_REQUIRED: Base locale non ordinaire. Conservez la base et le miroir ; une récupération est "
         "requise avant reprise."},
        {"not a database",
         [](const fs::path& d) {
             // Long enough to hold a database header but without SQLite's signature, so the probe
             // fails on the content and not on a short or empty file.
             write_file(d / "s.db", std::string(4096, 'z'));
             return d / "s.db";
         },
         probe_prefix + "file is not a database" + probe_suffix},
        {"version too new",
         [](const fs::path& d) {
             // Both tables have the columns that are probed, which leaves the version as the only
             // reason to refuse.
             return make_versioned_store(d, 2, "CREATE TABLE config(key, value); CREATE TABLE entries(remote_id, rel_path)");
         },
         "version de base trop récente : 2"},
        {"version 0 with a table but no config",
         [](const fs::path& d) { return make_versioned_store(d, 0, "CREATE TABLE other(x)"); },
         probe_prefix + "no such table: config" + probe_suffix},
        {"version 0 with config but entries lacking a probed column",
         [](const fs::path& d) {
             // The config table is there, so the probe gets past it and stops at entries, where
             // rel_path is missing.
             return make_versioned_store(d, 0,
                                         "CREATE TABLE config(key, value); CREATE TABLE entries(remote_id)");
         },
         probe_prefix + "no such column: rel_path" + probe_suffix},
        {"unreadable path",
         [](const fs::path& d) {
             // A regular file stands where a folder is needed, so the system refuses the path
             // before SQLite is involved and the message is that of a file error.
             write_file(d / "plain", "x");
             return d / "plain" / "s.db";
         },
         "fichier de base : Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path path = c.setup(tmp.path());
        // Taken after the setup and just before the open, so any difference is the work of
        // open_store, including a new WAL, SHM or journal file beside the store.
        const auto before = file_snapshot(tmp.path());
        auto store = open_store(path);
        ASSERT_FALSE(store);
        EXPECT_EQ(format_db_error(store.error()), c.expected_text);
        EXPECT_EQ(file_snapshot(tmp.path()), before);
    }
}

TEST(StoreOpen, SchemaTooNewCarriesTheVersion) {
    TempDir tmp;
    auto store = open_store(make_versioned_store(tmp.path(), 7, "CREATE TABLE config(key, value); "
                                                                "CREATE TABLE entries(remote_id, rel_path)"));
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, DbError::Kind::SchemaTooNew);
    // The version travels as a number in the error too, so a caller need not parse it out of the
    // message.
    EXPECT_EQ(store.error().version, 7);
}

TEST(StoreOpen, LegacyVersionZeroStoreIsBroughtToVersionOne) {
    TempDir tmp;
    // An old store as the upgrade meets it: the obsolete ops_queue table, two upload sessions for
    // a.bin, no indexes, and neither pending_remote nor activity_log.
    const fs::path path = make_versioned_store(
        tmp.path(), 0,
        "CREATE TABLE config(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO config VALUES ('root_path', '/home/u/Zorvik');"
        "CREATE TABLE entries(remote_id TEXT PRIMARY KEY, item_type TEXT NOT NULL, parent_remote_id TEXT,"
        "  name TEXT NOT NULL, rel_path TEXT NOT NULL UNIQUE, size_bytes INTEGER,"
        "  remote_updated_at TEXT NOT NULL, remote_hash TEXT, local_mtime_ns INTEGER, local_size INTEGER,"
        "  local_hash TEXT, status TEXT NOT NULL DEFAULT 'synced', last_error TEXT,"
        "  updated_at_local TEXT NOT NULL DEFAULT (datetime('now')));"
        "CREATE TABLE ops_queue(id INTEGER PRIMARY KEY, op TEXT);"
        "CREATE TABLE upload_sessions(upload_id TEXT PRIMARY KEY, rel_path TEXT NOT NULL,"
        "  total_size INTEGER NOT NULL, part_size INTEGER NOT NULL, parts_done TEXT NOT NULL DEFAULT '[]',"
        "  file_hash TEXT, expires_at TEXT NOT NULL);"
        "INSERT INTO upload_sessions(upload_id, rel_path, total_size, part_size, expires_at)"
        "  VALUES ('old', 'a.bin', 10, 5, 'x'), ('new', 'a.bin', 10, 5, 'y'), ('other', 'b.bin', 1, 1, 'z');");

    auto store = open_store(path);
    ASSERT_TRUE(store) << format_db_error(store.error());
    SyncStore& s = **store;
    EXPECT_EQ(query_int(s, "PRAGMA user_version"), 1);
    EXPECT_EQ(query_int(s, "SELECT count(*) FROM sqlite_schema WHERE name = 'ops_queue'"), 0);
    // The unique index on the path cannot be created while a.bin has two sessions, so one must go
    // first. The one inserted later, "new", stays, and b.bin with its single session is untouched.
    EXPECT_EQ(query_texts(s, "SELECT upload_id FROM upload_sessions ORDER BY upload_id"),
              (std::vector<std::string>{"new", "other"}));
    // Apart from ops_queue being gone, this is the same set of names as in a newly created store,
    // so both routes end at one schema.
    EXPECT_EQ(query_texts(s, "SELECT name FROM sqlite_schema WHERE type IN ('table', 'index') "
                             "AND name NOT LIKE 'sqlite_%' ORDER BY name"),
              (std::vector<std::string>{"activity_log", "config", "entries", "idx_entries_parent",
                                        "idx_entries_status", "idx_upload_sessions_path", "pending_remote",
                                        "upload_sessions"}));
    // Settings survive the upgrade; losing this row would lose the root folder chosen for the
    // store.
    EXPECT_EQ(query_texts(s, "SELECT value FROM config"), std::vector<std::string>{"/home/u/Zorvik"});
}

TEST(StoreOpen, SchemaBatchFailingPartWayRollsEverythingBack) {
    TempDir tmp;
    // A trigger makes the clean-up of duplicate upload sessions fail after the first
    // statements of the batch have run.
    const fs::path path = make_versioned_store(
        tmp.path(), 0,
        "CREATE TABLE config(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "CREATE TABLE entries(remote_id TEXT PRIMARY KEY, rel_path TEXT, parent_remote_id TEXT, status TEXT);"
        "CREATE TABLE ops_queue(id INTEGER);"
        "CREATE TABLE upload_sessions(upload_id TEXT PRIMARY KEY, rel_path TEXT NOT NULL,"
        "  total_size INTEGER NOT NULL, part_size INTEGER NOT NULL, parts_done TEXT NOT NULL DEFAULT '[]',"
        "  file_hash TEXT, expires_at TEXT NOT NULL);"
        "INSERT INTO upload_sessions(upload_id, rel_path, total_size, part_size, expires_at)"
        "  VALUES ('a', 'p', 1, 1, 'x'), ('b', 'p', 1, 1, 'x');"
        "CREATE TRIGGER no_delete BEFORE DELETE ON upload_sessions BEGIN SELECT RAISE(ABORT, 'refusé'); END;");

    auto store = open_store(path);
    ASSERT_FALSE(store);
    // The trigger's own message comes through, so the clean-up is known to be the statement that
    // failed, not an earlier probe.
    EXPECT_EQ(format_db_error(store.error()), "sqlite: refusé");

    // A raw connection is used for looking because open_store would start the upgrade again.
    auto db = raw_open(path);
    auto names = [&] {
        std::set<std::string> out;
        auto stmt = Statement::prepare(db.get(), "SELECT name FROM sqlite_schema");
        while (stmt && stmt->step().value_or(false)) out.insert(stmt->text(0));
        return out;
    }();
    // The obsolete table is back and the index and new table are missing, so the schema changes
    // are undone together.
    EXPECT_TRUE(names.contains("ops_queue"));
    EXPECT_FALSE(names.contains("idx_entries_parent"));
    EXPECT_FALSE(names.contains("pending_remote"));
    auto version = Statement::prepare(db.get(), "PRAGMA user_version");
    ASSERT_TRUE(version && version->step().value_or(false));
    // Still version 0, so the next open sees an old store and tries the whole upgrade again
    // instead of trusting half a schema.
    EXPECT_EQ(version->int64(0), 0);
}

TEST(StoreOpen, VersionOneStoreMissingATableOpensAndItsOperationsFail) {
    TempDir tmp;
    const fs::path path = tmp / "s.db";
    {
        auto store = open_store(path);
        ASSERT_TRUE(store);
        // The version stays 1 although a table is now missing, a state the version number alone
        // cannot reveal.
        ASSERT_TRUE((*store)->with_connection([](sqlite3* db) { return exec_batch(db, "DROP TABLE pending_remote"); }));
    }
    auto store = open_store(path);
    // A version 1 store is opened without restoring the missing table. The gap shows only when an
    // operation needs it, as an ordinary SQLite error.
    ASSERT_TRUE(store) << format_db_error(store.error());
    auto insert = (*store)->with_connection([](sqlite3* db) {
        return exec_batch(db, "INSERT INTO pending_remote(remote_id, item_json) VALUES ('a', '{}')");
    });
    ASSERT_FALSE(insert);
    EXPECT_EQ(format_db_error(insert.error()), "sqlite: no such table: pending_remote");
}

TEST(StoreLock, PoisonedStoreAnswersLockedWithoutRunningSql) {
    TempDir tmp;
    auto store = open_store(tmp / "s.db");
    ASSERT_TRUE(store);
    // The exception does not reach the test: with_connection turns it into an error result and
    // marks the store as poisoned, because the callback may have stopped halfway.
    auto failed = (*store)->with_connection([](sqlite3*) -> DbResult<> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(failed);
    EXPECT_TRUE((*store)->poisoned());
    // Only the callback sets this flag, so it tells a refusal before the callback apart from an
    // error returned after it ran.
    bool ran = false;
    auto next = (*store)->with_connection([&](sqlite3*) -> DbResult<> {
        ran = true;
        return {};
    });
    EXPECT_FALSE(ran);
    ASSERT_FALSE(next);
    EXPECT_EQ(format_db_error(next.error()), "db verrouillée");
    // The checkpoint goes through the same gate as ordinary queries and gives the same answer.
    EXPECT_EQ(format_db_error(checkpoint_wal(**store).error()), "db verrouillée");
}

TEST(StoreTransaction, FailingStatementInTheMiddleLeavesTheStoreAsItWas) {
    TempDir tmp;
    auto store = open_store(tmp / "s.db");
    ASSERT_TRUE(store);
    SyncStore& s = **store;
    // Committed before the transaction starts, so this row must survive the rollback with its old
    // value.
    ASSERT_TRUE(s.with_connection([](sqlite3* db) {
        return exec_batch(db, "INSERT INTO config(key, value) VALUES ('a', '1')");
    }));
    auto result = s.with_connection([](sqlite3* db) {
        return in_transaction(db, [](sqlite3* db) -> DbResult<> {
            if (auto r = exec_batch(db, "UPDATE config SET value = '2' WHERE key = 'a'"); !r) return r;
            if (auto r = exec_batch(db, "INSERT INTO config(key, value) VALUES ('b', '1')"); !r) return r;
            // NOT NULL refuses this one.
            auto stmt = Statement::prepare(db, "INSERT INTO config(key, value) VALUES (?1, ?2)");
            if (!stmt) return std::unexpected(stmt.error());
            // Parameters count from 1, and the null in the second one breaks the NOT NULL rule on
            // value. SQLite then undoes only this statement and leaves the transaction open, so
            // undoing the two before it is up to in_transaction.
            stmt->bind(1, "c").bind_null(2);
            if (auto r = stmt->run(); !r) return r;
            return exec_batch(db, "INSERT INTO config(key, value) VALUES ('d', '1')");
        });
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(format_db_error(result.error()), "sqlite: NOT NULL constraint failed: config.value");
    // "a" has its old value again, "b" is gone, and "d" was never reached because the callback
    // returned at the failing statement.
    EXPECT_EQ(query_texts(s, "SELECT key || '=' || value FROM config ORDER BY key"),
              std::vector<std::string>{"a=1"});
    // The connection is usable and outside any transaction afterwards.
    EXPECT_EQ(query_int(s, "SELECT count(*) FROM config"), 1);
    EXPECT_TRUE(s.with_connection([](sqlite3* db) -> DbResult<> {
        // Autocommit is on exactly when no transaction is open. The locked error serves here only
        // as some failure for the check to report.
        return sqlite3_get_autocommit(db) ? DbResult<>{} : std::unexpected(DbError::locked());
    }));
}

TEST(StoreTransaction, CommitFailureRollsBackAndIsReturned) {
    TempDir tmp;
    auto store = open_store(tmp / "s.db");
    ASSERT_TRUE(store);
    auto result = (*store)->with_connection([](sqlite3* db) -> DbResult<> {
        // Deferred foreign keys fail at COMMIT, which leaves the transaction open.
        if (auto r = exec_batch(db, "PRAGMA foreign_keys=ON; CREATE TABLE p(id PRIMARY KEY);"
                                    "CREATE TABLE c(pid REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
            !r)
            return r;
        return in_transaction(db, [](sqlite3* db) { return exec_batch(db, "INSERT INTO c VALUES (42)"); });
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(format_db_error(result.error()), "sqlite: FOREIGN KEY constraint failed");
    // Asked on the same connection, which would still see the row if the failed COMMIT had left
    // the transaction open.
    EXPECT_EQ(query_int(**store, "SELECT count(*) FROM c"), 0);
}

TEST(StoreMaintenance, CheckpointAndBackupCopyTheStore) {
    TempDir tmp;
    const fs::path path = tmp / "sync-old.db";
    auto store = open_store(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->with_connection([](sqlite3* db) {
        return exec_batch(db, "INSERT INTO config(key, value) VALUES ('context_owner', 'x')");
    }));
    // Moves the row from the WAL into the store file before the copy is made. The store stays open
    // during the backup, which works from the two paths.
    ASSERT_TRUE(checkpoint_wal(**store));

    const fs::path copy = tmp / "sync-new.db.migration";
    auto backed = backup_store_to(path, copy);
    ASSERT_TRUE(backed) << format_db_error(backed.error());
    // Opening the copy runs the usual validation on it, so it has to be a complete store and not
    // merely a file holding the row.
    auto reopened = open_store(copy);
    ASSERT_TRUE(reopened) << format_db_error(reopened.error());
    EXPECT_EQ(query_texts(**reopened, "SELECT value FROM config"), std::vector<std::string>{"x"});

    // VACUUM INTO refuses a destination that already holds data.
    auto again = backup_store_to(path, copy);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, DbError::Kind::Sqlite);
    // A source that does not exist has to be an error, not a successful backup of an empty
    // database.
    auto missing = backup_store_to(tmp / "absent.db", tmp / "x.db");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, DbError::Kind::Sqlite);
}

// A full checkpoint copies the whole write-ahead log into the store file, or fails: another
// connection's reader on an older snapshot, or its open write transaction, keeps it from
// finishing, and that is an error once the busy timeout has passed, not a success with part of
// the log left behind. Once the other connection lets go, the checkpoint completes.
TEST(StoreMaintenance, ACheckpointKeptFromFinishingFails) {
    // What the second connection is doing while the checkpoint runs. The two readers differ only
    // in whether their snapshot was taken before or after the last write.
    enum class Other { None, LatestReader, OlderReader, Writer };
    struct Case {
        const char* name;
        Other other;
        bool completes;
        // Whether the last write reached the store file all the same: a writer that has written
        // nothing yet lets every page be copied, but the checkpoint could not make sure of it.
        bool copied;
    };
    const Case cases[] = {
        {"no other connection", Other::None, true, true},
        {"a reader of the latest snapshot", Other::LatestReader, true, true},
        {"a reader of an older snapshot", Other::OlderReader, false, false},
        {"a writer inside its transaction", Other::Writer, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path path = tmp / "s.db";
        auto store = open_store(path);
        ASSERT_TRUE(store);
        SyncStore& s = **store;
        // The busy timeout is the wait for the other connection; a short one keeps the test quick.
        ASSERT_TRUE(s.with_connection([](sqlite3* db) -> DbResult<> {
            sqlite3_busy_timeout(db, 20);
            return {};
        }));
        // Row "a" comes before the second connection reads, so the older reader has a snapshot
        // that lacks only the next write.
        ASSERT_TRUE(s.with_connection([](sqlite3* db) { return exec_batch(db, "INSERT INTO config VALUES ('a', '1')"); }));
        Connection other = raw_open(path);
        // A plain BEGIN takes no snapshot; the first read does, hence the SELECT. The transaction
        // is left open on purpose, so the snapshot is held until the connection closes.
        const auto read_snapshot = [&] { raw_exec(other.get(), "BEGIN; SELECT count(*) FROM config"); };
        // Reading before the next insert pins a snapshot without row "b". The checkpoint may not
        // copy pages newer than a snapshot still in use, so it cannot finish.
        if (c.other == Other::OlderReader) read_snapshot();
        // The value is a text that can be recognised in the raw bytes of the file, where it
        // appears only once its page has left the WAL.
        ASSERT_TRUE(s.with_connection(
            [](sqlite3* db) { return exec_batch(db, "INSERT INTO config VALUES ('b', 'marque-du-journal')"); }));
        if (c.other == Other::LatestReader) read_snapshot();
        // IMMEDIATE takes the write lock at once, though nothing is written. The pages already in
        // the log can still be copied, but the checkpoint cannot get the lock it needs to finish.
        if (c.other == Other::Writer) raw_exec(other.get(), "BEGIN IMMEDIATE");

        auto done = checkpoint_wal(s);
        if (c.completes) {
            EXPECT_TRUE(done) << format_db_error(done.error());
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().kind, DbError::Kind::Sqlite);
            // The code lets a caller tell a checkpoint worth repeating later from other SQLite
            // failures.
            EXPECT_EQ(done.error().code, SQLITE_BUSY);
            EXPECT_TRUE(format_db_error(done.error()).starts_with("sqlite: point de contrôle du journal WAL incomplet, une autre connexion lit ou écrit la base : "))
                << format_db_error(done.error());
        }
        // Looks into the store file itself, not through SQL, because a query would find the row in
        // the WAL just as well.
        EXPECT_EQ(read_file(path).find("marque-du-journal") != std::string::npos, c.copied);

        // Closing the second connection ends its open transaction and releases its snapshot or
        // lock. The checkpoint below could not finish before that.
        other.reset();
        auto again = checkpoint_wal(s);
        EXPECT_TRUE(again) << format_db_error(again.error());
        EXPECT_NE(read_file(path).find("marque-du-journal"), std::string::npos) << "the whole log is in the file";
    }
}

TEST(StoreErrors, DisplayTexts) {
    // The numeric code is kept in the error but does not show in the text.
    EXPECT_EQ(format_db_error(DbError::sqlite(1, "boom")), "sqlite: boom");
    EXPECT_EQ(format_db_error(DbError::recovery_required("x")), "RECOVERY_REQUIRED: x");
    EXPECT_EQ(format_db_error(DbError::locked()), "db verrouillée");
    // The version is printed as it is, even a negative one, since user_version is a signed number.
    EXPECT_EQ(format_db_error(DbError::schema_too_new(-3)), "version de base trop récente : -3");
    // The text after the prefix is the system's message for the error code, the same route by
    // which a path below a plain file reads "Not a directory".
    EXPECT_EQ(format_db_error(DbError::file(std::error_code(ENOENT, std::generic_category()))),
              "fichier de base : No such file or directory");
}

}  // namespace
}  // namespace zorvik::sync
