/*
 * Covers the status that the window reads, the pause switch and the request to sync at once.
 * Status reads turn a missing or unreadable setting into null or false instead of an error.
 * set_paused stops the running pass, waits for sync_lock, stores the setting, publishes a state
 * and wakes the loop, in that order. sync_now leaves the pass alone: it deletes the retry records
 * in the stores of the enabled spaces and then wakes the loop.
 */
#include "app/commands/commands_status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "api/client.hpp"
#include "app/context_stores.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/fake_shell.hpp"
#include "support/signed_in.hpp"

namespace zorvik::app::testing {
namespace {

using namespace std::chrono_literals;

class StatusCommands : public AppFixture {
  protected:
    void set(std::string_view key, std::string_view value) {
        ASSERT_TRUE(sync::set_config(*state_->app_store, key, value));
    }
    std::optional<std::string> get(sync::SyncStore& store, std::string_view key) {
        return sync::get_config(store, key).value();
    }
    void sign_in() {
        // No server answers here: these tests need a session that counts as signed in, not one
        // that can talk.
        state_->set_session(api::new_api_client(api::build_http_client(), "https://drive.example.test", nullptr));
    }
    RecordingHandle handle_;
};

TEST_F(StatusCommands, AppStatusOnFirstStartAndAfterTheRestore) {
    // The dump is compared as text, so the order of the keys is checked along with their values.
    EXPECT_EQ(get_app_status(*state_).dump(),
              R"({"finder_integration":false,"finder_legacy_folders":false,"server_url":null,"signed_in":false,)"
              R"("user_email":null,"user_name":null,"onboarding_done":false,"resume_pending":true,"other_session":null})");
    state_->resume_pending = false;
    EXPECT_EQ(get_app_status(*state_)["resume_pending"], false);
    // Another session runs the program: the notice that the window shows, in the program's words.
    state_->other_session = true;
    EXPECT_EQ(get_app_status(*state_)["other_session"].dump(),
              R"({"title":"Zorvik Fichiers fonctionne déjà dans une autre session de votre compte.",)"
              R"("note":"C’est là que vos fichiers se synchronisent. Quittez-le dans cette autre session : il )"
              R"(prendra le relais ici de lui-même."})");
}

TEST_F(StatusCommands, AppStatusOfASignedInAccount) {
    zorvik::testing::SignedInDrive remote;
    state_->set_session(remote.client());
    set("server_url", "https://drive.example.test");
    set("user_email", "marie@example.test");
    set("user_name", "Marie");
    set("onboarding_done", "1");
    EXPECT_EQ(get_app_status(*state_).dump(),
              R"({"finder_integration":false,"finder_legacy_folders":false,"server_url":"https://drive.example.test",)"
              R"("signed_in":true,"user_email":"marie@example.test","user_name":"Marie","onboarding_done":true,)"
              R"("resume_pending":true,"other_session":null})");

    // A session whose tokens were taken out is signed out, whatever the slot holds.
    remote.session()->tokens.lock()->reset();
    // The slot still holds a client, so being signed in depends on the tokens and not on the
    // presence of a session.
    EXPECT_EQ(get_app_status(*state_)["signed_in"], false);
}

TEST_F(StatusCommands, OnboardingDoneOnlyForExactlyOne) {
    // Only the exact text "1" counts: no trimming, no reading as a number and no words for true.
    for (const char* value : {"true", "01", " 1", "0", ""}) {
        set("onboarding_done", value);
        EXPECT_EQ(get_app_status(*state_)["onboarding_done"], false) << value;
    }
}

TEST_F(StatusCommands, UnreadableStoreReadsAsAbsent) {
    set("server_url", "https://drive.example.test");
    // The address was stored just before, so the null below comes from the failed read and not
    // from a missing value.
    state_->app_store->poison();
    auto status = get_app_status(*state_);
    EXPECT_TRUE(status["server_url"].is_null());
    EXPECT_EQ(status["onboarding_done"], false);
    EXPECT_FALSE(get_paused(*state_));
}

TEST_F(StatusCommands, SyncStatusIsNullBeforeTheFirstPublication) {
    auto none = get_sync_status(*state_);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->is_null());
    {
        // The block lets go of last_status_mutex before get_sync_status is called.
        std::lock_guard lock(state_->last_status_mutex);
        state_->last_status = SyncStatus{"idle", std::nullopt, "2026-01-02T03:04:05+00:00", std::nullopt,
                                         std::nullopt, false};
    }
    EXPECT_EQ(get_sync_status(*state_)->dump(),
              R"({"state":"idle","detail":null,"last_sync":"2026-01-02T03:04:05+00:00","progress":null,)"
              R"("guard":null,"needs_2fa":false})");
}

TEST_F(StatusCommands, PausedOnlyForExactlyOne) {
    EXPECT_FALSE(get_paused(*state_));
    const std::pair<const char*, bool> cases[] = {{"1", true}, {"0", false}, {"true", false}, {"01", false}, {" 1", false}};
    for (const auto& [value, paused] : cases) {
        set("paused", value);
        EXPECT_EQ(get_paused(*state_), paused) << value;
    }
}

TEST_F(StatusCommands, SetPausedStoresPublishesAndWakesEveryTime) {
    sign_in();
    set("onboarding_done", "1");
    store_contexts({personal(at("Zorvik"))});
    // The repeated true shows that asking for the state already in force still stores, publishes
    // and wakes.
    for (bool paused : {true, true, false}) {
        // The command raises the flag and leaves it up, so it is lowered here for each round to
        // prove its own stop.
        state_->cancel_flag->store(false);
        auto answer = set_paused(*state_, handle_, paused);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->is_null());
        EXPECT_TRUE(state_->cancel_flag->load());
        EXPECT_TRUE(state_->sync_wake->try_take());
        EXPECT_EQ(get(*state_->app_store, "paused"), paused ? "1" : "0");
    }
    EXPECT_EQ(handle_.published_states(), (std::vector<std::string>{"paused", "paused", "syncing"}));
    // The last one is what `get_sync_status` answers.
    EXPECT_EQ((*get_sync_status(*state_))["state"], "syncing");
}

// Resuming publishes "syncing" only when the loop will run a pass; otherwise the page and the
// tray would show a pass that never comes. Each case says what holds instead.
TEST_F(StatusCommands, ResumePublishesSyncingOnlyWhenAPassWillRun) {
    // Each case starts from a setting in which a pass will run, and arrange then takes away one
    // condition or leaves it as it is.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string published;
    };
    const std::vector<Case> cases = {
        {"a_pass_will_run", [] {}, "syncing"},
        {"signed_out", [this] { state_->set_session(std::nullopt); }, "signed_out"},
        {"spaces_not_chosen_yet", [this] { set("onboarding_done", "0"); }, "idle"},
        {"every_space_unticked",
         [this] { store_contexts({personal(at("Zorvik"), false), space("acme", at("Acme"), false)}); }, "idle"},
        {"no_space", [this] { store_contexts({}); }, "idle"},
        // A refused folder still runs a pass, which reports the refusal.
        {"only_a_refused_space", [this] { store_contexts({personal(home_.string())}); }, "syncing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Signs in again on each round because the "signed_out" case removes the session.
        sign_in();
        set("onboarding_done", "1");
        store_contexts({personal(at("Zorvik")), space("acme", at("Acme"), false)});
        set("paused", "1");
        c.arrange();
        // Drops the states recorded in earlier cases, so that the list below holds what this call
        // published.
        handle_.clear();
        ASSERT_TRUE(set_paused(*state_, handle_, false));
        EXPECT_EQ(handle_.published_states(), std::vector<std::string>{c.published});
        EXPECT_EQ((*get_sync_status(*state_))["state"], c.published);
        // The wake does not depend on the published state: the loop is woken even when it will
        // find nothing to do.
        EXPECT_TRUE(state_->sync_wake->try_take());
    }
}

TEST_F(StatusCommands, SetPausedWaitsForTheRunningPass) {
    // Plays the part of a running pass, which holds this lock while it works.
    std::unique_lock pass(state_->sync_lock);
    std::atomic<bool> done{false};
    std::jthread command([&] {
        (void)set_paused(*state_, handle_, true);
        done = true;
    });
    while (!state_->cancel_flag->load()) std::this_thread::sleep_for(1ms);
    // The raised flag shows that the command has started; the pause gives it time to finish too
    // early if it did not wait.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done.load());
    // The setting is written after the lock is taken, so it is still absent while the pass runs.
    EXPECT_EQ(get(*state_->app_store, "paused"), std::nullopt);
    pass.unlock();
    // Joined before the value is read, because unlocking alone does not mean that the command has
    // written it.
    command.join();
    EXPECT_EQ(get(*state_->app_store, "paused"), "1");
}

TEST_F(StatusCommands, SetPausedThatCannotWritePublishesNothing) {
    state_->app_store->poison();
    auto answer = set_paused(*state_, handle_, true);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "db verrouillée");
    EXPECT_TRUE(handle_.published_states().empty());
    EXPECT_FALSE(state_->sync_wake->try_take());
    // The pass is stopped before the write is tried, so the flag is up although the command
    // failed.
    EXPECT_TRUE(state_->cancel_flag->load());
    // The lock was released.
    EXPECT_TRUE(state_->sync_lock.try_lock());
    // try_lock took the lock when it succeeded, and a mutex must not be destroyed while it is
    // held.
    state_->sync_lock.unlock();
}

class SyncNow : public StatusCommands {
  protected:
    // The owner is part of the key that names a space's store file, so it is set before any store
    // is opened.
    SyncNow() { set(kContextOwnerKey, "owner-1"); }

    sync::StorePtr store_of(const SyncContext& context) {
        auto store = open_context_store(*state_, context);
        if (!store) throw std::runtime_error(store.error());
        return *store;
    }
    // Writes two records that sync_now must delete and two that must survive. "transfer_retry" has
    // no colon and shows that the match is on "transfer_retry:" and not on the shorter word.
    void add_retry_records(const SyncContext& context) {
        auto store = store_of(context);
        ASSERT_TRUE(sync::set_config(*store, "transfer_retry:up:a.txt", "{}"));
        ASSERT_TRUE(sync::set_config(*store, "transfer_retry:down:b", "{}"));
        ASSERT_TRUE(sync::set_config(*store, "transfer_retry", "reste"));
        ASSERT_TRUE(sync::set_config(*store, "sync_anchor", "42"));
    }
};

TEST_F(SyncNow, ClearsTheRetryRecordsOfEnabledSpacesOnly) {
    const auto one = personal(at("p"));
    const auto two = space("acme", at("a"));
    const auto off = space("off", at("o"), false);
    store_contexts({one, two, off});
    for (const auto& context : {one, two, off}) add_retry_records(context);

    auto answer = sync_now(*state_);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
    EXPECT_TRUE(state_->sync_wake->try_take());
    // Unlike set_paused, this command lets a running pass go on.
    EXPECT_FALSE(state_->cancel_flag->load());
    for (const auto& context : {one, two}) {
        auto store = store_of(context);
        EXPECT_EQ(get(*store, "transfer_retry:up:a.txt"), std::nullopt);
        EXPECT_EQ(get(*store, "transfer_retry:down:b"), std::nullopt);
        EXPECT_EQ(get(*store, "transfer_retry"), "reste");
        EXPECT_EQ(get(*store, "sync_anchor"), "42");
    }
    // The disabled space keeps its records, with their value unchanged.
    EXPECT_EQ(get(*store_of(off), "transfer_retry:up:a.txt"), "{}");
}

// The command runs on a thread of its own while a pass of the space writes in a batch: the
// deletion is on disk when the command answers, not left in the pass's open transaction.
TEST_F(SyncNow, ItsDeletionIsOnDiskWhenItAnswersDuringAPass) {
    const auto one = personal(at("p"));
    store_contexts({one});
    add_retry_records(one);
    auto store = store_of(one);
    // With limits of a million and of one hour, the batch will not commit by itself during the
    // test, which would hide whether the command did it.
    store->set_batch_limits(1'000'000, std::chrono::hours(1));
    sync::StoreBatch pass_batch(*store);
    ASSERT_TRUE(pass_batch.begun());
    // Gives the pass a write of its own that is still in the open batch when the command arrives.
    ASSERT_TRUE(sync::set_config(*store, "local_retry_pending", "1"));

    CommandResult answer;
    // The batch belongs to this thread, so the command must run on another one to meet it as it
    // would in the program. Joining at once means that the answer can be read without a lock.
    std::thread([&] { answer = sync_now(*state_); }).join();
    ASSERT_TRUE(answer) << answer.error();
    // What another connection reads is what a kill of the program leaves.
    sqlite3* raw = nullptr;
    // A second connection sees committed data only, so rows deleted inside an open transaction
    // would still be counted here.
    ASSERT_EQ(sqlite3_open_v2(store_file(data_, store_key("owner-1", one.slug)).c_str(), &raw,
                              SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sync::Connection other(raw);
    auto left =
        sync::Statement::prepare(raw, "SELECT count(*) FROM config WHERE key LIKE 'transfer_retry:%'");
    ASSERT_TRUE(left);
    ASSERT_TRUE(left->step().value_or(false));
    EXPECT_EQ(left->int64(0), 0);
    EXPECT_TRUE(store->batching()) << "the pass's batch goes on";
    // The pass can still finish its batch after the command has committed in the middle of it.
    EXPECT_TRUE(pass_batch.finish());
}

TEST_F(SyncNow, NoEnabledSpaceOpensNoStore) {
    store_contexts({space("off", at("o"), false)});
    ASSERT_TRUE(sync_now(*state_));
    EXPECT_TRUE(state_->sync_wake->try_take());
    // Stores are opened on demand, and with no enabled space there is no reason to open one.
    EXPECT_TRUE(state_->context_stores.empty());
}

TEST_F(SyncNow, StopsAtTheFirstStoreThatCannotBeOpened) {
    // The order in the list matters: the first space is dealt with before the second one fails.
    const auto one = personal(at("p"));
    const auto two = space("acme", at("a"));
    store_contexts({one, two});
    add_retry_records(one);
    // Something that is no store stands where the second space's store would be.
    std::filesystem::create_directories(store_file(data_, store_key("owner-1", two.slug)));

    auto answer = sync_now(*state_);
    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.error().empty());
    // A failure part of the way through sends no wake.
    EXPECT_FALSE(state_->sync_wake->try_take());
    // What was cleared before the failure stays cleared: the spaces are handled one by one and not
    // as one transaction.
    EXPECT_EQ(get(*store_of(one), "transfer_retry:up:a.txt"), std::nullopt);
}

TEST_F(SyncNow, FailsWithTheStoreTextWhenAStoreIsUnusable) {
    const auto one = personal(at("p"));
    store_contexts({one});
    // The state keeps opened stores, so the command meets this same poisoned one and not a fresh
    // connection.
    store_of(one)->poison();
    auto answer = sync_now(*state_);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "db verrouillée");
    EXPECT_FALSE(state_->sync_wake->try_take());
}

}  // namespace
}  // namespace zorvik::app::testing
