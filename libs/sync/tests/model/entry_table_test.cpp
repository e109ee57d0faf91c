/*
 * Holds the compact entry table to the plain entry reader: rows are put into the store, read by
 * both load_entry_table and load_all_entries, and must agree in values and in error texts. To be
 * compared, an EntryRecord and a TrackedEntry are each flattened by fields_of into the same tuple,
 * and by_id keys the records by remote id so that row order plays no part. Tables made from
 * entries in memory go through the same comparison.
 */
#include "sync/model/entry_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "../store/store_fixture.hpp"

namespace zorvik::sync {
namespace {

// Every field a record keeps, as comparable values.
using Fields = std::tuple<std::string, std::string, std::string, std::string, bool, bool, std::optional<std::string>,
                          std::optional<std::string>, std::optional<std::string>, std::optional<std::int64_t>,
                          std::optional<std::int64_t>, std::optional<std::int64_t>>;

// Copies the viewed text, so the tuple stays valid without the table, and keeps an absent text
// apart from an empty one.
std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

Fields fields_of(const EntryRecord& r) {
    return {std::string(r.remote_id),  std::string(r.name),        std::string(r.rel_path),
            std::string(r.remote_updated_at), r.is_folder(),         r.is_ignored(),
            owned(r.parent_remote_id()), owned(r.remote_hash()),      owned(r.local_hash()),
            r.size_bytes(),             r.local_mtime_ns(),           r.local_size()};
}

// Must list the fields in the same order as the record overload, because neighbours of equal type
// would be swapped without a compile error. The type and status texts shrink to two flags here: a
// status of "pending_up" gives false, just as "synced" would.
Fields fields_of(const TrackedEntry& e) {
    return {e.remote_id,         e.name,
            e.rel_path,          e.remote_updated_at,
            e.item_type == "folder", e.status == "ignored",
            e.parent_remote_id,  e.remote_hash,
            e.local_hash,        e.size_bytes,
            e.local_mtime_ns,    e.local_size};
}

std::map<std::string, Fields> by_id(std::span<const EntryRecord> records) {
    std::map<std::string, Fields> out;
    // emplace keeps the first record of an id, so a repeated id would show up as a smaller map.
    for (const EntryRecord& r : records) out.emplace(std::string(r.remote_id), fields_of(r));
    return out;
}

class EntryTableLoad : public fixtures::EntryRowsFixture {};

// The texts a load keeps once (a name that ends the path, a local hash equal to the remote one,
// the parent of the row before) read back as each row's own.
TEST_F(EntryTableLoad, EveryRowReadsAsTheEntryReaderReadsIt) {
    std::vector<TrackedEntry> rows;
    rows.push_back(make("id-docs", "docs", "folder"));
    TrackedEntry full = make("id-full", "docs/été.txt", "file", "id-docs");
    full.size_bytes = INT64_MAX;
    full.remote_hash = std::string(64, 'a');
    full.local_mtime_ns = -100;
    // Zero must read back as a present size, distinct from no size at all.
    full.local_size = 0;
    full.local_hash = std::string(64, 'a');
    full.last_error = "lecture: refusé";
    rows.push_back(full);
    TrackedEntry other_hash = make("id-other", "docs/b.txt", "file", "id-docs");
    // Two different hashes: the local one cannot be served from the text of the remote one.
    other_hash.remote_hash = std::string(64, 'c');
    other_hash.local_hash = std::string(64, 'd');
    rows.push_back(other_hash);
    TrackedEntry only_local = make("id-local", "docs/c.txt", "file", "id-docs");
    // A local hash with no remote hash set beside it, so there is no equal text to share.
    only_local.local_hash = std::string(64, 'e');
    rows.push_back(only_local);
    // The parent differs from that of the row before, and the row after returns to id-docs, so a
    // remembered parent has to be replaced both times.
    TrackedEntry renamed = make("id-renamed", "docs/nouveau.txt", "file", "id-elsewhere");
    renamed.name = "ancien.txt";  // a name that is not the end of the path
    rows.push_back(renamed);
    TrackedEntry suffix = make("id-suffix", "docs/xa.txt", "file", "id-docs");
    suffix.name = "a.txt";  // the path ends in the name, but not at a segment
    rows.push_back(suffix);
    TrackedEntry ignored = make("id-ignored", "docs/ignoré", "folder", "id-docs");
    ignored.status = "ignored";
    rows.push_back(ignored);
    TrackedEntry empty_parent = make("id-top", "haut.txt", "file", "");
    empty_parent.status = "pending_up";
    rows.push_back(empty_parent);
    for (const TrackedEntry& e : rows) put(e);

    auto table = load_entry_table(store());
    ASSERT_TRUE(table) << format_db_error(table.error());
    std::map<std::string, Fields> expected;
    const std::vector<TrackedEntry> stored = load_all_entries(store()).value();
    for (const TrackedEntry& e : stored) expected.emplace(e.remote_id, fields_of(e));
    // Guards the comparisons below: if the store had dropped or merged a row, both readers could
    // agree on too few entries.
    EXPECT_EQ(expected.size(), rows.size());
    EXPECT_EQ(by_id(table->records()), expected);
    // The records of entries in memory, copied or viewed, read the same.
    EXPECT_EQ(by_id(EntryTable::copying(rows).records()), expected);
    EXPECT_EQ(by_id(EntryTable::viewing(rows).records()), expected);
}

TEST_F(EntryTableLoad, ColumnOfTheWrongSqlTypeFailsTheLoadAsTheEntryReaderDoes) {
    // X'..' is an SQLite blob literal, which column affinity leaves a blob. 1.5 and 'big' have no
    // integer form, so they keep their own type even in an integer column. last_error is among the
    // cases although Fields does not hold it: a load still rejects a wrong type there.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"remote_id", "X'62'"},        {"name", "X'00'"},       {"rel_path", "X'61'"},
        {"parent_remote_id", "X'00'"}, {"size_bytes", "1.5"},   {"size_bytes", "'big'"},
        {"local_mtime_ns", "X'01'"},   {"local_size", "X'01'"}, {"remote_hash", "X'00'"},
        {"local_hash", "X'00'"},       {"last_error", "X'00'"}, {"remote_updated_at", "X''"},
    };
    for (const auto& [column, value] : cases) {
        exec("DELETE FROM entries");
        put(make("a", "a"));
        put(make("b", "b"));
        // Only row b is spoiled, which shows that one bad row fails the load as a whole. The WHERE
        // clause picks the row by its old value, so this also works when rel_path is the column
        // being changed.
        exec(std::string("UPDATE entries SET ") + column + " = " + value + " WHERE rel_path = 'b'");
        auto table = load_entry_table(store());
        auto all = load_all_entries(store());
        ASSERT_FALSE(table) << column;
        ASSERT_FALSE(all) << column;
        EXPECT_EQ(table.error().kind, DbError::Kind::Sqlite) << column;
        EXPECT_EQ(table.error().text, all.error().text) << column;
        EXPECT_NE(table.error().text.find(std::string("name: ") + column), std::string::npos) << table.error().text;
    }
}

TEST_F(EntryTableLoad, AnEmptyStoreGivesAnEmptyTable) {
    auto table = load_entry_table(store());
    ASSERT_TRUE(table);
    EXPECT_EQ(table->size(), 0u);
}

}  // namespace
}  // namespace zorvik::sync
