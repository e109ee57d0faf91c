/*
 * Tests how a local item is moved into the quarantine folder ".zorvik/trash" and what name it gets
 * there. The first two tests check the name functions alone, with fixed inputs. The others run
 * quarantine_local_copy on real files under the fixture's root, then look at the disk. A moved
 * item's full name can't be known beforehand, so these tests list the folder or look the item up
 * by its last name.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>

#include "plan_fixture.hpp"
#include "sync/plan/quarantine.hpp"
#include "sync/tests/test_values.hpp"

namespace zorvik::sync {
namespace {

using fixtures::kHexId;

using plan_testing::PlanFixture;
namespace fs = std::filesystem;


TEST(QuarantineNameTest, TimeIdentifierAndLastNameCutOnACharacterBoundary) {
    EXPECT_EQ(quarantine_name("Rapport final.pdf", 1'700'000'000'123, kHexId),
              "1700000000123-" + kHexId + "-Rapport final.pdf");
    // The limit of 150 bytes is on the last name alone: 200 letters keep 150, and the time and
    // identifier before them are never shortened.
    EXPECT_EQ(quarantine_name(std::string(200, 'a'), 5, kHexId), "5-" + kHexId + "-" + std::string(150, 'a'));
    // Byte 150 is the second byte of "é": 149 bytes stay.
    EXPECT_EQ(quarantine_name(std::string(149, 'b') + "\xc3\xa9" + "c", 5, kHexId),
              "5-" + kHexId + "-" + std::string(149, 'b'));
    // Bytes that are not text become U+FFFD; no last name leaves the name ending with "-".
    EXPECT_EQ(quarantine_name("a\xff" "b", 5, kHexId), "5-" + kHexId + "-a\xef\xbf\xbd" "b");
    EXPECT_EQ(quarantine_name("", 5, kHexId), "5-" + kHexId + "-");
}

TEST(QuarantineNameTest, LastPathName) {
    // A trailing "/" or "/." is skipped, so "a/b/" and "a/b/." both give "b"; ".." names nothing
    // by itself, so "a/.." gives an empty name, as "/" does.
    const std::pair<std::string, std::string> cases[] = {
        {"Docs/Rapport final.pdf", "Rapport final.pdf"}, {"a", "a"}, {"a/b/", "b"}, {"a/b/.", "b"},
        {"/srv/racine/x.txt", "x.txt"}, {"", ""}, {"/", ""}, {"a/..", ""},
    };
    for (const auto& [path, last] : cases) EXPECT_EQ(last_path_name(path), last) << path;
}

using QuarantineCopyTest = PlanFixture;

TEST_F(QuarantineCopyTest, FileGoesIntoANewTrashFolderUnderATimedUniqueName) {
    write("Docs/Rapport final.pdf", "pdf");
    // Checked first, so that the folder found later can only have been made by the call.
    ASSERT_FALSE(exists(".zorvik/trash"));
    // The clock is read before and after the call, cut to milliseconds, so the time in the name
    // must lie between the two, ends included.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(quarantine_local_copy(engine, "Docs/Rapport final.pdf").has_value());
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();

    EXPECT_FALSE(exists("Docs/Rapport final.pdf"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(at(".zorvik/trash"))) names.push_back(e.path().filename());
    // Stops the test here otherwise, as names[0] is read next.
    ASSERT_EQ(names.size(), 1u);
    std::smatch m;
    // The whole name must match. The groups in m point into names[0], so names must stay unchanged
    // until m[1] is read.
    ASSERT_TRUE(std::regex_match(names[0], m, std::regex(R"((\d+)-([0-9a-f]{32})-Rapport final\.pdf)"))) << names[0];
    const long long ms = std::stoll(m[1]);
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    EXPECT_EQ(zorvik::testing::read_file(at(".zorvik/trash") / names[0]), "pdf");
}

TEST_F(QuarantineCopyTest, FolderMovesWholeAndSameNamesNeverClash) {
    write("a/doc.txt", "1");
    write("b/doc.txt", "2");
    write("dossier/sous/f.txt", "f");
    // The root's own path joined with the relative path is accepted as well.
    ASSERT_TRUE(quarantine_local_copy(engine, (root() / "a/doc.txt").string()).has_value());
    ASSERT_TRUE(quarantine_local_copy(engine, "b/doc.txt").has_value());
    ASSERT_TRUE(quarantine_local_copy(engine, "dossier").has_value());

    // A multiset, because a set would merge the two "doc.txt" into one and hide a lost file.
    EXPECT_EQ(quarantined(), (std::multiset<std::string>{"doc.txt", "doc.txt", "dossier"}));
    EXPECT_FALSE(exists("dossier/sous/f.txt"));
    EXPECT_EQ(zorvik::testing::read_file(quarantined_path("dossier") / "sous/f.txt"), "f");
    std::set<std::string> contents;
    for (const auto& e : fs::directory_iterator(at(".zorvik/trash"))) {
        // Skips the quarantined folder, leaving the two files; both contents present means neither
        // overwrote the other.
        if (e.is_regular_file()) contents.insert(zorvik::testing::read_file(e.path()));
    }
    EXPECT_EQ(contents, (std::set<std::string>{"1", "2"}));
}

TEST_F(QuarantineCopyTest, LinkIsMovedAsALink) {
    write("cible.txt", "cible");
    fs::create_symlink(at("cible.txt"), at("lien"));
    ASSERT_TRUE(quarantine_local_copy(engine, "lien").has_value());
    EXPECT_TRUE(fs::is_symlink(quarantined_path("lien")));
    // The target is still at its own path with its content: only the link moved.
    EXPECT_EQ(zorvik::testing::read_file(at("cible.txt")), "cible");
}

TEST_F(QuarantineCopyTest, FailuresLeaveTheItemInPlace) {
    // The trash folder cannot be made: a file stands at ".zorvik".
    write("x.txt", "x");
    write(".zorvik", "pas un dossier");
    EXPECT_FALSE(quarantine_local_copy(engine, "x.txt").has_value());
    EXPECT_TRUE(exists("x.txt"));
    // Cleared so that the next case fails for its own reason, not for want of a trash folder.
    fs::remove(at(".zorvik"));

    // A missing item is a failed rename of the not-found kind.
    auto missing = quarantine_local_copy(engine, "absent.txt");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is_not_found());

    // The root failed to open: its stored text comes back.
    SyncEngine closed;
    // The root doesn't exist; the failure is kept in the engine and shows only at the next call.
    closed.open_root((tmp_ / "absente").string());
    auto unavailable = quarantine_local_copy(closed, "x.txt");
    ASSERT_FALSE(unavailable.has_value());
    EXPECT_EQ(unavailable.error().text, "No such file or directory (os error 2)");

    // A path outside the root is refused.
    auto outside = quarantine_local_copy(engine, (tmp_ / "sync-test.db").string());
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().text, "chemin hors du miroir");
    // An absolute path is accepted under the root, as tested above, so this one is refused for its
    // place, and the file must be untouched.
    EXPECT_TRUE(fs::exists(tmp_ / "sync-test.db"));
}

}  // namespace
}  // namespace zorvik::sync
