/*
 * Lets a test prepare and inspect the store of a space behind the back of the command it runs. A
 * test gets the store from store_of and hands it to the other helpers. They report trouble in
 * different ways: store_of throws, exec and set record a test failure, while count and config
 * return a value that stands for the error.
 */
#pragma once

// The application state of app_fixture.hpp with an owner of the spaces, so that space stores
// open, and small helpers to look inside them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/context_stores.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/scripted_app_handle.hpp"
#include "sync/store/settings.hpp"
#include "sync/store/store.hpp"

namespace zorvik::app::testing {

class CommandsFixture : public AppFixture {
  protected:
    CommandsFixture() {
        EXPECT_TRUE(sync::set_config(*state_->app_store, kContextOwnerKey, "proprietaire-test"));
    }

    // The reference owns nothing: it relies on the state to keep the store open once the local
    // pointer is gone.
    sync::SyncStore& store_of(const SyncContext& context) {
        auto store = open_context_store(*state_, context);
        if (!store) throw std::runtime_error(store.error());
        return **store;
    }

    // A failed ASSERT ends this helper and not the test that called it.
    static void exec(sync::SyncStore& store, const std::string& sql) {
        auto done = store.with_connection([&](sqlite3* db) { return sync::exec_batch(db, sql.c_str()); });
        ASSERT_TRUE(done) << sync::format_db_error(done.error());
    }

    // The query must yield a row with a number in its first column. An error gives -1, which no
    // count can equal.
    static std::int64_t count(sync::SyncStore& store, const std::string& sql) {
        auto n = store.with_connection([&](sqlite3* db) -> sync::DbResult<std::int64_t> {
            auto stmt = sync::Statement::prepare(db, sql);
            if (!stmt) return std::unexpected(stmt.error());
            auto row = stmt->step();
            if (!row) return std::unexpected(row.error());
            return stmt->int64(0);
        });
        return n ? *n : -1;
    }

    // "<erreur>" keeps a failed read apart from a key that is absent, which gives nullopt.
    static std::optional<std::string> config(sync::SyncStore& store, std::string_view key) {
        auto value = sync::get_config(store, key);
        return value ? *value : std::optional<std::string>("<erreur>");
    }

    static void set(sync::SyncStore& store, std::string_view key, std::string_view value) {
        ASSERT_TRUE(sync::set_config(store, key, value));
    }

    ScriptedAppHandle handle_;
};

}  // namespace zorvik::app::testing
