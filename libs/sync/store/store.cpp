/*
 * Opens, creates, checkpoints and copies the SQLite store, and supplies the statements,
 * transactions and write batches that work on it. Opening goes from a look at the path to a
 * read-only probe and only then to a writable connection, whose schema is created when its version
 * is 0. A batch keeps one transaction open across many writes; `keep_batch` commits it and starts
 * the next when it is full or old, and the first loss is held for `end_batch`. Reusable statements
 * live in a table shared by all connections and are finalized before their connection closes.
 */
#include "sync/store/store.hpp"

#include "sync/root/utf8_text.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace zorvik::sync {

namespace {

// How long SQLite keeps retrying a locked database before a call fails as busy.
constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kNotOrdinaryText =
    "Base locale non ordinaire. Conservez la base et le miroir ; une récupération est requise avant reprise.";
constexpr const char* kEmptyBesideWalText =
    "Base locale vide à côté d’un journal WAL non vide : ce n’est pas une création interrompue. "
    "Conservez la base et ses fichiers WAL/SHM ; une récupération est requise avant reprise.";

// Turns whatever stopped the probe, even a lock that lasted too long, into the recovery-required
// kind, so that `open_store` stops before it writes anything.
DbError probe_failure(std::string_view detail) {
    return DbError::recovery_required(
        fmt::format("La base locale ne peut pas être validée ({}). Conservez la base, ses fichiers WAL/SHM et "
                    "le miroir ; aucune réinitialisation automatique n’est autorisée.",
                    detail));
}

// The schema, statement by statement. Every creation is conditional so that the batch also
// completes a store holding only part of it.
constexpr const char* kSchemaBatch[] = {
    R"(CREATE TABLE IF NOT EXISTS entries (
    remote_id TEXT PRIMARY KEY,
    item_type TEXT NOT NULL CHECK (item_type IN ('file', 'folder')),
    parent_remote_id TEXT,
    name TEXT NOT NULL,
    rel_path TEXT NOT NULL UNIQUE,
    size_bytes INTEGER,
    remote_updated_at TEXT NOT NULL,
    remote_hash TEXT,
    local_mtime_ns INTEGER,
    local_size INTEGER,
    local_hash TEXT,
    status TEXT NOT NULL DEFAULT 'synced'
        CHECK (status IN ('synced', 'pending_up', 'pending_down', 'conflict', 'error', 'ignored')),
    last_error TEXT,
    updated_at_local TEXT NOT NULL DEFAULT (datetime('now'))
))",
    "CREATE INDEX IF NOT EXISTS idx_entries_parent ON entries(parent_remote_id)",
    "CREATE INDEX IF NOT EXISTS idx_entries_status ON entries(status)",
    R"(CREATE TABLE IF NOT EXISTS pending_remote (
    remote_id TEXT PRIMARY KEY,
    item_json TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
    // A table of older stores that nothing uses.
    "DROP TABLE IF EXISTS ops_queue",
    R"(CREATE TABLE IF NOT EXISTS upload_sessions (
    upload_id TEXT PRIMARY KEY,
    rel_path TEXT NOT NULL,
    total_size INTEGER NOT NULL,
    part_size INTEGER NOT NULL,
    parts_done TEXT NOT NULL DEFAULT '[]',
    file_hash TEXT,
    expires_at TEXT NOT NULL
))",
    // Older stores allowed several sessions for one path: keep the newest of each.
    "DELETE FROM upload_sessions WHERE rowid NOT IN (SELECT MAX(rowid) FROM upload_sessions GROUP BY rel_path)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_upload_sessions_path ON upload_sessions(rel_path)",
    R"(CREATE TABLE IF NOT EXISTS config (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS activity_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL,
    action TEXT NOT NULL,
    rel_path TEXT NOT NULL,
    direction TEXT,
    detail TEXT
))",
};

// Returns the first column of the first row; no row is an error. The statement is finalized on
// return, so it leaves no read open on the connection for what runs next.
DbResult<std::int64_t> read_int(sqlite3* db, const char* sql) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(DbError::sqlite(SQLITE_ERROR, "no row"));
    return stmt->int64(0);
}

// `Missing` makes `open_store` skip the probe, whose read-only open would fail on an absent file.
enum class PathKind { Missing, Create, Probe };

// Step 1 of opening: look at the path and its "-wal" companion without following links.
DbResult<PathKind> examine_store_path(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return PathKind::Missing;
        return std::unexpected(DbError::file(std::error_code(errno, std::generic_category())));
    }
    // `lstat` describes the link itself, so even a link to a sound store is refused.
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
        return std::unexpected(DbError::recovery_required(kNotOrdinaryText));
    }
    // A file with content is probed whatever its log holds. The log matters only for an empty
    // file, below.
    if (st.st_size > 0) return PathKind::Probe;

    std::string wal = path.string() + "-wal";
    struct stat wst {};
    // A log that cannot be examined counts as non-empty, since nothing shows that it is empty. An
    // empty file with no log or an empty one goes on to the probe, which accepts it as a store not
    // yet created.
    if (::lstat(wal.c_str(), &wst) != 0) {
        if (errno == ENOENT) return PathKind::Probe;
        return std::unexpected(DbError::recovery_required(kEmptyBesideWalText));
    }
    if (wst.st_size > 0) return std::unexpected(DbError::recovery_required(kEmptyBesideWalText));
    return PathKind::Probe;
}

// Steps 2 to 6: a read-only look that must find a sound store of ours (or no schema at all).
DbResult<> probe_store(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // Owned before the result is tested, because SQLite usually hands out a handle even when
    // opening fails, and that handle must be closed too.
    Connection probe(raw);
    if (rc != SQLITE_OK) {
        return std::unexpected(probe_failure(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);

    auto check = Statement::prepare(raw, "PRAGMA quick_check");
    if (!check) return std::unexpected(probe_failure(check.error().text));
    auto row = check->step();
    if (!row) return std::unexpected(probe_failure(row.error().text));
    // `quick_check` gives the single row "ok" for a sound database and otherwise one row per
    // problem, so the first row decides.
    if (!*row || check->is_null(0) || check->text(0) != "ok") {
        return std::unexpected(probe_failure("Query is not read-only"));
    }

    auto version = read_int(raw, "PRAGMA user_version");
    if (!version) return std::unexpected(probe_failure(version.error().text));
    auto objects = read_int(raw, "SELECT count(*) FROM sqlite_schema");
    if (!objects) return std::unexpected(probe_failure(objects.error().text));

    // An empty database file reads as version 0 with no objects, and the schema is created later.
    // Version 0 with some objects must still pass the table checks below.
    if (*version == 0 && *objects == 0) return {};
    // Preparing is enough: SQLite resolves table and column names at that point, so a missing one
    // fails without a step. A version that is too new is not judged here but in `open_store`.
    for (const char* sql : {"SELECT key, value FROM config LIMIT 0", "SELECT remote_id, rel_path FROM entries LIMIT 0"}) {
        auto stmt = Statement::prepare(raw, sql);
        if (!stmt) return std::unexpected(probe_failure(stmt.error().text));
    }
    return {};
}

// All statements and the version number share one transaction. If creation is interrupted, the
// version is still 0 and the next opening runs the whole batch again.
DbResult<> create_schema(sqlite3* db) {
    if (auto begun = exec_batch(db, "BEGIN IMMEDIATE"); !begun) return begun;
    for (const char* sql : kSchemaBatch) {
        if (auto done = exec_batch(db, sql); !done) {
            // A ROLLBACK that fails here is reported in place of the statement's own error; the
            // paths below keep the first error.
            if (auto rolled = exec_batch(db, "ROLLBACK"); !rolled) return rolled;
            return done;
        }
    }
    if (auto versioned = set_user_version(db); !versioned) {
        rollback_quietly(db);
        return versioned;
    }
    if (auto committed = exec_batch(db, "COMMIT"); !committed) {
        rollback_quietly(db);
        return committed;
    }
    return {};
}

}  // namespace

// Reads the connection's last error, so it has to be called before anything else runs on that
// connection.
DbError DbError::from_connection(sqlite3* db) {
    return sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

std::string format_db_error(const DbError& error) {
    switch (error.kind) {
        case DbError::Kind::Sqlite:
            return fmt::format("sqlite: {}", error.text);
        case DbError::Kind::RecoveryRequired:
            return fmt::format("RECOVERY_REQUIRED: {}", error.text);
        case DbError::Kind::Locked:
            return "db verrouillée";
        case DbError::Kind::SchemaTooNew:
            return fmt::format("version de base trop récente : {}", error.version);
        case DbError::Kind::File:
            return fmt::format("fichier de base : {}", error.text);
    }
    return {};
}

// The order matters: path and probe come before any directory or file is created, so a refused
// store is left as it was found. The result owns the connection.
DbResult<StorePtr> open_store(const std::filesystem::path& path) {
    auto kind = examine_store_path(path);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == PathKind::Probe) {
        if (auto probed = probe_store(path); !probed) return std::unexpected(probed.error());
    }

    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(DbError::file(ec));
    }

    sqlite3* raw = nullptr;
    // NOMUTEX turns off SQLite's own lock on the connection, so use from several threads must be
    // serialized by the store's lock.
    int rc = sqlite3_open_v2(path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    Connection db(raw);
    if (rc != SQLITE_OK) {
        return std::unexpected(raw ? DbError::from_connection(raw) : DbError::sqlite(rc, sqlite3_errstr(rc)));
    }
    sqlite3_extended_result_codes(raw, 1);

    auto version = read_int(raw, "PRAGMA user_version");
    if (!version) return std::unexpected(version.error());
    // Refused before the journal mode or the schema is touched, so a store of a newer version is
    // not altered. The limit goes with the number written by `set_user_version`.
    if (*version > 1) return std::unexpected(DbError::schema_too_new(*version));

    if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) {
        return std::unexpected(DbError::from_connection(raw));
    }
    // Has to precede `create_schema`, because SQLite cannot switch to WAL inside a transaction.
    if (auto wal = exec_batch(raw, "PRAGMA journal_mode=WAL"); !wal) return std::unexpected(wal.error());

    if (*version == 0) {
        if (auto created = create_schema(raw); !created) return std::unexpected(created.error());
    }
    return std::make_shared<SyncStore>(std::move(db));
}

DbResult<> checkpoint_wal(SyncStore& store) {
    return store.with_connection([](sqlite3* db) -> DbResult<> {
        // One row: whether a reader or a writer kept the checkpoint from finishing (1), the
        // log's pages, and how many of them reached the store file.
        auto stmt = Statement::prepare(db, "PRAGMA wal_checkpoint(FULL)");
        if (!stmt) return std::unexpected(stmt.error());
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        // A row of 1, 40, 25 means the checkpoint was held up with 25 of 40 pages copied. The
        // statement itself succeeds in that case, so the first column has to be tested.
        if (*row && stmt->int64(0) != 0) {
            return std::unexpected(DbError::sqlite(
                SQLITE_BUSY, fmt::format("point de contrôle du journal WAL incomplet, une autre connexion lit ou écrit la base : "
                                         "{} pages sur {} recopiées",
                                         stmt->int64(2), stmt->int64(1))));
        }
        return {};
    });
}

// VACUUM INTO writes a compacted, consistent copy that includes what is committed but still in the
// log, and the source is opened read-only. SQLite refuses a destination that already exists and is
// not empty.
DbResult<> backup_store_to(const std::filesystem::path& source, const std::filesystem::path& destination) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(source.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    Connection db(raw);
    if (rc != SQLITE_OK) {
        return std::unexpected(raw ? DbError::from_connection(raw) : DbError::sqlite(rc, sqlite3_errstr(rc)));
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    // Linux paths are bytes: invalid UTF-8 becomes U+FFFD as the path is turned into text.
    const std::string dest = utf8_lossy(destination.string());
    auto stmt = Statement::prepare(raw, "VACUUM INTO ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, dest);
    return stmt->run();
}

DbResult<> set_user_version(sqlite3* db) {
    return exec_batch(db, fmt::format("PRAGMA {}={}", "user_version", 1).c_str());
}

// Autocommit is off only while a transaction is open. SQLite may already have ended it on an
// error, and a ROLLBACK would then fail. The result is dropped so that the caller can report its
// first error.
void rollback_quietly(sqlite3* db) {
    if (sqlite3_get_autocommit(db) == 0) {
        (void)exec_batch(db, "ROLLBACK");
    }
}

// Works on the savepoint named `step`. ROLLBACK TO undoes its writes but leaves it on the stack,
// so RELEASE must follow; a transaction around it stays open.
void rollback_savepoint_quietly(sqlite3* db) {
    if (sqlite3_get_autocommit(db) == 0) {
        (void)exec_batch(db, "ROLLBACK TO step");
        (void)exec_batch(db, "RELEASE step");
    }
}

DbResult<> SyncStore::begin_batch() {
    return with_connection([&](sqlite3* db) -> DbResult<> {
        // Batches do not nest: a second one would end the first when it closes.
        if (batching_) return std::unexpected(DbError::sqlite(SQLITE_MISUSE, "lot d’écritures déjà ouvert"));
        // The write lock is taken at once: a batch never has to wait for it halfway.
        if (auto begun = exec_batch(db, "BEGIN IMMEDIATE"); !begun) return begun;
        batching_ = true;
        batch_thread_ = std::this_thread::get_id();
        batch_lost_.reset();
        // SQLite counts changes from the opening of the connection, so the size of a batch is the
        // difference from this mark.
        batch_start_changes_ = sqlite3_total_changes64(db);
        batch_started_ = std::chrono::steady_clock::now();
        return {};
    });
}

// Commits the batch's transaction and returns the failure, if any. It takes no lock itself;
// `commit_batch` and `end_batch` already hold it when they get here. No transaction is meant to be
// open afterwards, as `open_batch_transaction` starts a new one.
std::optional<DbError> SyncStore::close_batch_transaction() {
    sqlite3* db = connection_.get();
    if (sqlite3_get_autocommit(db) != 0) {
        // SQLite ended the transaction on an error of its own: its writes are gone.
        return DbError::sqlite(SQLITE_ABORT, "lot d’écritures annulé par SQLite");
    }
    // The cache is enlarged only once a batch has reached its change limit; batches closed
    // earlier, by age or on request, keep the default. A negative `cache_size` is a size in KiB.
    if (!large_cache_ && sqlite3_total_changes64(db) - batch_start_changes_ >= batch_changes_) {
        // A failure leaves the cache as it was: slower, nothing else.
        large_cache_ =
            exec_batch(db, fmt::format("PRAGMA cache_size=-{}", kLargeBatchCacheKiB).c_str()).has_value();
    }
    std::optional<DbError> failure;
    if (auto committed = commit_or_rollback(db); !committed) failure = committed.error();
    // The pages of the batch just committed are on disk: the large cache keeps only those of
    // the batch being written, not a copy of the whole store.
    if (large_cache_) sqlite3_db_release_memory(db);
    return failure;
}

// Starts the next transaction unless the batch is ending. `failure` may already hold the commit's
// error, which then wins over a failed BEGIN.
void SyncStore::open_batch_transaction(std::optional<DbError>& failure) {
    if (!batching_) return;
    sqlite3* db = connection_.get();
    if (auto begun = exec_batch(db, "BEGIN IMMEDIATE"); !begun) {
        // Nothing is open: the operations that follow write one by one, as outside a batch.
        batching_ = false;
        if (!failure) failure = begun.error();
    }
    batch_start_changes_ = sqlite3_total_changes64(db);
    batch_started_ = std::chrono::steady_clock::now();
}

// Without `now`, the batch goes on until it has enough changes or is old enough. If
// `batch_changes_` were 1000 and the mark 5000, a count of 5999 would leave only the age to
// decide, and 6000 would commit. When SQLite has already ended the transaction, the first test
// fails and the loss is reported at once.
DbResult<> SyncStore::keep_batch(bool now) {
    sqlite3* db = connection_.get();
    if (!now && sqlite3_get_autocommit(db) == 0) {
        const bool full = sqlite3_total_changes64(db) - batch_start_changes_ >= batch_changes_;
        if (!full && std::chrono::steady_clock::now() - batch_started_ < batch_age_) return {};
    }
    std::optional<DbError> failure = close_batch_transaction();
    open_batch_transaction(failure);
    if (!failure) return {};
    // Keeps the first loss for `end_batch`, even when later transactions of the same batch
    // succeed.
    if (!batch_lost_) batch_lost_ = failure;
    return std::unexpected(std::move(*failure));
}

DbResult<> SyncStore::commit_batch() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) return std::unexpected(DbError::locked());
    if (!batching_) return {};
    sqlite3* db = connection_.get();
    // A batch without changes has nothing to commit, so its transaction simply stays open.
    if (sqlite3_get_autocommit(db) == 0 && sqlite3_total_changes64(db) == batch_start_changes_) return {};
    return keep_batch(true);
}

// Commits what is left and reports the first loss of the whole batch, including one from an
// earlier transaction. With no batch open it commits nothing, but still restores the cache and
// hands over a pending loss.
DbResult<> SyncStore::end_batch() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) return std::unexpected(DbError::locked());
    const bool open = batching_;
    // Cleared before `keep_batch`, so that `open_batch_transaction` does not start another
    // transaction after the last commit. The ignored result is not lost: `keep_batch` stores it in
    // `batch_lost_`.
    batching_ = false;
    if (open) (void)keep_batch(true);
    if (large_cache_) {
        // Back to SQLite's default size, and the memory of the pages beyond it handed back.
        (void)exec_batch(connection_.get(), "PRAGMA cache_size=-2000");
        sqlite3_db_release_memory(connection_.get());
        large_cache_ = false;
    }
    // The exchange empties the field, so a loss is reported once.
    if (auto lost = std::exchange(batch_lost_, std::nullopt)) return std::unexpected(std::move(*lost));
    return {};
}

// If the batch cannot begin, `open_` stays false: the destructor does nothing and `finish` returns
// the error.
StoreBatch::StoreBatch(SyncStore& store) : store_(store), begun_(store.begin_batch()) { open_ = begun_.has_value(); }

// Leaving the scope commits the batch rather than undoing it, and drops any failure. Call `finish`
// to learn of one.
StoreBatch::~StoreBatch() {
    if (open_) (void)store_.end_batch();
}

DbResult<> StoreBatch::finish() {
    if (!open_) return begun_;
    // Cleared first so that the destructor does not end the batch again. A second `finish` returns
    // the result of the beginning, not that of the end.
    open_ = false;
    return store_.end_batch();
}

// Ends a running batch for the lifetime of this object and keeps the outcome in `ended_`. That
// initializer reads `resume_`, so `resume_` must be declared before it in the class.
UnbatchedWrites::UnbatchedWrites(SyncStore& store)
    : store_(store), resume_(store.batching()), ended_(resume_ ? store.end_batch() : DbResult<>()) {}

UnbatchedWrites::~UnbatchedWrites() {
    // A batch that cannot be opened again leaves the rest of the writes one by one.
    if (resume_) (void)store_.begin_batch();
}

// A COMMIT that fails as busy leaves the transaction open, and the next BEGIN would then fail; the
// rollback prevents that. The commit's error is captured first and is what the caller gets.
DbResult<> commit_or_rollback(sqlite3* db) {
    auto committed = exec_batch(db, "COMMIT");
    if (sqlite3_get_autocommit(db) == 0) rollback_quietly(db);
    return committed;
}

// Runs one or more statements and discards their rows.
DbResult<> exec_batch(sqlite3* db, const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // Copied before the message is freed. SQLite may leave the message null, in which case the
        // general text for the code is used.
        std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return std::unexpected(DbError::sqlite(sqlite3_extended_errcode(db), std::move(text)));
    }
    return {};
}

namespace {

// The statements each open connection keeps for reuse, by the address of their text. A
// connection is used under its store's lock only, so the flags need no lock of their own; the
// table itself is shared by every connection of the program.
struct KeptStatement {
    // Null until the first `reuse` of this text, and again after a failed preparation.
    sqlite3_stmt* stmt = nullptr;
    // Set while a `Statement` from `reuse` holds the handle, and cleared by its `Finalizer`.
    bool in_use = false;
};
// Guards the table's structure only; it is not held while a statement is prepared or run.
std::mutex kept_mutex;
// The inner key is the address, not the characters. A text given to `reuse` must therefore stay
// unchanged at its address, as a string literal does; a buffer refilled with other SQL would get
// the old statement back.
std::unordered_map<sqlite3*, std::unordered_map<const char*, KeptStatement>> kept_statements;

}  // namespace

void ConnectionCloser::operator()(sqlite3* db) const {
    {
        // Finalized before the close, since `sqlite3_close_v2` would keep the connection alive
        // while statements remain. The entry must go too: a later connection may get the same
        // address and would find dead handles. No `Statement` from `reuse` may outlive this, as
        // its flag lies in the entry.
        const std::lock_guard lock(kept_mutex);
        if (const auto kept = kept_statements.find(db); kept != kept_statements.end()) {
            for (auto& [sql, statement] : kept->second) sqlite3_finalize(statement.stmt);
            kept_statements.erase(kept);
        }
    }
    sqlite3_close_v2(db);
}

// A statement from `prepare` has no flag and is finalized. A kept one is reset, which ends its
// read, and its bindings are cleared so that the next user does not inherit old values.
void Statement::Finalizer::operator()(sqlite3_stmt* s) const {
    if (in_use == nullptr) {
        sqlite3_finalize(s);
        return;
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    *in_use = false;
}

// Hands out the kept statement for this text, preparing it on first use. The returned object only
// borrows the handle, which stays in the table until the connection closes.
DbResult<Statement> Statement::reuse(sqlite3* db, const char* sql) {
    KeptStatement* kept = nullptr;
    {
        const std::lock_guard lock(kept_mutex);
        kept = &kept_statements[db][sql];  // elements of an unordered map stay where they are
    }
    // The same text is already running further up, for instance in a loop over its rows. Sharing
    // the handle would disturb that run, so this caller gets a one-off statement.
    if (kept->in_use) return prepare(db, sql);
    if (kept->stmt == nullptr) {
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &kept->stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(kept->stmt);
            kept->stmt = nullptr;
            return std::unexpected(DbError::from_connection(db));
        }
    }
    kept->in_use = true;
    return Statement(db, kept->stmt, &kept->in_use);
}

// The length is passed along, so the text need not end in a null byte. Only its first statement is
// compiled.
DbResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(DbError::from_connection(db));
    }
    return Statement(db, stmt);
}

// SQLite copies the text, so the caller's buffer may go at once. Indexes start at 1, and a view
// whose data pointer is null binds NULL, not an empty text. The first failed binding is remembered
// and returned by `step`, which lets calls be chained unchecked.
Statement& Statement::bind(int index, std::string_view value) {
    int rc = sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_.get(), index, value);
    if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
    return *this;
}

Statement& Statement::bind_null(int index) {
    int rc = sqlite3_bind_null(stmt_.get(), index);
    if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
    return *this;
}

// True means a row is ready to read, false that the statement has finished. After a failed binding
// it is not run at all, so no write happens with a parameter missing.
DbResult<bool> Statement::step() {
    if (bind_error_ != SQLITE_OK) return std::unexpected(DbError::sqlite(bind_error_, sqlite3_errstr(bind_error_)));
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(DbError::from_connection(db_));
}

// Steps to the end because a statement may yield rows before it is done; they are discarded.
DbResult<> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
    }
}

// Makes the statement ready for new bindings. After a failed step, `sqlite3_reset` gives that
// error again, and the call returns it with the bindings still in place.
DbResult<> Statement::reset() {
    if (sqlite3_reset(stmt_.get()) != SQLITE_OK) return std::unexpected(DbError::from_connection(db_));
    sqlite3_clear_bindings(stmt_.get());
    bind_error_ = SQLITE_OK;
    return {};
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL; }

// The length is taken after the text, which may have been converted, and it keeps embedded null
// bytes. NULL comes back as an empty string; `optional_text` tells the two apart.
std::string Statement::text(int column) const {
    const unsigned char* p = sqlite3_column_text(stmt_.get(), column);
    int n = sqlite3_column_bytes(stmt_.get(), column);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Statement::optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}

// Converts where needed: NULL and text that does not start with a number read as 0. The strict
// readers check the type first.
std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

std::optional<std::int64_t> Statement::optional_int64(int column) const {
    if (is_null(column)) return std::nullopt;
    return int64(column);
}

}  // namespace zorvik::sync
