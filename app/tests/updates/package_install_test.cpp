// Installing an update package for the user: the version folders and the `current` link, the
// previous and current versions kept (told by identity, a home folder or an install tree reached
// through a link included), another build of the current version put in its place, one
// installation at a time, failed writes and renames, an installation stopped at each step, the
// path start at log-in names, and uninstallations: under the lock, a version that cannot go keeping
// the installation whole, every failure told with the way back kept, and the versions set aside
// put back where renameat2's flags fail (NFS).

#include "app/updates/package_install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/entries/autostart.hpp"
#include "app/tests/app_fixture.hpp"
#include "install_fixture.hpp"
#include "sync/root/io.hpp"
#include "sync_support/failing_disk.hpp"

namespace zorvik::app {
namespace {

using namespace testing;
using PackageInstallTest = InstallTest;

// A checkpoint that stops an installation at `at` with the error "arrêt", as a kill would.
InstallCheckpoint stopping_at(InstallStep at) {
    return [at](InstallStep step) -> std::expected<void, std::string> {
        if (step == at) return std::unexpected(std::string("arrêt"));
        return {};
    };
}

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

TEST_F(PackageInstallTest, ThePreviousVersionStaysUntilTheNextInstallation) {
    install("0.1.0");
    install("0.2.0");
    EXPECT_EQ(versions(), (std::set<std::string>{"0.1.0", "0.2.0"}));
    install("0.3.0");
    EXPECT_EQ(versions(), (std::set<std::string>{"0.2.0", "0.3.0"}));
    EXPECT_EQ(started(), "0.3.0");
    // An older folder of the version being installed, neither running nor current, is replaced.
    install("0.2.0");
    EXPECT_EQ(versions(), (std::set<std::string>{"0.2.0", "0.3.0"}));
    EXPECT_EQ(started(), "0.2.0");
}

TEST_F(PackageInstallTest, AnInstallationStoppedAtEachStepLeavesAStartableVersion) {
    struct Case {
        InstallStep step;
        std::string runs;            // the version `current` starts after the stop
        std::string next;            // the next installation
        std::set<std::string> kept;  // after it
    };
    const std::set<std::string> both{"0.1.0", "0.2.0"};
    const std::vector<Case> cases = {
        {InstallStep::unpacked, "0.1.0", "0.2.0", both},
        {InstallStep::placed, "0.1.0", "0.2.0", both},
        {InstallStep::launcher, "0.1.0", "0.2.0", both},
        // Already current, so kept as the previous version of the next one.
        {InstallStep::switched, "0.2.0", "0.3.0", {"0.2.0", "0.3.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        fs::remove_all(tmp_.path() / "data");
        install("0.1.0");
        const auto stopped =
            install_package(layout_, "0.2.0", program_package("0.2.0"), stopping_at(c.step), {}, at_once());
        EXPECT_EQ(stopped, std::unexpected(std::string("arrêt")));
        EXPECT_EQ(started(), c.runs);

        // The next installation goes through and clears what the stopped one left.
        install(c.next);
        EXPECT_EQ(started(), c.next);
        EXPECT_EQ(versions(), c.kept);
    }
}

// Two sessions of the user installing at once could leave `current` naming a folder the other's
// clean-up removed: one installation holds the tree's lock from before its unpacking to the end,
// and another fails at once.
TEST_F(PackageInstallTest, OneInstallationAtATimeHoldsTheTreeToTheEnd) {
    install("0.1.0");
    const std::string busy(kUpdateBusyText);
    {
        // Another installer (scripts/install-user uses the same lock) holds it.
        const sync::FileHandle other(::open((layout_.root / kInstallLockFile).c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(other);
        ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(install_package(layout_, "0.2.0", program_package("0.2.0"), {}, {}, at_once()),
                  std::unexpected(busy));
        expect_unchanged({"0.1.0"}, "0.1.0");
    }
    // At every step of an installation, another one is refused.
    std::vector<InstallStep> seen;
    const auto installed = install_package(
        layout_, "0.2.0", program_package("0.2.0"),
        [&](InstallStep step) -> std::expected<void, std::string> {
            seen.push_back(step);
            EXPECT_EQ(install_package(layout_, "0.3.0", program_package("0.3.0"), {}, {}, at_once()),
                      std::unexpected(busy));
            return {};
        },
        {}, at_once());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(seen.size(), 4u);
    expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
    install("0.3.0");  // free again
}

// The install tree's folder may be a link (to another disk, say) or lie below one: it is resolved
// once when an installation starts, and everything after happens in the folder it leads to.
// Versions install there, the version a program runs from is kept, and the current one is
// replaced there by another build of it.
TEST_F(PackageInstallTest, AnInstallTreeReachedThroughALinkIsInstalledInto) {
    struct Case {
        std::string name;
        fs::path link;    // relative to the temporary folder
        fs::path target;  // the link's text
    };
    const std::vector<Case> cases = {
        {"root_is_a_link", "data/zorvik-fichiers", "../disque/zorvik-fichiers"},
        {"a_parent_of_the_root_is_a_link", "data", "disque"},
    };
    const auto real = tmp_.path() / "disque" / "zorvik-fichiers";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        fs::remove_all(tmp_.path() / "disque");
        fs::create_directories(real);
        fs::create_directories((tmp_.path() / c.link).parent_path());
        fs::create_directory_symlink(c.target, tmp_.path() / c.link);

        install("0.1.0");
        const RunningProgram running(real / "versions" / "0.1.0" / "bin" / "zorvik-veille");
        ASSERT_TRUE(running.started());
        install("0.2.0");
        install("0.3.0");
        expect_unchanged({"0.1.0", "0.2.0", "0.3.0"}, "0.3.0");
        EXPECT_EQ(install_package(layout_, "0.1.0", program_package("autre"), {}, {}, at_once()),
                  install_refused_while_it_runs("0.1.0"));
        expect_unchanged({"0.1.0", "0.2.0", "0.3.0"}, "0.3.0");
        install("0.3.0");
        EXPECT_TRUE(fs::is_symlink(tmp_.path() / c.link));
        EXPECT_EQ(run_and_read(real / "current" / "bin" / "zorvik-fichiers"), "0.3.0");
        ASSERT_TRUE(install_package(layout_, "0.3.0", program_package("autre"), {}, {}, at_once()));
        expect_unchanged({"0.1.0", "0.2.0", "0.3.0"}, "autre");
        EXPECT_TRUE(fs::is_symlink(tmp_.path() / c.link));
    }
}

// `current` names its version by the folder it leads to, whatever its text: another build of that
// version takes its folder's place, `current` left as it is, and the next installation keeps it as
// the previous one.
TEST_F(PackageInstallTest, CurrentsVersionIsTheFolderItLeadsToWhateverItsText) {
    const std::vector<std::string> texts = {
        "versions/0.1.0/",
        "versions/0.1.0/.",
        "./versions//0.1.0",
        (layout_.root / "versions" / "0.1.0").string(),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        fs::remove_all(tmp_.path() / "data");
        install("0.1.0");
        fs::remove(layout_.root / "current");
        fs::create_directory_symlink(text, layout_.root / "current");
        ASSERT_EQ(started(), "0.1.0");

        ASSERT_TRUE(install_package(layout_, "0.1.0", program_package("autre"), {}, {}, at_once()));
        EXPECT_EQ(current_target(), text);
        expect_unchanged({"0.1.0"}, "autre");
        install("0.2.0");
        expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
    }
}

// Another build of the version `current` names (a build changed and installed again), while no
// program runs from it, takes its folder's place in one exchange: at every step `current` starts
// one build or the other, never nothing; the previous version stays, and the replaced tree goes.
// Where the file system has no exchange (NFS: EINVAL), the old tree is moved away for the moment
// of a rename; a placing that fails leaves the installed build as it was.
TEST_F(PackageInstallTest, AnotherBuildOfTheCurrentVersionTakesItsPlace) {
    using zorvik::testing::DiskCall;
    using zorvik::testing::DiskFault;
    using zorvik::testing::FailingDisk;
    struct Case {
        std::string name;
        std::optional<DiskFault> fault;  // on the version's folder
        std::string error;               // none: installed
    };
    const std::vector<Case> cases = {
        {"exchanged", std::nullopt, ""},
        {"no_exchange_on_this_file_system",
         DiskFault{.call = DiskCall::Rename, .error = EINVAL, .name = "0.2.0"}, ""},
        {"placing_fails", DiskFault{.call = DiskCall::Rename, .error = EIO, .name = "0.2.0"},
         "installation impossible (mise en place de la version) : Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        install("0.1.0");
        install("0.2.0");
        std::vector<std::string> seen;
        const auto look = [&](InstallStep) -> std::expected<void, std::string> {
            seen.push_back(started());
            return {};
        };
        std::optional<FailingDisk> failing;
        if (c.fault) failing.emplace(*c.fault);
        std::optional<sync::ScopedDisk> in_use;
        if (failing) in_use.emplace(*failing);
        const auto done = install_package(layout_, "0.2.0", program_package("autre"), look, {}, at_once());
        in_use.reset();
        if (!c.error.empty()) {
            EXPECT_EQ(done, std::unexpected(c.error));
            expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
            continue;
        }
        ASSERT_TRUE(done) << done.error();
        for (const auto& runs : seen) EXPECT_TRUE(runs == "0.2.0" || runs == "autre") << runs;
        EXPECT_EQ(seen.back(), "autre");
        EXPECT_EQ(current_target(), "versions/0.2.0");
        expect_unchanged({"0.1.0", "0.2.0"}, "autre");
    }
}

// Where the file system has no exchange (NFS), another build of the current version takes its
// place by moves of `current`, which leads to a whole tree at every instant: stopped at each step
// of that path, as a kill stops it, the program starts (one build or the other) and so does the
// installation's own command. The same installation run again ends as it would have ended without
// the stop: every version kept, the new build in its place, nothing else left. An installation of
// another version finishes it too, keeping the tree `current` led to as the previous one.
TEST_F(PackageInstallTest, OnNfsAReplacementStoppedAtEachStepLeavesCurrentOnAWholeTree) {
    struct Case {
        InstallStep step;
        std::string runs;     // what `current` starts once stopped
        bool on_the_version;  // `current` leads to versions/0.2.0 (else to a tree of a name of its own)
    };
    const std::vector<Case> cases = {
        {InstallStep::current_on_unpacked, "autre", false},
        {InstallStep::replaced_set_aside, "autre", false},
        {InstallStep::current_on_replaced, "0.2.0", false},
        {InstallStep::placed, "0.2.0", false},
        {InstallStep::launcher, "0.2.0", false},
        {InstallStep::switched, "autre", true},
        {InstallStep::old_folder_emptied, "autre", true},
    };
    for (const auto& c : cases) {
        for (const bool same_again : {true, false}) {
            SCOPED_TRACE(
                fmt::format("step {}, then {}", static_cast<int>(c.step), same_again ? "0.2.0" : "0.3.0"));
            set_up_two_versions();
            zorvik::testing::NoRenameFlags nfs;
            {
                const sync::ScopedDisk in_use(nfs);
                const auto stopped = install_package(layout_, "0.2.0", package_with_command("autre"),
                                                     stopping_at(c.step), {}, at_once());
                EXPECT_EQ(stopped, std::unexpected(std::string("arrêt")));
                EXPECT_EQ(started(), c.runs);
                EXPECT_TRUE(finishing_command_there());

                const auto next =
                    install_package(layout_, same_again ? "0.2.0" : "0.3.0",
                                    package_with_command(same_again ? "autre" : "encore"), {}, {}, at_once());
                ASSERT_TRUE(next) << next.error();
            }
            const std::string next = same_again ? "0.2.0" : "0.3.0";
            EXPECT_EQ(current_target(), "versions/" + next);
            if (same_again) {
                // As the replacement without a stop: every version kept, the new build in its place.
                expect_unchanged({"0.1.0", "0.2.0"}, "autre");
            } else if (c.on_the_version) {
                expect_unchanged({"0.2.0", next}, "encore");
            } else {
                // The tree `current` led to stays as the previous version, until the installation
                // after; it keeps its name of its own.
                const auto kept = versions();
                ASSERT_EQ(kept.size(), 2u);
                EXPECT_TRUE(kept.contains(next));
                EXPECT_TRUE(kept.begin()->starts_with(".partial-")) << *kept.begin();
                expect_unchanged(kept, "encore");
            }
            install_with_command("0.4.0");
            expect_unchanged({next, "0.4.0"}, "0.4.0");
        }
    }
}

// The real install command, working as on NFS, killed at each step of a replacement of the current
// version (ZORVIK_TEST_KILL_AT): the program starts, one build or the other; the same command run
// again ends as it would have ended without the kill, and the README's command uninstalls
// everything.
TEST_F(PackageInstallTest, OnNfsAReplacementKilledAtEachStepLeavesTheReadmesCommand) {
    for (const auto at :
         {InstallStep::current_on_unpacked, InstallStep::replaced_set_aside, InstallStep::current_on_replaced,
          InstallStep::placed, InstallStep::launcher, InstallStep::switched}) {
        const std::string step(step_name(at));
        SCOPED_TRACE(step);
        set_up_two_versions();
        const auto killed =
            start_install(ZORVIK_INSTALL_COMMAND, package_with_command("autre"), "0.2.0", step, true)
                .finish();
        EXPECT_EQ(killed.signal, SIGKILL) << killed;
        const auto runs = started();
        EXPECT_TRUE(runs == "0.2.0" || runs == "autre") << runs;
        const auto again =
            start_install(ZORVIK_INSTALL_COMMAND, package_with_command("autre"), "0.2.0", "", true).finish();
        EXPECT_EQ(again.code, 0) << again;
        EXPECT_EQ(current_target(), "versions/0.2.0");
        expect_unchanged({"0.1.0", "0.2.0"}, "autre");
        EXPECT_EQ(uninstall_with(stable_install_command_path(layout_)),
                  (CommandOutcome{0, "Zorvik Fichiers désinstallé : " + layout_.root.string() + "\n", ""}));
        EXPECT_FALSE(fs::exists(fs::symlink_status(layout_.root)));
    }
}

// The disk of the system, that starts a program from `program` just before the first exchange of
// two folders: a program started from the current version between the look before its
// replacement and the replacement.
class StartingAtTheExchange final : public sync::Disk {
  public:
    explicit StartingAtTheExchange(fs::path program) : program_(std::move(program)) {}
    int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
        if (!running_) running_.emplace(program_);
        return sync::system_disk().renameat2(from_dir, from, to_dir, to, flags);
    }
    void stop() { running_.reset(); }

  private:
    fs::path program_;
    std::optional<testing::RunningProgram> running_;
};

// A program started from the current version just before another build takes its place runs on
// from the replaced tree, which stays out of reach while it runs (an uninstallation is refused,
// naming the replaced version) and goes at a later installation.
TEST_F(PackageInstallTest, AReplacedTreeAProgramRunsFromStaysUntilItEnds) {
    install("0.1.0");
    install("0.2.0");
    StartingAtTheExchange starting(layout_.root / "versions" / "0.2.0" / "bin" / "zorvik-veille");
    {
        const sync::ScopedDisk in_use(starting);
        ASSERT_TRUE(install_package(layout_, "0.2.0", program_package("autre"), {}, {}, at_once()));
    }
    std::set<std::string> replaced;
    for (const auto& name : versions()) {
        if (name.starts_with(".partial-")) replaced.insert(name);
    }
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_TRUE(fs::exists(layout_.root / "versions" / *replaced.begin() / "bin" / "zorvik-veille"));
    expect_unchanged({"0.1.0", "0.2.0", *replaced.begin()}, "autre");
    // An uninstallation names it by what it is, never by the folder it lies in.
    EXPECT_EQ(uninstall(), std::unexpected(uninstall_refused_while_it_runs("remplacée")));
    expect_unchanged({"0.1.0", "0.2.0", *replaced.begin()}, "autre");
    starting.stop();
    install("0.3.0");
    expect_unchanged({"0.2.0", "0.3.0"}, "0.3.0");
}

// A write or a rename of the installation that fails leaves the installed version starting and
// no folder being unpacked behind.
TEST_F(PackageInstallTest, AFailedWriteOrRenameLeavesTheInstalledVersion) {
    using zorvik::testing::DiskCall;
    using zorvik::testing::DiskFault;
    using zorvik::testing::FailingDisk;
    struct Case {
        std::string name;
        DiskFault fault;
        std::string error;
        std::set<std::string> kept;
    };
    const std::vector<Case> cases = {
        // Each fault names the file or folder it strikes: the package's icon, its program, the
        // version's folder as it is placed, the link `current`.
        {"write_fails",
         {.call = DiskCall::Write, .error = EIO, .name = "quebec.zorvik.fichiers.png"},
         "installation impossible (écriture d’un fichier) : Input/output error (os error 5)",
         {"0.1.0"}},
        {"disk_fills_up",
         {.call = DiskCall::Write, .error = ENOSPC, .short_write = true, .name = "zorvik-fichiers"},
         "installation impossible (écriture d’un fichier) : No space left on device (os error 28)",
         {"0.1.0"}},
        {"placing_fails",
         {.call = DiskCall::Rename, .error = EIO, .name = "0.2.0"},
         "installation impossible (mise en place de la version) : Input/output error (os error 5)",
         {"0.1.0"}},
        // Placed but not current: the next installation removes it. (The launcher, unchanged, is
        // not written again; its rename never stops an installation anyway: see
        // EntriesThatCannotBeWrittenNeverStopTheInstallation.)
        {"switching_fails",
         {.call = DiskCall::Rename, .error = EIO, .name = "current"},
         "installation impossible (lien de version) : Input/output error (os error 5)",
         {"0.1.0", "0.2.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        install("0.1.0");
        {
            FailingDisk failing(c.fault);
            const sync::ScopedDisk in_use(failing);
            EXPECT_EQ(install_package(layout_, "0.2.0", program_package("0.2.0"), {}, {}, at_once()),
                      std::unexpected(c.error));
        }
        expect_unchanged(c.kept, "0.1.0");
        install("0.3.0");
        expect_unchanged({"0.1.0", "0.3.0"}, "0.3.0");
    }
}

// Start at log-in names the path that updates keep valid whenever an installed version is
// there to start: a program in a version folder (told by identity, through a link to the home
// folder too) through `current`, a build run while a version is installed by the stable path.
// A `versions` that is a link is not the tree's, as for an installation.
TEST_F(PackageInstallTest, StartAtLogInNamesCurrentWhenAVersionIsInstalled) {
    fs::create_directories(tmp_.path() / "real");
    fs::create_directory_symlink("real", tmp_.path() / "home");
    layout_.root = tmp_.path() / "home" / "zorvik-fichiers";
    const auto real_versions = tmp_.path() / "real" / "zorvik-fichiers" / "versions";
    const auto build = tmp_.path() / "build" / "app" / "zorvik-fichiers";
    fs::create_directories(build.parent_path());
    write_file(build, "programme");
    const auto current = layout_.root / "current" / "bin" / "zorvik-fichiers";
    struct Case {
        std::string name;
        fs::path program;
        fs::path expected;
    };

    // Nothing installed: a build starts itself.
    EXPECT_EQ(program_launch_path(layout_, build), build);
    install("0.2.0");
    // Another program of the tree, in the version folder and in folders that are not one.
    const fs::path other_program = fs::path("libexec") / "autre";
    for (const auto& folder : {real_versions / "0.2.0", real_versions / ".partial-12ab",
                               tmp_.path() / "real" / "zorvik-fichiers" / "autre"}) {
        fs::create_directories(folder / "libexec");
        write_file(folder / other_program, "x");
    }
    const std::vector<Case> cases = {
        {"resolved_path_of_a_version", real_versions / "0.2.0" / "bin" / "zorvik-fichiers", current},
        {"path_through_the_link", layout_.root / "versions" / "0.2.0" / "bin" / "zorvik-fichiers", current},
        {"another_program_of_a_version", real_versions / "0.2.0" / other_program,
         layout_.root / "current" / other_program},
        {"build_while_installed", build, current},
        {"folder_being_unpacked", real_versions / ".partial-12ab" / other_program, current},
        {"outside_the_versions", tmp_.path() / "real" / "zorvik-fichiers" / "autre" / other_program, current},
    };
    for (const auto& c : cases) EXPECT_EQ(program_launch_path(layout_, c.program), c.expected) << c.name;

    // `versions` replaced by a link to the same folders: an installation refuses it, and a
    // program there is no longer told as one of its versions.
    const auto moved = tmp_.path() / "real" / "ailleurs";
    fs::rename(real_versions, moved);
    fs::create_directory_symlink(moved, real_versions);
    EXPECT_EQ(program_launch_path(layout_, moved / "0.2.0" / other_program), current);
    EXPECT_EQ(install_package(layout_, "0.3.0", program_package("0.3.0"), {}, {}, at_once()),
              std::unexpected(std::string("installation impossible (dossier des versions) : c’est un lien "
                                          "symbolique, qui n’est jamais suivi dans l’installation")));
}

// Removing the installation (the demonstration's update, say) follows the installations' own
// rules: their lock, the versions programs run from kept (then nothing goes), and no link
// followed.
TEST_F(PackageInstallTest, UninstallRemovesTheVersionsUnderTheLockUnlessOneRuns) {
    EXPECT_EQ(uninstall(), false);
    EXPECT_FALSE(fs::exists(layout_.root));  // nothing made
    install("0.1.0");
    install("0.2.0");
    {
        const sync::FileHandle other(::open((layout_.root / kInstallLockFile).c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(uninstall(), std::unexpected(std::string(kUpdateBusyText)));
        expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
    }
    {
        const RunningProgram running(layout_.root / "versions" / "0.1.0" / "bin" / "zorvik-veille");
        ASSERT_TRUE(running.started());
        EXPECT_EQ(uninstall(), std::unexpected(uninstall_refused_while_it_runs("0.1.0")));
        expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
    }
    {
        // A folder that the installer never names, its name shown escaped.
        const std::string odd = "9.9.9\x1b]0;owned\a";
        const RunningProgram running(layout_.root / "versions" / odd / "bin" / "zorvik-veille");
        ASSERT_TRUE(running.started());
        EXPECT_EQ(uninstall(),
                  std::unexpected(uninstall_refused_while_it_runs("9.9.9\\u{1b}]0;owned\\u{7}")));
        fs::remove_all(layout_.root / "versions" / odd);
        expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
    }
    EXPECT_EQ(uninstall(), true);
    EXPECT_FALSE(fs::exists(layout_.root));  // the emptied tree goes too
    EXPECT_FALSE(fs::exists(launcher_entry_path(layout_)));
    EXPECT_EQ(uninstall(), false);
    install("0.3.0");
    expect_unchanged({"0.3.0"}, "0.3.0");

    // `versions` as a link: refused, and the folder it leads to stays as it was; as a file, refused
    // too.
    const auto outside = tmp_.path() / "ailleurs";
    fs::rename(layout_.root / "versions", outside);
    fs::create_directory_symlink(outside, layout_.root / "versions");
    EXPECT_EQ(uninstall(),
              std::unexpected(std::string("désinstallation impossible (dossier des versions) : "
                                          "c’est un lien symbolique, qui n’est jamais suivi dans "
                                          "l’installation")));
    EXPECT_EQ(run_and_read(outside / "0.3.0" / "bin" / "zorvik-fichiers"), "0.3.0");
    fs::remove(layout_.root / "versions");
    write_file(layout_.root / "versions", "0.3.0");
    EXPECT_EQ(uninstall(),
              std::unexpected(std::string(
                  "désinstallation impossible (dossier des versions) : ce n’est pas un dossier")));
}

// An uninstallation that cannot list, open, move or remove something says so with the cause,
// never "Directory not empty" for a folder that could not be read. A version that cannot be looked
// at or set aside (an overlay's lower layer: EXDEV) leaves the installation whole: nothing is
// removed. Once the removals have begun, what stays is named from the versions' folder, with the
// command that finishes the removal, which `current` leads to; the version `current` names goes
// last, and when another one could not go it stays whole and starts again (its own command then
// finishes). Each fault names what it strikes: a folder opened, then listed (an open of "." in
// it), and opened and listed again by each look at what runs before its removal opens it.
TEST_F(PackageInstallTest, AnIncompleteUninstallationSaysWhyAndKeepsTheWayBack) {
    using zorvik::testing::DiskCall;
    using zorvik::testing::DiskFault;
    using zorvik::testing::FailingDisk;
    // {aside}: the folder the versions were set aside in, found once the uninstallation stopped.
    const std::string kept = fmt::format(
        " ; ce qui reste est dans '{}' ; une fois la cause levée, '{}' --uninstall "
        "termine la désinstallation",
        (layout_.root / "versions").string(), stable_install_command_path(layout_).string());
    const std::string nothing = " ; rien n’a été supprimé";
    const std::set<std::string> both{"0.1.0", "0.2.0"};
    struct Case {
        std::string name;
        DiskFault fault;
        std::string error;
        std::set<std::string> versions;  // left in `versions`, besides what stays set aside
        std::string runs;                // what `current` starts
        std::string current = "0.2.0";   // installed last (the other one first)
    };
    const std::vector<Case> cases = {
        {"versions_unreadable",
         {.call = DiskCall::Open, .error = EIO, .name = "versions/."},
         "désinstallation impossible : le dossier des versions n’a pas pu être lu : Input/output error (os "
         "error 5)",
         both,
         "0.2.0"},
        {"version_unreadable_when_looked_at",
         {.call = DiskCall::Open, .error = EIO, .name = "0.1.0/."},
         "désinstallation impossible : le dossier « 0.1.0 » n’a pas pu être lu : Input/output error (os "
         "error 5)" +
             nothing,
         both,
         "0.2.0"},
        {"program_not_opened_to_test_its_mark",
         {.call = DiskCall::Open, .error = EMFILE, .name = "zorvik-fichiers"},
         "désinstallation impossible : le programme « 0.1.0/bin/zorvik-fichiers » n’a pas pu être ouvert : "
         "Too "
         "many open files (os error 24)" +
             nothing,
         both,
         "0.2.0"},
        {"version_not_moved_out_of_reach",
         {.call = DiskCall::Rename, .error = EXDEV, .name = "0.1.0"},
         "désinstallation impossible : « 0.1.0 » n’a pas pu être mis à l’écart : Invalid cross-device link "
         "(os "
         "error 18)" +
             nothing,
         both,
         "0.2.0"},
        // 0.1.0 was set aside first: it goes back.
        {"current_not_moved_out_of_reach",
         {.call = DiskCall::Rename, .error = EXDEV, .name = "0.2.0"},
         "désinstallation impossible : « 0.2.0 » n’a pas pu être mis à l’écart : Invalid cross-device link "
         "(os "
         "error 18)" +
             nothing,
         both,
         "0.2.0"},
        // The removal's opening and listing of a folder, the third of each: the looks before and
        // after the move out of reach open and list it first, the second by the same path (in
        // ".removing-…"), so that only the count tells the removal's apart.
        {"no_descriptor_left_to_open_a_folder",
         {.call = DiskCall::Open, .nth = 3, .error = EMFILE, .name = "0.1.0/bin"},
         "désinstallation incomplète : le dossier « {aside}/0.1.0/bin » n’a pas pu être ouvert : Too many "
         "open "
         "files (os error 24)" +
             kept,
         {"0.2.0"},
         "0.2.0"},
        {"no_descriptor_left_to_list_a_folder",
         {.call = DiskCall::Open, .nth = 3, .error = EMFILE, .name = "0.1.0/bin/."},
         "désinstallation incomplète : le dossier « {aside}/0.1.0/bin » n’a pas pu être lu : Too many open "
         "files "
         "(os error 24)" +
             kept,
         {"0.2.0"},
         "0.2.0"},
        {"file_not_removed",
         {.call = DiskCall::Unlink, .error = EIO, .name = "0.1.0/bin/zorvik-fichiers"},
         "désinstallation incomplète : « {aside}/0.1.0/bin/zorvik-fichiers » n’a pas pu être supprimé : "
         "Input/output error (os error 5)" +
             kept,
         {"0.2.0"},
         "0.2.0"},
        // The version `current` names could not go whole itself: nothing can bring it back, and
        // `current` leads to the command that finishes.
        {"file_of_the_current_version_not_removed",
         {.call = DiskCall::Unlink, .error = EIO, .name = "0.2.0/bin/zorvik-fichiers"},
         "désinstallation incomplète : « {aside}/0.2.0/bin/zorvik-fichiers » n’a pas pu être supprimé : "
         "Input/output error (os error 5)" +
             kept,
         {},
         ""},
        // Current sorts first, and still goes last: it stays whole.
        {"file_of_the_other_version_not_removed",
         {.call = DiskCall::Unlink, .error = EIO, .name = "0.2.0/bin/zorvik-fichiers"},
         "désinstallation incomplète : « {aside}/0.2.0/bin/zorvik-fichiers » n’a pas pu être supprimé : "
         "Input/output error (os error 5)" +
             kept,
         {"0.1.0"},
         "0.1.0",
         "0.1.0"},
    };
    // Each version with its own install command, as every package has.
    const auto program = [](std::string_view version) {
        return make_archive(
            {{"bin/zorvik-fichiers", Kind::File, fmt::format("#!/bin/sh\necho {}\n", version), 0755},
             {"bin/zorvik-fichiers-install", Kind::File, "#!/bin/sh\nexit 3\n", 0755}});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        const std::string other = c.current == "0.2.0" ? "0.1.0" : "0.2.0";
        ASSERT_TRUE(install_package(layout_, other, program(other), {}, {}, at_once()));
        ASSERT_TRUE(install_package(layout_, c.current, program(c.current), {}, {}, at_once()));
        std::expected<bool, std::string> result;
        {
            FailingDisk failing(c.fault);
            const sync::ScopedDisk in_use(failing);
            result = uninstall();
        }
        std::set<std::string> left;
        std::string aside;
        for (const auto& name : versions()) {
            if (name.starts_with(".removing-")) {
                aside = name;
            } else {
                left.insert(name);
            }
        }
        std::string error = c.error;
        if (const auto at = error.find("{aside}"); at != std::string::npos) error.replace(at, 7, aside);
        EXPECT_EQ(result, std::unexpected(error));
        EXPECT_TRUE(still_launchable());
        EXPECT_TRUE(finishing_command_there());
        EXPECT_EQ(left, c.versions);
        EXPECT_EQ(started(), c.runs);
        EXPECT_EQ(uninstall(), true);
        EXPECT_TRUE(nothing_installed());
        EXPECT_FALSE(fs::exists(launcher_entry_path(layout_)));
    }
}

// Every open, unlink and move of an uninstallation failing in turn: each failure is told with its
// own cause, the program still starts or the install command that `current` leads to finishes
// (only the launcher stays when it was its own removal that failed), and a second run removes
// everything.
TEST_F(PackageInstallTest, EveryFailedCallOfAnUninstallationIsToldAndLeavesItToBeRunAgain) {
    using zorvik::testing::DiskCall;
    using zorvik::testing::FailingDisk;
    struct Fault {
        DiskCall call;
        int error;
        std::string text;
    };
    const std::vector<Fault> kinds = {
        {DiskCall::Open, EMFILE, "Too many open files (os error 24)"},
        {DiskCall::Unlink, EIO, "Input/output error (os error 5)"},
        {DiskCall::Rename, EIO, "Input/output error (os error 5)"},
    };
    const auto package = make_archive({{"bin/zorvik-fichiers", Kind::File, "#!/bin/sh\necho 0.1.0\n", 0755},
                                       {"bin/autre", Kind::File, "a"},
                                       {"share/f", Kind::File, "f"}});
    for (const auto& kind : kinds) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(fmt::format("{} call {}", kind.text, nth));
            ASSERT_LT(nth, 200);
            fs::remove_all(tmp_.path() / "data");
            ASSERT_TRUE(install_package(layout_, "0.1.0", package, {}, {}, at_once()));
            std::expected<bool, std::string> result;
            {
                // Keyed by the count alone: every call of the kind fails in turn, whatever it names.
                FailingDisk failing({.call = kind.call, .nth = nth, .error = kind.error});
                const sync::ScopedDisk in_use(failing);
                result = uninstall();
            }
            if (result) {
                // Past the last call that matters (the listing of leftovers beside `current` may fail).
                EXPECT_GT(nth, 1);
                EXPECT_EQ(result, true);
                EXPECT_TRUE(nothing_installed());
                EXPECT_FALSE(fs::exists(launcher_entry_path(layout_)));
                break;
            }
            EXPECT_NE(result.error().find(kind.text), std::string::npos) << result.error();
            EXPECT_EQ(result.error().find("Directory not empty"), std::string::npos) << result.error();
            // A launcher that could not go is all that stays of the program; any other failure
            // leaves the program starting, or the command that finishes the removal.
            if (result.error().starts_with("l’entrée « " + launcher_entry_path(layout_).string() +
                                           " » reste : ")) {
                EXPECT_TRUE(fs::exists(launcher_entry_path(layout_)));
                EXPECT_TRUE(nothing_installed());
            } else {
                expect_startable_finishable_or_gone();
            }
            EXPECT_EQ(uninstall(), true);
            EXPECT_TRUE(nothing_installed());
            EXPECT_FALSE(fs::exists(launcher_entry_path(layout_)));
        }
    }
}

// A disk where renameat2's flags fail (NFS, EINVAL) and the move of the folder `watched` out of
// reach either fails (EXDEV) or first starts a program from `program`.
class NfsMovingAVersion final : public sync::Disk {
  public:
    NfsMovingAVersion(std::string watched, std::optional<fs::path> program)
        : watched_(std::move(watched)), program_(std::move(program)) {}
    int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
        if (watched_ == from && !program_) {
            errno = EXDEV;
            return -1;
        }
        if (watched_ == from && !running_) running_.emplace(*program_);
        return sync::system_disk().renameat(from_dir, from, to_dir, to);
    }
    int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
        return nfs_.renameat2(from_dir, from, to_dir, to, flags);
    }

  private:
    std::string watched_;
    std::optional<fs::path> program_;
    std::optional<RunningProgram> running_;
    zorvik::testing::NoRenameFlags nfs_;
};

// A disk that starts a program from `program` as the version folder `watched` moves out of reach,
// between the two looks at what runs; where `nfs`, renameat2's flags fail (EINVAL).
class StartingAtTheMove final : public sync::Disk {
  public:
    StartingAtTheMove(std::string watched, fs::path program, bool nfs)
        : watched_(std::move(watched)), program_(std::move(program)), nfs_(nfs) {}
    int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
        if (watched_ == from && !running_) running_.emplace(program_);
        return sync::system_disk().renameat(from_dir, from, to_dir, to);
    }
    int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
        if (nfs_ && flags != 0) {
            errno = EINVAL;
            return -1;
        }
        return sync::system_disk().renameat2(from_dir, from, to_dir, to, flags);
    }
    void stop() { running_.reset(); }

  private:
    std::string watched_;
    fs::path program_;
    bool nfs_;
    std::optional<RunningProgram> running_;
};

// A `current` that is no link (a file, or a folder: a copy of the version's tree, as a restore that
// does not keep links leaves one), or a link that leads nowhere: the uninstallation removes
// whatever stands there with the rest, with renameat2's flags or without them (NFS). Refused by a
// program started from a version as it moved out of reach, it puts back what stood there (a
// folder without the flags cannot take the link's place back in one step: `current` then leads to
// the install command, which finishes the uninstallation).
TEST_F(PackageInstallTest, AnUninstallationFinishesWhateverStandsAtCurrent) {
    enum class Standing { file, folder, dangling_link, link };
    const auto current = layout_.root / "current";
    // What stands at `current`, as a text.
    const auto what_stands = [&]() -> std::string {
        const auto status = fs::symlink_status(current);
        if (fs::is_symlink(status)) return "lien " + fs::read_symlink(current).string() + " : " + started();
        if (fs::is_regular_file(status)) return "fichier " + read_file(current);
        if (fs::is_directory(status)) return "dossier : " + started();
        return "rien";
    };
    for (const auto standing : {Standing::file, Standing::folder, Standing::dangling_link, Standing::link}) {
        for (const bool nfs : {false, true}) {
            SCOPED_TRACE(fmt::format("{} {}", static_cast<int>(standing), nfs ? "NFS" : ""));
            set_up_two_versions();
            if (standing != Standing::link) fs::remove(current);
            if (standing == Standing::file) write_file(current, "versions/0.2.0");
            if (standing == Standing::folder)
                fs::copy(layout_.root / "versions" / "0.2.0", current, fs::copy_options::recursive);
            if (standing == Standing::dangling_link) fs::create_directory_symlink("versions/0.9.0", current);
            const auto before = what_stands();

            StartingAtTheMove starting("0.1.0", layout_.root / "versions" / "0.1.0" / "bin" / "zorvik-veille",
                                       nfs);
            {
                const sync::ScopedDisk in_use(starting);
                EXPECT_EQ(uninstall(), std::unexpected(uninstall_refused_while_it_runs("0.1.0")));
            }
            starting.stop();
            EXPECT_EQ(versions(), (std::set<std::string>{"0.1.0", "0.2.0"}));
            if (standing == Standing::folder && nfs) {
                EXPECT_TRUE(finishing_command_there());
            } else {
                EXPECT_EQ(what_stands(), before);
            }

            zorvik::testing::NoRenameFlags without_flags;
            std::optional<sync::ScopedDisk> in_use;
            if (nfs) in_use.emplace(without_flags);
            EXPECT_EQ(uninstall(), true);
            EXPECT_FALSE(fs::exists(fs::symlink_status(layout_.root)));
            EXPECT_FALSE(fs::exists(launcher_entry_path(layout_)));
        }
    }
}

// Where renameat2's flags fail (NFS), a folder at `current` is moved beside the uninstallation's
// command just before the link to that command takes its place. When the link cannot, the folder
// goes back and nothing else changed; when it cannot go back either, it stays where it was moved,
// named in the refusal and never removed, and the next uninstallation finishes.
TEST_F(PackageInstallTest, OnNfsAFolderAtCurrentThatCannotBeSetAsideIsNeverRemoved) {
    using zorvik::testing::DiskCall;
    using zorvik::testing::FailingDisk;
    const std::string refused =
        "désinstallation impossible (commande de désinstallation) : Input/output error (os "
        "error 5)";
    for (const bool back_fails : {false, true}) {
        SCOPED_TRACE(back_fails ? "back fails" : "back");
        set_up_two_versions();
        const auto current = layout_.root / "current";
        fs::remove(current);
        fs::copy(layout_.root / "versions" / "0.2.0", current, fs::copy_options::recursive);
        std::expected<bool, std::string> result;
        {
            zorvik::testing::NoRenameFlags nfs;
            FailingDisk link_fails({.call = DiskCall::Rename, .error = EIO, .name = ".current-*"}, nfs);
            // The renames that name `current`: the exchange refused, the folder's move aside, the
            // link's rename (failed above), then the folder's move back.
            FailingDisk back(
                {.call = DiskCall::Rename, .nth = back_fails ? 4 : 100, .error = EIO, .name = "current"},
                link_fails);
            const sync::ScopedDisk in_use(back);
            result = uninstall();
        }
        std::string aside;
        for (const auto& entry : fs::directory_iterator(layout_.root)) {
            if (entry.path().filename().string().starts_with(".uninstalling-"))
                aside = entry.path().filename().string();
        }
        if (back_fails) {
            EXPECT_EQ(result,
                      std::unexpected(refused + " ; ce qui tenait lieu de « current » est resté dans « " +
                                      aside + "/current »"));
            EXPECT_FALSE(fs::exists(fs::symlink_status(current)));
            EXPECT_EQ(run_and_read(layout_.root / aside / "current" / "bin" / "zorvik-fichiers"), "0.2.0");
            EXPECT_EQ(versions(), (std::set<std::string>{"0.1.0", "0.2.0"}));
        } else {
            EXPECT_EQ(result, std::unexpected(refused));
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(current)));
            expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
        }
        EXPECT_EQ(uninstall(), true);
        EXPECT_TRUE(nothing_left_but_folders());
        EXPECT_FALSE(fs::exists(fs::symlink_status(layout_.root)));
    }
}

// A `current` that is no link (a file, or a folder: a copy of the version's tree, as a restore that
// does not keep links leaves one), or a link that leads nowhere: an installation of another
// version puts its link in place all the same, with renameat2's flags or without them (NFS), and
// what stood there goes with the versions that `current` did not name; a folder that a program
// runs from stays out of reach until it ends, and the next installation removes it. Whatever the
// first installation left, the next one starts afresh.
TEST_F(PackageInstallTest, AnInstallationFinishesWhateverStandsAtCurrent) {
    enum class Standing { file, folder, folder_a_program_runs_from, dangling_link };
    const auto current = layout_.root / "current";
    for (const auto standing :
         {Standing::file, Standing::folder, Standing::folder_a_program_runs_from, Standing::dangling_link}) {
        for (const bool nfs : {false, true}) {
            SCOPED_TRACE(fmt::format("{} {}", static_cast<int>(standing), nfs ? "NFS" : ""));
            set_up_two_versions();
            fs::remove(current);
            if (standing == Standing::file) write_file(current, "versions/0.2.0");
            if (standing == Standing::folder || standing == Standing::folder_a_program_runs_from)
                fs::copy(layout_.root / "versions" / "0.2.0", current, fs::copy_options::recursive);
            if (standing == Standing::dangling_link) fs::create_directory_symlink("versions/0.9.0", current);
            std::optional<RunningProgram> running;
            if (standing == Standing::folder_a_program_runs_from) {
                running.emplace(current / "bin" / "zorvik-veille");
                ASSERT_TRUE(running->started());
            }
            {
                zorvik::testing::NoRenameFlags without_flags;
                std::optional<sync::ScopedDisk> in_use;
                if (nfs) in_use.emplace(without_flags);
                install_with_command("0.3.0");
            }
            EXPECT_EQ(current_target(), "versions/0.3.0");
            if (running) {
                std::set<std::string> kept;
                for (const auto& name : versions()) {
                    if (name.starts_with(".partial-") &&
                        fs::exists(layout_.root / "versions" / name / "bin" / "zorvik-veille"))
                        kept.insert(name);
                }
                ASSERT_EQ(kept.size(), 1u);
                expect_unchanged({"0.3.0", *kept.begin()}, "0.3.0");
                running.reset();
            } else {
                expect_unchanged({"0.3.0"}, "0.3.0");
            }
            install_with_command("0.4.0");
            expect_unchanged({"0.3.0", "0.4.0"}, "0.4.0");
        }
    }
}

// Where renameat2's flags fail (NFS), the versions that a removal set aside go back all the same:
// an uninstallation refused because a version cannot be set aside, or because a program was
// started from one just before it moved, leaves every version where it was and the program
// starting; an installation's clean-up keeps that program's version.
TEST_F(PackageInstallTest, OnNfsARollBackPutsTheVersionsBack) {
    const fs::path sleeper = fs::path("versions") / "0.1.0" / "bin" / "zorvik-veille";
    struct Case {
        std::string name;
        bool starts_a_program;
        bool uninstalling;
        std::string error;  // for an uninstallation
        std::set<std::string> kept;
        std::string runs;
    };
    const std::vector<Case> cases = {
        {"uninstall_with_a_version_that_cannot_move",
         false,
         true,
         "désinstallation impossible : « 0.2.0 » n’a pas pu être mis à l’écart : Invalid cross-device link "
         "(os "
         "error 18) ; rien n’a été supprimé",
         {"0.1.0", "0.2.0"},
         "0.2.0"},
        {"uninstall_with_a_program_started_just_before",
         true,
         true,
         uninstall_refused_while_it_runs("0.1.0"),
         {"0.1.0", "0.2.0"},
         "0.2.0"},
        {"installation_with_a_program_started_just_before",
         true,
         false,
         "",
         {"0.1.0", "0.2.0", "0.3.0"},
         "0.3.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        install("0.1.0");
        install("0.2.0");
        NfsMovingAVersion nfs(c.starts_a_program ? "0.1.0" : "0.2.0",
                              c.starts_a_program ? std::optional(layout_.root / sleeper) : std::nullopt);
        {
            const sync::ScopedDisk in_use(nfs);
            if (c.uninstalling) {
                EXPECT_EQ(uninstall(), std::unexpected(c.error));
            } else {
                install("0.3.0");
            }
        }
        expect_unchanged(c.kept, c.runs);
        EXPECT_TRUE(still_launchable());
    }
}

// What a failed removal left (versions set aside in ".removing-…") is removed where it stands by the
// next installation (first thing, whatever comes of it) or uninstallation, never set aside again
// one level deeper; while it still cannot go, it stays as it was, with a warning.
TEST_F(PackageInstallTest, WhatAFailedRemovalLeftIsRemovedWhereItStands) {
    using zorvik::testing::DiskCall;
    using zorvik::testing::FailingDisk;
    // The first removal of the version `going` fails: it stays set aside.
    const auto install_failing_once = [&](std::string_view version, std::string_view going) {
        FailingDisk failing({.call = DiskCall::Unlink, .error = EIO, .name = std::string(going)});
        const sync::ScopedDisk in_use(failing);
        install(version);
    };
    const auto set_aside = [&] {
        std::map<std::string, std::set<std::string>> found;
        for (const auto& entry : fs::directory_iterator(layout_.root / "versions")) {
            const auto name = entry.path().filename().string();
            if (!name.starts_with(".removing-")) continue;
            for (const auto& inside : fs::directory_iterator(entry.path()))
                found[name].insert(inside.path().filename().string());
        }
        return found;
    };
    install("0.1.0");
    install("0.2.0");
    install_failing_once("0.3.0", "0.1.0");
    const auto left = set_aside();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->second, std::set<std::string>{"0.1.0"});

    {
        // It still cannot go, neither at the start of the next installation nor at its end.
        NamesStayDisk disk({"0.1.0"});
        const sync::ScopedDisk in_use(disk);
        install("0.4.0");
    }
    EXPECT_EQ(set_aside(), left);
    EXPECT_EQ(versions(), (std::set<std::string>{"0.3.0", "0.4.0", left.begin()->first}));

    install("0.5.0");
    EXPECT_EQ(versions(), (std::set<std::string>{"0.4.0", "0.5.0"}));
    EXPECT_EQ(started(), "0.5.0");

    install_failing_once("0.6.0", "0.4.0");
    ASSERT_EQ(set_aside().size(), 1u);
    EXPECT_EQ(uninstall(), true);
    EXPECT_FALSE(fs::exists(layout_.root));
}

// What an interrupted installation or removal left out of reach (a version being unpacked, versions
// set aside, a new `current` not yet renamed) goes at every run that takes the tree's lock, before
// anything else and whatever comes of it: a package for a version a program runs from, or one that
// cannot be read, is still refused.
TEST_F(PackageInstallTest, WhatInterruptedRunsLeftGoesAtEveryRunRefusedOrNot) {
    const auto versions_folder = layout_.root / "versions";
    const auto plant = [&] {
        put_file(versions_folder / ".partial-0123456789ab" / "bin" / "zorvik-fichiers", "à moitié");
        put_file(versions_folder / ".removing-ba9876543210" / "0.0.9" / "bin" / "zorvik-fichiers",
                 "ancienne");
        fs::create_directory_symlink("versions/0.1.0", layout_.root / ".current-00aa11bb22cc");
    };
    struct Case {
        std::string name;
        std::string version;
        std::string archive;
        bool runs;  // a program runs from the installed version
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a_version_a_program_runs_from", "0.1.0", program_package("0.1.0"), true,
         install_refused_while_it_runs("0.1.0").error()},
        {"a_package_that_cannot_be_read", "0.2.0", "pas une archive", false, ""},
    };
    install("0.1.0");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plant();
        std::optional<RunningProgram> running;
        if (c.runs) running.emplace(versions_folder / "0.1.0" / "bin" / "zorvik-veille");
        const auto refused = install_package(layout_, c.version, c.archive, {}, {}, at_once());
        ASSERT_FALSE(refused);
        if (!c.error.empty()) {
            EXPECT_EQ(refused.error(), c.error);
        }
        expect_unchanged({"0.1.0"}, "0.1.0");
    }
}

// Once nothing is installed, the tree's folder goes too, but only where nothing else is left in
// it and only through its own path: a file of the user's keeps it (and the lock file), and an
// install folder that is a link (to another disk) stays a link, with its folder behind it.
TEST_F(PackageInstallTest, TheEmptiedTreeGoesOnlyWhereNothingElseIsLeft) {
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::set<std::string> left;  // in the install folder afterwards; none when it is gone
    };
    const auto elsewhere = tmp_.path() / "disque" / "zorvik-fichiers";
    const std::vector<Case> cases = {
        {"nothing_else", [] {}, {}},
        {"a_file_of_the_users",
         [&] { put_file(layout_.root / "notes.txt", "à moi"); },
         {"notes.txt", std::string(kInstallLockFile)}},
        {"the_folder_is_a_link",
         [&] {
             fs::create_directories(elsewhere);
             fs::create_directories(layout_.root.parent_path());
             fs::create_directory_symlink(elsewhere, layout_.root);
         },
         {std::string(kInstallLockFile)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        fs::remove_all(tmp_.path() / "disque");
        c.plant();
        install("0.1.0");
        install("0.2.0");
        EXPECT_EQ(uninstall(), true);
        if (c.left.empty()) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(layout_.root)));
            continue;
        }
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(layout_.root))
            left.insert(entry.path().filename().string());
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(fs::is_symlink(layout_.root), c.name == "the_folder_is_a_link");
    }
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
