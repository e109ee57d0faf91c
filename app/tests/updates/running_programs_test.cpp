// The versions programs run from, told by the files they run (through any path, a library they
// map, another mount namespace), kept by installations and stopping an uninstallation, and looked
// at again once the versions are out of reach.

#include "app/updates/running_programs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sync_support/failing_disk.hpp"
#include "install_fixture.hpp"

namespace zorvik::app {
namespace {

using namespace testing;
using RunningProgramsTest = InstallTest;

// A version folder that a program runs from (this program, or the user's other session) is
// never removed nor replaced, nor is the one `current` names; the folders are told apart by
// identity, so a home folder reached through a symbolic link (/home -> /var/home) changes nothing.
// A package for either version is refused before anything is unpacked.
TEST_F(RunningProgramsTest, TheVersionsProgramsRunFromAndCurrentAreNeverRemovedOrReplaced) {
    for (const bool through_link : {false, true}) {
        SCOPED_TRACE(through_link ? "root reached through a link" : "root reached directly");
        fs::remove_all(tmp_.path() / "real");
        fs::remove_all(tmp_.path() / "home");
        fs::create_directories(tmp_.path() / "real");
        fs::create_directory_symlink("real", tmp_.path() / "home");
        layout_.root = tmp_.path() / (through_link ? "home" : "real") / "zorvik-fichiers";

        install("0.1.0");
        const auto sleeper = tmp_.path() / "real" / "zorvik-fichiers" / "versions" / "0.1.0" / "bin" / "zorvik-veille";
        const RunningProgram running(sleeper);
        ASSERT_TRUE(running.started());
        EXPECT_EQ(program_launch_path(layout_, sleeper), layout_.root / "current" / "bin" / "zorvik-veille");
        install("0.2.0");
        install("0.3.0");
        install("0.4.0");
        expect_unchanged({"0.1.0", "0.3.0", "0.4.0"}, "0.4.0");

        struct Case {
            std::string version;
            std::string error;
        };
        const std::vector<Case> cases = {
            {"0.1.0", "la version 0.1.0 est déjà en cours d’exécution"},
            {"0.4.0", "la version 0.4.0 est déjà installée ; quittez puis relancez Zorvik Fichiers"},
        };
        for (const auto& c : cases) {
            auto tree = program_tree("remplaçant");
            EXPECT_EQ(install_package(layout_, c.version, make_archive(tree)), std::unexpected(c.error));
            expect_unchanged({"0.1.0", "0.3.0", "0.4.0"}, "0.4.0");
            EXPECT_EQ(read_file(layout_.root / "versions" / "0.1.0" / "bin" / "zorvik-fichiers"),
                      "#!/bin/sh\necho 0.1.0\n");
        }
    }
}

// A program is told by the file it runs (device and inode), never by a path: its executable in
// a version folder, or a library of the version that a program from elsewhere has loaded. Its
// version is kept by installations, refused as a package, and stops an uninstallation.
TEST_F(RunningProgramsTest, AProgramIsToldByTheFilesItRuns) {
    struct Case {
        std::string name;
        std::function<RunningProgram(const fs::path&)> start;  // given the version folder
    };
    const std::vector<Case> cases = {
        {"its_executable", [](const fs::path& folder) { return RunningProgram(folder / "bin" / "zorvik-veille"); }},
        {"a_library_it_loaded",
         [](const fs::path& folder) {
             fs::create_directories(folder / "lib");
             fs::copy_file(loaded_library("libm.so"), folder / "lib" / "libexemple.so");
             return RunningProgram::with_library(folder / "lib" / "libexemple.so");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        install("0.1.0");
        const auto running = c.start(layout_.root / "versions" / "0.1.0");
        ASSERT_TRUE(running.started());
        expect_kept_while_it_runs();
    }
}

// A sandbox that binds the versions elsewhere, in a mount namespace of its own, runs a version
// through a path that means nothing here: the version is still told as running.
TEST_F(RunningProgramsTest, AProgramRunningThroughAnotherMountNamespaceKeepsItsVersion) {
    install("0.1.0");
    const auto folder = layout_.root / "versions" / "0.1.0";
    fs::copy_file("/bin/sleep", folder / "bin" / "zorvik-veille");
    const SandboxedProgram running(folder, tmp_.path() / "bac-a-sable", fs::path("bin") / "zorvik-veille");
    if (!running.started() && (running.error() == EPERM || running.error() == EACCES))
        GTEST_SKIP() << "no right to make a mount namespace here (root needed): " << std::strerror(running.error());
    ASSERT_TRUE(running.started()) << std::strerror(running.error());
    expect_kept_while_it_runs();
}

// The disk of the system, that starts a program from `program` just before the folder `watched`
// is first moved: a program started between the look before a removal and the move that puts
// the version out of reach.
class StartingDisk final : public sync::Disk {
  public:
    StartingDisk(std::string watched, fs::path program) : watched_(std::move(watched)), program_(std::move(program)) {}
    int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
        if (!running_ && watched_ == from) running_.emplace(program_);
        return sync::system_disk().renameat(from_dir, from, to_dir, to);
    }
    bool started() const { return running_ && running_->started(); }

  private:
    std::string watched_;
    fs::path program_;
    std::optional<RunningProgram> running_;
};

// What runs is looked at again once the versions are out of reach: a program started from a
// version just before it was moved keeps its folder, through an installation's clean-up and
// through an uninstallation, which then removes nothing.
TEST_F(RunningProgramsTest, AProgramStartedJustBeforeItsVersionIsMovedKeepsIt) {
    struct Case {
        std::string name;
        std::function<void()> remove;
        std::set<std::string> kept;
        std::string runs;
    };
    const std::vector<Case> cases = {
        {"installation", [&] { install("0.3.0"); }, {"0.1.0", "0.2.0", "0.3.0"}, "0.3.0"},
        {"uninstallation",
         [&] {
             EXPECT_EQ(uninstall(), std::unexpected(std::string(
                                        "désinstallation impossible : la version 0.1.0 est en cours "
                                        "d’exécution ; quittez-la d’abord")));
         },
         {"0.1.0", "0.2.0"},
         "0.2.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        install("0.1.0");
        install("0.2.0");
        StartingDisk starting("0.1.0", layout_.root / "versions" / "0.1.0" / "bin" / "zorvik-veille");
        {
            const sync::ScopedDisk in_use(starting);
            c.remove();
        }
        EXPECT_TRUE(starting.started());
        expect_unchanged(c.kept, c.runs);
        EXPECT_TRUE(fs::exists(layout_.root / "versions" / "0.1.0" / "bin" / "zorvik-veille"));
    }
}

// The install command may run from the very version it removes (the installation's own
// `current/bin/zorvik-fichiers-install --uninstall`): it leaves itself out of what runs, never the
// other programs, however they run.
TEST_F(RunningProgramsTest, TheInstallCommandLeavesItselfOutOfWhatRuns) {
    install("0.1.0");
    const auto version = layout_.root / "versions" / "0.1.0";
    const MappedFile mapped(version / "bin" / "zorvik-fichiers");
    ASSERT_TRUE(mapped.mapped());
    const auto refused = std::unexpected(std::string(
        "désinstallation impossible : la version 0.1.0 est en cours d’exécution ; quittez-la d’abord"));
    EXPECT_EQ(uninstall(), refused);
    {
        const RunningProgram other(version / "bin" / "zorvik-veille");
        ASSERT_TRUE(other.started());
        EXPECT_EQ(uninstall(RunningCheck::all_but_this_process), refused);
        EXPECT_EQ(install_package(layout_, "0.1.0", program_package("autre"), {}, {},
                                  RunningCheck::all_but_this_process),
                  std::unexpected(std::string("la version 0.1.0 est déjà en cours d’exécution")));
    }
    EXPECT_TRUE(fs::exists(version / "bin" / "zorvik-fichiers"));
    EXPECT_EQ(uninstall(RunningCheck::all_but_this_process), true);
    EXPECT_FALSE(fs::exists(version));
    EXPECT_FALSE(fs::exists(launcher_entry_path(layout_)));
}

}  // namespace
}  // namespace zorvik::app
