#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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

// Owns one SQLite connection.
struct ConnectionCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// One SQLite connection to one store file behind one lock. Every store operation holds the
// lock for its own duration. A holder that ends abnormally (an exception escapes while the
// lock is held) poisons the store: every later operation answers `Locked` without running SQL.
class SyncStore {
public:
    explicit SyncStore(Connection connection) : connection_(std::move(connection)) {}
    SyncStore(const SyncStore&) = delete;
    SyncStore& operator=(const SyncStore&) = delete;

    // Runs `fn(sqlite3*)` under the lock. `fn` returns DbResult<T>.
    template <class F>
    auto with_connection(F&& fn) -> std::invoke_result_t<F, sqlite3*> {
        std::unique_lock lock(mutex_);
        if (poisoned_.load()) {
            lock.unlock();
            return std::unexpected(DbError::locked());
        }
        try {
            return std::forward<F>(fn)(connection_.get());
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

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    Connection connection_;
};

using StorePtr = std::shared_ptr<SyncStore>;

// Opens (and when absent or empty, creates) a store at schema version 1. Never resets,
// truncates or recreates an existing store.
DbResult<StorePtr> open_store(const std::filesystem::path& path);

// Full write-ahead-log checkpoint, under the store's lock.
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

// Runs `fn(db)` inside "BEGIN DEFERRED" … COMMIT; the first failure rolls back and is returned.
template <class F>
auto in_transaction(sqlite3* db, F&& fn) -> std::invoke_result_t<F, sqlite3*> {
    if (auto begun = exec_batch(db, "BEGIN DEFERRED"); !begun) {
        return std::unexpected(begun.error());
    }
    auto result = std::forward<F>(fn)(db);
    if (!result) {
        rollback_quietly(db);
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
    struct Finalizer {
        void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
    };
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

    sqlite3* db_ = nullptr;
    std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
    int bind_error_ = SQLITE_OK;
};

}  // namespace zorvik::sync
