/*
 * Turns tracked entries into fixed-size records whose texts are views, either into the entries
 * themselves or into a pool the table shares. A row of the open statement or a `TrackedEntry`
 * first becomes a `Columns` value, which `EntryRecord::viewing` reduces to a record still pointing
 * at its source. `add_copy` then re-points the record's texts at the pool, which has to happen
 * before the source row or entry goes away. The table keeps the last parent id between calls, so
 * runs of siblings share one copy.
 */
#include "sync/model/entry_table.hpp"

#include "sync/store/row_values.hpp"

#include <string>

namespace zorvik::sync {
namespace {

// The stored name: the end of the stored path when the path ends in it, as it does for nearly
// every entry, else a copy of its own.
std::string_view stored_name(TextPool& pool, std::string_view name, std::string_view rel_path) {
    // `rel_path` must already be the pooled copy, because the result may point into it. With
    // "docs/a.txt" and "a.txt", start is 10 - 5 = 5 and the character before it is '/', so the
    // view is shared. With "ab.txt" and "b.txt", start is 1 and the character before is 'a', so
    // the name is not a whole path component and gets its own copy.
    if (rel_path.ends_with(name)) {
        const std::size_t start = rel_path.size() - name.size();
        if (start == 0 || rel_path[start - 1] == '/') return rel_path.substr(start);
    }
    return pool.store(name);
}

}  // namespace

// Presence goes into the flags, not into the texts: an empty hash that is present sets its bit and
// stays distinct from an absent one. The two texts compared here are not kept, so a type other
// than "folder" or a status other than "ignored" can't be told apart later.
EntryRecord EntryRecord::viewing(const Columns& row) {
    EntryRecord record;
    record.remote_id = row.remote_id;
    record.name = row.name;
    record.rel_path = row.rel_path;
    record.remote_updated_at = row.remote_updated_at;
    if (row.item_type == "folder") record.flags_ |= kFolder;
    if (row.status == "ignored") record.flags_ |= kIgnored;
    // The comma keeps both assignments under the `if`; as two statements without braces, the
    // second would dereference an absent value.
    if (row.parent_remote_id) record.flags_ |= kParent, record.parent_remote_id_ = *row.parent_remote_id;
    if (row.remote_hash) record.flags_ |= kRemoteHash, record.remote_hash_ = *row.remote_hash;
    if (row.local_hash) record.flags_ |= kLocalHash, record.local_hash_ = *row.local_hash;
    if (row.size_bytes) record.flags_ |= kSize, record.size_bytes_ = *row.size_bytes;
    if (row.local_mtime_ns) record.flags_ |= kLocalMtime, record.local_mtime_ns_ = *row.local_mtime_ns;
    if (row.local_size) record.flags_ |= kLocalSize, record.local_size_ = *row.local_size;
    return record;
}

// The `Columns` temporary holds nothing but views and numbers, so it may end with this call, while
// `entry` has to outlive the record.
EntryRecord EntryRecord::of(const TrackedEntry& entry) {
    const auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
        if (!text) return std::nullopt;
        return std::string_view(*text);
    };
    return viewing(Columns{
        .remote_id = entry.remote_id,
        .item_type = entry.item_type,
        .parent_remote_id = view(entry.parent_remote_id),
        .name = entry.name,
        .rel_path = entry.rel_path,
        .size_bytes = entry.size_bytes,
        .remote_updated_at = entry.remote_updated_at,
        .remote_hash = view(entry.remote_hash),
        .local_mtime_ns = entry.local_mtime_ns,
        .local_size = entry.local_size,
        .local_hash = view(entry.local_hash),
        .status = entry.status,
    });
}

void EntryTable::add_copy(const EntryRecord& viewed) {
    if (!pool_) pool_ = std::make_shared<TextPool>();
    TextPool& pool = *pool_;
    // Copying the whole record first carries over the flags and the numbers; the steps below
    // replace just the views.
    EntryRecord record = viewed;
    record.remote_id = pool.store(viewed.remote_id);
    record.rel_path = pool.store(viewed.rel_path);
    // Comes after `rel_path` is stored, since the name is usually a view of that stored path and
    // not of the caller's.
    record.name = stored_name(pool, viewed.name, record.rel_path);
    record.remote_updated_at = pool.store(viewed.remote_updated_at);
    if (const auto parent = viewed.parent_remote_id()) {
        // A folder's entries mostly come one after the other.
        if (*parent != last_parent_ || last_parent_.data() == nullptr) last_parent_ = pool.store(*parent);
        record.parent_remote_id_ = last_parent_;
    }
    if (const auto hash = viewed.remote_hash()) record.remote_hash_ = pool.store(*hash);
    if (const auto hash = viewed.local_hash()) {
        // A synced file has the same hash on both sides.
        const auto remote = viewed.remote_hash();
        // Needs `record.remote_hash_` to be the pooled view already, hence the remote hash before
        // the local one. The comparison uses the caller's views, and a missing remote hash always
        // leads to a separate copy.
        record.local_hash_ = remote && *hash == *remote ? record.remote_hash_ : pool.store(*hash);
    }
    records_.push_back(record);
}

EntryTable EntryTable::copying(std::span<const TrackedEntry> entries) {
    EntryTable table;
    table.records_.reserve(entries.size());
    // Each temporary record views `entry` until `add_copy` has copied its texts, so the result
    // doesn't depend on `entries` afterwards.
    for (const TrackedEntry& entry : entries) table.add_copy(EntryRecord::of(entry));
    return table;
}

EntryTable EntryTable::viewing(std::span<const TrackedEntry> entries) {
    EntryTable table;
    // Makes `texts()` return null, so that no caller takes a pool as keeping these texts alive.
    table.views_outside_ = true;
    table.records_.reserve(entries.size());
    for (const TrackedEntry& entry : entries) table.records_.push_back(EntryRecord::of(entry));
    return table;
}

// Both statements run inside one `with_connection` call, and the table grows row by row. An error
// leaves by a return that drops the rows read so far, so the caller gets either the full table or
// an error.
DbResult<EntryTable> load_entry_table(SyncStore& store) {
    return store.with_connection([](sqlite3* db) -> DbResult<EntryTable> {
        EntryTable table;
        // Room for every row at once: a vector grown by doubling would hold up to twice that.
        auto count = Statement::prepare(db, "SELECT count(*) FROM entries");
        if (!count) return std::unexpected(count.error());
        // The count only sizes the vector: if this step fails or gives no row, the load goes on
        // without the reservation.
        if (auto row = count->step(); row && *row) table.records_.reserve(static_cast<std::size_t>(count->int64(0)));
        auto stmt = Statement::prepare(db, std::string("SELECT ") + kEntryColumns + " FROM entries");
        if (!stmt) return std::unexpected(stmt.error());

        DbError error;
        bool ok = true;
        // A column's value; after the first column that fails, empty values, and that failure
        // kept in `error`.
        const auto checked = [&]<class T>(DbResult<T> value) -> T {
            // Lets the record be filled in one expression without a test per column. Braced
            // initialisers run from left to right, so the error kept is that of the first bad
            // column in column order.
            if (!ok) return T{};
            if (!value) {
                ok = false, error = std::move(value.error());
                return T{};
            }
            return std::move(*value);
        };
        const auto text = [&](int column) { return checked(column_text_view(*stmt, column)); };
        const auto optional_text = [&](int column) { return checked(column_optional_text_view(*stmt, column)); };
        const auto optional_int = [&](int column) { return checked(column_optional_int64(*stmt, column)); };
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return table;
            // The columns in the order of `kEntryColumns`, each checked as `map_entry_row` does.
            const EntryRecord::Columns columns{
                .remote_id = text(0),
                .item_type = text(1),
                .parent_remote_id = optional_text(2),
                .name = text(3),
                .rel_path = text(4),
                .size_bytes = optional_int(5),
                .remote_updated_at = text(6),
                .remote_hash = optional_text(7),
                .local_mtime_ns = optional_int(8),
                .local_size = optional_int(9),
                .local_hash = optional_text(10),
                .status = text(11),
            };
            (void)optional_text(12);  // last_error: checked, not kept
            // Tested after column 12 and before `add_copy`, so a row with a bad column never
            // enters the table.
            if (!ok) return std::unexpected(std::move(error));
            // The column views point into SQLite's memory for the current row, which the next
            // `step` invalidates, so the copy has to be made within this turn of the loop.
            table.add_copy(EntryRecord::viewing(columns));
        }
    });
}

}  // namespace zorvik::sync
