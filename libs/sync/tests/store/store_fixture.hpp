#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "sync/store/entries.hpp"
#include "sync/store/store.hpp"

namespace zorvik::sync::fixtures {

// The error of a result, or nothing when it succeeded: lets results of every type share a table.
template <class T>
std::optional<DbError> error_of(const DbResult<T>& result) {
    if (result) return std::nullopt;
    return result.error();
}

// A fresh context store in a temporary folder, with raw SQL helpers for arranging rows and
// checking what the operations left behind.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_store(tmp_ / "sync-test.db");
        ASSERT_TRUE(opened) << format_db_error(opened.error());
        store_ = *opened;
    }

    SyncStore& store() { return *store_; }

    void exec(const std::string& sql) {
        auto done = store_->with_connection([&](sqlite3* db) { return exec_batch(db, sql.c_str()); });
        ASSERT_TRUE(done) << sql << ": " << format_db_error(done.error());
    }

    std::int64_t count(const std::string& sql) {
        auto v = store_->with_connection([&](sqlite3* db) -> DbResult<std::int64_t> {
            auto stmt = Statement::prepare(db, sql);
            if (!stmt) return std::unexpected(stmt.error());
            auto row = stmt->step();
            if (!row) return std::unexpected(row.error());
            return stmt->int64(0);
        });
        EXPECT_TRUE(v) << sql << ": " << format_db_error(v.error());
        return v.value_or(-1);
    }

    // Column 0 of every row, as text ("NULL" for a null).
    std::vector<std::string> texts(const std::string& sql) {
        auto v = store_->with_connection([&](sqlite3* db) -> DbResult<std::vector<std::string>> {
            auto stmt = Statement::prepare(db, sql);
            if (!stmt) return std::unexpected(stmt.error());
            std::vector<std::string> out;
            for (;;) {
                auto row = stmt->step();
                if (!row) return std::unexpected(row.error());
                if (!*row) return out;
                out.push_back(stmt->is_null(0) ? "NULL" : stmt->text(0));
            }
        });
        EXPECT_TRUE(v) << sql << ": " << format_db_error(v.error());
        return v.value_or(std::vector<std::string>{});
    }

    // Every row of a table, each column rendered with SQLite's quote(), in rowid order: what
    // "the table is as it was" is checked against.
    std::vector<std::string> dump(const std::string& table) {
        auto v = store_->with_connection([&](sqlite3* db) -> DbResult<std::vector<std::string>> {
            auto stmt = Statement::prepare(db, "SELECT * FROM " + table + " ORDER BY rowid");
            if (!stmt) return std::unexpected(stmt.error());
            std::vector<std::string> out;
            for (;;) {
                auto row = stmt->step();
                if (!row) return std::unexpected(row.error());
                if (!*row) return out;
                std::string line;
                for (int c = 0; c < sqlite3_column_count(stmt->handle()); ++c) {
                    sqlite3_value* value = sqlite3_column_value(stmt->handle(), c);
                    line += c ? "|" : "";
                    line += sqlite3_value_type(value) == SQLITE_NULL ? "NULL"
                            : sqlite3_value_type(value) == SQLITE_TEXT
                                ? "'" + stmt->text(c) + "'"
                                : sqlite3_value_type(value) == SQLITE_BLOB ? "blob" : stmt->text(c);
                }
                out.push_back(std::move(line));
            }
        });
        EXPECT_TRUE(v) << table << ": " << format_db_error(v.error());
        return v.value_or(std::vector<std::string>{});
    }

    zorvik::testing::TempDir tmp_;
    StorePtr store_;
};

// A store fixture that arranges tracked entries: a synced row per path, put through the store.
class EntryRowsFixture : public StoreFixture {
protected:
    static TrackedEntry make(std::string id, std::string path, std::string type = "file",
                             std::optional<std::string> parent = std::nullopt) {
        TrackedEntry e;
        e.remote_id = std::move(id);
        e.item_type = std::move(type);
        e.parent_remote_id = std::move(parent);
        e.name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
        e.rel_path = std::move(path);
        e.remote_updated_at = "2024-05-01T10:00:00Z";
        e.status = "synced";
        return e;
    }

    void put(const TrackedEntry& e) {
        auto done = upsert_entry(store(), e);
        ASSERT_TRUE(done) << e.remote_id << ": " << format_db_error(done.error());
    }
};

}  // namespace zorvik::sync::fixtures
