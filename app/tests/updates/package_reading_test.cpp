// Reading an update package: compressed and GNU tar archives, the entry policy (entries that try
// to leave the folder, links that stay inside, names past the file system's bounds), the limits on
// what a package unpacks to, sparse files and their maps, and a package without its program.

#include "app/updates/package_reading.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "install_fixture.hpp"
#include "sync/root/disk.hpp"
#include "sync/root/io.hpp"

namespace zorvik::app {
namespace {

using namespace testing;
using PackageReadingTest = InstallTest;

TEST_F(PackageReadingTest, UncompressedAndCompressedArchivesAreRead) {
    ASSERT_TRUE(install_package(layout_, "1.0.0", make_archive(program_tree("1.0.0"), false)));
    EXPECT_EQ(started(), "1.0.0");
    ASSERT_TRUE(install_package(layout_, "1.0.1", make_archive(program_tree("1.0.1"), true)));
    EXPECT_EQ(started(), "1.0.1");
}

// The archive that scripts/package makes with GNU tar from an installed tree.
TEST_F(PackageReadingTest, APackageMadeByGnuTarInstalls) {
    const auto stage = tmp_.path() / "stage";
    fs::create_directories(stage / "bin");
    fs::create_directories(stage / "share" / "icons" / "hicolor" / "256x256" / "apps");
    write_file(stage / "bin" / "zorvik-fichiers", "#!/bin/sh\necho 0.3.0\n");
    fs::permissions(stage / "bin" / "zorvik-fichiers", static_cast<fs::perms>(0755));
    write_file(stage / "share" / "icons" / "hicolor" / "256x256" / "apps" / "quebec.zorvik.fichiers.png", "png");
    const auto package = (tmp_.path() / "p.tar.gz").string();
    ASSERT_EQ(testing::run_program({"tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner", "--mtime=@0",
                                    "-C", stage.string(), "-czf", package, "bin", "share"}),
              0);
    ASSERT_TRUE(install_package(layout_, "0.3.0", read_file(package)));
    EXPECT_EQ(started(), "0.3.0");
}

TEST_F(PackageReadingTest, LinksThatStayInsideTheTreeAreKept) {
    auto tree = program_tree("1.0.0");
    tree.push_back({"./lib/libexemple.so.1", Kind::File, "bibliothèque"});
    tree.push_back({"./lib/libexemple.so", Kind::Symlink, "libexemple.so.1"});
    tree.push_back({"./bin/zorvik", Kind::Symlink, "../bin/./zorvik-fichiers"});
    tree.push_back({"./share/ici", Kind::Symlink, "."});
    ASSERT_TRUE(install_package(layout_, "1.0.0", make_archive(tree)));
    EXPECT_EQ(read_file(layout_.root / "current" / "lib" / "libexemple.so"), "bibliothèque");
    EXPECT_EQ(run_and_read(layout_.root / "current" / "bin" / "zorvik"), "1.0.0");
}

TEST_F(PackageReadingTest, EntriesThatCouldLeaveTheFolderAreRefusedAndNothingChanges) {
    install("0.1.0");
    struct Case {
        std::string name;
        std::vector<ArchiveEntry> extra;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"absolute_name",
         {{"/tmp/zorvik-evade", Kind::File, "x"}},
         "entrée refusée dans le paquet « /tmp/zorvik-evade » : chemin absolu"},
        {"dot_dot",
         {{"../evade", Kind::File, "x"}},
         "entrée refusée dans le paquet « ../evade » : chemin qui sort du dossier"},
        {"dot_dot_inside",
         {{"bin/../../evade", Kind::File, "x"}},
         "entrée refusée dans le paquet « bin/../../evade » : chemin qui sort du dossier"},
        {"absolute_link",
         {{"bin/etc", Kind::Symlink, "/etc"}},
         "entrée refusée dans le paquet « bin/etc » : lien qui sort du dossier"},
        {"link_climbing_out",
         {{"bin/haut", Kind::Symlink, "../../evade"}},
         "entrée refusée dans le paquet « bin/haut » : lien qui sort du dossier"},
        // "ici" is the top itself, so "ici/.." would be its parent for the kernel.
        {"link_through_a_link",
         {{"ici", Kind::Symlink, "."}, {"dehors", Kind::Symlink, "ici/.."}},
         "entrée refusée dans le paquet « dehors » : lien qui sort du dossier"},
        {"file_through_a_link",
         {{"partage", Kind::Symlink, "share"}, {"partage/x", Kind::File, "x"}},
         "entrée refusée dans le paquet « partage/x » : chemin qui passe par un lien"},
        {"file_over_a_link",
         {{"bin/lien", Kind::Symlink, "zorvik-fichiers"}, {"bin/lien", Kind::File, "x"}},
         "entrée refusée dans le paquet « bin/lien » : déjà présent"},
        {"hard_link",
         {{"bin/dur", Kind::Hardlink, "/etc/passwd"}},
         "entrée refusée dans le paquet « bin/dur » : lien physique"},
        {"fifo",
         {{"bin/tube", Kind::Fifo, ""}},
         "entrée refusée dans le paquet « bin/tube » : type d’entrée refusé"},
        {"device",
         {{"bin/null", Kind::Device, ""}},
         "entrée refusée dans le paquet « bin/null » : type d’entrée refusé"},
        {"same_file_twice",
         {{"./bin/zorvik-fichiers", Kind::File, "autre"}},
         "entrée refusée dans le paquet « ./bin/zorvik-fichiers » : déjà présent"},
    };
    for (const auto& c : cases) {
        auto tree = program_tree("0.2.0");
        tree.insert(tree.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(install_package(layout_, "0.2.0", make_archive(tree)), std::unexpected(c.error)) << c.name;
        EXPECT_EQ(started(), "0.1.0") << c.name;
        EXPECT_EQ(versions(), (std::set<std::string>{"0.1.0"})) << c.name;
    }
    EXPECT_FALSE(fs::exists("/tmp/zorvik-evade"));
    EXPECT_FALSE(fs::exists(layout_.root / "evade"));
    EXPECT_FALSE(fs::exists(layout_.root / "versions" / "evade"));
}

TEST_F(PackageReadingTest, APackageWithoutAStartableProgramIsRefused) {
    install("0.1.0");
    const std::string missing = "le paquet de mise à jour ne contient pas le programme";
    struct Case {
        std::string name;
        std::string archive;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no_program", make_archive({{"share/x", Kind::File, "x"}}), missing},
        {"not_executable", make_archive({{"bin/zorvik-fichiers", Kind::File, "#!/bin/sh\n", 0644}}), missing},
        {"program_is_a_link",
         make_archive(
             {{"bin/vrai", Kind::File, "#!/bin/sh\n", 0755}, {"bin/zorvik-fichiers", Kind::Symlink, "vrai"}}),
         missing},
        {"not_an_archive", "ceci n’est pas une archive",
         "paquet de mise à jour illisible : Unrecognized archive format"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(install_package(layout_, "0.2.0", c.archive), std::unexpected(c.error)) << c.name;
        EXPECT_EQ(started(), "0.1.0") << c.name;
        EXPECT_EQ(versions(), (std::set<std::string>{"0.1.0"})) << c.name;
    }
    EXPECT_EQ(install_package(layout_, "../0.2.0", program_package("0.2.0")),
              std::unexpected(std::string("version de mise à jour invalide : ../0.2.0")));
}

// What a package unpacks to is surveyed before anything is made: too many entries (every folder
// it makes counts, those that only an entry below them implies too), too many bytes (a sparse
// file counts at its full size), a path too deep or more than the disk holds are refused, and
// nothing is left behind, nor by an unpacking that fails.
TEST_F(PackageReadingTest, WhatAPackageUnpacksToIsLimitedAndARefusalLeavesNothing) {
    install("0.1.0");
    auto many = program_tree("0.2.0");
    while (many.size() < 10'001)
        many.push_back({"share/vide/" + std::to_string(many.size()), Kind::File, ""});
    // A few entries whose paths imply thousands of folders: 20 files 1,900 folders deep.
    const auto folders_deep = [](int levels) {
        std::string path;
        for (int i = 0; i < levels; ++i) path += "a/";
        return path;
    };
    auto implied_deep = program_tree("0.2.0");
    for (int n = 0; n < 20; ++n)
        implied_deep.push_back({fmt::format("share/d{:03}/", n) + folders_deep(1'900) + "f", Kind::File, "x"});
    // Within the depth, still more folders than entries allowed: 400 files 30 folders deep.
    auto implied_many = program_tree("0.2.0");
    for (int n = 0; n < 400; ++n)
        implied_many.push_back({fmt::format("share/d{:03}/", n) + folders_deep(28) + "f", Kind::File, "x"});
    const std::string small = program_package("0.2.0");
    const auto small_survey = survey_package(small);
    ASSERT_TRUE(small_survey) << small_survey.error();
    // 5 entries and the 6 folders they imply (share/, share/applications/, share/icons/...).
    EXPECT_EQ(small_survey->entries, 11u);
    const auto implied_many_survey = survey_package(make_archive(implied_many), {.entries = 1'000'000});
    ASSERT_TRUE(implied_many_survey) << implied_many_survey.error();
    EXPECT_EQ(implied_many_survey->entries, 11u + 400 * 30);
    // 32 components: as deep as a path may go.
    const auto as_deep = survey_package(make_archive({{"share/" + folders_deep(30) + "f", Kind::File, "x"}}));
    ASSERT_TRUE(as_deep) << as_deep.error();
    EXPECT_EQ(as_deep->entries, 32u);

    struct Case {
        std::string name;
        std::string archive;
        UnpackLimits limits;
        std::string error;  // its beginning; empty when the package installs
    };
    const std::vector<Case> cases = {
        {"ten_thousand_and_one_entries",
         make_archive(many),
         {},
         "paquet de mise à jour refusé : plus de 10\u202f000 entrées"},
        {"ten_gib_of_holes",
         sparse_package(tmp_.path() / "creux", {{"share/creux", std::uintmax_t{10} << 30}}),
         {},
         "paquet de mise à jour refusé : plus de 1\u202f073\u202f741\u202f824 octets une fois décompressé"},
        {"more_than_the_disk_holds",
         sparse_package(tmp_.path() / "enorme", {{"share/enorme", std::uintmax_t{8} << 40}}),
         {.bytes = std::uint64_t{1} << 62, .entries = 10'000},
         "espace disque insuffisant pour la mise à jour : "},
        {"one_entry_over_the_limit",
         small,
         {.bytes = small_survey->bytes, .entries = 10},
         "paquet de mise à jour refusé : plus de 10 entrées une fois décompressé, dossiers compris"},
        {"one_byte_over_the_limit",
         small,
         {.bytes = small_survey->bytes - 1, .entries = 11},
         "paquet de mise à jour refusé : plus de " + std::to_string(small_survey->bytes - 1) + " octets"},
        {"folders_implied_deeper_than_allowed",
         make_archive(implied_deep),
         {},
         "entrée refusée dans le paquet « share/d000/a/a/a/"},
        {"more_folders_implied_than_entries_allowed",
         make_archive(implied_many),
         {},
         "paquet de mise à jour refusé : plus de 10\u202f000 entrées une fois décompressé, dossiers compris"},
        {"one_level_too_deep",
         make_archive({{"bin/zorvik-fichiers", Kind::File, "#!/bin/sh\n", 0755},
                       {"share/" + folders_deep(31) + "f", Kind::File, "x"}}),
         {},
         "entrée refusée dans le paquet « share/" + folders_deep(31) + "f » : chemin de plus de 32 niveaux"},
        {"ordinary_package_with_implied_folders_at_every_limit", small, {.bytes = small_survey->bytes, .entries = 11}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.archive.empty());
        const auto result = install_package(layout_, "0.2.0", c.archive, {}, c.limits);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error();
            expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
        expect_unchanged({"0.1.0"}, "0.1.0");
    }
}

// Sparse files are unpacked at their full size, holes kept where they were.
TEST_F(PackageReadingTest, ASparseFileIsUnpackedAtItsFullSize) {
    const auto stage = tmp_.path() / "troue";
    fs::create_directories(stage / "share");
    {
        // A hole, data, and a hole to the end.
        const sync::FileHandle file(::open((stage / "share" / "troue").c_str(), O_WRONLY | O_CREAT, 0644));
        ASSERT_TRUE(file);
        ASSERT_EQ(::pwrite(file.get(), "données", 8, 1 << 20), 8);
        ASSERT_EQ(::ftruncate(file.get(), 3 << 20), 0);
    }
    const auto package = sparse_package(stage, {{"share/creux", 2 << 20}});
    ASSERT_TRUE(install_package(layout_, "1.0.0", package));
    const auto tree = layout_.root / "current" / "share";
    EXPECT_EQ(fs::file_size(tree / "creux"), std::uintmax_t{2} << 20);
    EXPECT_EQ(read_file(tree / "creux"), std::string(2 << 20, '\0'));
    EXPECT_EQ(fs::file_size(tree / "troue"), std::uintmax_t{3} << 20);
    std::string expected(3 << 20, '\0');
    expected.replace(1 << 20, 8, "données");
    EXPECT_EQ(read_file(tree / "troue"), expected);
}

// The disk of the system, counting the writes into the files named `name` (the last component of
// the path their descriptor has open).
class CountingWrites final : public sync::Disk {
  public:
    explicit CountingWrites(std::string name) : name_(std::move(name)) {}
    ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) override {
        std::error_code ec;
        const auto path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        if (!ec && path.filename() == name_) ++writes_;
        return sync::system_disk().pwrite(fd, data, size, offset);
    }
    int writes() const { return writes_; }

  private:
    std::string name_;
    std::atomic<int> writes_{0};
};

// A sparse entry's map is the package's word against the entry's declared size, which the survey
// counted against the limit and the room: a block past that size, or more bytes than it in all,
// refuses the package before the block is written. Maps within the size unpack as they say.
TEST_F(PackageReadingTest, ASparseMapPastItsEntrysSizeIsRefusedBeforeItIsWritten) {
    using Map = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    const std::string refusal =
        "paquet de mise à jour refusé : données au-delà de la taille de l’entrée « share/creux »";
    struct Case {
        std::string name;
        std::uint64_t size;
        Map map;
        bool refused;
        int writes;  // blocks written into the entry before the refusal
    };
    const std::vector<Case> cases = {
        {"map_past_the_size", 1, {{0, 8192}}, true, 0},
        {"map_at_one_tib", 1, {{std::uint64_t{1} << 40, 512}}, true, 0},
        {"map_ending_one_byte_past", 4096, {{1, 4096}}, true, 0},
        {"regions_over_one_another", 4096, {{0, 4096}, {0, 4096}}, true, 1},
        {"map_within_the_size", 3 * kMiB, {{kMiB, 8}, {3 * kMiB - 4, 4}}, false, 0},
        {"hole_only", 2 * kMiB, {{2 * kMiB, 0}}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        install("0.1.0");
        const std::string package =
            testing::tar::sparse_file("share/creux", c.size, c.map) +
            testing::tar::file("bin/zorvik-fichiers", "#!/bin/sh\necho 0.2.0\n", 0755) + testing::tar::end();
        CountingWrites counting("creux");
        const sync::ScopedDisk in_use(counting);
        const auto result = install_package(layout_, "0.2.0", package);
        if (c.refused) {
            EXPECT_EQ(result, std::unexpected(refusal));
            EXPECT_EQ(counting.writes(), c.writes);
            expect_unchanged({"0.1.0"}, "0.1.0");
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        std::string expected(c.size, '\0');
        for (const auto& [offset, length] : c.map) expected.replace(offset, length, std::string(length, 'z'));
        EXPECT_EQ(read_file(layout_.root / "current" / "share" / "creux"), expected);
        expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
    }
}

// The entry policy alone: where an entry goes, or why it may not go anywhere, on its name, kind
// and link target.
TEST(PackageEntryPath, NamesAndLinkTargetsThatStayInsideAreAccepted) {
    using Parts = std::vector<std::string>;
    using K = PackageEntryKind;
    // 16 names of 255 bytes: 4,095 bytes with their slashes.
    std::string longest_path = std::string(255, 'p');
    for (int i = 1; i < 16; ++i) longest_path += "/" + std::string(255, 'p');
    struct Case {
        std::string name;
        K kind;
        std::string target;
        std::expected<Parts, std::string_view> expected;
    };
    const std::vector<Case> cases = {
        {"./bin//zorvik-fichiers", K::file, "", Parts{"bin", "zorvik-fichiers"}},
        {"./", K::folder, "", Parts{}},
        {".", K::file, "", std::unexpected("chemin vide")},
        {"", K::folder, "", std::unexpected("nom vide")},
        {"/bin", K::folder, "", std::unexpected("chemin absolu")},
        {"bin/../x", K::file, "", std::unexpected("chemin qui sort du dossier")},
        {"bin/x", K::hard_link, "zorvik-fichiers", std::unexpected("lien physique")},
        {"bin/x", K::other, "", std::unexpected("type d’entrée refusé")},
        // A link climbs no higher than the top, then only descends.
        {"lib/a/lien", K::link, "../../bin/./zorvik-fichiers", Parts{"lib", "a", "lien"}},
        {"lib/a/lien/.", K::link, "..", Parts{"lib", "a", "lien"}},
        {"ici", K::link, ".", Parts{"ici"}},
        {"lib/lien", K::link, "../../x", std::unexpected("lien qui sort du dossier")},
        {"lien", K::link, "bin/../..", std::unexpected("lien qui sort du dossier")},
        {"lien", K::link, "bin/..", std::unexpected("lien qui sort du dossier")},
        {"lien", K::link, "/etc", std::unexpected("lien qui sort du dossier")},
        {"lien", K::link, "", std::unexpected("lien qui sort du dossier")},
        // The bounds of the file system: 255 bytes a name, 4,095 a path or a link's target.
        {std::string(255, 'n'), K::file, "", Parts{std::string(255, 'n')}},
        {"bin/" + std::string(256, 'n'), K::file, "", std::unexpected("nom de plus de 255 octets")},
        {longest_path, K::file, "", Parts(16, std::string(255, 'p'))},
        {longest_path + "p", K::file, "", std::unexpected("chemin de plus de 4\u202f095 octets")},
        {"lien", K::link, std::string(4'095, 'c'), Parts{"lien"}},
        {"lien", K::link, std::string(4'096, 'c'), std::unexpected("lien de plus de 4\u202f095 octets")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(package_entry_path(c.name, c.kind, c.target), c.expected) << c.name << " -> " << c.target;
    }
}

// Names a file system cannot hold are refused before they are kept: a package of folders named
// with 30,000 bytes each, 32 levels deep, is refused at its first such entry, on its length.
TEST_F(PackageReadingTest, NamesPastTheFileSystemsBoundsAreRefusedAtOnce) {
    install("0.1.0");
    auto tree = program_tree("0.2.0");
    for (int n = 0; n < 3; ++n) {
        std::string path = fmt::format("{:05}", n) + std::string(30'000 - 5, 'a');
        for (int level = 1; level < 31; ++level) path += "/" + std::string(30'000, 'b');
        tree.push_back({path + "/f", Kind::File, "x"});
    }
    const std::string error = "entrée refusée dans le paquet « 00000" + std::string(195, 'a') +
                              "… » : chemin de plus de 4\u202f095 octets";
    const auto package = make_archive(tree);
    EXPECT_EQ(survey_package(package), std::unexpected(error));
    EXPECT_EQ(install_package(layout_, "0.2.0", package), std::unexpected(error));
    expect_unchanged({"0.1.0"}, "0.1.0");
}

}  // namespace
}  // namespace zorvik::app
