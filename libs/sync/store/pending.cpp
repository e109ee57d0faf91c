/*
 * Keeps unfinished sync work in SQLite: feed items waiting for a replay, the feed position and
 * applied exclusion in `config`, and upload sessions that can be resumed. `commit_remote_page`
 * ties the first two together in one transaction, while the other writes each stand alone. The
 * finished parts of an upload are stored as a JSON array in a text column, written by
 * `serialize_parts_done` and read back by `parse_parts_done`.
 */
#include "sync/store/pending.hpp"

#include <fmt/format.h>

#include "api/strict_json.hpp"
#include "sync/store/row_values.hpp"

namespace zorvik::sync {

namespace {

namespace sj = api::strict_json;

// The insert leaves `attempts` out, so a new row gets the column's default. On a conflict, the
// bare `attempts` is the stored value: an item at 1 that fails again goes to 2 and takes the new
// JSON.
constexpr const char* kUpsertPending =
    "INSERT INTO pending_remote(remote_id, item_json) VALUES (?1, ?2)\n"
    "ON CONFLICT(remote_id) DO UPDATE SET\n"
    "item_json = excluded.item_json, attempts = attempts + 1";

constexpr const char* kUpsertConfig =
    "INSERT INTO config(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// The conflict is on the path and not on the upload id, so a new upload of the same file takes
// over the old row, its id and its finished parts included.
constexpr const char* kUpsertUploadSession =
    "INSERT INTO upload_sessions (upload_id, rel_path, total_size, part_size, parts_done, file_hash, expires_at)\n"
    "VALUES (?1,?2,?3,?4,?5,?6,?7)\n"
    "ON CONFLICT(rel_path) DO UPDATE SET upload_id = excluded.upload_id, total_size = excluded.total_size, "
    "part_size = excluded.part_size, parts_done = excluded.parts_done, file_hash = excluded.file_hash, "
    "expires_at = excluded.expires_at";

// Resets the statement after a successful run, so that `commit_remote_page` can bind the next item
// to the same prepared statement.
DbResult<> run_pending_upsert(Statement& stmt, std::string_view remote_id, std::string_view item_json) {
    stmt.bind(1, remote_id).bind(2, item_json);
    if (auto done = stmt.run(); !done) return done;
    return stmt.reset();
}

// Works on a bare connection so that its writes belong to the transaction of `commit_remote_page`.
DbResult<> write_setting(sqlite3* db, std::string_view key, std::string_view value) {
    auto stmt = Statement::prepare(db, kUpsertConfig);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, key).bind(2, value);
    return stmt->run();
}

}  // namespace

DbResult<std::vector<PendingRemoteRow>> list_pending_remote(SyncStore& store) {
    return store.with_connection([](sqlite3* db) -> DbResult<std::vector<PendingRemoteRow>> {
        auto stmt = Statement::prepare(db, "SELECT remote_id, item_json FROM pending_remote");
        if (!stmt) return std::unexpected(stmt.error());
        std::vector<PendingRemoteRow> out;
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return out;
            auto id = column_text(*stmt, 0);
            if (!id) return std::unexpected(id.error());
            auto json = column_text(*stmt, 1);
            // A single unreadable row fails the whole list; the rows gathered before it are not
            // returned.
            if (!json) return std::unexpected(json.error());
            out.push_back({std::move(*id), std::move(*json)});
        }
    });
}

DbResult<> upsert_pending_remote(SyncStore& store, std::string_view remote_id, std::string_view item_json) {
    return store.with_connection([&](sqlite3* db) -> DbResult<> {
        auto stmt = Statement::prepare(db, kUpsertPending);
        if (!stmt) return std::unexpected(stmt.error());
        return run_pending_upsert(*stmt, remote_id, item_json);
    });
}

DbResult<> delete_pending_remote(SyncStore& store) {
    return store.with_connection([](sqlite3* db) { return exec_batch(db, "DELETE FROM pending_remote"); });
}

// The feed position must not move on without the failed items being stored: the next pass would
// start after them and have nothing to replay. Sharing one transaction rules that out.
DbResult<> commit_remote_page(SyncStore& store, std::span<const PendingRemoteRow> failed_items,
                              std::span<const std::string> applied_ids, std::optional<std::string_view> anchor,
                              std::string_view applied_exclusion) {
    return store.with_connection([&](sqlite3* conn) {
        return in_transaction(conn, [&](sqlite3* db) -> DbResult<> {
            auto upsert = Statement::prepare(db, kUpsertPending);
            if (!upsert) return std::unexpected(upsert.error());
            for (const PendingRemoteRow& item : failed_items) {
                if (auto done = run_pending_upsert(*upsert, item.remote_id, item.item_json); !done) return done;
            }

            auto settle = Statement::prepare(db, "DELETE FROM pending_remote WHERE remote_id = ?1");
            if (!settle) return std::unexpected(settle.error());
            // Runs after the upserts, so an id present in both lists ends up removed from the
            // pending rows.
            for (const std::string& id : applied_ids) {
                settle->bind(1, id);
                if (auto done = settle->run(); !done) return done;
                if (auto reset = settle->reset(); !reset) return reset;
            }

            // Without an anchor the stored position stays as it is, but the exclusion below is
            // still written.
            if (anchor) {
                if (auto done = write_setting(db, "sync_anchor", *anchor); !done) return done;
            }
            return write_setting(db, "selective_sync_excluded_applied", applied_exclusion);
        });
    });
}

// Keeps the order and any repeats of `parts`; nothing is sorted or merged.
std::string serialize_parts_done(std::span<const std::uint32_t> parts) {
    return fmt::format("[{}]", fmt::join(parts, ","));
}

std::expected<std::vector<std::uint32_t>, std::string> parse_parts_done(std::string_view text) {
    std::vector<std::uint32_t> parts;
    auto reader = sj::Reader::from_text(text);
    // The reader calls this once for each element. A value that is no 32-bit unsigned integer,
    // such as -1 or 4294967296, stops the read with an error.
    auto read = reader.sequence([&parts](sj::Reader& r) -> sj::Result<void> {
        auto part = r.integer<std::uint32_t>();
        if (!part) return std::unexpected(std::move(part.error()));
        parts.push_back(*part);
        return {};
    });
    // Checks that nothing but white space follows the array, so "[1,2] 3" is refused. It runs only
    // after a good read, which keeps the first error from being replaced.
    if (read) read = reader.finish();
    if (!read) return std::unexpected(read.error().text());
    return parts;
}

DbResult<> upsert_upload_session(SyncStore& store, const UploadSession& session) {
    // Held in a named string outside the lambda, so the text lives until the statement that binds
    // it has run.
    const std::string parts = serialize_parts_done(session.parts_done);
    return store.with_connection([&](sqlite3* db) -> DbResult<> {
        auto stmt = Statement::prepare(db, kUpsertUploadSession);
        if (!stmt) return std::unexpected(stmt.error());
        stmt->bind(1, session.upload_id)
            .bind(2, session.rel_path)
            .bind(3, session.total_size)
            .bind(4, session.part_size)
            .bind(5, parts)
            .bind(6, session.file_hash)
            .bind(7, session.expires_at);
        return stmt->run();
    });
}

DbResult<> delete_upload_session(SyncStore& store, std::string_view rel_path) {
    return store.with_connection([&](sqlite3* db) -> DbResult<> {
        auto stmt = Statement::prepare(db, "DELETE FROM upload_sessions WHERE rel_path = ?1");
        if (!stmt) return std::unexpected(stmt.error());
        stmt->bind(1, rel_path);
        return stmt->run();
    });
}

}  // namespace zorvik::sync
