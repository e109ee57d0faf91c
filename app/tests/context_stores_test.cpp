/*
 * Checks how each space gets a database file of its own, and how that file is opened, cached,
 * filled once from the older single-store layout, and checkpointed. open_context_store takes the
 * owner from the application store, derives the file name from owner and slug, copies the legacy
 * store when its owner matches and the target holds nothing, and keeps the opened store in
 * context_stores. Most tests plant a "marker" setting and read it back to learn which data a store
 * started from. A failed open must leave nothing in the cache, so that the next call tries again.
 */
#include "app/context_stores.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_fixture.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::app {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::kOwner;
using testing::personal;
using testing::space;

// Differs from kOwner, so the same space gets another store file under this owner.
const std::string kOtherOwner(64, 'b');
// Written out and not computed, so a change in how slugs are digested fails here. Otherwise
// existing spaces would quietly move to new, empty store files.
const std::string kAcmeDigest = "822b33ad87c148a0a20a5ba7cd5ebcaa68d36a18e7aad165554903f52ca82757";

TEST(ContextKeys, NamesOfStoresAndLegacyStores) {
    EXPECT_EQ(context_key(std::nullopt), "personal");
    EXPECT_EQ(context_key("acme"), "t-" + kAcmeDigest);
    EXPECT_EQ(store_key(kOwner, std::nullopt), kOwner + "-personal");
    EXPECT_EQ(store_file("/d", store_key(kOwner, "acme")),
              fs::path("/d/sync-" + kOwner + "-t-" + kAcmeDigest + ".db"));

    struct Case {
        std::optional<std::string> slug;
        // Whether the slug is made only of characters that the older layout could put in a file
        // name as they stand.
        bool slug_text;
        std::optional<std::string> legacy;
    };
    // Legacy names carry the slug itself where current ones carry its digest. Letters, digits and
    // hyphens pass; a blank, a dot, an underscore or an accented letter means that there is no
    // legacy store to look for. Without that rule "../x" would yield a path leading through a
    // parent folder.
    const std::vector<Case> cases = {
        {std::nullopt, true, "personal"},   {"acme", true, "t-acme"},
        {"Acme-2024", true, "t-Acme-2024"}, {"", true, "t-"},
        {"é", false, std::nullopt},         {"a_b", false, std::nullopt},
        {"a b", false, std::nullopt},       {"../x", false, std::nullopt},
        {"a.b", false, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string label = c.slug.value_or("(personal)");
        if (c.slug) {
            EXPECT_EQ(is_slug_text(*c.slug), c.slug_text) << label;
        }
        EXPECT_EQ(legacy_context_key(c.slug), c.legacy) << label;
    }
}

class ContextStores : public AppFixture {
  protected:
    // Returns void because ASSERT_TRUE requires it. A failure ends this helper but not the test
    // that called it.
    void set(std::string_view key, std::string_view value) {
        ASSERT_TRUE(sync::set_config(*state_->app_store, key, value));
    }
    // Only the slug and the owner enter the name, so two contexts that differ just in their folder
    // share one file.
    fs::path target(const SyncContext& context, const std::string& owner = kOwner) const {
        return store_file(data_, store_key(owner, context.slug));
    }
    // A store of the single-store layout holding one marker setting.
    void make_legacy(const std::string& legacy_key, const std::string& marker) {
        // The handle is local and is released on return, so a test does not keep the legacy store
        // open through it while the copy runs.
        auto store = sync::open_store(store_file(data_, legacy_key));
        ASSERT_TRUE(store);
        ASSERT_TRUE(sync::set_config(**store, "marker", marker));
    }
    // An absent marker means that the store did not come from a planted one. A failed read is not
    // mistaken for that, because value() throws.
    static std::optional<std::string> marker(sync::SyncStore& store) {
        return sync::get_config(store, "marker").value();
    }
};

TEST_F(ContextStores, RefusedWithoutOwnerOrWithAFailingApplicationStore) {
    EXPECT_EQ(open_context_store(*state_, personal("/r")), std::unexpected(std::string(kNoOwnerText)));
    set(kContextOwnerKey, kOwner);
    // The owner is recorded by now, so the refusal comes from the failing read. It must be
    // answered as its own error and not as a missing owner.
    state_->app_store->poison();
    EXPECT_EQ(open_context_store(*state_, personal("/r")), std::unexpected(std::string("db verrouillée")));
    EXPECT_TRUE(state_->context_stores.empty());
}

TEST_F(ContextStores, OpenedOnceAndCachedUntilTheOwnerChanges) {
    set(kContextOwnerKey, kOwner);
    const SyncContext acme = space("acme", "/r/a");
    auto first = open_context_store(*state_, acme);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(fs::exists(data_ / ("sync-" + kOwner + "-t-" + kAcmeDigest + ".db")));
    EXPECT_EQ(open_context_store(*state_, acme).value(), *first);
    // Planted under the first owner, to show below that the other owner's store starts without it.
    ASSERT_TRUE(sync::set_config(**first, "marker", "A"));

    auto perso = open_context_store(*state_, personal("/r/p"));
    ASSERT_TRUE(perso);
    EXPECT_NE(*perso, *first);
    EXPECT_TRUE(fs::exists(data_ / ("sync-" + kOwner + "-personal.db")));
    EXPECT_EQ(state_->context_stores.size(), 2u);

    // What binding a new owner does: empty the cache, record the owner.
    state_->context_stores.clear();
    set(kContextOwnerKey, kOtherOwner);
    auto other = open_context_store(*state_, acme);
    ASSERT_TRUE(other);
    // `first` still holds the old store, so its address cannot have been reused and the comparison
    // is meaningful.
    EXPECT_NE(*other, *first);
    EXPECT_EQ(marker(**other), std::nullopt);
    EXPECT_TRUE(fs::exists(target(acme, kOtherOwner)));
}

TEST_F(ContextStores, TwoCallersAtOnceShareOneStore) {
    set(kContextOwnerKey, kOwner);
    // Each thread writes to a slot of its own, so the vector needs no lock; its size is fixed
    // before the threads start.
    std::vector<sync::StorePtr> opened(4);
    {
        // The threads are joined when this vector is destroyed at the end of the block, so the
        // slots are read only after they have been written.
        std::vector<std::jthread> callers;
        for (auto& slot : opened) {
            callers.emplace_back(
                [&] { slot = open_context_store(*state_, personal("/r")).value_or(nullptr); });
        }
    }
    // Needed before the comparison: if the calls had failed alike, the slots would hold equal null
    // pointers and the loop would pass.
    ASSERT_NE(opened[0], nullptr);
    for (const auto& store : opened) EXPECT_EQ(store, opened[0]);
}

TEST_F(ContextStores, CopiesTheSingleStoreLayoutOnceWhenTheTargetHoldsNothing) {
    struct Case {
        const char* label;
        SyncContext context;
        std::string legacy_key;
        // Places a file of zero bytes at the target, which must count as holding nothing.
        bool empty_target;
        // Leaves a ".migration" file and its "-wal" beside the target, as an interrupted copy
        // would.
        bool stale_migration;
    };
    const std::vector<Case> cases = {
        {"personal, no target", personal("/r"), "personal", false, false},
        {"personal, empty target", personal("/r"), "personal", true, false},
        {"organisation", space("acme", "/r"), "t-acme", false, false},
        {"left-over migration file", personal("/r"), "personal", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        state_->context_stores.clear();
        // Clears what the previous case left, because three of the four use the same personal
        // files. The application store and its side files stay, since the fixture has them open.
        for (const auto& entry : fs::directory_iterator(data_)) {
            if (entry.path().filename() != "state.db" &&
                !entry.path().filename().string().starts_with("state.db-")) {
                fs::remove(entry.path());
            }
        }
        set(kContextOwnerKey, kOwner);
        set(kLegacyContextOwnerKey, kOwner);
        make_legacy(c.legacy_key, c.label);
        const fs::path legacy = store_file(data_, c.legacy_key);
        // Taken before the copy and compared afterwards, together with the marker: the data is
        // copied, not moved.
        const auto legacy_size = fs::file_size(legacy);
        const fs::path goal = target(c.context);
        if (c.empty_target) testing::write_file(goal, "");
        const fs::path migration = fs::path(goal.string() + ".migration");
        if (c.stale_migration) {
            // This text is no database, so the copy has to start afresh; going on from the
            // left-over file could not produce the marker.
            testing::write_file(migration, "débris d'une copie interrompue");
            testing::write_file(fs::path(migration.string() + "-wal"), "débris");
        }

        auto store = open_context_store(*state_, c.context);
        ASSERT_TRUE(store) << store.error();
        EXPECT_EQ(marker(**store), c.label);
        EXPECT_FALSE(fs::exists(migration));
        EXPECT_FALSE(fs::exists(fs::path(migration.string() + "-wal")));
        // The legacy store stays as it was.
        ASSERT_TRUE(fs::exists(legacy));
        EXPECT_EQ(fs::file_size(legacy), legacy_size);
        auto legacy_store = sync::open_store(legacy);
        ASSERT_TRUE(legacy_store);
        EXPECT_EQ(marker(**legacy_store), c.label);

        // Once the target holds data, nothing is copied again.
        ASSERT_TRUE(sync::set_config(**store, "marker", "après"));
        // Moves the new value from the write-ahead log into the store file, so the target visibly
        // holds data before it is reopened.
        ASSERT_TRUE(sync::checkpoint_wal(**store));
        // Both this handle and the cached one are dropped, so the next call has to go back to the
        // files. A second copy would bring back the label in place of "après".
        store->reset();
        state_->context_stores.clear();
        auto again = open_context_store(*state_, c.context);
        ASSERT_TRUE(again);
        EXPECT_EQ(marker(**again), "après");
    }
}

TEST_F(ContextStores, NoCopyWithoutAMatchingLegacyOwnerOrKey) {
    struct Case {
        const char* label;
        std::optional<std::string> legacy_owner;
        SyncContext context;
        std::string legacy_key;
    };
    // Each case plants a legacy store that must be left alone, for a different reason. For "é" and
    // "a_b" the file stands under the very name that the slug would give and the owner matches, so
    // nothing but the rule on slug texts prevents the copy. In the last case the file belongs to
    // another slug.
    const std::vector<Case> cases = {
        {"no legacy owner", std::nullopt, personal("/r"), "personal"},
        {"another legacy owner", kOtherOwner, personal("/r"), "personal"},
        {"slug that is no slug text", kOwner, space("é", "/r"), "t-é"},
        {"slug with an underscore", kOwner, space("a_b", "/r"), "t-a_b"},
        {"no legacy file", kOwner, space("acme", "/r"), "t-other"},
    };
    set(kContextOwnerKey, kOwner);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        state_->context_stores.clear();
        if (c.legacy_owner) {
            set(kLegacyContextOwnerKey, *c.legacy_owner);
        } else {
            ASSERT_TRUE(sync::delete_config(*state_->app_store, kLegacyContextOwnerKey));
        }
        make_legacy(c.legacy_key, c.label);
        auto store = open_context_store(*state_, c.context);
        ASSERT_TRUE(store) << store.error();
        // The open still succeeds: without a copy the space simply starts with a new store.
        EXPECT_EQ(marker(**store), std::nullopt);
        // The first two cases share the personal target. Left in place, it would already hold data
        // in the second round, and the missing marker would no longer prove anything about the
        // legacy owner.
        fs::remove(target(c.context));
        fs::remove(fs::path(target(c.context).string() + "-wal"));
        fs::remove(fs::path(target(c.context).string() + "-shm"));
    }
}

TEST_F(ContextStores, TargetWithDataOrJournalsIsNeverOverwritten) {
    set(kContextOwnerKey, kOwner);
    set(kLegacyContextOwnerKey, kOwner);
    // The owners match and the legacy file is there, so a copy would go ahead if the side files
    // below did not prevent it.
    make_legacy("personal", "ancien");
    const SyncContext perso = personal("/r");
    const fs::path goal = target(perso);

    // An empty store file beside a non-empty write-ahead log: left alone, and the open refuses it.
    testing::write_file(goal, "");
    testing::write_file(fs::path(goal.string() + "-wal"), "journal");
    const std::string recovery =
        "RECOVERY_REQUIRED: Base locale vide à côté d’un journal WAL non vide : ce n’est pas une création "
        "interrompue. Conservez la base et ses fichiers WAL/SHM ; une récupération est requise avant "
        "reprise.";
    EXPECT_EQ(open_context_store(*state_, perso), std::unexpected(recovery));
    EXPECT_EQ(testing::read_file(fs::path(goal.string() + "-wal")), "journal");
    // Still zero bytes: the refused open neither copied into the file nor began a new database in
    // it, so the evidence for a recovery is unchanged.
    EXPECT_EQ(fs::file_size(goal), 0u);
    EXPECT_FALSE(fs::exists(fs::path(goal.string() + ".migration")));
    // Nothing cached: the next call tries again.
    EXPECT_TRUE(state_->context_stores.empty());
    EXPECT_EQ(open_context_store(*state_, perso), std::unexpected(recovery));

    // A non-empty "-journal" beside an empty target also stops the copy.
    fs::remove(fs::path(goal.string() + "-wal"));
    testing::write_file(fs::path(goal.string() + "-journal"), "x");
    auto store = open_context_store(*state_, perso);
    ASSERT_TRUE(store) << store.error();
    // Here the open goes through, unlike with the write-ahead log, but the store starts without
    // "ancien".
    EXPECT_EQ(marker(**store), std::nullopt);
    EXPECT_FALSE(fs::exists(fs::path(goal.string() + ".migration")));
}

TEST_F(ContextStores, FailedCopyIsReportedAndNothingIsCached) {
    set(kContextOwnerKey, kOwner);
    set(kLegacyContextOwnerKey, kOwner);
    testing::write_file(store_file(data_, "personal"), std::string(4096, 'x'));  // not a database
    auto store = open_context_store(*state_, personal("/r"));
    ASSERT_FALSE(store);
    // Only the prefix is checked, because the rest of the message is worded by SQLite.
    EXPECT_TRUE(store.error().starts_with("sqlite: ")) << store.error();
    EXPECT_TRUE(state_->context_stores.empty());
    // A target left behind here could pass for a store with data and keep a later call from trying
    // the copy again.
    EXPECT_FALSE(fs::exists(target(personal("/r"))));
}

// A store that fails its checkpoint does not keep the others from theirs: each failure is told
// with the store's file name, the first one is answered, and the stores after it in the cache's
// order (and the application store, last) are checkpointed all the same.
TEST_F(ContextStores, CheckpointOfAllStoresTriesEveryStore) {
    using Failures = std::vector<std::pair<std::string, std::string>>;
    Failures failures;
    // The names arrive as views, which are copied into strings because they may not outlive the
    // call.
    const auto record = [&](std::string_view store, std::string_view error) {
        failures.emplace_back(std::string(store), std::string(error));
    };
    EXPECT_TRUE(checkpoint_all_stores(*state_, record));  // no context store: the application store alone
    EXPECT_TRUE(failures.empty());

    set(kContextOwnerKey, kOwner);
    auto perso = open_context_store(*state_, personal("/r"));
    auto acme = open_context_store(*state_, space("acme", "/r"));
    ASSERT_TRUE(perso && acme);
    EXPECT_TRUE(checkpoint_all_stores(*state_, record));
    EXPECT_TRUE(failures.empty());

    // Written to the write-ahead logs only: the store files grow once they are checkpointed.
    const std::string page(64 * 1024, 'x');
    ASSERT_TRUE(sync::set_config(**acme, "marker", page));
    set("marker", page);
    // The sizes are read after the writes and before the checkpoint, so growth can only come from
    // the log being moved into the files.
    const auto acme_size = fs::file_size(target(space("acme", "/r")));
    const auto app_size = fs::file_size(data_ / "state.db");

    // The personal space's store comes first in the cache: it fails, the others still run.
    (*perso)->poison();
    EXPECT_EQ(checkpoint_all_stores(*state_, record), std::unexpected(std::string("db verrouillée")));
    EXPECT_EQ(failures, (Failures{{target(personal("/r")).filename().string(), "db verrouillée"}}));
    // Growth is the proof that these checkpoints really ran after the first store had failed; the
    // answered error alone would look the same if the pass had stopped there.
    EXPECT_GT(fs::file_size(target(space("acme", "/r"))), acme_size);
    EXPECT_GT(fs::file_size(data_ / "state.db"), app_size);

    // Every failure is told, the application store's too; the first is answered.
    failures.clear();
    (*acme)->poison();
    state_->app_store->poison();
    EXPECT_EQ(checkpoint_all_stores(*state_, record), std::unexpected(std::string("db verrouillée")));
    // The list pins the order as well: the personal space's store, then the organisation's, and
    // the application store at the end. The identical error texts leave the file name as what
    // tells the failures apart.
    EXPECT_EQ(failures, (Failures{{target(personal("/r")).filename().string(), "db verrouillée"},
                                  {target(space("acme", "/r")).filename().string(), "db verrouillée"},
                                  {"state.db", "db verrouillée"}}));
    EXPECT_EQ(checkpoint_all_stores(*state_), std::unexpected(std::string("db verrouillée")));  // nobody told
}

}  // namespace
}  // namespace zorvik::app
