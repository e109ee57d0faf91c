/*
 * Keeps text settings and a capped activity journal in the store's SQLite database. Each access
 * runs inside `with_connection`, and failures travel back as errors from the first step that meets
 * them. Very large settings can be compared without loading them: `config_equals` finds the row,
 * opens a handle on its value and lets the caller's callback push expected text through a
 * `ConfigValueReader`. Journal writes append a row and then trim the oldest, and the deduplicating
 * variant first looks up the newest matching row.
 */
#include "sync/store/settings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sync/store/row_values.hpp"

namespace zorvik::sync {

namespace {

// A bad binding needs no check here, since `Statement` remembers it and `run` returns it. A failed
// insert returns before the trim.
DbResult<> insert_activity(sqlite3* db, std::string_view action, std::string_view rel_path,
                           std::optional<std::string_view> direction, std::optional<std::string_view> detail) {
    auto insert = Statement::reuse(db,
                                     "INSERT INTO activity_log(ts, action, rel_path, direction, detail) "
                                     "VALUES (datetime('now'), ?1, ?2, ?3, ?4)");
    if (!insert) return std::unexpected(insert.error());
    insert->bind(1, action).bind(2, rel_path).bind(3, direction).bind(4, detail);
    if (auto done = insert->run(); !done) return done;

    // Every row older than the newest `kActivityRowsKept` goes: the bound is found by stepping
    // back that many ids from the newest, and the rows below it are one range of ids. Below the
    // cap there is no bound and nothing to delete.
    auto trim = Statement::reuse(db,
                                   "DELETE FROM activity_log WHERE id <= "
                                   "(SELECT id FROM activity_log ORDER BY id DESC LIMIT 1 OFFSET ?1)");
    if (!trim) return std::unexpected(trim.error());
    // With ids 1 to 501 and 500 rows kept, stepping back 500 from id 501 lands on id 1; that row
    // goes and ids 2 to 501 stay. Gaps in the ids do no harm, because the offset counts rows.
    trim->bind(1, kActivityRowsKept);
    return trim->run();
}

}  // namespace

DbResult<std::optional<std::string>> get_config(SyncStore& store, std::string_view key) {
    return store.with_connection([&](sqlite3* db) -> DbResult<std::optional<std::string>> {
        auto stmt = Statement::reuse(db, "SELECT value FROM config WHERE key = ?1");
        if (!stmt) return std::unexpected(stmt.error());
        stmt->bind(1, key);
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<std::string>();
        // A column declared TEXT still stores a blob as a blob, so the strict reader can fail
        // here.
        auto value = column_text(*stmt, 0);
        if (!value) return std::unexpected(value.error());
        return std::optional<std::string>(std::move(*value));
    });
}

DbResult<> set_config(SyncStore& store, std::string_view key, std::string_view value) {
    return store.with_connection([&](sqlite3* db) -> DbResult<> {
        auto stmt = Statement::reuse(db,
                                     "INSERT INTO config(key, value) VALUES (?1, ?2) "
                                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        if (!stmt) return std::unexpected(stmt.error());
        stmt->bind(1, key);
        // The value is bound where it lies, not copied: some are tens of megabytes, and the
        // statement ends before this call does.
        if (const int rc = sqlite3_bind_text64(stmt->handle(), 2, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
            rc != SQLITE_OK) {
            // This binding bypasses `Statement::bind`, so `step` would not know of its failure; it
            // has to be returned here.
            return std::unexpected(DbError::from_connection(db));
        }
        return stmt->run();
    });
}

// The chunk is capped at the value's size and is at least 1, so the buffer is never empty and a
// chunk of 0 cannot stall the refill loop. Buffer and `chunk_bytes_` use the same expression,
// which keeps every read within the buffer.
ConfigValueReader::ConfigValueReader(sqlite3_blob* blob, std::size_t size, std::size_t chunk_bytes)
    : blob_(blob),
      buffer_(new char[std::max<std::size_t>(std::min(chunk_bytes, size), 1)]),
      chunk_bytes_(std::max<std::size_t>(std::min(chunk_bytes, size), 1)),
      size_(size) {}

// Matches what is left in the buffer, refills it when it runs out, and repeats until the piece is
// used up. With chunks of 4, the value "abcdef" and the piece "abcde": "abcd" matches, a refill
// brings "ef", "e" matches and `at_` stops at 1 of 2. After a false answer the position may lie
// inside the piece, so the comparison cannot be resumed.
bool ConfigValueReader::next_is_across_chunks(std::string_view piece) {
    while (!piece.empty()) {
        if (at_ == end_) {
            // Either the value ends before the piece does, which is a difference, or an earlier
            // read failed and is not tried again.
            if (read_ == size_ || error_) return false;
            const std::size_t n = std::min(chunk_bytes_, size_ - read_);
            // Both casts fit, because `config_equals` builds the reader only when the size equals
            // the int given by `sqlite3_blob_bytes`.
            if (const int rc = sqlite3_blob_read(blob_.get(), buffer_.get(), static_cast<int>(n), static_cast<int>(read_));
                rc != SQLITE_OK) {
                error_ = DbError::sqlite(rc, sqlite3_errstr(rc));
                return false;
            }
            read_ += n;
            at_ = 0;
            end_ = n;
        }
        const std::size_t n = std::min(piece.size(), end_ - at_);
        if (std::memcmp(buffer_.get() + at_, piece.data(), n) != 0) return false;
        at_ += n;
        piece.remove_prefix(n);
    }
    return true;
}

DbResult<bool> config_equals(SyncStore& store, std::string_view key, std::size_t size,
                             const std::function<bool(ConfigValueReader&)>& compare, std::size_t chunk_bytes) {
    return store.with_connection([&](sqlite3* db) -> DbResult<bool> {
        // The type is told by the row's header, the size by the handle on the value: neither
        // reads the value itself.
        auto stmt = Statement::prepare(db, "SELECT rowid, typeof(value) FROM config WHERE key = ?1");
        // The statement stays on its row until the lambda returns, so its read transaction also
        // covers opening and reading the value.
        if (!stmt) return std::unexpected(stmt.error());
        stmt->bind(1, key);
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return false;
        if (const std::string type = stmt->text(1); type != "text") {
            return std::unexpected(
                DbError::sqlite(SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: 0, name: value", type)));
        }
        sqlite3_blob* blob = nullptr;
        if (sqlite3_blob_open(db, "main", "config", "value", stmt->int64(0), 0, &blob) != SQLITE_OK) {
            sqlite3_blob_close(blob);
            return std::unexpected(DbError::from_connection(db));
        }
        // Until the reader takes the handle over, each early return has to close it by hand.
        if (static_cast<std::size_t>(sqlite3_blob_bytes(blob)) != size) {
            sqlite3_blob_close(blob);
            return false;
        }
        ConfigValueReader reader(blob, size, chunk_bytes);
        const bool same = compare(reader);
        // Checked ahead of the result, since a failed read also makes the comparison answer false.
        if (reader.error()) return std::unexpected(*reader.error());
        // The callback may have stopped after a matching prefix: handing out "abc" against a
        // stored "abcdef" returns true from it, yet `at_end` is false and the texts differ.
        return same && reader.at_end();
    });
}

DbResult<> delete_config(SyncStore& store, std::string_view key) {
    return store.with_connection([&](sqlite3* db) -> DbResult<> {
        auto stmt = Statement::prepare(db, "DELETE FROM config WHERE key = ?1");
        if (!stmt) return std::unexpected(stmt.error());
        stmt->bind(1, key);
        return stmt->run();
    });
}

DbResult<> log_activity(SyncStore& store, std::string_view action, std::string_view rel_path,
                        std::optional<std::string_view> direction, std::optional<std::string_view> detail) {
    return store.with_connection(
        [&](sqlite3* db) { return insert_activity(db, action, rel_path, direction, detail); });
}

// Only the newest row for the action and path counts: after details A, then B, a new A is written
// again.
DbResult<> log_activity_dedup(SyncStore& store, std::string_view action, std::string_view rel_path,
                              std::optional<std::string_view> direction, std::optional<std::string_view> detail) {
    using Found = std::optional<std::optional<std::string>>;  // no row, or the row's detail
    auto newest = store.with_connection([&](sqlite3* db) -> DbResult<Found> {
        auto stmt = Statement::prepare(db,
                                       "SELECT detail FROM activity_log WHERE action = ?1 AND rel_path = ?2 "
                                       "ORDER BY id DESC LIMIT 1");
        if (!stmt) return std::unexpected(stmt.error());
        stmt->bind(1, action).bind(2, rel_path);
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return Found();
        auto found = column_optional_text(*stmt, 0);
        if (!found) return std::unexpected(found.error());
        return Found(std::move(*found));
    });
    if (!newest) return std::unexpected(newest.error());
    // The outer optional tells whether a row exists, the inner one whether its detail is NULL. No
    // row always leads to a write, while a row with a NULL detail equals a call without one.
    if (*newest) {
        const std::optional<std::string>& previous = **newest;
        // Once the two presences agree, a set `previous` means that `detail` is set too, so
        // reading it is valid.
        const bool same = previous.has_value() == detail.has_value() && (!previous || *previous == *detail);
        if (same) return {};
    }
    return log_activity(store, action, rel_path, direction, detail);
}

// Timestamp, action and path must be text; direction and detail may be NULL. An empty journal
// gives an empty vector, and after a failure the rows already collected are dropped.
DbResult<std::vector<ActivityEntry>> read_activity_rows(Statement& stmt) {
    std::vector<ActivityEntry> out;
    for (;;) {
        auto row = stmt.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        auto ts = column_text(stmt, 0);
        if (!ts) return std::unexpected(ts.error());
        auto action = column_text(stmt, 1);
        if (!action) return std::unexpected(action.error());
        auto rel_path = column_text(stmt, 2);
        if (!rel_path) return std::unexpected(rel_path.error());
        auto direction = column_optional_text(stmt, 3);
        if (!direction) return std::unexpected(direction.error());
        auto detail = column_optional_text(stmt, 4);
        if (!detail) return std::unexpected(detail.error());
        out.push_back({std::move(*ts), std::move(*action), std::move(*rel_path), std::move(*direction),
                       std::move(*detail)});
    }
}

}  // namespace zorvik::sync
