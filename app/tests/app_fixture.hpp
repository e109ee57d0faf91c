#pragma once

// A running application's state on a temporary folder: a home folder, the application data
// folder inside it (as on a desktop) and the application store, with HOME pointing at the home
// folder for as long as the fixture lives.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/contexts.hpp"
#include "app/state.hpp"
#include "app/tests/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "sync/store/settings.hpp"
#include "sync/store/store.hpp"

namespace zorvik::app::testing {

using zorvik::testing::read_file;
using zorvik::testing::write_file;

// The owner of the spaces' stores: the signed-in account's key, as the stores record it.
inline const std::string kOwner(64, 'a');

class AppFixture : public ::testing::Test {
  protected:
    AppFixture()
        : home_(tmp_.path() / "home"),
          data_(home_ / ".local" / "share" / "zorvik"),
          home_env_("HOME", home_.string()),
          profile_env_("USERPROFILE", std::nullopt) {
        std::filesystem::create_directories(data_);
        auto store = sync::open_store(data_ / "state.db");
        if (!store) throw std::runtime_error(sync::format_db_error(store.error()));
        state_ = std::make_shared<AppState>(data_, *store);
    }

    void store_contexts(const std::vector<SyncContext>& contexts) {
        ASSERT_TRUE(sync::set_config(*state_->app_store, kSyncContextsKey, sync_contexts_json(contexts)));
    }

    // The path's text, for a context's root.
    std::string at(const std::string& rel) const { return (home_ / rel).string(); }

    zorvik::testing::TempDir tmp_;
    std::filesystem::path home_;
    std::filesystem::path data_;
    ScopedEnv home_env_;
    ScopedEnv profile_env_;
    std::shared_ptr<AppState> state_;
};

inline SyncContext personal(std::string root, bool enabled = true) {
    return SyncContext{std::nullopt, "Personnel", enabled, std::move(root)};
}
inline SyncContext space(std::string slug, std::string root, bool enabled = true) {
    return SyncContext{slug, "Espace " + slug, enabled, std::move(root)};
}

}  // namespace zorvik::app::testing
