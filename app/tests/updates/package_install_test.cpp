// Installing an update package for the user: the version folders and the `current` link, the
// versions kept, the launcher and autostart entries, archive entries that try to leave the
// folder, and an installation stopped at each step.

#include "app/updates/package_install.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/autostart.hpp"
#include "app/tests/app_fixture.hpp"
#include "package_fixture.hpp"
#include "update_signing.hpp"
#include "support/temp_dir.hpp"

namespace zorvik::app {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::make_archive;
using testing::program_package;
using testing::program_tree;
using testing::run_and_read;
using Kind = ArchiveEntry::Kind;
using zorvik::testing::read_file;
using zorvik::testing::write_file;

class PackageInstallTest : public ::testing::Test {
  protected:
    PackageInstallTest() {
        layout_.root = tmp_.path() / "data" / "zorvik-fichiers";
        layout_.applications_dir = tmp_.path() / "data" / "applications";
        layout_.config_dir = tmp_.path() / "config";
    }

    std::set<std::string> versions() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(layout_.root / "versions")) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    std::string current_target() const { return fs::read_symlink(layout_.root / "current").string(); }
    // What starting the program through `current` prints.
    std::string started() const { return run_and_read(stable_program_path(layout_)); }

    void install(std::string_view version) {
        auto done = install_package(layout_, version, program_package(version));
        ASSERT_TRUE(done) << done.error();
    }

    zorvik::testing::TempDir tmp_;
    InstallLayout layout_;
};

TEST_F(PackageInstallTest, UnpacksIntoAVersionFolderAndSwitchesCurrent) {
    install("0.1.0-beta.6");
    EXPECT_EQ(current_target(), "versions/0.1.0-beta.6");
    EXPECT_EQ(started(), "0.1.0-beta.6");
    EXPECT_EQ(versions(), (std::set<std::string>{"0.1.0-beta.6"}));
    const auto program = layout_.root / "versions" / "0.1.0-beta.6" / "bin" / "zorvik-fichiers";
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, static_cast<fs::perms>(0755));

    const auto launcher = read_file(launcher_entry_path(layout_));
    EXPECT_NE(
        launcher.find("Exec=\"" + (layout_.root / "current" / "bin" / "zorvik-fichiers").string() + "\"\n"),
        std::string::npos)
        << launcher;
    EXPECT_NE(launcher.find("Icon=" + (layout_.root / "current" / std::string(kIconInTree)).string() + "\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(autostart_entry_path(layout_.config_dir)));  // the user has none
}

TEST_F(PackageInstallTest, UncompressedAndCompressedArchivesAreRead) {
    ASSERT_TRUE(install_package(layout_, "1.0.0", make_archive(program_tree("1.0.0"), false)));
    EXPECT_EQ(started(), "1.0.0");
    ASSERT_TRUE(install_package(layout_, "1.0.1", make_archive(program_tree("1.0.1"), true)));
    EXPECT_EQ(started(), "1.0.1");
}

// The archive that scripts/package makes with GNU tar from an installed tree.
TEST_F(PackageInstallTest, APackageMadeByGnuTarInstalls) {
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

TEST_F(PackageInstallTest, ThePreviousVersionStaysUntilTheNextInstallation) {
    install("0.1.0");
    install("0.2.0");
    EXPECT_EQ(versions(), (std::set<std::string>{"0.1.0", "0.2.0"}));
    install("0.3.0");
    EXPECT_EQ(versions(), (std::set<std::string>{"0.2.0", "0.3.0"}));
    EXPECT_EQ(started(), "0.3.0");

    // The version the program runs from is never removed, even when it is neither of the two.
    layout_.running_program = layout_.root / "versions" / "0.2.0" / "bin" / "zorvik-fichiers";
    install("0.4.0");
    install("0.5.0");
    EXPECT_EQ(versions(), (std::set<std::string>{"0.2.0", "0.4.0", "0.5.0"}));
}

TEST_F(PackageInstallTest, InstallingTheCurrentVersionAgainReplacesItWhole) {
    install("0.2.0");
    auto tree = program_tree("0.2.0 bis");
    ASSERT_TRUE(install_package(layout_, "0.2.0", make_archive(tree)));
    EXPECT_EQ(started(), "0.2.0 bis");
    EXPECT_EQ(versions(), (std::set<std::string>{"0.2.0"}));
}

TEST_F(PackageInstallTest, LinksThatStayInsideTheTreeAreKept) {
    auto tree = program_tree("1.0.0");
    tree.push_back({"./lib/libexemple.so.1", Kind::File, "bibliothèque"});
    tree.push_back({"./lib/libexemple.so", Kind::Symlink, "libexemple.so.1"});
    tree.push_back({"./bin/zorvik", Kind::Symlink, "../bin/./zorvik-fichiers"});
    tree.push_back({"./share/ici", Kind::Symlink, "."});
    ASSERT_TRUE(install_package(layout_, "1.0.0", make_archive(tree)));
    EXPECT_EQ(read_file(layout_.root / "current" / "lib" / "libexemple.so"), "bibliothèque");
    EXPECT_EQ(run_and_read(layout_.root / "current" / "bin" / "zorvik"), "1.0.0");
}

TEST_F(PackageInstallTest, EntriesThatCouldLeaveTheFolderAreRefusedAndNothingChanges) {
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

TEST_F(PackageInstallTest, APackageWithoutAStartableProgramIsRefused) {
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

TEST_F(PackageInstallTest, AnInstallationStoppedAtEachStepLeavesAStartableVersion) {
    struct Case {
        InstallStep step;
        std::string runs;            // the version `current` starts after the stop
        std::set<std::string> kept;  // after the next installation of the same version
    };
    const std::set<std::string> both{"0.1.0", "0.2.0"};
    const std::vector<Case> cases = {
        {InstallStep::unpacked, "0.1.0", both},
        {InstallStep::placed, "0.1.0", both},
        {InstallStep::launcher, "0.1.0", both},
        // Already current: the next installation replaces it and the one before goes.
        {InstallStep::switched, "0.2.0", {"0.2.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        fs::remove_all(tmp_.path() / "data");
        install("0.1.0");
        const auto stopped = install_package(layout_, "0.2.0", program_package("0.2.0"),
                                             [&](InstallStep step) -> std::expected<void, std::string> {
                                                 if (step == c.step)
                                                     return std::unexpected(std::string("arrêt"));
                                                 return {};
                                             });
        EXPECT_EQ(stopped, std::unexpected(std::string("arrêt")));
        EXPECT_EQ(started(), c.runs);

        // The next installation goes through and clears what the stopped one left.
        install("0.2.0");
        EXPECT_EQ(started(), "0.2.0");
        EXPECT_EQ(versions(), c.kept);
    }
}

TEST_F(PackageInstallTest, AnAutostartEntryTheUserKeepsFollowsTheStablePath) {
    const auto autostart = autostart_entry_path(layout_.config_dir);
    ASSERT_TRUE(enable_start_at_login(layout_.config_dir, "/home/moi/build/app/zorvik-fichiers"));
    install("0.2.0");
    EXPECT_EQ(read_file(autostart), autostart_entry_text(stable_program_path(layout_)));

    // Turned off by the user: left as it is.
    const std::string hidden = "[Desktop Entry]\nExec=/ailleurs --autostart\nHidden=true\n";
    write_file(autostart, hidden);
    install("0.3.0");
    EXPECT_EQ(read_file(autostart), hidden);
}

// The entry policy alone: where an entry goes, or why it may not go anywhere, on its name, kind
// and link target.
TEST(PackageEntryPath, NamesAndLinkTargetsThatStayInsideAreAccepted) {
    using Parts = std::vector<std::string>;
    using K = PackageEntryKind;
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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(package_entry_path(c.name, c.kind, c.target), c.expected) << c.name << " -> " << c.target;
    }
}

TEST(ProgramLaunchPath, AnInstalledProgramStartsThroughCurrent) {
    InstallLayout layout;
    layout.root = "/home/moi/.local/share/zorvik-fichiers";
    struct Case {
        std::string program;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/home/moi/.local/share/zorvik-fichiers/versions/0.2.0/bin/zorvik-fichiers",
         "/home/moi/.local/share/zorvik-fichiers/current/bin/zorvik-fichiers"},
        {"/home/moi/src/zorvik/build/release/app/zorvik-fichiers",
         "/home/moi/src/zorvik/build/release/app/zorvik-fichiers"},
        {"/home/moi/.local/share/zorvik-fichiers/versions/.partial-12ab/bin/zorvik-fichiers",
         "/home/moi/.local/share/zorvik-fichiers/versions/.partial-12ab/bin/zorvik-fichiers"},
        {"/home/moi/.local/share/zorvik-fichiers/autre/bin/zorvik-fichiers",
         "/home/moi/.local/share/zorvik-fichiers/autre/bin/zorvik-fichiers"},
    };
    for (const auto& c : cases) EXPECT_EQ(program_launch_path(layout, c.program), c.expected) << c.program;
}

TEST(UserInstallLayout, FollowsTheXdgFolders) {
    {
        const testing::ScopedEnv data("XDG_DATA_HOME", "/donnees");
        const testing::ScopedEnv config("XDG_CONFIG_HOME", "/reglages");
        const auto layout = user_install_layout();
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->root, "/donnees/zorvik-fichiers");
        EXPECT_EQ(layout->applications_dir, "/donnees/applications");
        EXPECT_EQ(layout->config_dir, "/reglages");
    }
    {
        // Relative values do not count.
        const testing::ScopedEnv home("HOME", "/home/moi");
        const testing::ScopedEnv data("XDG_DATA_HOME", "donnees");
        const testing::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
        const auto layout = user_install_layout();
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->root, "/home/moi/.local/share/zorvik-fichiers");
        EXPECT_EQ(layout->config_dir, "/home/moi/.config");
    }
}

}  // namespace
}  // namespace zorvik::app
