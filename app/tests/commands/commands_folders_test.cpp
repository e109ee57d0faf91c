/*
 * Checks which folder each opening command hands to the system and which requests it turns down
 * itself. The commands look the space up in the stored list by slug and then pass a path to the
 * handle, which records it. Opening a space's folder leaves a missing folder for the opener to
 * report, while the legacy and quarantine commands look at the disk first and answer with their
 * own text.
 */
#include "app/commands/commands_folders.hpp"

#include <gtest/gtest.h>

#include "app/tests/app_fixture.hpp"
#include "app/tests/fake_handle.hpp"

namespace zorvik::app::testing {
namespace {

namespace fs = std::filesystem;

class FolderOpening : public AppFixture {
  protected:
    using Command = CommandResult (*)(AppState&, AppHandle&, const std::optional<std::string>&);
    FakeHandle handle_;
};

TEST_F(FolderOpening, OpensTheRootOrTheQuarantineOfTheSpace) {
    // The quarantine lies inside the space's own root, under .zorvik/trash.
    fs::create_directories(at("p/.zorvik/trash"));
    fs::create_directories(at("a"));
    store_contexts({personal(at("p")), space("acme", at("a"), false)});

    ASSERT_TRUE(open_context_folder(*state_, handle_, std::nullopt));
    ASSERT_TRUE(open_context_folder(*state_, handle_, "acme"));  // a disabled space opens too
    ASSERT_TRUE(open_legacy_folder(*state_, handle_, "acme"));
    auto answer = open_recovery_folder(*state_, handle_, std::nullopt);  // an empty quarantine opens
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
    // The calls are recorded in order. The legacy folder of acme is its root as well, which is why
    // at("a") appears twice.
    EXPECT_EQ(handle_.opened(), (std::vector<std::string>{at("p"), at("a"), at("a"), at("p/.zorvik/trash")}));
    EXPECT_TRUE(open_context_root(handle_, *state_, "acme"));
}

TEST_F(FolderOpening, RefusalsOfEachCommand) {
    fs::create_directories(at("cible"));
    // The link leads to a real folder, so the refusal of "lien" shows that the legacy command does
    // not accept a link as the root.
    fs::create_directory_symlink(at("cible"), at("lien"));
    // .zorvik exists without a trash folder, so its presence alone does not count as a quarantine.
    fs::create_directories(at("q/.zorvik"));
    store_contexts({personal(at("absent")), space("lien", at("lien")), space("q", at("q"))});
    // The opener now fails whatever it is given, so a different text in the answer comes from the
    // command itself.
    handle_.open_failure = "chemin introuvable";

    struct Case {
        Command command;
        std::optional<std::string> slug;
        std::string error;
    };
    const Case cases[] = {
        {open_context_folder, "inconnu", "contexte inconnu"},
        {open_legacy_folder, "inconnu", "contexte inconnu"},
        {open_recovery_folder, "inconnu", "contexte inconnu"},
        {open_context_folder, std::nullopt, "chemin introuvable"},  // the opener's own text
        {open_legacy_folder, std::nullopt, "Aucun ancien dossier local pour cet espace."},
        {open_legacy_folder, "lien", "Aucun ancien dossier local pour cet espace."},
        {open_recovery_folder, "q", "Aucune copie dans la quarantaine de cet espace."},
        {open_recovery_folder, std::nullopt, "Aucune copie dans la quarantaine de cet espace."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slug.value_or("<null>") + " " + c.error);
        auto answer = c.command(*state_, handle_, c.slug);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
    }
    // Only the unchecked opening reached the opener.
    EXPECT_EQ(handle_.opened(), std::vector<std::string>{at("absent")});
}

TEST_F(FolderOpening, UnreadableListKnowsNoSpace) {
    // A list that cannot be parsed counts as empty, so even the personal space is unknown.
    ASSERT_TRUE(sync::set_config(*state_->app_store, kSyncContextsKey, "{"));
    EXPECT_EQ(open_context_folder(*state_, handle_, std::nullopt).error(), "contexte inconnu");
    EXPECT_EQ(open_context_root(handle_, *state_, std::nullopt).error(), "contexte inconnu");
}

}  // namespace
}  // namespace zorvik::app::testing
