// Batches of the store's writes: what another connection sees while a batch is open and once
// it commits, steps of their own inside a batch, a batch that SQLite ends on an error, writes
// that must not wait in a batch (a commit before a transfer, the writes of other threads), and
// the statements kept for reuse.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::sync::fixtures {
namespace {

class Batches : public EntryRowsFixture {
protected:
    // Rows of `entries` as another connection to the same file sees them: only what is committed.
    std::int64_t committed_entries() {
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open_v2((tmp_ / "sync-test.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        Connection other(raw);
        auto stmt = Statement::prepare(raw, "SELECT count(*) FROM entries");
        EXPECT_TRUE(stmt);
        auto row = stmt->step();
        EXPECT_TRUE(row && *row);
        return stmt->int64(0);
    }

    void write(int n) {
        const std::string id = "id-" + std::to_string(n);
        ASSERT_TRUE(upsert_entry(store(), make(id, "f" + std::to_string(n) + ".txt")));
    }
};

TEST_F(Batches, WritesAreCommittedWhenDueAndWhenTheBatchEnds) {
    store().set_batch_limits(3, std::chrono::hours(1));
    {
        StoreBatch batch(store());
        ASSERT_TRUE(batch.begun());
        for (int n = 0; n < 7; ++n) write(n);
        EXPECT_EQ(count("SELECT count(*) FROM entries"), 7) << "the batch's own connection sees its writes";
        EXPECT_EQ(committed_entries(), 6) << "two batches of three committed, the seventh write still open";
        EXPECT_TRUE(batch.finish());
    }
    EXPECT_EQ(committed_entries(), 7);
    EXPECT_FALSE(store().batching());

    // A scope left without `finish` (an early failure of its caller) commits all the same.
    store().set_batch_limits(100, std::chrono::hours(1));
    {
        StoreBatch batch(store());
        write(7);
        EXPECT_EQ(committed_entries(), 7);
    }
    EXPECT_EQ(committed_entries(), 8);
}

TEST_F(Batches, AStepOfItsOwnInsideABatchIsStillAllOrNothing) {
    store().set_batch_limits(100, std::chrono::hours(1));
    StoreBatch batch(store());
    write(1);
    ASSERT_TRUE(upsert_entry(store(), make("d", "docs", "folder")));
    ASSERT_TRUE(upsert_entry(store(), make("x", "docs/x.txt", "file", "d")));
    // The moved item's row collides with f1.txt: the rename of the rows under "docs" is undone.
    EXPECT_FALSE(rename_subtree(store(), "docs", "archives", make("d", "f1.txt", "folder")));
    EXPECT_EQ(texts("SELECT rel_path FROM entries ORDER BY rel_path"),
              (std::vector<std::string>{"docs", "docs/x.txt", "f1.txt"}));
    ASSERT_TRUE(rename_subtree(store(), "docs", "archives", make("d", "archives", "folder")));
    EXPECT_TRUE(batch.finish());
    EXPECT_EQ(texts("SELECT rel_path FROM entries ORDER BY rel_path"),
              (std::vector<std::string>{"archives", "archives/x.txt", "f1.txt"}));
    EXPECT_EQ(committed_entries(), 3);
}

TEST_F(Batches, ABatchThatSqliteEndsIsAnsweredAndTheNextWritesAreKept) {
    store().set_batch_limits(100, std::chrono::hours(1));
    StoreBatch batch(store());
    write(1);
    write(2);
    // As SQLite does on a full disk, say: the transaction ends and its writes are gone.
    auto ended = store().with_connection([](sqlite3* db) { return exec_batch(db, "ROLLBACK"); });
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text, "lot d’écritures annulé par SQLite");
    write(3);
    const auto finished = batch.finish();
    ASSERT_FALSE(finished) << "the lost writes are answered once more at the end";
    EXPECT_EQ(finished.error().text, "lot d’écritures annulé par SQLite");
    EXPECT_EQ(texts("SELECT remote_id FROM entries"), (std::vector<std::string>{"id-3"}));
    EXPECT_EQ(committed_entries(), 1);
    EXPECT_TRUE(store().end_batch()) << "the loss is answered once";
}

TEST_F(Batches, UnbatchedWritesReachTheFileAtOnceAndTheBatchGoesOnAfter) {
    store().set_batch_limits(100, std::chrono::hours(1));
    StoreBatch batch(store());
    write(1);
    {
        const UnbatchedWrites unbatched(store());
        ASSERT_TRUE(unbatched.ended());
        EXPECT_EQ(committed_entries(), 1) << "what the batch held is committed first";
        EXPECT_FALSE(store().batching());
        write(2);
        EXPECT_EQ(committed_entries(), 2);
    }
    EXPECT_TRUE(store().batching());
    write(3);
    EXPECT_EQ(committed_entries(), 2);
    EXPECT_TRUE(batch.finish());
    EXPECT_EQ(committed_entries(), 3);

    // Outside a batch there is nothing to suspend.
    const UnbatchedWrites unbatched(store());
    EXPECT_TRUE(unbatched.ended());
    EXPECT_FALSE(store().batching());
}

TEST_F(Batches, ACommitBeforeSomethingSlowKeepsTheBatchGoing) {
    store().set_batch_limits(100, std::chrono::hours(1));
    EXPECT_TRUE(store().commit_batch()) << "without a batch, nothing to do";
    StoreBatch batch(store());
    EXPECT_TRUE(store().commit_batch()) << "an empty batch, nothing to do";
    write(1);
    write(2);
    ASSERT_TRUE(store().commit_batch());
    EXPECT_EQ(committed_entries(), 2);
    EXPECT_TRUE(store().batching());
    write(3);
    EXPECT_EQ(committed_entries(), 2) << "the writes after the commit wait in the batch again";
    EXPECT_TRUE(batch.finish());
    EXPECT_EQ(committed_entries(), 3);
}

// A user's command runs on a thread of its own while a pass writes in a batch: its write is on
// disk when it returns (with what the batch held), and the batch goes on for the pass.
TEST_F(Batches, AnotherThreadsWritesAreOnDiskWhenTheyReturn) {
    store().set_batch_limits(100, std::chrono::hours(1));
    StoreBatch batch(store());
    write(1);
    std::thread([&] { write(2); }).join();
    EXPECT_EQ(committed_entries(), 2);
    EXPECT_TRUE(store().batching());
    write(3);
    EXPECT_EQ(committed_entries(), 2) << "the batch's own thread still writes in the batch";

    EXPECT_TRUE(batch.finish());
    EXPECT_EQ(committed_entries(), 3);
}

// A commit that fails (here a deferred foreign key left dangling) loses the writes of the batch
// since its last commit, whoever asked for it: answered by the batch's end, and by a commit
// before a transfer; never by another thread's write, which stands on its own.
TEST_F(Batches, ACommitThatFailsIsTheBatchsLossWhoeverAskedForIt) {
    exec("PRAGMA foreign_keys=ON");
    exec("CREATE TABLE parent(id INTEGER PRIMARY KEY)");
    exec("CREATE TABLE child(parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
    struct Case {
        const char* name;
        std::function<DbResult<>()> commit;
        bool answers_the_loss;
        int before;  // the entry written in the batch before the commit, lost
        int after;   // the entry written in the batch after it, kept
    };
    const std::vector<Case> cases = {
        {"before a transfer", [&] { return store().commit_batch(); }, true, 1, 2},
        {"another thread's write",
         [&] {
             DbResult<> written;
             std::thread([&] { written = set_config(store(), "commande", "faite"); }).join();
             return written;
         },
         false, 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store().set_batch_limits(100, std::chrono::hours(1));
        StoreBatch batch(store());
        write(c.before);
        exec("INSERT INTO child(parent_id) VALUES (7)");
        const auto asked = c.commit();
        EXPECT_EQ(asked.has_value(), !c.answers_the_loss);
        write(c.after);
        const auto finished = batch.finish();
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error().text, "FOREIGN KEY constraint failed");
        EXPECT_EQ(count("SELECT count(*) FROM child"), 0);
        const auto entry = [&](int n) {
            return count("SELECT count(*) FROM entries WHERE remote_id = 'id-" + std::to_string(n) + "'");
        };
        EXPECT_EQ(entry(c.before), 0);
        EXPECT_EQ(entry(c.after), 1);
    }
    EXPECT_EQ(get_config(store(), "commande").value(), std::optional<std::string>("faite"));
}

TEST_F(Batches, BatchesDoNotNest) {
    StoreBatch batch(store());
    const auto again = store().begin_batch();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "lot d’écritures déjà ouvert");
    EXPECT_TRUE(batch.finish());
}

TEST_F(Batches, KeptStatementsAreResetForTheirNextUseAndACallWithinACallGetsItsOwn) {
    static constexpr const char* kSelect = "SELECT remote_id FROM entries ORDER BY remote_id";
    write(1);
    write(2);
    auto done = store().with_connection([](sqlite3* db) -> DbResult<> {
        for (int use = 0; use < 2; ++use) {
            auto outer = Statement::reuse(db, kSelect);
            EXPECT_TRUE(outer);
            auto row = outer->step();
            EXPECT_TRUE(row && *row);
            EXPECT_EQ(outer->text(0), "id-1") << "a kept statement starts from its first row again";
            // Used again while the first use still runs: a statement of its own.
            auto inner = Statement::reuse(db, kSelect);
            EXPECT_TRUE(inner);
            EXPECT_NE(inner->handle(), outer->handle());
            row = inner->step();
            EXPECT_TRUE(row && *row);
            EXPECT_EQ(inner->text(0), "id-1");
            row = outer->step();
            EXPECT_TRUE(row && *row);
            EXPECT_EQ(outer->text(0), "id-2");
        }
        // Bindings do not outlive a use.
        static constexpr const char* kInsert = "INSERT INTO config(key, value) VALUES (?1, coalesce(?2, 'vide'))";
        {
            auto insert = Statement::reuse(db, kInsert);
            insert->bind(1, "a").bind(2, "valeur");
            EXPECT_TRUE(insert->run());
        }
        auto insert = Statement::reuse(db, kInsert);
        insert->bind(1, "b");
        return insert->run();
    });
    ASSERT_TRUE(done) << format_db_error(done.error());
    EXPECT_EQ(get_config(store(), "b").value(), std::optional<std::string>("vide"));
}

}  // namespace
}  // namespace zorvik::sync::fixtures
