/*
 * Runs the commands that list the spaces, switch them on or off, finish onboarding and move a
 * space to another folder. The spaces live as one JSON list in the app store, so the tests write
 * that list first, call a command and read the list back. They also look at the folders on disk,
 * at cancel_flag, which tells a running pass to stop, and at sync_wake, which tells the loop that
 * there is work. A refused command is expected to leave the stored list as it was and to send no
 * wake.
 */
#include "app/commands/commands_contexts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "app/commands/commands_status.hpp"
#include "app/context_stores.hpp"
#include "app/default_root.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/fake_handle.hpp"
#include "support/signed_in.hpp"

namespace zorvik::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(Organisations, ReadFromTenantsOrElseMemberships) {
    using Orgs = std::vector<std::pair<std::string, std::string>>;
    // An entry counts when both its slug and its name are strings, read under "tenant" if that key
    // is present and directly otherwise. In the second reply the slug 5 and the entry without a
    // name drop out, which leaves b. A "tenant" that is no object spoils its entry even with a
    // good slug beside it. Empty strings and repeated slugs are kept for the caller to deal with.
    const std::pair<const char*, Orgs> cases[] = {
        {R"({"tenants":[{"slug":"acme","name":"Acme","role":"editor"}]})", {{"acme", "Acme"}}},
        {R"({"memberships":[{"tenant":{"slug":"b","name":"B"}},{"tenant":{"slug":5,"name":"x"}},{"slug":"c"}]})",
         {{"b", "B"}}},
        // "tenants" present but unusable: "memberships" is not consulted.
        {R"({"tenants":{"slug":"a","name":"A"},"memberships":[{"slug":"b","name":"B"}]})", {}},
        {R"({"tenants":[{"slug":"","name":""},{"slug":"d","name":"D1"},{"slug":"d","name":"D2"},3,null]})",
         {{"", ""}, {"d", "D1"}, {"d", "D2"}}},
        {R"({"tenants":[{"tenant":"acme","slug":"acme","name":"Acme"}]})", {}},
        {R"({})", {}},
        {R"([{"slug":"a","name":"A"}])", {}},
        {R"(null)", {}},
    };
    for (const auto& [reply, orgs] : cases) {
        SCOPED_TRACE(reply);
        EXPECT_EQ(read_organisations(json::parse(reply)), orgs);
    }
}

TEST(ContextUpdates, DecodedWithSlugOptionalAndEnabledRequired) {
    // A missing slug and a null slug both mean the personal space, and the unknown key "x" is
    // ignored.
    EXPECT_EQ(parse_context_updates(json::parse(R"([{"slug":"a","enabled":true},{"enabled":false,"x":1},)"
                                                R"({"slug":null,"enabled":true}])"))
                  .value(),
              (std::vector<SyncContextUpdate>{{"a", true}, {std::nullopt, false}, {std::nullopt, true}}));
    // One bad entry refuses the whole list, so a save cannot apply part of what was sent.
    for (const char* bad : {R"({"slug":"a","enabled":true})", R"([{"slug":"a"}])", R"([{"slug":1,"enabled":true}])",
                            R"([{"enabled":"true"}])", R"([3])", "null"}) {
        EXPECT_FALSE(parse_context_updates(json::parse(bad))) << bad;
    }
}

class SpaceCommands : public AppFixture {
  protected:
    // Computes the expected folder with the program's own function, so these tests check which
    // name and slug go into it and not how the path is built.
    std::string default_root(const std::string& name, const std::optional<std::string>& slug) {
        return default_context_root(*state_->app_store, home_, name, slug);
    }
    std::vector<SyncContext> stored() { return load_sync_contexts(*state_->app_store); }
    // Calls the command and returns its answer decoded. It throws on failure because a function
    // that returns a value cannot use ASSERT; GoogleTest reports the exception as a failed test.
    std::vector<SyncContext> listed() {
        auto answer = list_sync_contexts(*state_);
        if (!answer) throw std::runtime_error(answer.error());
        // The answer is the stored form, key order included.
        EXPECT_EQ(answer->dump(), sync_contexts_json(stored()));
        return parse_sync_contexts(answer->dump()).value();
    }
    void sign_in() {
        remote_.emplace();
        state_->set_session(remote_->client());
    }
    void reply_to_account(const std::string& body) {
        remote_->drive().inject_fault({.method = "GET",
                                       .path = std::string(kAccountPath),
                                       .status = 200,
                                       .body = body,
                                       .headers = {{"Content-Type", "application/json"}},
                                       .times = -1});
    }

    // Empty until sign_in(), so a test that does not call it runs without a session.
    std::optional<zorvik::testing::SignedInDrive> remote_;
};

TEST_F(SpaceCommands, FirstListWithoutSignInSeedsThePersonalSpace) {
    const SyncContext expected{std::nullopt, "Personnel", true, default_root("Personnel", std::nullopt)};
    EXPECT_EQ(listed(), std::vector<SyncContext>{expected});
    // The second call finds the stored list and must not add a second personal space.
    EXPECT_EQ(listed(), std::vector<SyncContext>{expected});
    // Listing is a read for the loop: it sends no wake and does not create the folder it names.
    EXPECT_FALSE(state_->sync_wake->try_take());
    EXPECT_FALSE(fs::exists(expected.root_path));
}

TEST_F(SpaceCommands, StoredRootPathSeedsThePersonalRootUnchanged) {
    // The trailing slash and space show that the older setting is taken over as it stands, neither
    // trimmed nor normalised.
    ASSERT_TRUE(sync::set_config(*state_->app_store, "root_path", "/ancien/dossier/ "));
    EXPECT_EQ(listed().at(0).root_path, "/ancien/dossier/ ");
}

TEST_F(SpaceCommands, UnreadableStoredListCountsAsEmptyAndIsOverwritten) {
    // The text is not JSON, so the command seeds the personal space again and writes the new list
    // over it.
    ASSERT_TRUE(sync::set_config(*state_->app_store, kSyncContextsKey, "pas du json"));
    EXPECT_EQ(listed().size(), 1u);
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(SpaceCommands, FirstListWhileSignedInAddsEnabledOrganisationsWithoutTenantHeader) {
    sign_in();
    remote_->drive().add_organisation("acme", "Acme");
    auto contexts = listed();
    ASSERT_EQ(contexts.size(), 2u);
    EXPECT_EQ(contexts[1], (SyncContext{"acme", "Acme", true, default_root("Acme", "acme")}));
    // The organisation found above can only have come from the remote, so an account request was
    // made and this loop has something to check.
    for (const auto& request : remote_->drive().requests()) {
        if (request.path == kAccountPath) {
            EXPECT_EQ(request.header("X-Zorvik-Tenant"), std::nullopt);
        }
    }
}

TEST_F(SpaceCommands, LaterListsRenameKnownAppendNewDisabledAndKeepTheRest) {
    // A list that already exists makes this a later listing: the reply renames acme, does not
    // mention gone, and brings in new twice.
    store_contexts({personal(at("p"), false), space("acme", at("a")), space("gone", at("g"))});
    sign_in();
    reply_to_account(R"({"memberships":[{"tenant":{"slug":"acme","name":"Acme inc."}},)"
                     R"({"tenant":{"slug":"new","name":"Nouveau 1"}},{"tenant":{"slug":"new","name":"Nouveau 2"}}]})");
    auto contexts = listed();
    ASSERT_EQ(contexts.size(), 4u);
    EXPECT_EQ(contexts[0], personal(at("p"), false));
    EXPECT_EQ(contexts[1], (SyncContext{"acme", "Acme inc.", true, at("a")}));
    EXPECT_EQ(contexts[2], space("gone", at("g")));
    // The first "new" entry appends the space, with its folder taken from "Nouveau 1". The second
    // finds that slug already listed and changes the name alone, so name and folder come from
    // different entries. It starts disabled because the list was not being made for the first
    // time.
    EXPECT_EQ(contexts[3], (SyncContext{"new", "Nouveau 2", false, default_root("Nouveau 1", "new")}));
}

TEST_F(SpaceCommands, FailedAccountRequestStillStoresTheList) {
    sign_in();
    // A server error costs the organisations but not the answer: the personal space is still
    // listed and stored.
    remote_->drive().inject_fault({.method = "GET", .path = std::string(kAccountPath), .status = 500, .times = -1});
    EXPECT_EQ(listed().size(), 1u);
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(SpaceCommands, ListFailsWithoutHomeAndStoresNothing) {
    // Without HOME no default folder can be worked out for the personal space, so the command
    // fails before it writes a list.
    ScopedEnv no_home("HOME", std::nullopt);
    auto answer = list_sync_contexts(*state_);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "répertoire personnel introuvable");
    EXPECT_FALSE(sync::get_config(*state_->app_store, kSyncContextsKey).value());
}

TEST_F(SpaceCommands, ListFailsWhenTheListCannotBeStored) {
    // A poisoned store refuses reads and writes. The unreadable list alone would count as empty,
    // but the list cannot be written back, and that failure is reported.
    state_->app_store->poison();
    auto answer = list_sync_contexts(*state_);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "db verrouillée");
}

TEST_F(SpaceCommands, SaveSwitchesFlagsCreatesRootsStoresAndWakes) {
    store_contexts({personal(at("p"), false), space("acme", at("a/b/c"), false), space("other", at("o"))});
    // "inconnu" matches no space and is skipped without an error. "other" is left out of the
    // updates and keeps its flag.
    auto answer = save_sync_contexts(*state_, {{std::nullopt, true}, {"acme", true}, {"inconnu", true}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
    EXPECT_TRUE(state_->cancel_flag->load());
    EXPECT_TRUE(state_->sync_wake->try_take());
    EXPECT_EQ(stored(), (std::vector<SyncContext>{personal(at("p")), space("acme", at("a/b/c")), space("other", at("o"))}));
    // The folder "o" is made too: roots are created for the spaces enabled after the save, not
    // just for those named in the updates. "a/b/c" shows that missing parents are made as well.
    for (const char* rel : {"p", "a/b/c", "o"}) EXPECT_TRUE(fs::is_directory(at(rel))) << rel;
}

TEST_F(SpaceCommands, SaveThatDisablesEverySpace) {
    store_contexts({personal(at("p")), space("acme", at("a"))});
    ASSERT_TRUE(save_sync_contexts(*state_, {{std::nullopt, false}, {"acme", false}}));
    // The loop is woken even when no space is left to sync.
    EXPECT_TRUE(state_->sync_wake->try_take());
    // The personal folder did not exist before and is not created for a space that has just been
    // disabled.
    EXPECT_FALSE(fs::exists(at("p")));
    EXPECT_FALSE(stored()[0].enabled);
}

TEST_F(SpaceCommands, SaveRefusesNestedRootsAndKeepsTheStoredFlags) {
    // The second root lies inside the first. That is allowed while acme is disabled and becomes a
    // conflict once the update enables it.
    const std::vector<SyncContext> before = {personal(at("p")), space("acme", at("p/acme"), false)};
    store_contexts(before);
    auto answer = save_sync_contexts(*state_, {{"acme", true}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Les dossiers des espaces synchronisés ne peuvent être identiques ou imbriqués.");
    // The check covers the flags as they would be after the save and comes before any folder is
    // made or the list is written, so nothing has to be undone.
    EXPECT_EQ(stored(), before);
    EXPECT_FALSE(fs::exists(at("p")));
    EXPECT_FALSE(state_->sync_wake->try_take());
}

TEST_F(SpaceCommands, DisabledSpaceWithARefusableRootIsNotChecked) {
    // The home folder itself is a root that the check would refuse, but the space that has it is
    // disabled.
    store_contexts({personal(at("p")), space("home", home_.string(), false)});
    EXPECT_TRUE(save_sync_contexts(*state_, {{std::nullopt, true}}));
    EXPECT_TRUE(complete_onboarding(*state_));
}

TEST_F(SpaceCommands, RootThatCannotBeCreated) {
    // A file system where no folder can be made.
    const std::string refused = "/sys/zorvik-test-racine";
    if (!fs::is_directory("/sys")) GTEST_SKIP() << "no /sys on this machine";
    store_contexts({personal(at("ok")), space("acme", refused)});
    // Round 0 saves and round 1 completes onboarding: both must fail on the same folder with the
    // same text.
    for (int round = 0; round < 2; ++round) {
        // An empty update list still has the roots of the enabled spaces created, so it is enough
        // to reach the failure.
        auto answer = round == 0 ? save_sync_contexts(*state_, {}) : complete_onboarding(*state_);
        ASSERT_FALSE(answer);
        // rfind with position 0 can match only at the start, so 0 means that the text begins with
        // this prefix. The reason given by the system varies and is not compared.
        EXPECT_EQ(answer.error().rfind("création de " + refused + ": ", 0), 0u) << answer.error();
        EXPECT_NE(answer.error().find(" (os error "), std::string::npos) << answer.error();
        EXPECT_TRUE(fs::is_directory(at("ok")));  // folders made before the failure stay
        // Onboarding is recorded after the folders are made, so a failed creation leaves it open
        // to be tried again.
        EXPECT_FALSE(sync::get_config(*state_->app_store, kOnboardingDoneKey).value());
    }
}

TEST_F(SpaceCommands, CompleteOnboardingCreatesRootsAndRecordsTheEnd) {
    store_contexts({personal(at("p")), space("acme", at("a"), false)});
    auto answer = complete_onboarding(*state_);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(fs::is_directory(at("p")));
    // A disabled space gets no folder at the end of onboarding.
    EXPECT_FALSE(fs::exists(at("a")));
    EXPECT_EQ(sync::get_config(*state_->app_store, kOnboardingDoneKey).value(), "1");
    EXPECT_TRUE(state_->sync_wake->try_take());
    EXPECT_TRUE(state_->cancel_flag->load());
}

TEST_F(SpaceCommands, CompleteOnboardingWithoutSpaces) {
    // No list has been stored, and an absent list counts as no spaces: there is nothing to create
    // and the end is still recorded.
    ASSERT_TRUE(complete_onboarding(*state_));
    EXPECT_EQ(sync::get_config(*state_->app_store, kOnboardingDoneKey).value(), "1");
}

TEST_F(SpaceCommands, WithoutHomeEnabledSpacesAreRefused) {
    store_contexts({personal(at("p"))});
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(save_sync_contexts(*state_, {}).error(), "répertoire personnel introuvable");
    EXPECT_EQ(complete_onboarding(*state_).error(), "répertoire personnel introuvable");
    // Once the personal space is disabled no root is left to check, so the save needs no home
    // folder.
    EXPECT_TRUE(save_sync_contexts(*state_, {{std::nullopt, false}}));
}

// The folder choice, with a reset that records what it was asked to clear.
class FolderChoice : public SpaceCommands {
  protected:
    FolderChoice() {
        // Records the space before it looks at reset_failure_, so a refused reset is recorded too.
        // It captures this and must not outlive the fixture.
        reset_ = [this](AppState&, const SyncContext& context) -> std::expected<void, std::string> {
            resets_.push_back(context);
            if (reset_failure_) return std::unexpected(*reset_failure_);
            return {};
        };
    }
    // The program does not sync the picked folder itself but a folder inside it, named from the
    // space; this works out that path for the checks.
    std::string new_root_in(const std::string& rel, const SyncContext& context) {
        return default_context_root(*state_->app_store, at(rel), context.name, context.slug);
    }

    FakeHandle handle_;
    ResetContext reset_;
    std::vector<SyncContext> resets_;
    // When set, the reset fails with this text instead of succeeding.
    std::optional<std::string> reset_failure_;
};

TEST_F(FolderChoice, CancelledPickChangesNothing) {
    store_contexts({personal(at("p"))});
    // pick_answer has not been set, and the fake then answers as if the user had closed the
    // dialog.
    auto answer = choose_context_folder(*state_, handle_, std::nullopt, reset_);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
    // The dialog comes before the stop, so giving up or failing there does not disturb a running
    // pass.
    EXPECT_FALSE(state_->cancel_flag->load());
    handle_.pick_answer = std::unexpected(std::string("channel closed"));
    EXPECT_EQ(choose_context_folder(*state_, handle_, std::nullopt, reset_).error(), "channel closed");
    EXPECT_FALSE(state_->cancel_flag->load());
    EXPECT_EQ(stored(), std::vector<SyncContext>{personal(at("p"))});
}

TEST_F(FolderChoice, MovesTheOldFolderInOneRename) {
    const auto old = personal(at("p"));
    store_contexts({old, space("acme", at("a"))});
    fs::create_directories(at("p"));
    write_file(at("p/doc.txt"), "contenu");
    fs::create_directories(at("ailleurs"));
    handle_.pick_answer = std::optional<std::string>(at("ailleurs"));

    auto answer = choose_context_folder(*state_, handle_, std::nullopt, reset_);
    ASSERT_TRUE(answer) << answer.error();
    const std::string root = new_root_in("ailleurs", old);
    EXPECT_EQ(*answer, root);
    EXPECT_EQ(read_file(fs::path(root) / "doc.txt"), "contenu");
    EXPECT_FALSE(fs::exists(at("p")));
    // After a rename the files are the same ones in a new place, so what the store knows of them
    // still holds and no reset is asked for.
    EXPECT_TRUE(resets_.empty());
    EXPECT_EQ(stored()[0].root_path, root);
    EXPECT_TRUE(state_->sync_wake->try_take());
    EXPECT_TRUE(state_->cancel_flag->load());
}

TEST_F(FolderChoice, SamePathKeepsFolderAndStore) {
    // This root is never stored: the value serves to give the name and slug from which the new
    // path is worked out.
    const auto old = personal(at("x"));
    auto same = old;
    same.root_path = new_root_in("base", old);
    fs::create_directories(same.root_path);
    store_contexts({same});
    // The trailing slash must not make the path count as a different one. If it did, the folder
    // found at the new root would lead to a reset.
    handle_.pick_answer = std::optional<std::string>(at("base") + "/");
    auto answer = choose_context_folder(*state_, handle_, std::nullopt, reset_);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(resets_.empty());
    EXPECT_TRUE(fs::is_directory(same.root_path));
    EXPECT_EQ(stored()[0].root_path, *answer);
}

TEST_F(FolderChoice, SomethingAtTheNewRootResetsAndLeavesTheOldFolder) {
    const auto old = space("acme", at("a"), false);
    store_contexts({personal(at("p")), old});
    fs::create_directories(at("a"));
    write_file(at("a/doc.txt"), "contenu");
    // The new root already exists, so the old folder cannot take its place. The space starts
    // afresh there and its old files stay where they were.
    fs::create_directories(new_root_in("base", old));
    handle_.pick_answer = std::optional<std::string>(at("base"));
    auto answer = choose_context_folder(*state_, handle_, "acme", reset_);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(resets_.size(), 1u);
    // The reset is given the space with its old root, so it runs before the new path is put into
    // the list.
    EXPECT_EQ(resets_[0], old);
    EXPECT_EQ(read_file(at("a/doc.txt")), "contenu");
    // A disabled space keeps its flag.
    EXPECT_FALSE(stored()[1].enabled);
    EXPECT_EQ(stored()[1].root_path, *answer);
}

TEST_F(FolderChoice, MissingOldFolderOrFailedRenameResets) {
    // There is no folder to rename, so the space is reset instead of failing the command.
    const auto old = personal(at("absent"));
    store_contexts({old});
    handle_.pick_answer = std::optional<std::string>(at("base"));
    ASSERT_TRUE(choose_context_folder(*state_, handle_, std::nullopt, reset_));
    EXPECT_EQ(resets_.size(), 1u);

    // A folder picked inside the old root: the rename into itself fails.
    auto inside = personal(at("q"));
    store_contexts({inside});
    fs::create_directories(at("q/dedans"));
    handle_.pick_answer = std::optional<std::string>(at("q/dedans"));
    ASSERT_TRUE(choose_context_folder(*state_, handle_, std::nullopt, reset_));
    // resets_ keeps growing through the test, so 2 means one more reset since the first choice.
    EXPECT_EQ(resets_.size(), 2u);
    // The failed rename leaves the old folder and what is in it in place.
    EXPECT_TRUE(fs::is_directory(at("q/dedans")));
}

TEST_F(FolderChoice, OldRootRefusedIsNeverMoved) {
    // A root that the checks refuse, here the home folder, must not be renamed: that would carry
    // off everything the user keeps in it.
    const auto old = personal(home_.string());
    store_contexts({old});
    write_file(home_ / "garde.txt", "x");
    handle_.pick_answer = std::optional<std::string>(at("base"));
    ASSERT_TRUE(choose_context_folder(*state_, handle_, std::nullopt, reset_));
    ASSERT_EQ(resets_.size(), 1u);
    EXPECT_TRUE(fs::exists(home_ / "garde.txt"));
}

TEST_F(FolderChoice, RefusedNewRootChangesNothing) {
    const std::vector<SyncContext> before = {personal(at("p")), space("acme", at("a"))};
    store_contexts(before);
    fs::create_directories(at("p"));
    // The new root would lie inside the application's data folder, which the check refuses before
    // the reset or the list is touched.
    handle_.pick_answer = std::optional<std::string>(data_.string());
    auto answer = choose_context_folder(*state_, handle_, "acme", reset_);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Choisissez un dossier distinct du dossier personnel et des données de l’application.");
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(resets_.empty());
    EXPECT_FALSE(state_->sync_wake->try_take());
}

TEST_F(FolderChoice, UnknownSpaceAndFailedReset) {
    store_contexts({personal(at("p"))});
    handle_.pick_answer = std::optional<std::string>(at("base"));
    EXPECT_EQ(choose_context_folder(*state_, handle_, "inconnu", reset_).error(), "contexte inconnu");
    // The space is looked up after the running pass has been stopped, so even an unknown slug
    // leaves the flag raised.
    EXPECT_TRUE(state_->cancel_flag->load());

    reset_failure_ = "RECOVERY_REQUIRED: refus";
    EXPECT_EQ(choose_context_folder(*state_, handle_, std::nullopt, reset_).error(), "RECOVERY_REQUIRED: refus");
    // The new root is stored only after the reset has succeeded; until then the space keeps its
    // old folder, and the loop is not woken.
    EXPECT_EQ(stored()[0].root_path, at("p"));
    EXPECT_FALSE(state_->sync_wake->try_take());
}

}  // namespace
}  // namespace zorvik::app::testing
