// French first for the toolkit's texts when its catalogue exists, and the user's own language
// handed back for the programs started for the user.

#include "app/messages_language.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zorvik::app {
namespace {

// An unset variable gives nullopt and LANGUAGE="" gives an empty string; the first two cases
// expect different values handed back for them.
std::optional<std::string> language() {
    const char* value = std::getenv("LANGUAGE");
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Nullopt removes the variable instead of emptying it, so a value read by language() can be put
// back exactly.
void set_language(const std::optional<std::string>& value) {
    if (value) {
        ::setenv("LANGUAGE", value->c_str(), 1);
    } else {
        ::unsetenv("LANGUAGE");
    }
}

TEST(FrenchMessages, FrenchComesFirstOnlyWhenTheCatalogueExists) {
    struct Case {
        std::optional<std::string> user;
        bool catalogue;
        std::optional<std::string> after;  // LANGUAGE afterwards
        // Holds the user's value from before the call, nullopt if there was none; empty when
        // LANGUAGE stays as it was.
        LaunchEnvironment handed_back;
    };
    using Back = LaunchEnvironment;
    // "fr_CA:fr" already starts with French and stays; "french" only shares its first letters, so
    // it becomes "fr:french".
    const std::vector<Case> cases = {
        {std::nullopt, true, "fr", Back{{"LANGUAGE", std::nullopt}}},
        {"", true, "fr", Back{{"LANGUAGE", ""}}},
        {"en_US:en", true, "fr:en_US:en", Back{{"LANGUAGE", "en_US:en"}}},
        {"de", true, "fr:de", Back{{"LANGUAGE", "de"}}},
        {"fr", true, "fr", Back{}},
        {"fr_CA:fr", true, "fr_CA:fr", Back{}},
        {"fr:en", true, "fr:en", Back{}},
        {"french", true, "fr:french", Back{{"LANGUAGE", "french"}}},
        {std::nullopt, false, std::nullopt, Back{}},
        {"en_US:en", false, "en_US:en", Back{}},
    };
    const auto before = language();
    zorvik::testing::TempDir dir;
    const auto catalogue = dir / "fr/LC_MESSAGES/gtk30.mo";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user.value_or("<absent>") + (c.catalogue ? " with" : " without") + " the catalogue");
        // The folder serves all cases: without this, the last two would still find the catalogue
        // of the case before.
        std::filesystem::remove_all(dir / "fr");
        if (c.catalogue) {
            std::filesystem::create_directories(catalogue.parent_path());
            zorvik::testing::write_file(catalogue, "");
        }
        set_language(c.user);
        // EXPECT, unlike ASSERT, lets a failed case go on to the restoring of LANGUAGE below.
        EXPECT_EQ(prefer_french_messages(catalogue), c.handed_back);
        EXPECT_EQ(language(), c.after);
    }
    set_language(before);
}

}  // namespace
}  // namespace zorvik::app
