// How a root's disk compares names: the folded keys of each folding, and the probe on the
// disks of this machine.

#include "sync/root/name_folding.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zorvik::sync {
namespace {

namespace fs = std::filesystem;

const std::string kCapitalEteNfc = "\xC3\x89t\xC3\xA9";        // "Été" precomposed
const std::string kCapitalEteNfd = "E\xCC\x81te\xCC\x81";      // decomposed
const std::string kSmallNfc = "\xC3\xA9t\xC3\xA9";   // "été"
const std::string kSmallNfd = "e\xCC\x81te\xCC\x81";

TEST(NameFolding, TheFoldedKeyChangesOnlyTheKindsTheDiskFolds) {
    const struct {
        NameFolding folding;
        std::string text;
        std::string expected;
    } cases[] = {
        {kFoldsCaseAndForm, "Docs/" + kCapitalEteNfd, "docs/" + kSmallNfc},
        {{true, false}, "Docs/" + kCapitalEteNfd, "docs/" + kSmallNfd},
        {{false, true}, "Docs/" + kCapitalEteNfd, "Docs/" + kCapitalEteNfc},
        {kFoldsNothing, "Docs/" + kCapitalEteNfd, "Docs/" + kCapitalEteNfd},
        {kFoldsNothing, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(folded_key(c.text, c.folding), c.expected)
            << c.text << " case=" << c.folding.letter_case << " form=" << c.folding.normal_form;
    }
    EXPECT_TRUE(kFoldsCaseAndForm.any());
    EXPECT_TRUE((NameFolding{false, true}.any()));
    EXPECT_FALSE(kFoldsNothing.any());
}

SyncRoot open_root(const fs::path& path) {
    auto root = open_sync_root(path.string());
    EXPECT_TRUE(root) << root.error().text;
    return std::move(*root);
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The disks that tests run on here (ext4 under the temporary folder, tmpfs in /dev/shm) keep
// names byte for byte. The probe leaves ".zorvik" as it found it, made when missing.
TEST(NameFolding, TheDisksOfThisMachineFoldNothing) {
    testing::TempDir tmp;
    std::vector<fs::path> roots = {tmp / "racine"};
    fs::create_directory(roots[0]);
    const fs::path shm = fs::path("/dev/shm") / ("zorvik-sonde-" + std::to_string(::getpid()));
    std::error_code ec;
    if (fs::create_directory(shm, ec)) roots.push_back(shm);
    for (const fs::path& path : roots) {
        SCOPED_TRACE(path.string());
        const SyncRoot root = open_root(path);
        const auto folding = probe_name_folding(root);
        ASSERT_TRUE(folding) << folding.error().text;
        EXPECT_EQ(*folding, kFoldsNothing);
        EXPECT_TRUE(fs::is_directory(path / ".zorvik"));
        EXPECT_EQ(names_in(path / ".zorvik"), std::vector<std::string>{});
        testing::write_file(path / ".zorvik" / "owner", "x");
        EXPECT_EQ(probe_name_folding(root), kFoldsNothing);
        EXPECT_EQ(names_in(path / ".zorvik"), std::vector<std::string>{"owner"});
    }
    fs::remove_all(shm, ec);
}

// What an earlier run left beside the probe: the probe itself is reused and removed; another
// file at a variant spelling is another item, not the probe seen again; a link at the probe's
// name is never followed.
TEST(NameFolding, LeftoversNeitherFoolNorEscapeTheProbe) {
    testing::TempDir tmp;
    const fs::path path = tmp / "racine";
    fs::create_directories(path / ".zorvik");
    const SyncRoot root = open_root(path);

    testing::write_file(path / ".zorvik" / std::string(kFoldingProbeName), "ancien");
    EXPECT_EQ(probe_name_folding(root), kFoldsNothing);
    EXPECT_EQ(names_in(path / ".zorvik"), std::vector<std::string>{});

    testing::write_file(path / ".zorvik" / std::string(kFoldingProbeCaseVariant), "autre");
    testing::write_file(path / ".zorvik" / std::string(kFoldingProbeFormVariant), "autre");
    EXPECT_EQ(probe_name_folding(root), kFoldsNothing);
    EXPECT_EQ(names_in(path / ".zorvik").size(), 2u);

    const fs::path target = tmp / "cible";
    testing::write_file(target, "dehors");
    fs::create_symlink(target, path / ".zorvik" / std::string(kFoldingProbeName));
    const auto refused = probe_name_folding(root);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoErrorKind::Link);
    EXPECT_EQ(testing::read_file(target), "dehors");
    EXPECT_TRUE(fs::is_symlink(path / ".zorvik" / std::string(kFoldingProbeName)));
}

// A disk that folds names cannot be made here without privileges: ZORVIK_FOLDING_ROOT names
// an empty folder on one (a FAT stick, a casefolded ext4 or tmpfs folder) to run this test.
TEST(NameFolding, AFoldingDiskIsRecognised) {
    const char* dir = std::getenv("ZORVIK_FOLDING_ROOT");
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "ZORVIK_FOLDING_ROOT absent";
    const char* expected = std::getenv("ZORVIK_FOLDING_EXPECTED");  // "case", "form" or "both"
    const std::string kinds = expected ? expected : "both";
    const SyncRoot root = open_root(dir);
    const auto folding = probe_name_folding(root);
    ASSERT_TRUE(folding) << folding.error().text;
    EXPECT_EQ(*folding, (NameFolding{kinds != "form", kinds != "case"}));
    EXPECT_EQ(names_in(fs::path(dir) / ".zorvik"), std::vector<std::string>{});
}

}  // namespace
}  // namespace zorvik::sync
