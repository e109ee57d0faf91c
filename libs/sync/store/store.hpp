#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace zorvik::sync {

// Error of every store operation.
struct DbError {
    enum class Kind { Sqlite, RecoveryRequired, Locked, SchemaTooNew, File };

    Kind kind = Kind::Sqlite;
    // Sqlite: the library's message; RecoveryRequired: the French text; File: the I/O error's text.
    std::string text;
    // Sqlite: the extended result code; File: the errno value.
    int code = 0;
    // SchemaTooNew: the store's version.
    std::int64_t version = 0;

    static DbError sqlite(int code, std::string text) { return {Kind::Sqlite, std::move(text), code, 0}; }
    static DbError from_connection(sqlite3* db);
    static DbError recovery_required(std::string text) {
        return {Kind::RecoveryRequired, std::move(text), 0, 0};
    }
    static DbError locked() { return {Kind::Locked, {}, 0, 0}; }
    static DbError schema_too_new(std::int64_t v) { return {Kind::SchemaTooNew, {}, 0, v}; }
    static DbError file(const std::error_code& ec) { return {Kind::File, ec.message(), ec.value(), 0}; }

    bool operator==(const DbError&) const = default;
};

std::string format_db_error(const DbError& error);

template <class T = void>
using DbResult = std::expected<T, DbError>;

// Owns one SQLite connection; the statements it kept for reuse are finalised first.
struct ConnectionCloser {
    void operator()(sqlite3* db) const;
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// One SQLite connection to one store file behind one lock. Every store operation holds the
// lock for its own duration. A holder that ends abnormally (an exception escapes while the
// lock is held) poisons the store: every later operation answers `Locked` without running SQL.
//
// Batches: between `begin_batch` and `end_batch` the operations of the thread that began the
// batch run inside one open transaction, committed and opened again once it holds
// `kBatchChanges` changed rows or has been open `kBatchAge` when one of them ends, so that
// thousands of small writes cost one synchronisation to disk instead of one each. A crash loses
// at most the uncommitted part of the batch, whole operations only: what a caller writes in a
// batch must be something the next pass can do again (an entry written after its file is in
// place, say). Before anything slow that makes no store call (a transfer), the caller commits
// the batch (`commit_batch`), so that the batch never waits on it. Writes that must each be on
// disk before the caller goes on (a journal guarding file moves) run outside the batch
// (`UnbatchedWrites`). An operation that runs its own transaction (`in_transaction`) becomes a
// savepoint inside the batch, still all or nothing.
//
// The operations of every other thread (a user's command, a transfer's own thread) never join
// the batch: what the batch holds is committed first, the operation runs on its own, its writes
// on disk when it returns, and the batch goes on after it.
class SyncStore {
public:
    static constexpr std::int64_t kBatchChanges = 20'000;
    static constexpr std::chrono::milliseconds kBatchAge{1000};
    // The page cache of a batch once it has committed a full batch of rows, given back when the
    // batch ends: rows written in the thousands update an index by id in random order, which
    // a cache of SQLite's default size would read back from the file for nearly every row.
    static constexpr int kLargeBatchCacheKiB = 64 * 1024;

    explicit SyncStore(Connection connection) : connection_(std::move(connection)) {}
    SyncStore(const SyncStore&) = delete;
    SyncStore& operator=(const SyncStore&) = delete;

    // Runs `fn(sqlite3*)` under the lock. `fn` returns DbResult<T>. Inside a batch, on the
    // batch's thread, a batch that is due is committed after `fn`; a failure to commit, or a
    // transaction that SQLite itself ended on an error (a full disk, say), answers that error
    // and is answered again by `end_batch`: the writes of the batch since its last commit are
    // lost. On any other thread, `fn` runs outside the batch; a loss of the batch met meanwhile
    // is answered by `end_batch` only.
    template <class F>
    auto with_connection(F&& fn) -> std::invoke_result_t<F, sqlite3*> {
        std::unique_lock lock(mutex_);
        if (poisoned_.load()) {
            lock.unlock();
            return std::unexpected(DbError::locked());
        }
        try {
            if (batching_ && std::this_thread::get_id() != batch_thread_) {
                std::optional<DbError> lost = close_batch_transaction();
                auto result = std::forward<F>(fn)(connection_.get());
                open_batch_transaction(lost);
                if (lost && !batch_lost_) batch_lost_ = std::move(lost);
                return result;
            }
            auto result = std::forward<F>(fn)(connection_.get());
            if (batching_) {
                if (auto kept = keep_batch(false); !kept && result) return std::unexpected(std::move(kept.error()));
            }
            return result;
        } catch (...) {
            // The connection may be in the middle of a statement or a transaction: nobody
            // may use it again during this run.
            poisoned_.store(true);
            return std::unexpected(DbError::locked());
        }
    }

    bool poisoned() const { return poisoned_.load(); }
    // Marks the store unusable for the rest of the run; used when a holder fails in a way that
    // leaves the connection in an unknown state.
    void poison() { poisoned_.store(true); }

    // Opens a batch (a write transaction). Batches do not nest.
    DbResult<> begin_batch();
    // Commits what the batch holds and ends it; answers a loss met since the batch began.
    // Without an open batch, nothing.
    DbResult<> end_batch();
    // Commits what the open batch holds now and goes on with the batch, as its age would; for a
    // caller about to start something slow that makes no store call. A failure is answered here
    // and again by `end_batch`. Without an open batch, or with nothing in it, nothing.
    DbResult<> commit_batch();
    bool batching() const { return batching_.load(); }
    // When a batch commits (the defaults above); smaller ones let tests see batches end.
    void set_batch_limits(std::int64_t changes, std::chrono::milliseconds age) {
        batch_changes_ = changes;
        batch_age_ = age;
    }

private:
    // Under the lock: commits when due (or when `now`), then opens the next transaction.
    DbResult<> keep_batch(bool now);
    // Under the lock: ends the batch's open transaction, committing what it holds; answers the
    // loss when the commit fails or SQLite had already ended the transaction.
    std::optional<DbError> close_batch_transaction();
    // Under the lock, while batching: opens the batch's next transaction, counting its age and
    // rows from now. When it cannot be opened, the batch ends there (the writes that follow go
    // one by one) and `failure`, when still empty, holds why.
    void open_batch_transaction(std::optional<DbError>& failure);

    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    Connection connection_;
    std::atomic<bool> batching_{false};
    // The thread that began the batch: only its operations join it.
    std::thread::id batch_thread_;
    std::int64_t batch_changes_ = kBatchChanges;
    std::chrono::milliseconds batch_age_ = kBatchAge;
    std::int64_t batch_start_changes_ = 0;
    std::chrono::steady_clock::time_point batch_started_{};
    std::optional<DbError> batch_lost_;
    bool large_cache_ = false;
};

// A batch of the store's writes for the life of a scope: `finish` ends it and answers the
// batch's outcome; a scope left without `finish` (an early failure) still commits what the
// batch holds, as the writes would have been one by one.
class StoreBatch {
public:
    explicit StoreBatch(SyncStore& store);
    StoreBatch(const StoreBatch&) = delete;
    StoreBatch& operator=(const StoreBatch&) = delete;
    ~StoreBatch();

    // The outcome of `begin_batch`, also answered by `finish`.
    const DbResult<>& begun() const { return begun_; }
    DbResult<> finish();

private:
    SyncStore& store_;
    DbResult<> begun_;
    bool open_ = false;
};

// Suspends the store's open batch for the life of a scope, for writes that must each reach the
// disk before the caller goes on: what the batch holds is committed first, and a new batch is
// opened at the end of the scope.
class UnbatchedWrites {
public:
    explicit UnbatchedWrites(SyncStore& store);
    UnbatchedWrites(const UnbatchedWrites&) = delete;
    UnbatchedWrites& operator=(const UnbatchedWrites&) = delete;
    ~UnbatchedWrites();

    // The outcome of ending the batch (nothing when none was open).
    const DbResult<>& ended() const { return ended_; }

private:
    SyncStore& store_;
    bool resume_ = false;
    DbResult<> ended_;
};

using StorePtr = std::shared_ptr<SyncStore>;

// Opens (and when absent or empty, creates) a store at schema version 1. Never resets,
// truncates or recreates an existing store.
DbResult<StorePtr> open_store(const std::filesystem::path& path);

// Full write-ahead-log checkpoint, under the store's lock. A checkpoint that another
// connection's reader or writer kept from copying the whole log into the store file fails
// (`Sqlite`, code SQLITE_BUSY), after the store's busy timeout.
DbResult<> checkpoint_wal(SyncStore& store);

// Copies a store into a new file with "VACUUM INTO"; errors are always `Sqlite`.
DbResult<> backup_store_to(const std::filesystem::path& source, const std::filesystem::path& destination);

// Sets the pragma user_version to 1.
DbResult<> set_user_version(sqlite3* db);

// Ends a failed transaction: rolls back when still inside one, ignoring the rollback's own failure.
void rollback_quietly(sqlite3* db);
// Commits; when the commit leaves the connection inside the transaction, rolls back quietly.
// Returns the result of COMMIT.
DbResult<> commit_or_rollback(sqlite3* db);

// Executes SQL text without parameters (one or more statements).
DbResult<> exec_batch(sqlite3* db, const char* sql);

// Ends a failed savepoint: everything since "SAVEPOINT step" is undone, the enclosing
// transaction goes on (when SQLite has not already ended it), failures of its own ignored.
void rollback_savepoint_quietly(sqlite3* db);

// Runs `fn(db)` inside "BEGIN DEFERRED" … COMMIT; the first failure rolls back and is returned.
// Inside an open transaction (a batch of the store) the same holds for a savepoint: all of
// `fn`'s changes, or none.
template <class F>
auto in_transaction(sqlite3* db, F&& fn) -> std::invoke_result_t<F, sqlite3*> {
    const bool nested = sqlite3_get_autocommit(db) == 0;
    if (auto begun = exec_batch(db, nested ? "SAVEPOINT step" : "BEGIN DEFERRED"); !begun) {
        return std::unexpected(begun.error());
    }
    auto result = std::forward<F>(fn)(db);
    if (!result) {
        if (nested) rollback_savepoint_quietly(db);
        else rollback_quietly(db);
        return result;
    }
    if (nested) {
        if (auto released = exec_batch(db, "RELEASE step"); !released) {
            rollback_savepoint_quietly(db);
            return std::unexpected(released.error());
        }
        return result;
    }
    if (auto committed = commit_or_rollback(db); !committed) {
        return std::unexpected(committed.error());
    }
    return result;
}

// A prepared statement with numbered parameters ("?1", "?2", …).
class Statement {
public:
    static DbResult<Statement> prepare(sqlite3* db, std::string_view sql);
    // The connection's kept statement for `sql`, prepared at its first use and handed back
    // reset, its bindings cleared, when this object ends: for the statements a pass runs once
    // per item, whose preparation would cost more than running them. `sql` is a text that lives
    // as long as the program (a constant); it is told apart by its address. A kept statement
    // already in use (a call within a call) gives a prepared one of its own.
    static DbResult<Statement> reuse(sqlite3* db, const char* sql);

    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;

    // Binding: parameters are numbered from 1; an empty optional binds SQL null.
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind_null(int index);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind_null(index);
    }

    // Steps once: true when a row is available, false when done.
    DbResult<bool> step();
    // Steps until done; for statements that answer no rows.
    DbResult<> run();
    DbResult<> reset();

    bool is_null(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optional_text(int column) const;
    std::int64_t int64(int column) const;
    std::optional<std::int64_t> optional_int64(int column) const;

    sqlite3_stmt* handle() const { return stmt_.get(); }

private:
    // Finalises the statement, or hands a kept one back to its connection.
    struct Finalizer {
        bool* in_use = nullptr;  // the kept statement's flag; none for a statement of its own
        void operator()(sqlite3_stmt* s) const;
    };
    Statement(sqlite3* db, sqlite3_stmt* stmt, bool* kept_in_use = nullptr)
        : db_(db), stmt_(stmt, Finalizer{kept_in_use}) {}

    sqlite3* db_ = nullptr;
    std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
    int bind_error_ = SQLITE_OK;
};

}  // namespace zorvik::sync
