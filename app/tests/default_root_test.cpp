/*
 * Checks the default root folder proposed for a space: a base folder, then one folder name made of
 * a fixed label, the cleaned name of the space and a short hash. The owner comes from the store,
 * the other parts from the caller, so a test must store the owner before it asks for a root.
 */
#include "app/default_root.hpp"

#include <gtest/gtest.h>

#include "app/context_stores.hpp"
#include "app_fixture.hpp"

namespace zorvik::app::testing {
namespace {

class DefaultRoot : public AppFixture {};

TEST_F(DefaultRoot, NamesTheFolderAfterTheSpaceAndAHashOfOwnerAndSlug) {
    ASSERT_TRUE(sync::set_config(*state_->app_store, kContextOwnerKey, "owner-1"));
    struct Case {
        const char* base;
        std::string name;
        std::optional<std::string> slug;
        std::string root;
    };
    // The hash depends on neither the base nor the name: the rows with slug "x" all end in
    // a6da07000e. Each forbidden character gives its own "_", so the quote and two controls after
    // "f" become "___".
    const Case cases[] = {
        {"/sync", "Projets", "acme", "/sync/Zorvik Fichiers - Projets - e6d59c7039"},
        {"/sync/", "Projets", "acme", "/sync/Zorvik Fichiers - Projets - e6d59c7039"},
        {"/home/marie", "Personnel", std::nullopt, "/home/marie/Zorvik Fichiers - Personnel - 3d3bc12696"},
        // An empty name: the label's leading blank goes.
        {"/s", "", "x", "/s/Zorvik Fichiers - - a6da07000e"},
        // Leading blanks disappear; forbidden characters become "_".
        {"/s", "  Équipe: a/b\\c <d> |e? *f\"\x01\x7f", "x",
         "/s/Zorvik Fichiers - Équipe_ a_b_c _d_ _e_ _f___ - a6da07000e"},
        // The name keeps its first 35 characters (code points, not bytes).
        {"/s", "ééééééééééééééééééééééééééééééééééééééé", "x",
         "/s/Zorvik Fichiers - ééééééééééééééééééééééééééééééééééé - a6da07000e"},
        // A U+0085 control inside the cut name becomes "_".
        {"/s", "a\u0085b", "x", "/s/Zorvik Fichiers - a_b - a6da07000e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(default_context_root(*state_->app_store, c.base, c.name, c.slug), c.root);
    }
}

TEST_F(DefaultRoot, WithoutOwnerTheHashCoversABarAndTheSlug) {
    EXPECT_EQ(default_context_root(*state_->app_store, "/s", "Personnel", std::nullopt),
              "/s/Zorvik Fichiers - Personnel - 2bfe8c5ee4");
    EXPECT_EQ(default_context_root(*state_->app_store, "/s", "Acme", "acme"), "/s/Zorvik Fichiers - Acme - 22bec54371");
    // An unreadable owner counts as none.
    ASSERT_TRUE(sync::set_config(*state_->app_store, kContextOwnerKey, "owner-1"));
    // The owner is stored before the store fails. Were it still used, the suffix for "acme" would
    // be e6d59c7039, as in the test above.
    state_->app_store->poison();
    EXPECT_EQ(default_context_root(*state_->app_store, "/s", "Acme", "acme"), "/s/Zorvik Fichiers - Acme - 22bec54371");
}

}  // namespace
}  // namespace zorvik::app::testing
