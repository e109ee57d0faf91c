/*
 * Reads and writes the rows of the `entries` table for the sync store, turning SQL columns into
 * `TrackedEntry` values and back. Whole-row reads end in `map_entry_row`, which relies on the
 * column order of `kEntryColumns`, and whole-row writes go through `write_entry`, which binds the
 * same fields in the same order. Operations on a subtree find their rows either by path prefix
 * (rename, ignore) or by parent links (delete), and run inside one transaction. Database errors
 * are handed back as the error side of `DbResult`.
 */
#include "sync/store/entries.hpp"

#include <map>
#include <set>
#include <vector>

#include "sync/store/row_values.hpp"

namespace zorvik::sync {

namespace {

// Whole-row reads: the column list put into fixed statement texts.
const std::string kSelectAll = std::string("SELECT ") + kEntryColumns + " FROM entries";
const std::string kSelectByPath = std::string("SELECT ") + kEntryColumns + " FROM entries WHERE rel_path = ?1";
const std::string kSelectById = std::string("SELECT ") + kEntryColumns + " FROM entries WHERE remote_id = ?1";

// Only a clash on `remote_id` turns the insert into an update; a clash on another unique column
// stays an error. Each value comes straight from `excluded`, so a NULL replaces the stored value
// instead of keeping it. `updated_at_local` has no parameter: SQLite sets it on both branches.
constexpr const char* kUpsertEntry =
    "INSERT INTO entries (remote_id, item_type, parent_remote_id, name, rel_path,\n"
    "size_bytes, remote_updated_at, remote_hash, local_mtime_ns, local_size,\n"
    "local_hash, status, last_error, updated_at_local)\n"
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13, datetime('now'))\n"
    "ON CONFLICT(remote_id) DO UPDATE SET\n"
    "item_type=excluded.item_type, parent_remote_id=excluded.parent_remote_id,\n"
    "name=excluded.name, rel_path=excluded.rel_path, size_bytes=excluded.size_bytes,\n"
    "remote_updated_at=excluded.remote_updated_at, remote_hash=excluded.remote_hash,\n"
    "local_mtime_ns=excluded.local_mtime_ns, local_size=excluded.local_size,\n"
    "local_hash=excluded.local_hash, status=excluded.status,\n"
    "last_error=excluded.last_error, updated_at_local=datetime('now')";

// `substr` counts from 1, so `length(?1) + 1` is the position of the slash, which is kept. Moving
// "docs" to "papers" turns "docs/a.txt" into "papers" plus "/a.txt". The condition compares the
// first five characters with "docs/", so neither "docs" itself nor "docs2/a.txt" matches. Unlike a
// LIKE pattern, this takes `%` and `_` in names literally.
constexpr const char* kRenameUnder =
    "UPDATE entries\n"
    "SET rel_path = ?2 || substr(rel_path, length(?1) + 1),\n"
    "updated_at_local = datetime('now')\n"
    "WHERE substr(rel_path, 1, length(?1) + 1) = ?1 || '/'";

// Follows parent links and not paths. If no row has the id ?1, the recursion has no start and
// nothing is deleted, even if other rows name that id as their parent. UNION drops ids already
// found, which ends the recursion on a cycle of links; UNION ALL would not.
constexpr const char* kDeleteSubtree =
    "WITH RECURSIVE descendants(id) AS (\n"
    "SELECT remote_id FROM entries WHERE remote_id = ?1\n"
    "UNION SELECT e.remote_id FROM entries e JOIN descendants d ON e.parent_remote_id = d.id\n"
    ") DELETE FROM entries WHERE remote_id IN (SELECT id FROM descendants)";

// The entry and every entry below it by parent links, each with the id it hangs from (none for
// the first). A cycle of links ends once its pairs have all been seen.
constexpr const char* kSubtreeLinks =
    "WITH RECURSIVE descendants(id, parent) AS (\n"
    "SELECT remote_id, NULL FROM entries WHERE remote_id = ?1\n"
    "UNION SELECT e.remote_id, e.parent_remote_id FROM entries e JOIN descendants d ON e.parent_remote_id = d.id\n"
    ") SELECT id, parent FROM descendants";

// Takes the path itself as well as what lies under it: "docs" covers "docs" and "docs/a.txt" but
// not "docs2". Only the status changes, so `updated_at_local` and `last_error` keep their values.
constexpr const char* kMarkIgnored =
    "UPDATE entries SET status='ignored' WHERE rel_path=?1 OR substr(rel_path,1,length(?1)+1)=?1 || '/'";

// Takes the bare connection and not the store, so that `rename_subtree` can call it inside its own
// transaction.
DbResult<> write_entry(sqlite3* db, const TrackedEntry& e) {
    auto stmt = Statement::reuse(db, kUpsertEntry);
    if (!stmt) return std::unexpected(stmt.error());
    // Parameters count from 1 and follow the column list of `kUpsertEntry`. A new column needs its
    // place in both, and in `kEntryColumns` and `map_entry_row` for the reads.
    stmt->bind(1, e.remote_id)
        .bind(2, e.item_type)
        .bind(3, e.parent_remote_id)
        .bind(4, e.name)
        .bind(5, e.rel_path)
        .bind(6, e.size_bytes)
        .bind(7, e.remote_updated_at)
        .bind(8, e.remote_hash)
        .bind(9, e.local_mtime_ns)
        .bind(10, e.local_size)
        .bind(11, e.local_hash)
        .bind(12, e.status)
        .bind(13, e.last_error);
    return stmt->run();
}

// Keeps two outcomes apart: a database or conversion failure is the error, while a key that
// matches no row is a success holding an empty optional. `sql` must select `kEntryColumns` and
// take the key as parameter 1. Only the first row is read.
DbResult<std::optional<TrackedEntry>> first_entry(SyncStore& store, const std::string& sql, std::string_view key) {
    return store.with_connection([&](sqlite3* db) -> DbResult<std::optional<TrackedEntry>> {
        auto stmt = Statement::reuse(db, sql.c_str());
        if (!stmt) return std::unexpected(stmt.error());
        stmt->bind(1, key);
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<TrackedEntry>();
        auto entry = map_entry_row(*stmt);
        if (!entry) return std::unexpected(entry.error());
        return std::optional<TrackedEntry>(std::move(*entry));
    });
}

// Runs `sql` with the text `value` as parameter 1.
DbResult<> run_with_text(sqlite3* db, const char* sql, std::string_view value) {
    auto stmt = Statement::reuse(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, value);
    return stmt->run();
}

}  // namespace

// The three helpers share `ok` and `error`. After the first column that fails, the later calls
// return at once, so the error handed back is that of the first bad column and a half-filled entry
// is never returned.
DbResult<TrackedEntry> map_entry_row(const Statement& row) {
    TrackedEntry e;
    DbError error;
    bool ok = true;
    auto text = [&](int column, std::string& out) {
        if (!ok) return;
        auto v = column_text(row, column);
        if (v) out = std::move(*v);
        else ok = false, error = v.error();
    };
    auto optional_text = [&](int column, std::optional<std::string>& out) {
        if (!ok) return;
        auto v = column_optional_text(row, column);
        if (v) out = std::move(*v);
        else ok = false, error = v.error();
    };
    auto optional_int = [&](int column, std::optional<std::int64_t>& out) {
        if (!ok) return;
        auto v = column_optional_int64(row, column);
        if (v) out = *v;
        else ok = false, error = v.error();
    };
    // Result columns count from 0 while bound parameters count from 1, so `remote_id` is column 0
    // here and parameter 1 in `write_entry`. These numbers must follow any change to the order of
    // `kEntryColumns`.
    text(0, e.remote_id);
    text(1, e.item_type);
    optional_text(2, e.parent_remote_id);
    text(3, e.name);
    text(4, e.rel_path);
    optional_int(5, e.size_bytes);
    text(6, e.remote_updated_at);
    optional_text(7, e.remote_hash);
    optional_int(8, e.local_mtime_ns);
    optional_int(9, e.local_size);
    optional_text(10, e.local_hash);
    text(11, e.status);
    optional_text(12, e.last_error);
    if (!ok) return std::unexpected(std::move(error));
    return e;
}

DbResult<bool> has_entries(SyncStore& store) {
    return store.with_connection([](sqlite3* db) -> DbResult<bool> {
        // EXISTS can stop at the first row it finds, so the answer does not need a count of the
        // table. It gives one row holding 0 or 1.
        auto stmt = Statement::prepare(db, "SELECT EXISTS (SELECT 1 FROM entries)");
        if (!stmt) return std::unexpected(stmt.error());
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        return *row && stmt->int64(0) != 0;
    });
}

DbResult<std::vector<TrackedEntry>> load_all_entries(SyncStore& store) {
    return store.with_connection([](sqlite3* db) -> DbResult<std::vector<TrackedEntry>> {
        std::vector<TrackedEntry> out;
        // Room for every row at once: a vector grown by doubling would hold up to twice that.
        auto count = Statement::prepare(db, "SELECT count(*) FROM entries");
        if (!count) return std::unexpected(count.error());
        // The count is only a hint for the reservation. If this step fails, the read below still
        // goes ahead and the vector grows as needed.
        if (auto row = count->step(); row && *row) out.reserve(static_cast<std::size_t>(count->int64(0)));
        auto stmt = Statement::prepare(db, kSelectAll);
        if (!stmt) return std::unexpected(stmt.error());
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return out;
            auto entry = map_entry_row(*stmt);
            // One row that can't be converted fails the whole load; the entries read so far are
            // dropped, so a caller never takes a partial list for the full one.
            if (!entry) return std::unexpected(entry.error());
            out.push_back(std::move(*entry));
        }
    });
}

DbResult<std::optional<TrackedEntry>> get_entry_by_rel_path(SyncStore& store, std::string_view rel_path) {
    return first_entry(store, kSelectByPath, rel_path);
}

DbResult<std::optional<TrackedEntry>> get_entry_by_remote_id(SyncStore& store, std::string_view remote_id) {
    return first_entry(store, kSelectById, remote_id);
}

DbResult<> upsert_entry(SyncStore& store, const TrackedEntry& entry) {
    return store.with_connection([&](sqlite3* db) { return write_entry(db, entry); });
}

// Matches the one row with this id and does not look for entries below it; `delete_subtree` is the
// call that follows the links.
DbResult<> delete_entry(SyncStore& store, std::string_view remote_id) {
    return store.with_connection(
        [&](sqlite3* db) { return run_with_text(db, "DELETE FROM entries WHERE remote_id = ?1", remote_id); });
}

DbResult<> rename_subtree(SyncStore& store, std::string_view old_path, std::string_view new_path,
                          const std::optional<TrackedEntry>& moved) {
    return store.with_connection([&](sqlite3* conn) {
        return in_transaction(conn, [&](sqlite3* db) -> DbResult<> {
            auto stmt = Statement::prepare(db, kRenameUnder);
            if (!stmt) return std::unexpected(stmt.error());
            stmt->bind(1, old_path).bind(2, new_path);
            // The rows below are moved first. `kRenameUnder` leaves the row at `old_path` alone,
            // so that row changes only through `moved`, which is written with the path it carries.
            // An error from either write is returned to `in_transaction`, which undoes both.
            if (auto done = stmt->run(); !done) return done;
            if (moved) return write_entry(db, *moved);
            return {};
        });
    });
}

DbResult<> delete_subtree(SyncStore& store, std::string_view remote_id,
                          const std::function<bool(std::string_view remote_id)>& spared) {
    // Without a predicate one recursive statement does all the work. `spared` is a C++ function
    // that SQL can't call here, so with it the links are loaded and walked in memory.
    if (!spared) {
        return store.with_connection([&](sqlite3* conn) {
            return in_transaction(conn, [&](sqlite3* db) { return run_with_text(db, kDeleteSubtree, remote_id); });
        });
    }
    return store.with_connection([&](sqlite3* conn) {
        return in_transaction(conn, [&](sqlite3* db) -> DbResult<> {
            auto links = Statement::prepare(db, kSubtreeLinks);
            if (!links) return std::unexpected(links.error());
            links->bind(1, remote_id);
            // Maps a parent id to the ids that hang from it. The links are all read before the
            // first delete, so the recursive query never runs over a table that is being changed.
            std::map<std::string, std::vector<std::string>, std::less<>> children;
            bool found = false;
            for (;;) {
                auto row = links->step();
                if (!row) return std::unexpected(row.error());
                if (!*row) break;
                auto id = column_text(*links, 0);
                if (!id) return std::unexpected(id.error());
                auto parent = column_optional_text(*links, 1);
                if (!parent) return std::unexpected(parent.error());
                // Only the starting row comes with a NULL parent; the others were joined through
                // their parent's id. A NULL therefore shows that the starting entry exists.
                if (*parent) {
                    children[**parent].push_back(std::move(*id));
                } else {
                    found = true;
                }
            }
            // An absent id is a success that deletes nothing, as in the branch without `spared`.
            if (!found) return {};
            // Down from the first entry; a spared entry keeps what hangs from it.
            auto drop = Statement::prepare(db, "DELETE FROM entries WHERE remote_id = ?1");
            if (!drop) return std::unexpected(drop.error());
            // The starting id counts as seen from the outset, so a cycle that leads back to it is
            // not walked again. It is also deleted without asking `spared`.
            std::set<std::string, std::less<>> seen{std::string(remote_id)};
            std::vector<std::string> next{std::string(remote_id)};
            while (!next.empty()) {
                const std::string id = std::move(next.back());
                next.pop_back();
                drop->bind(1, id);
                if (auto done = drop->run(); !done) return done;
                // SQLite refuses new bindings on a statement that has been stepped and not reset,
                // so the next id could not be bound without this.
                if (auto reset = drop->reset(); !reset) return reset;
                const auto below = children.find(id);
                if (below == children.end()) continue;
                for (const std::string& child : below->second) {
                    // A spared child is neither deleted nor queued, so the walk never reaches what
                    // lies below it. With a over b over c and b spared, only a is deleted, and the
                    // rows of b and c are left as they are.
                    if (seen.contains(child) || spared(child)) continue;
                    seen.insert(child);
                    next.push_back(child);
                }
            }
            return {};
        });
    });
}

DbResult<> mark_subtree_ignored(SyncStore& store, std::span<const std::string> rel_paths) {
    return store.with_connection([&](sqlite3* conn) {
        return in_transaction(conn, [&](sqlite3* db) -> DbResult<> {
            auto stmt = Statement::prepare(db, kMarkIgnored);
            if (!stmt) return std::unexpected(stmt.error());
            // Paths may overlap or repeat, since setting the same status twice changes nothing
            // more. A path without rows is no error, and an empty list succeeds without an update.
            for (const std::string& path : rel_paths) {
                stmt->bind(1, path);
                if (auto done = stmt->run(); !done) return done;
                if (auto reset = stmt->reset(); !reset) return reset;
            }
            return {};
        });
    });
}

}  // namespace zorvik::sync
