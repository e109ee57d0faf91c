/*
 * Checks how the list of synced spaces goes from stored JSON text to verdicts on its root folders.
 * Text is parsed into contexts, loaded from the store, checked against the home folder, the data
 * folder and the other roots, then split into accepted and refused spaces. The root check answers
 * with one optional refusal per context, in the order given, so expected lists are read by
 * position. The store and folder tests work on the fixture's own store and temporary folders, and
 * some of them poison that store or replace HOME on purpose.
 */
#include "app/contexts.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "app_fixture.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::app {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::personal;
using testing::ScopedEnv;
using testing::space;

// These two sentences are spelled out here and compared in full, so a change of wording in the
// program must be repeated here. The other refusals are compared through the program's own
// constants.
const std::string kAbsoluteText = "Un dossier absolu sans « .. » est requis.";
const std::string kNotFolderText = "La racine ou son parent doit être un dossier.";

TEST(ParseSyncContexts, ReadsTheStoredForm) {
    struct Case {
        const char* text;
        std::vector<SyncContext> expected;
    };
    // An empty list is a successful parse with no contexts, and white space around or inside it is
    // accepted. Empty text is a fault, as the next test shows.
    const std::vector<Case> cases = {
        {"[]", {}},
        {" [ ] \n", {}},
        {R"([{"slug":null,"name":"Perso","enabled":true,"root_path":"/r/p"}])",
         {SyncContext{std::nullopt, "Perso", true, "/r/p"}}},
        // Missing slug: the personal space; keys in any order; unknown keys skipped.
        {R"([{"root_path":"/r/p","extra":{"a":[1]},"enabled":false,"name":"Perso"}])",
         {SyncContext{std::nullopt, "Perso", false, "/r/p"}}},
        {R"([{"slug":"acme","name":"Acme","enabled":true,"root_path":"/r/a"},
            {"slug":null,"name":"Perso","enabled":false,"root_path":"/r/p"}])",
         {SyncContext{"acme", "Acme", true, "/r/a"}, SyncContext{std::nullopt, "Perso", false, "/r/p"}}},
    };
    for (const Case& c : cases) {
        auto parsed = parse_sync_contexts(c.text);
        // The assertion ends the test before a failed result is dereferenced, and error() is
        // evaluated only on failure, when there is an error to read.
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

// There is no partial result: in the row with two elements the first is complete, yet the missing
// "enabled" of the second loses both.
TEST(ParseSyncContexts, RefusesTheWholeListOnAnyFault) {
    const std::vector<const char*> texts = {
        "",
        "not json",
        "{}",
        "[] x",
        "[][]",
        "\xEF\xBB\xBF[]",
        R"([{"slug":null,"name":"P","root_path":"/r"}])",                                   // no enabled
        R"([{"slug":null,"enabled":true,"root_path":"/r"}])",                               // no name
        R"([{"slug":null,"name":"P","enabled":true}])",                                     // no root_path
        R"([{"name":"P","enabled":"1","root_path":"/r"}])",                                 // wrong type
        R"([{"name":"P","enabled":true,"root_path":"/r","enabled":false}])",                // repeated key
        R"([{"slug":5,"name":"P","enabled":true,"root_path":"/r"}])",                       // slug not text
        R"([{"name":"P","enabled":true,"root_path":"/a"},{"name":"Q","root_path":"/b"}])",  // one bad element
        R"(["P"])",
    };
    for (const char* text : texts) EXPECT_FALSE(parse_sync_contexts(text)) << text;
}

TEST(SyncContextsJson, WritesKeysInOrderAndNullForThePersonalSpace) {
    const std::vector<SyncContext> contexts = {personal("/r/p"), space("acme", "/r/« a »", false)};
    const std::string text = sync_contexts_json(contexts);
    EXPECT_EQ(text, R"([{"slug":null,"name":"Personnel","enabled":true,"root_path":"/r/p"},)"
                    R"({"slug":"acme","name":"Espace acme","enabled":false,"root_path":"/r/« a »"}])");
    EXPECT_EQ(parse_sync_contexts(text).value(), contexts);
}

class SyncContextsStore : public AppFixture {};

// Loading has no way to report an error, so a caller cannot tell an absent list from a damaged or
// failing one: each gives an empty list.
TEST_F(SyncContextsStore, LoadGivesNoSpacesForAbsentUnreadableOrFailingStore) {
    EXPECT_TRUE(load_sync_contexts(*state_->app_store).empty());

    const std::vector<SyncContext> contexts = {personal("/r/p"), space("acme", "/r/a")};
    store_contexts(contexts);
    EXPECT_EQ(load_sync_contexts(*state_->app_store), contexts);

    // The first element is valid by itself; the second lacks "enabled", so nothing is loaded.
    ASSERT_TRUE(
        sync::set_config(*state_->app_store, kSyncContextsKey,
                         R"([{"name":"P","enabled":true,"root_path":"/a"},{"name":"Q","root_path":"/b"}])"));
    EXPECT_TRUE(load_sync_contexts(*state_->app_store).empty());

    // A readable list is put back before the store is poisoned, so the empty answer can only come
    // from the failing store and not from the damaged text above.
    store_contexts(contexts);
    state_->app_store->poison();
    EXPECT_TRUE(load_sync_contexts(*state_->app_store).empty());
}

TEST(HomeDir, FromHomeThenUserProfile) {
    struct Case {
        std::optional<std::string> home;
        std::optional<std::string> profile;
        std::expected<fs::path, std::string> expected;
    };
    // HOME wins as soon as it is set, even when empty, which gives an empty path and no fallback.
    // A HOME that is not UTF-8 (the byte 0xFF never occurs in it) counts as unset, so USERPROFILE
    // is asked next.
    const std::vector<Case> cases = {
        {"/home/u", "/profile", fs::path("/home/u")},
        {"", "/profile", fs::path("")},
        {std::nullopt, "/profile", fs::path("/profile")},
        {"/home/\xFF", "/profile", fs::path("/profile")},
        {"/home/\xFF", std::nullopt, std::unexpected(std::string(kNoHomeText))},
        {std::nullopt, std::nullopt, std::unexpected(std::string(kNoHomeText))},
    };
    for (const Case& c : cases) {
        ScopedEnv home("HOME", c.home);
        ScopedEnv profile("USERPROFILE", c.profile);
        EXPECT_EQ(home_dir(), c.expected)
            << c.home.value_or("(unset)") << " / " << c.profile.value_or("(unset)");
    }
}

class CheckContextRoots : public AppFixture {
  protected:
    static std::string upper(std::string text) {
        // std::toupper is undefined for negative values, which a plain char may hold for bytes
        // outside ASCII, hence the cast to unsigned char.
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }
    std::optional<std::string> check_one(const std::string& root) {
        return check_context_roots(*state_, {personal(root)}).at(0);
    }
};

TEST_F(CheckContextRoots, VerdictOfOneEnabledSpace) {
    fs::create_directories(home_ / "Documents");
    testing::write_file(home_ / "notes.txt", "x");
    // Two kinds of link are needed: "lien" is itself the last part of a root and is refused as a
    // link, while "vers-home" stands in the middle of a path and is followed before the comparison
    // with the reserved folders.
    fs::create_symlink(home_ / "Documents", home_ / "lien");
    fs::create_directory_symlink(home_, home_ / "vers-home");

    struct Case {
        std::string root;
        std::optional<std::string> refusal;
    };
    const std::string reserved(kReservedRootText);
    // A root may be missing, but what exists above it must be a folder, so "notes.txt/sub" is
    // refused for its parent. A trailing slash changes no verdict, not even for a link.
    // "Documents/../Zorvik" is refused for its "..", although it would lead to the accepted
    // "Zorvik".
    const std::vector<Case> cases = {
        {at("Zorvik"), std::nullopt},                  // not there yet, below the home folder
        {at("Documents/Zorvik/Perso"), std::nullopt},  // two missing levels
        {at("Documents"), std::nullopt},
        {at("Documents/"), std::nullopt},
        {(tmp_.path() / "ailleurs").string(), std::nullopt},  // outside the home folder
        {"/", reserved},
        {home_.string(), reserved},
        {home_.string() + "/", reserved},
        {tmp_.path().string(), reserved},  // a parent of the home folder
        {data_.string(), reserved},
        {(data_ / "sub").string(), reserved},
        {(home_ / ".local").string(), reserved},  // a parent of the data folder
        {at("vers-home/.local"), reserved},       // the data folder's parent through a link
        {at("lien"), std::string(kLinkRootText)},
        {at("lien/"), std::string(kLinkRootText)},
        {at("notes.txt"), kNotFolderText},
        {at("notes.txt/sub"), kNotFolderText},
        {"Zorvik", kAbsoluteText},
        {"", kAbsoluteText},
        {at("Documents/../Zorvik"), kAbsoluteText},
    };
    for (const Case& c : cases) EXPECT_EQ(check_one(c.root), c.refusal) << c.root;
}

TEST_F(CheckContextRoots, NestedOrEqualEnabledRootsAreBothRefused) {
    const std::string nested(kNestedRootsText);
    // The home folder contains the other roots, so if "home" were compared with them, "b" and
    // "inside-home" would be refused as nested. Likewise "c" and "d" differ only by a trailing
    // slash and count as equal.
    const std::vector<SyncContext> contexts = {
        personal(at("Zorvik")),
        space("a", at("Zorvik/Acme")),
        space("b", at("Autre")),
        space("c", at("Pareil")),
        space("d", at("Pareil/")),
        space("off", at("Zorvik"), false),  // disabled: takes no part
        space("home", home_.string()),      // refused alone: takes no part either
        space("inside-home", at("Interne")),
    };
    const std::vector<std::optional<std::string>> expected = {
        nested,       nested, std::nullopt, nested, nested, std::nullopt, std::string(kReservedRootText),
        std::nullopt,
    };
    EXPECT_EQ(check_context_roots(*state_, contexts), expected);
}

TEST_F(CheckContextRoots, LetterCaseTellsRootsApartAndNormalFormDoesNot) {
    // Only "Work" is on disk. A comparison that ignored letter case would place "work/Acme" inside
    // it and refuse both.
    fs::create_directories(home_ / "Work");
    const std::string nested(kNestedRootsText);
    // "Work" and "work" are two folders here; "Café" written composed and decomposed is one.
    const std::vector<SyncContext> contexts = {
        personal(at("Work")),
        space("a", at("work/Acme")),
        space("b", at("Caf\u00E9")),
        space("c", at("Cafe\u0301/Dossier")),
    };
    const std::vector<std::optional<std::string>> expected = {std::nullopt, std::nullopt, nested, nested};
    EXPECT_EQ(check_context_roots(*state_, contexts), expected);
    // A folder whose name differs from the home folder's in letter case only is another folder.
    const fs::path other_case = home_.parent_path() / upper(home_.filename().string());
    // If the home folder's name had no lower-case letter, upper() would return it unchanged and
    // the next check would test the home folder itself.
    ASSERT_NE(other_case, home_);
    EXPECT_EQ(check_one(other_case.string()), std::nullopt);
}

TEST_F(CheckContextRoots, DisabledSpacesAreNeverRefused) {
    // Both roots would be refused if enabled: one is the home folder, the other is relative.
    const std::vector<SyncContext> contexts = {personal(home_.string(), false), space("x", "relatif", false)};
    EXPECT_EQ(check_context_roots(*state_, contexts),
              (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

TEST_F(CheckContextRoots, AFailingHomeOrDataFolderRefusesEveryEnabledSpace) {
    const std::vector<SyncContext> contexts = {personal(at("Zorvik")), space("off", at("Off"), false)};
    // The second context is disabled, so its verdict stays empty whatever fails.
    auto first_only = [](std::string text) {
        return std::vector<std::optional<std::string>>{std::move(text), std::nullopt};
    };
    {
        // The expected text also needs USERPROFILE to be unset, since the home folder is looked up
        // there next.
        ScopedEnv home("HOME", std::nullopt);
        EXPECT_EQ(check_context_roots(*state_, contexts), first_only(std::string(kNoHomeText)));
    }
    {
        // An empty HOME is taken as it is, and the empty path then fails the test for an absolute
        // one.
        ScopedEnv home("HOME", "");
        EXPECT_EQ(check_context_roots(*state_, contexts), first_only(kAbsoluteText));
    }
    {
        ScopedEnv home("HOME", std::nullopt);
        ScopedEnv profile("USERPROFILE", home_.string());
        // Two empty verdicts: with USERPROFILE naming the home folder, the check works as usual.
        EXPECT_EQ(check_context_roots(*state_, contexts), (std::vector<std::optional<std::string>>(2)));
    }
    // The data folder's failure; the home folder's text wins when both fail.
    testing::write_file(tmp_.path() / "fichier", "x");
    // "fichier" is a regular file, so no data folder can exist below it.
    const fs::path bad_data = tmp_.path() / "fichier" / "data";
    EXPECT_EQ(check_context_roots(bad_data, contexts), first_only(kNotFolderText));
    ScopedEnv home("HOME", "relatif");
    EXPECT_EQ(check_context_roots(bad_data, contexts), first_only(kAbsoluteText));
}

TEST_F(CheckContextRoots, ActiveContextsSplitEnabledSpacesInStoredOrder) {
    // Positions 0 and 3 are accepted, 1 and 4 refused, and the disabled space at 2 appears in
    // neither list.
    const std::vector<SyncContext> contexts = {
        space("b", at("B")), personal(home_.string()), space("off", at("Off"), false),
        space("a", at("A")), space("rel", "relatif"),
    };
    store_contexts(contexts);
    const ActiveContexts active = load_active_contexts(*state_);
    EXPECT_EQ(active.accepted, (std::vector<SyncContext>{contexts[0], contexts[3]}));
    // The size is asserted first because the next lines index the list.
    ASSERT_EQ(active.refused.size(), 2u);
    EXPECT_EQ(active.refused[0], std::make_pair(contexts[1], std::string(kReservedRootText)));
    EXPECT_EQ(active.refused[1], std::make_pair(contexts[4], kAbsoluteText));
    // The stored list is left as it was.
    EXPECT_EQ(load_sync_contexts(*state_->app_store), contexts);
}

}  // namespace
}  // namespace zorvik::app
