// The installer run by hand (zorvik-fichiers-install, which scripts/install-user and scripts/run
// run): its arguments, the package file it reads (never waiting on a pipe or a device), what it
// says (texts of the caller and the install path escaped, the installation's warnings on the
// error stream) and its uninstallation; the installation itself is package_install's and tested
// there.

#include "app/updates/install_command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "api/debug_text.hpp"
#include "app/entries/autostart.hpp"
#include "app/program_version.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/updates/install_entries.hpp"
#include "app/updates/package_install.hpp"
#include "install_fixture.hpp"
#include "package_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/watchdog.hpp"
#include "sync/root/disk.hpp"
#include "sync_support/failing_disk.hpp"

namespace zorvik::app {
namespace {

namespace fs = std::filesystem;

// The command run in this process looks at what runs at once (testing::at_once): the test build
// honours this variable.
constexpr const char* kLateMarkGrace = "ZORVIK_TEST_LATE_MARK_GRACE_MS";

TEST(InstallCommand, InstallsTheGivenPackageOrSaysWhyNot) {
    zorvik::testing::TempDir tmp;
    const testing::ScopedEnv no_late_mark_wait(kLateMarkGrace, "0");
    const testing::ScopedEnv data("XDG_DATA_HOME", (tmp.path() / "data").string());
    const testing::ScopedEnv config("XDG_CONFIG_HOME", (tmp.path() / "config").string());
    const auto package = (tmp.path() / "paquet.tar.gz").string();
    zorvik::testing::write_file(package, testing::program_package("0.2.0"));
    // One byte past what a download may bring, as a hole.
    const auto too_big = (tmp.path() / "enorme.tar.gz").string();
    zorvik::testing::write_file(too_big, "");
    fs::resize_file(too_big, kUpdateSizeLimit + 1);
    // A pipe nobody writes to: opening it to read would wait for ever.
    const auto pipe = (tmp.path() / "tube.tar.gz").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto link = (tmp.path() / "lien.tar.gz").string();
    fs::create_symlink(package, link);
    const std::string usage =
        "usage : zorvik-fichiers-install --package PAQUET --version VERSION\n"
        "        zorvik-fichiers-install --uninstall\n"
        "        zorvik-fichiers-install --program-version\n";
    const std::string version_form =
        " ; une version a la forme MAJEUR.MINEUR.CORRECTIF, suivie ou non de -préversion, comme "
        "0.1.0-beta.5\n";
    const auto root = tmp.path() / "data" / "zorvik-fichiers";

    struct Case {
        std::string name;
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"no_arguments", {}, 2, "", usage},
        {"no_version", {"--package", package}, 2, "", usage},
        {"package_without_value",
         {"--version", "0.2.0", "--package"},
         2,
         "",
         "valeur manquante après --package\n" + usage},
        {"version_without_value",
         {"--package", package, "--version"},
         2,
         "",
         "valeur manquante après --version\n" + usage},
        {"unknown_argument",
         {"--package", package, "--version", "0.2.0", "--vite"},
         2,
         "",
         "argument inconnu : --vite\n" + usage},
        {"unknown_argument_with_escapes", {"--\x1b[2J"}, 2, "", "argument inconnu : --\\u{1b}[2J\n" + usage},
        {"uninstall_with_a_package", {"--uninstall", "--package", package}, 2, "", usage},
        {"program_version", {"--program-version"}, 0, std::string(program_version()) + "\n", ""},
        {"program_version_twice", {"--program-version", "--program-version"}, 2, "", usage},
        {"program_version_with_an_installation",
         {"--program-version", "--package", package, "--version", "0.2.0"},
         2,
         "",
         usage},
        {"program_version_with_the_uninstallation", {"--uninstall", "--program-version"}, 2, "", usage},
        {"uninstall_with_nothing_installed",
         {"--uninstall"},
         0,
         "aucune version installée : " + root.string() + "\n",
         ""},
        {"missing_package",
         {"--package", (tmp.path() / "absent").string(), "--version", "0.2.0"},
         1,
         "",
         "paquet de mise à jour illisible : No such file or directory (os error 2)\n"},
        {"folder_as_package",
         {"--package", tmp.path().string(), "--version", "0.2.0"},
         1,
         "",
         "paquet de mise à jour illisible : ce n’est pas un fichier ordinaire\n"},
        {"pipe_as_package",
         {"--package", pipe, "--version", "0.2.0"},
         1,
         "",
         "paquet de mise à jour illisible : ce n’est pas un fichier ordinaire\n"},
        {"device_as_package",
         {"--package", "/dev/zero", "--version", "0.2.0"},
         1,
         "",
         "paquet de mise à jour illisible : ce n’est pas un fichier ordinaire\n"},
        {"link_as_package",
         {"--package", link, "--version", "0.2.0"},
         1,
         "",
         "paquet de mise à jour illisible : c’est un lien symbolique ; donnez le fichier lui-même\n"},
        {"package_over_the_limit",
         {"--package", too_big, "--version", "0.2.0"},
         1,
         "",
         "mise à jour trop volumineuse\n"},
        // The version's form is told before the package is read.
        {"invalid_version",
         {"--package", (tmp.path() / "absent").string(), "--version", "../0.2.0"},
         2,
         "",
         "version invalide : ../0.2.0" + version_form},
        {"two_numbers",
         {"--package", package, "--version", "1.0"},
         2,
         "",
         "version invalide : 1.0" + version_form},
        {"leading_zero",
         {"--package", package, "--version", "01.0.0"},
         2,
         "",
         "version invalide : 01.0.0" + version_form},
        {"empty_version", {"--package", package, "--version", ""}, 2, "", usage},
        {"version_with_escape_sequences",
         {"--package", package, "--version", "5.0.0\x1b]0;owned\a\x1b[2J"},
         2,
         "",
         "version invalide : 5.0.0\\u{1b}]0;owned\\u{7}\\u{1b}[2J" + version_form},
        {"installed",
         {"--package", package, "--version", "0.2.0"},
         0,
         "Zorvik Fichiers 0.2.0 installé : " + (root / "current" / "bin" / "zorvik-fichiers").string() + "\n",
         ""},
        // No program runs from it: installed again in its own place.
        {"installed_again",
         {"--version", "0.2.0", "--package", package},
         0,
         "Zorvik Fichiers 0.2.0 installé : " + (root / "current" / "bin" / "zorvik-fichiers").string() + "\n",
         ""},
        {"uninstalled", {"--uninstall"}, 0, "Zorvik Fichiers désinstallé : " + root.string() + "\n", ""},
        {"installed_after_the_uninstallation",
         {"--package", package, "--version", "0.2.0"},
         0,
         "Zorvik Fichiers 0.2.0 installé : " + (root / "current" / "bin" / "zorvik-fichiers").string() + "\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A pipe or a device given as the package fails at once, or the test program ends here.
        const zorvik::testing::Watchdog watchdog("zorvik-fichiers-install, case " + c.name);
        std::ostringstream out;
        std::ostringstream err;
        const std::vector<std::string_view> args(c.args.begin(), c.args.end());
        EXPECT_EQ(run_install_command(args, out, err), c.code);
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(err.str(), c.err);
    }
    EXPECT_EQ(testing::run_and_read(root / "current" / "bin" / "zorvik-fichiers"), "0.2.0");
}

// An install path (the home folder) holding escape sequences reaches neither the terminal nor a
// desktop entry: the success line shows it escaped, and the launcher, which no entry can carry
// then, is left unwritten with a warning on standard error; the version is installed.
TEST(InstallCommand, AnInstallPathWithEscapesIsShownEscaped) {
    zorvik::testing::TempDir tmp;
    const auto data = tmp.path() / "donn\x1b[2Jées\a";
    const testing::ScopedEnv data_home("XDG_DATA_HOME", data.string());
    const testing::ScopedEnv config("XDG_CONFIG_HOME", (tmp.path() / "config").string());
    const auto package = (tmp.path() / "paquet.tar.gz").string();
    zorvik::testing::write_file(package, testing::program_package("0.2.0"));
    const auto program = data / "zorvik-fichiers" / "current" / "bin" / "zorvik-fichiers";
    const auto launcher = data / "applications" / "quebec.zorvik.fichiers.desktop";

    std::ostringstream out;
    std::ostringstream err;
    const std::vector<std::string_view> args = {"--package", package, "--version", "0.2.0"};
    EXPECT_EQ(run_install_command(args, out, err), 0);
    EXPECT_EQ(out.str(), "Zorvik Fichiers 0.2.0 installé : " + api::shown_text(program.string()) + "\n");
    EXPECT_EQ(err.str(), "lanceur non écrit (" + api::debug_quote(launcher.string()) + "): le chemin « " +
                             api::shown_text(program.string()) +
                             " » ne peut pas figurer dans une entrée de bureau : il contient un caractère de "
                             "contrôle ou n’est pas de l’UTF-8\n");
    for (const auto& text : {out.str(), err.str()}) {
        EXPECT_EQ(text.find_first_of("\x1b\a"), std::string::npos) << text;
    }
    EXPECT_FALSE(fs::exists(launcher));
    EXPECT_EQ(testing::run_and_read(program), "0.2.0");
}

// The user's installation of version 0.2.0, in folders of the test's own.
class InstalledTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(layout_);
        ASSERT_TRUE(install_package(*layout_, "0.2.0", testing::program_package("0.2.0"), {}, {},
                                    testing::at_once()));
    }

    zorvik::testing::TempDir tmp_;
    const testing::ScopedEnv no_late_mark_wait_{kLateMarkGrace, "0"};
    const testing::ScopedEnv data_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
    const testing::ScopedEnv config_{"XDG_CONFIG_HOME", (tmp_.path() / "config").string()};
    const std::optional<InstallLayout> layout_ = user_install_layout();
};
using InstallCommandTest = InstalledTest;

// A version folder that cannot be read makes the uninstallation fail with its cause, and nothing
// goes: it never says "désinstallé" over what is left.
TEST_F(InstallCommandTest, AnIncompleteUninstallationFailsWithItsCause) {
    const auto& layout = layout_;
    const auto root = layout->root;
    const std::vector<std::string_view> uninstall = {"--uninstall"};
    {
        // The listing of the version's folder (an open of "." in it).
        zorvik::testing::FailingDisk failing(
            {.call = zorvik::testing::DiskCall::Open, .error = EIO, .name = "0.2.0/."});
        const sync::ScopedDisk in_use(failing);
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(run_install_command(uninstall, out, err), 1);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(),
                  "désinstallation impossible : le dossier « 0.2.0 » n’a pas pu être lu : Input/output error "
                  "(os error "
                  "5) ; rien n’a été supprimé\n");
    }
    EXPECT_TRUE(fs::exists(launcher_entry_path(*layout)));
    EXPECT_EQ(testing::run_and_read(root / "current" / "bin" / "zorvik-fichiers"), "0.2.0");
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_install_command(uninstall, out, err), 0);
    EXPECT_EQ(out.str(), "Zorvik Fichiers désinstallé : " + root.string() + "\n");
    EXPECT_FALSE(fs::exists(launcher_entry_path(*layout)));
}

// The uninstallation says what it leaves: each entry kept as the user's (a line on the output, the
// status still 0), each entry that could not go, with its path and cause and the command that
// removes it by hand (status 1, the program itself, and so this command, being gone); a second run
// removes what is left and says so.
TEST_F(InstallCommandTest, TheUninstallationSaysWhatItLeaves) {
    const auto& layout = layout_;
    const auto launcher = launcher_entry_path(*layout);
    const auto autostart = autostart_entry_path(layout->config_dir);
    const std::string wrapper =
        "[Desktop Entry]\nType=Application\nExec=sh -c \"sleep 30; exec zorvik-fichiers\"\n";
    testing::put_file(autostart, wrapper);
    const std::string kept = "l’entrée « " + autostart.string() +
                             " » reste : ce n’est pas celle qu’écrit Zorvik Fichiers, elle est à vous\n";
    const std::vector<std::string_view> uninstall = {"--uninstall"};
    {
        testing::NamesStayDisk disk({launcher.string()});
        const sync::ScopedDisk in_use(disk);
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(run_install_command(uninstall, out, err), 1);
        EXPECT_EQ(out.str(), "Zorvik Fichiers désinstallé : " + layout->root.string() + "\n" + kept);
        EXPECT_EQ(err.str(), "l’entrée « " + launcher.string() +
                                 " » reste : Input/output error (os error 5)\n" +
                                 "pour retirer à la main l’entrée « " + launcher.string() +
                                 " », si elle n’est pas à vous : rm -f -- '" + launcher.string() + "'\n");
    }
    EXPECT_FALSE(fs::exists(layout->root));
    EXPECT_TRUE(fs::exists(launcher));
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_install_command(uninstall, out, err), 0);
    EXPECT_EQ(out.str(), "Zorvik Fichiers désinstallé : " + layout->root.string() + "\n" + kept);
    EXPECT_EQ(err.str(), "");
    EXPECT_FALSE(fs::exists(launcher));
    EXPECT_EQ(zorvik::testing::read_file(autostart), wrapper);
}

// The installation's own install command uninstalls it: run from the version it removes, it is no
// program of that version.
TEST_F(InstallCommandTest, UninstallsTheVersionItRunsFrom) {
    const auto& layout = layout_;
    const testing::MappedFile mapped(layout->root / "versions" / "0.2.0" / "bin" / "zorvik-fichiers");
    ASSERT_TRUE(mapped.mapped());
    const std::vector<std::string_view> uninstall = {"--uninstall"};
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_install_command(uninstall, out, err), 0);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(out.str(), "Zorvik Fichiers désinstallé : " + layout->root.string() + "\n");
    EXPECT_FALSE(fs::exists(layout->root / "versions" / "0.2.0"));
}

}  // namespace
}  // namespace zorvik::app
