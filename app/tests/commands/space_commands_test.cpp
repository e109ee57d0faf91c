/*
 * Covers the commands that act on one space: resetting its sync state, confirming planned
 * deletions, and choosing or listing the folders it leaves out. A command that changes something
 * raises cancel_flag to stop the running pass, changes the space's store, and signals sync_wake so
 * that the loop starts again; a refusal must leave the store as it was and send no signal. Taking
 * the signal with try_take consumes it, while cancel_flag stays up until a test lowers it, so the
 * checks depend on their order. Listing folders goes through a test server whose recorded requests
 * are inspected afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/commands_spaces.hpp"
#include "commands_fixture.hpp"
#include "support/signed_in.hpp"

namespace zorvik::app {
namespace {

using namespace std::chrono_literals;
using testing::CommandsFixture;
using testing::personal;
using testing::space;

// ---------------------------------------------------------------------------------------------
// Resynchronisation

class ResyncTest : public CommandsFixture {
  protected:
    // A store with something in every item that a reset touches or keeps.
    void fill(sync::SyncStore& store) {
        // One row in each of the three tables that a reset empties, so rows() gives 3 after this,
        // and one journal row in activity_log that has to survive.
        exec(store,
             "INSERT INTO entries(remote_id, item_type, name, rel_path, remote_updated_at) "
             "VALUES ('r1', 'file', 'a.txt', 'a.txt', 't');"
             "INSERT INTO pending_remote(remote_id, item_json) VALUES ('r2', '{}');"
             "INSERT INTO upload_sessions(upload_id, rel_path, total_size, part_size, expires_at) "
             "VALUES ('u1', 'b.bin', 10, 5, 'x');"
             "INSERT INTO activity_log(ts, action, rel_path) VALUES ('2026-01-01 00:00:00', 'upload', 'a.txt');");
        // The first six keys must go and the others stay. Three of those are near misses of the
        // prefix "transfer_retry:": one without the colon, one with a capital, one with an 'x' in
        // place of the colon. A plain SQL LIKE would also take the capitalised one, since SQLite
        // ignores ASCII case there.
        for (const char* key : {"transfer_retry:up:a.txt", "transfer_retry:", "sync_anchor", "pending_deletion_plan",
                                "confirmed_deletion_plan", "selective_sync_excluded_applied", "transfer_retry",
                                "Transfer_retry:x", "transfer_retryx", "sync_owner", "selective_sync_excluded",
                                "read_only_ids", "local_retry_pending"}) {
            set(store, key, "v");
        }
    }
    // Adds up the tables that a reset empties, so 0 means that each of them is empty. The journal
    // is left out because it is kept, and is counted separately.
    static std::int64_t rows(sync::SyncStore& store) {
        return count(store,
                     "SELECT (SELECT COUNT(*) FROM entries) + (SELECT COUNT(*) FROM pending_remote) + "
                     "(SELECT COUNT(*) FROM upload_sessions)");
    }
};

TEST_F(ResyncTest, ForgetsSyncStateAndKeepsJournalAndChoices) {
    const auto ctx = personal(at("Zorvik"));
    // The personal space is stored second, so a missing slug has to find it by its kind and not by
    // taking the first in the list.
    store_contexts({space("acme", at("Acme")), ctx});
    auto& store = store_of(ctx);
    fill(store);

    auto answer = resync_context(*state_, std::nullopt);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
    EXPECT_TRUE(state_->cancel_flag->load());
    EXPECT_TRUE(state_->sync_wake->try_take());

    EXPECT_EQ(rows(store), 0);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM activity_log"), 1);
    for (const char* gone : {"transfer_retry:up:a.txt", "transfer_retry:", "sync_anchor", "pending_deletion_plan",
                             "confirmed_deletion_plan", "selective_sync_excluded_applied"}) {
        EXPECT_EQ(config(store, gone), std::nullopt) << gone;
    }
    for (const char* kept : {"transfer_retry", "Transfer_retry:x", "transfer_retryx", "sync_owner",
                             "selective_sync_excluded", "read_only_ids", "local_retry_pending"}) {
        EXPECT_EQ(config(store, kept), "v") << kept;
    }
    // The other space is untouched.
    EXPECT_EQ(count(store_of(space("acme", at("Acme"))), "SELECT COUNT(*) FROM config"), 0);
}

TEST_F(ResyncTest, FindsSpacesBySlugExactlyWhateverTheirState) {
    const auto first = space("acme", at("A1"), /*enabled=*/false);
    const auto second = space("acme", at("A2"));
    store_contexts({personal(at("P")), first, second});
    fill(store_of(first));  // also the second one's store: same slug, same owner

    ASSERT_TRUE(resync_context(*state_, std::string("acme")));
    EXPECT_EQ(rows(store_of(first)), 0);
    // Taking the signal also clears it for the refusals below, which check that no new one was
    // sent.
    EXPECT_TRUE(state_->sync_wake->try_take());

    struct Case {
        std::optional<std::string> slug;
    };
    // Slugs are compared character by character: another case or a trailing blank makes a
    // different slug, which is refused as unknown and not matched to the nearest space.
    for (const Case& c : {Case{std::string("")}, Case{std::string("ACME")}, Case{std::string("acme ")},
                          Case{std::string("autre")}}) {
        // The flag is still up from the previous call. Unless it is lowered here, the check that
        // this call raised it would prove nothing.
        state_->cancel_flag->store(false);
        auto answer = resync_context(*state_, c.slug);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "contexte inconnu");
        EXPECT_TRUE(state_->cancel_flag->load()) << "the pass is stopped before the lookup";
        EXPECT_FALSE(state_->sync_wake->try_take());
    }
}

TEST_F(ResyncTest, RefusesWhileALocalMoveIsUnfinished) {
    const auto ctx = personal(at("Zorvik"));
    store_contexts({ctx});
    auto& store = store_of(ctx);
    fill(store);
    // Either key alone must block the reset, so each round sets one and deletes it at the end. If
    // the first stayed behind, the second round would pass without its own key being looked at.
    for (const char* key : {"local_move_journal", "local_move_staged"}) {
        SCOPED_TRACE(key);
        set(store, key, "");

        auto answer = resync_context(*state_, std::nullopt);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "RECOVERY_REQUIRED: " + std::string(kResetRefusedText));
        // The 3 rows from fill and the two settings below are intact, so a refusal leaves no
        // half-done reset behind.
        EXPECT_EQ(rows(store), 3);
        EXPECT_EQ(config(store, "transfer_retry:up:a.txt"), "v");
        EXPECT_EQ(config(store, "sync_anchor"), "v");
        EXPECT_FALSE(state_->sync_wake->try_take());
        ASSERT_TRUE(sync::delete_config(store, key));
    }
}

TEST_F(ResyncTest, AFailedStatementRestoresWhatTheBatchHadDeleted) {
    const auto ctx = personal(at("Zorvik"));
    store_contexts({ctx});
    auto& store = store_of(ctx);
    fill(store);
    // With one of the tables gone, the reset fails at the statement that clears it, and SQLite's
    // message is answered behind "sqlite: ".
    exec(store, "DROP TABLE upload_sessions");

    auto answer = reset_context_database(*state_, ctx);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "sqlite: no such table: upload_sessions");
    // The reset has to be a single transaction. Had its statements been committed one by one,
    // those that ran before the failing one would have emptied their tables for good.
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM entries"), 1);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM pending_remote"), 1);
    EXPECT_EQ(config(store, "transfer_retry:up:a.txt"), "v");
    // The connection is usable again: no transaction was left open.
    EXPECT_TRUE(sync::set_config(store, "k", "v"));
}

TEST_F(ResyncTest, EmptyStoreAndUnopenableStore) {
    const auto ctx = personal(at("Zorvik"));
    store_contexts({ctx});
    // Having nothing to delete is still a success. This call also sends a wake signal, which is
    // taken below so that it is not mistaken for one from the failing call.
    EXPECT_TRUE(resync_context(*state_, std::nullopt));
    EXPECT_EQ(rows(store_of(ctx)), 0);

    // Without an owner of the spaces no store opens, and nothing wakes the loop.
    state_->context_stores.clear();
    (void)state_->sync_wake->try_take();
    // The cache was emptied above, so the command has to open the store again and needs the owner
    // that is deleted here.
    ASSERT_TRUE(sync::delete_config(*state_->app_store, kContextOwnerKey));
    auto answer = resync_context(*state_, std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "compte non initialisé");
    EXPECT_FALSE(state_->sync_wake->try_take());
}

TEST_F(ResyncTest, WaitsForTheRunningPass) {
    store_contexts({personal(at("Zorvik"))});
    std::unique_lock pass(state_->sync_lock);  // a pass is running
    // The command needs a thread of its own because it blocks on sync_lock, which this thread
    // holds.
    auto command = std::async(std::launch::async, [&] { return resync_context(*state_, std::nullopt); });
    while (!state_->cancel_flag->load()) std::this_thread::yield();
    // The flag is up, yet the command has not finished: it asks the pass to stop first and waits
    // for the lock afterwards. In the opposite order a long pass would never be told to stop, and
    // the loop above would spin forever.
    EXPECT_EQ(command.wait_for(100ms), std::future_status::timeout);
    EXPECT_FALSE(state_->sync_wake->try_take());
    // The lock must be released before get(), which would otherwise wait for a command that waits
    // for this thread. Keep the checks above non-fatal as well: on an early return the future is
    // destroyed before `pass`, and its destructor waits for the command.
    pass.unlock();
    EXPECT_TRUE(command.get());
    EXPECT_TRUE(state_->sync_wake->try_take());
}

// ---------------------------------------------------------------------------------------------
// Deletion confirmation

class ConfirmDeletionsTest : public CommandsFixture {
  protected:
    // Initialised after the base class's constructor but before SetUp, so at() may not rely on
    // anything that SetUp prepares.
    const SyncContext ctx_ = personal(at("Zorvik"));
    // The second space is disabled, which lets the tests confirm deletions in a space that is not
    // being synchronised.
    void SetUp() override { store_contexts({ctx_, space("acme", at("Acme"), /*enabled=*/false)}); }
};

TEST_F(ConfirmDeletionsTest, YesCopiesThePlanByteForByte) {
    // The uneven blanks would vanish if the plan were parsed and written again, and the repeated
    // path would vanish if duplicates were removed. Both must reach the confirmed plan, and the
    // repeat counts in the message: three elements, two of them equal.
    const std::string plan = "[ \"a.txt\",\"a.txt\",  \"dossier/b\" ]";
    set(store_of(ctx_), kPendingDeletionPlanKey, plan);
    handle_.confirmation_answer = true;

    auto answer = confirm_deletions(*state_, handle_, std::nullopt);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
    ASSERT_EQ(handle_.confirmations.size(), 1u);
    const auto& box = handle_.confirmations[0];
    EXPECT_EQ(box.title, "Confirmer les suppressions");
    EXPECT_EQ(box.message,
              "Placer 3 éléments de l’espace « Personnel » dans la corbeille du serveur ? Cette action sera "
              "aussi synchronisée sur vos autres appareils.");
    EXPECT_EQ(box.confirm_label, "Supprimer ces éléments");
    EXPECT_EQ(box.cancel_label, "Annuler");
    EXPECT_EQ(config(store_of(ctx_), kConfirmedDeletionPlanKey), plan);
    // Confirming copies the plan and leaves the pending one in place, so this command is not what
    // clears it.
    EXPECT_EQ(config(store_of(ctx_), kPendingDeletionPlanKey), plan);
    EXPECT_TRUE(state_->cancel_flag->load());
    EXPECT_TRUE(state_->sync_wake->try_take());
}

TEST_F(ConfirmDeletionsTest, NoOrAClosedBoxChangesNothing) {
    struct Case {
        const char* name;
        // What the scripted box answers: false is the user's no, an error means that the box
        // itself failed.
        std::expected<bool, std::string> box;
        // When absent, the command must succeed with null, because declining is not a failure.
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"non", false, std::nullopt},
        {"canal fermé", std::unexpected(std::string("channel closed")), "channel closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set(store_of(ctx_), kPendingDeletionPlanKey, "[\"x\"]");
        set(store_of(ctx_), kConfirmedDeletionPlanKey, "ancien");
        // An older confirmed plan, "ancien", is in the store before the box is answered. It must
        // outlast both a no and a failed box, so the confirmed key may not be touched before a
        // yes.
        handle_.confirmation_answer = c.box;
        auto answer = confirm_deletions(*state_, handle_, std::nullopt);
        if (c.error) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), *c.error);
        } else {
            ASSERT_TRUE(answer);
            EXPECT_TRUE(answer->is_null());
        }
        EXPECT_EQ(config(store_of(ctx_), kConfirmedDeletionPlanKey), "ancien");
        EXPECT_EQ(config(store_of(ctx_), kPendingDeletionPlanKey), "[\"x\"]");
        EXPECT_FALSE(state_->sync_wake->try_take());
    }
}

TEST_F(ConfirmDeletionsTest, CountsEveryElementOfTheShownPlan) {
    // The count is the length of the array: four equal paths count as 4, and a plan with no
    // elements still shows its box, with 0.
    for (const auto& [plan, count] : std::vector<std::pair<std::string, std::size_t>>{
             {"[]", 0}, {"[\"seul\"]", 1}, {"[\"a\",\"a\",\"a\",\"a\"]", 4}}) {
        // The handle keeps adding to its list, so it is emptied to let the size of 1 hold in each
        // round.
        handle_.confirmations.clear();
        set(store_of(space("acme", at("Acme"), false)), kPendingDeletionPlanKey, plan);
        ASSERT_TRUE(confirm_deletions(*state_, handle_, std::string("acme")));
        ASSERT_EQ(handle_.confirmations.size(), 1u);
        EXPECT_EQ(handle_.confirmations[0].message, deletion_confirmation_message(count, "Espace acme"));
    }
    EXPECT_EQ(deletion_confirmation_message(1, "Personnel"),
              "Placer 1 éléments de l’espace « Personnel » dans la corbeille du serveur ? Cette action sera "
              "aussi synchronisée sur vos autres appareils.");
}

TEST_F(ConfirmDeletionsTest, RefusesWithoutAReadablePlanAndShowsNoBox) {
    struct Case {
        std::optional<std::string> slug;
        std::optional<std::string> plan;
        std::optional<std::string> error;  // none: any reader's text
    };
    // The order matters: the first case needs a store in which no plan has been set, and later
    // ones overwrite each other's. The array holding a number is refused as a whole; dropping the
    // number would show the user a smaller count than the plan has. The last case has a readable
    // plan in the personal space, so its refusal comes from the slug.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "aucune suppression en attente"},
        {std::nullopt, "pas du json", std::nullopt},
        {std::nullopt, "{\"a\":1}", std::nullopt},
        {std::nullopt, "[\"a\", 2]", std::nullopt},
        {std::string("inconnu"), "[]", "contexte inconnu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan.value_or("<absent>"));
        if (c.plan) set(store_of(ctx_), kPendingDeletionPlanKey, *c.plan);
        auto answer = confirm_deletions(*state_, handle_, c.slug);
        ASSERT_FALSE(answer);
        if (c.error) {
            EXPECT_EQ(answer.error(), *c.error);
        }
        // Where the wording comes from the JSON reader it is not pinned, but the user must still
        // be given some text.
        EXPECT_FALSE(answer.error().empty());
        EXPECT_TRUE(handle_.confirmations.empty());
        EXPECT_EQ(config(store_of(ctx_), kConfirmedDeletionPlanKey), std::nullopt);
    }
}

// ---------------------------------------------------------------------------------------------
// Selective sync

class SelectiveSyncTest : public CommandsFixture {
  protected:
    void SetUp() override { store_contexts({personal(at("Zorvik")), space("acme", at("Acme"))}); }
};

TEST_F(SelectiveSyncTest, StoresTheIdsAsGivenAndWakesTheLoop) {
    struct Case {
        std::vector<std::string> ids;
        std::string stored;
    };
    // The ids are stored in the order given, duplicates included; nothing is sorted or merged.
    // Accented letters stay as they are, and only the quote characters are escaped.
    const Case cases[] = {
        {{}, "[]"},
        {{"b", "a", "a"}, R"(["b","a","a"])"},
        {{"é \"q\""}, R"(["é \"q\""])"},
    };
    for (const auto& c : cases) {
        state_->cancel_flag->store(false);
        auto answer = set_selective_sync(*state_, std::string("acme"), c.ids);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->is_null());
        EXPECT_EQ(config(store_of(space("acme", "")), kSelectiveSyncExcludedKey), c.stored);
        EXPECT_TRUE(state_->cancel_flag->load());
        EXPECT_TRUE(state_->sync_wake->try_take());
    }
    // The slug differs from the stored "acme" in its capital alone, which is enough to be unknown.
    // The signal of the last round was already taken, so a new one would show below.
    auto unknown = set_selective_sync(*state_, std::string("Acme"), {"x"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "contexte inconnu");
    EXPECT_FALSE(state_->sync_wake->try_take());
}

TEST(RootFoldersJson, UsesOnlyFoldersWithTextIdAndName) {
    // "zz" matches no folder in the replies and must not add one to the answer: the list comes
    // from the server, the exclusions only mark it.
    const std::vector<std::string> excluded = {"f1", "zz"};
    struct Case {
        const char* reply;
        const char* expected;
    };
    // A reply may be a bare array or an object with the array under "results"; other shapes give
    // an empty list, not an error. Elements with a numeric id, without an id, or that are no
    // objects are skipped one by one, and extra fields such as "x" are dropped. Ids are compared
    // exactly, so "F1" is not excluded by "f1".
    const Case cases[] = {
        {R"({"results":[{"id":"f1","name":"Photos","x":1},{"id":2,"name":"N"},{"name":"Sans id"}],"count":3})",
         R"([{"id":"f1","name":"Photos","excluded":true}])"},
        {R"([{"id":"F1","name":"Casse"},{"id":"f2","name":"Docs"},"texte",null])",
         R"([{"id":"F1","name":"Casse","excluded":false},{"id":"f2","name":"Docs","excluded":false}])"},
        {R"({"folders":[{"id":"f1","name":"a"}]})", "[]"},
        {R"({"results":{"id":"f1","name":"a"}})", "[]"},
        {"null", "[]"},
        {R"("texte")", "[]"},
    };
    for (const auto& c : cases) {
        // Comparing the dumped text also pins the key order id, name, excluded.
        EXPECT_EQ(root_folders_json(nlohmann::json::parse(c.reply), excluded).dump(), c.expected) << c.reply;
    }
}

TEST_F(SelectiveSyncTest, ListsTheSpaceRootFoldersFromTheServer) {
    zorvik::testing::SignedInDrive remote;
    remote.drive().add_organisation("acme", "Acme");
    remote.drive().add_organisation("autre", "Autre");  // on the server, not among the spaces
    const auto photos = remote.drive().add_folder("acme", std::nullopt, "Photos");
    remote.drive().add_folder("acme", std::nullopt, "Docs");
    const auto perso = remote.drive().add_folder("", std::nullopt, "Perso");

    // No session has been set yet, so the command has to refuse before it can ask the server.
    auto signed_out = list_root_folders(*state_, std::nullopt);
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error(), "non connecté");

    state_->set_session(remote.client());
    set(store_of(space("acme", "")), kSelectiveSyncExcludedKey, "[\"" + photos + "\"]");
    // Drops whatever was recorded during the preparation, so that the 3 requests counted at the
    // end belong to the three calls below.
    remote.drive().clear_requests();
    auto acme = list_root_folders(*state_, std::string("acme"));
    ASSERT_TRUE(acme) << acme.error();
    ASSERT_EQ(acme->size(), 2u);
    for (const auto& folder : *acme) {
        // Checked for both folders: the one whose id is in the stored set is excluded and the
        // other is not.
        EXPECT_EQ(folder["excluded"].get<bool>(), folder["id"] == photos) << folder.dump();
    }
    // In sorted order "excluded" would come first, so this shows that the keys keep the order in
    // which they were added.
    EXPECT_EQ(acme->front().begin().key(), "id");

    // An unreadable stored set counts as empty; the personal space sends no space header.
    set(store_of(personal("")), kSelectiveSyncExcludedKey, "{pas un tableau");
    auto mine = list_root_folders(*state_, std::nullopt);
    ASSERT_TRUE(mine) << mine.error();
    EXPECT_EQ(mine->dump(), R"([{"id":")" + perso + R"(","name":"Perso","excluded":false}])");

    auto unknown = list_root_folders(*state_, std::string("autre"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "contexte inconnu");
    const auto requests = remote.drive().requests();
    // The refused call is among the three: for "autre" the server was asked first, and the slug
    // was looked up among the stored spaces afterwards.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("X-Zorvik-Tenant"), "acme");
    EXPECT_EQ(requests[1].header("X-Zorvik-Tenant"), std::nullopt);
    EXPECT_EQ(requests[2].header("X-Zorvik-Tenant"), "autre");
}

}  // namespace
}  // namespace zorvik::app
