// The versions programs run from, told by the files they run (through any path, a library they
// map, another mount namespace, an overlay, as the user without privileges too, the threads of a
// program whose first thread ended) and by the mark a program holds on its file (seen from a
// sandbox that sees no program, and waited for there when it comes late; a test of it that cannot
// tell says so), kept by installations and stopping an uninstallation, and looked at again once
// the versions are out of reach; without a /proc to read, nothing is removed.

#include "app/updates/running_programs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/captured_log.hpp"
#include "app/tests/entry_disks.hpp"
#include "app/updates/program_mark.hpp"
#include "install_fixture.hpp"
#include "sync_support/failing_disk.hpp"

namespace zorvik::app {
namespace {

using namespace testing;
using RunningProgramsTest = InstallTest;

// A version folder that a program runs from (this program, or the user's other session) is
// never removed nor replaced, nor is the one `current` names removed; the folders are told apart by
// identity, so a home folder reached through a symbolic link (/home -> /var/home) changes nothing.
// A package for a version a program runs from is refused before anything is unpacked; one for the
// current version takes its place when none does.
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

        EXPECT_EQ(install_package(layout_, "0.1.0", program_package("remplaçant"), {}, {}, at_once()),
                  install_refused_while_it_runs("0.1.0"));
        expect_unchanged({"0.1.0", "0.3.0", "0.4.0"}, "0.4.0");
        EXPECT_EQ(read_file(layout_.root / "versions" / "0.1.0" / "bin" / "zorvik-fichiers"),
                  "#!/bin/sh\necho 0.1.0\n");
        // Current, and no program runs from it: replaced in its own place, the others kept.
        ASSERT_TRUE(install_package(layout_, "0.4.0", program_package("remplaçant"), {}, {}, at_once()));
        expect_unchanged({"0.1.0", "0.3.0", "0.4.0"}, "remplaçant");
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

// On an overlay whose layers lie on two file systems (a container's home folder), stat gives a
// file a device of its layer's while /proc/PID/maps gives the overlay's: a program that maps a
// file of the version, from either layer, or runs from it, is still told by what it runs.
TEST_F(RunningProgramsTest, OnAnOverlayAProgramIsToldByTheFilesItRuns) {
    PrivateMounts mounts;
    if (mounts.error() == EPERM || mounts.error() == EACCES)
        GTEST_SKIP() << "no right to mount here (root needed): " << std::strerror(mounts.error());
    ASSERT_EQ(mounts.error(), 0) << std::strerror(mounts.error());
    const auto data = tmp_.path() / "data";
    const auto lower = tmp_.path() / "couche";
    const auto library = [](const fs::path& file) {
        fs::create_directories(file.parent_path());
        fs::copy_file(loaded_library("libm.so"), file);
        return file;
    };
    struct Case {
        std::string name;
        std::function<RunningProgram(const fs::path&)> start;  // given the version folder on the overlay
    };
    const std::vector<Case> cases = {
        {"its_executable",
         [](const fs::path& folder) { return RunningProgram(folder / "bin" / "zorvik-veille"); }},
        {"a_library_of_the_lower_layer",
         [](const fs::path& folder) {
             return RunningProgram::with_library(folder / "lib" / "libdessous.so");
         }},
        {"a_library_of_the_upper_layer",
         [&](const fs::path& folder) {
             return RunningProgram::with_library(library(folder / "lib" / "libdessus.so"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(mounts.unmount_all());
        for (const auto& folder : {data, lower, tmp_.path() / "changements"}) fs::remove_all(folder);
        // The installed tree is the lower layer, on a file system of its own; what changes goes to
        // the disk of the test's folder.
        install("0.1.0");
        library(layout_.root / "versions" / "0.1.0" / "lib" / "libdessous.so");
        fs::create_directories(lower);
        ASSERT_TRUE(mounts.mount_tmpfs(lower, "256m")) << std::strerror(errno);
        fs::copy(data, lower, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        ASSERT_TRUE(mounts.mount_overlay(lower, tmp_.path() / "changements", data)) << std::strerror(errno);

        const auto running = c.start(layout_.root / "versions" / "0.1.0");
        ASSERT_TRUE(running.started());
        expect_kept_while_it_runs();
    }
}

// As the user who runs the uninstallation, without CAP_SYS_ADMIN (/proc/PID/map_files cannot be
// followed then), on an overlay whose layers lie on two file systems: a program of the user's that
// maps a library of the version, from either layer, keeps it. The overlay is mounted by root; the
// programs and the install command run as nobody.
TEST_F(RunningProgramsTest, OnAnOverlayAProgramKeepsItsVersionFromAnUnprivilegedUninstallation) {
    if (::geteuid() != 0) GTEST_SKIP() << "root needed, to mount an overlay and run as another user";
    PrivateMounts mounts;
    ASSERT_EQ(mounts.error(), 0) << std::strerror(mounts.error());
    constexpr uid_t nobody = 65534;
    const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                "--clear-groups"};
    const auto data = tmp_.path() / "data";
    const auto lower = tmp_.path() / "couche";
    const auto give_to_nobody = [&](const fs::path& top) {
        ASSERT_EQ(::lchown(top.c_str(), nobody, nobody), 0);
        for (const auto& entry : fs::recursive_directory_iterator(top))
            ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
    };
    fs::permissions(tmp_.path(), static_cast<fs::perms>(0755));
    struct Case {
        std::string name;
        std::string library;  // below the version's folder
        bool upper;           // copied once the overlay is mounted, into its upper layer
    };
    const std::vector<Case> cases = {
        {"a_library_of_the_lower_layer", "lib/libdessous.so", false},
        {"a_library_of_the_upper_layer", "lib/libdessus.so", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(mounts.unmount_all());
        for (const auto& folder : {data, lower, tmp_.path() / "changements"}) fs::remove_all(folder);
        install("0.1.0");
        install("0.2.0");
        const auto command = install_command_of("0.2.0");
        const auto library = layout_.root / "versions" / "0.1.0" / c.library;
        fs::create_directories(library.parent_path());
        if (!c.upper) fs::copy_file(loaded_library("libm.so"), library);
        fs::create_directories(lower);
        ASSERT_TRUE(mounts.mount_tmpfs(lower, "256m")) << std::strerror(errno);
        fs::copy(data, lower, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        give_to_nobody(lower);
        ASSERT_TRUE(mounts.mount_overlay(lower, tmp_.path() / "changements", data)) << std::strerror(errno);
        if (c.upper) {
            fs::copy_file(loaded_library("libm.so"), library);
            give_to_nobody(library.parent_path());
        }

        const auto running = RunningProgram::with_library(library, nobody);
        ASSERT_TRUE(running.started());
        EXPECT_EQ(uninstall_with(command, as_nobody),
                  (CommandOutcome{1, "", uninstall_refused_while_it_runs("0.1.0") + "\n"}));
        expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
        EXPECT_TRUE(fs::exists(library));
    }
}

// A program whose first thread has ended while another runs on shows /proc neither an executable
// nor maps of its own: what its threads map keeps the version.
TEST_F(RunningProgramsTest, AProgramWhoseFirstThreadEndedKeepsItsVersion) {
    install("0.1.0");
    const ProgramWithoutItsFirstThread running(layout_.root / "versions" / "0.1.0" / "bin" /
                                               "zorvik-fichiers");
    ASSERT_TRUE(running.started());
    expect_kept_while_it_runs();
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
         [&] { EXPECT_EQ(uninstall(), std::unexpected(uninstall_refused_while_it_runs("0.1.0"))); },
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
    const auto refused = std::unexpected(uninstall_refused_while_it_runs("0.1.0"));
    EXPECT_EQ(uninstall(), refused);
    {
        const RunningProgram other(version / "bin" / "zorvik-veille");
        ASSERT_TRUE(other.started());
        EXPECT_EQ(uninstall(at_once(RunningCheck::all_but_this_process)), refused);
        EXPECT_EQ(install_package(layout_, "0.1.0", program_package("autre"), {}, {},
                                  at_once(RunningCheck::all_but_this_process)),
                  install_refused_while_it_runs("0.1.0"));
    }
    EXPECT_TRUE(fs::exists(version / "bin" / "zorvik-fichiers"));
    EXPECT_EQ(uninstall(at_once(RunningCheck::all_but_this_process)), true);
    EXPECT_FALSE(fs::exists(version));
    EXPECT_FALSE(fs::exists(launcher_entry_path(layout_)));
}

// A version's own install command is no program of it: one that runs (a second uninstallation,
// which meets the tree's lock before it changes anything) keeps nothing, whereas the same file
// elsewhere in the version is a program that does.
TEST_F(RunningProgramsTest, AnInstallCommandOfTheVersionIsNoProgramOfIt) {
    install("0.1.0");
    install("0.2.0");
    const auto bin = layout_.root / "versions" / "0.1.0" / "bin";
    {
        const RunningProgram elsewhere(bin / "zorvik-fichiers-installateur");
        ASSERT_TRUE(elsewhere.started());
        EXPECT_EQ(uninstall(), std::unexpected(uninstall_refused_while_it_runs("0.1.0")));
    }
    fs::remove(bin / "zorvik-fichiers-installateur");
    const RunningProgram command(bin / "zorvik-fichiers-install");
    ASSERT_TRUE(command.started());
    install("0.3.0");
    expect_unchanged({"0.2.0", "0.3.0"}, "0.3.0");
    EXPECT_EQ(uninstall(), true);
    EXPECT_TRUE(nothing_installed());
}

// In a PID namespace of its own that keeps the host's /proc (`unshare --pid --fork`), the install
// command is pid 1 to itself, and /proc/1 is the host's first program: it is told by /proc/self.
// It uninstalls the version it runs from, and still sees a program of another version.
TEST_F(RunningProgramsTest, InAPidNamespaceOfItsOwnTheInstallCommandStillKnowsItself) {
    if (!may_make_pid_namespaces()) GTEST_SKIP() << "no right to make a PID namespace here (root needed)";
    install("0.1.0");
    install("0.2.0");
    const auto command = install_command_of("0.2.0");
    const std::vector<std::string> own_pids = {"unshare", "--pid", "--fork"};
    {
        const RunningProgram other(layout_.root / "versions" / "0.1.0" / "bin" / "zorvik-veille");
        ASSERT_TRUE(other.started());
        EXPECT_EQ(uninstall_with(command, own_pids),
                  (CommandOutcome{1, "", uninstall_refused_while_it_runs("0.1.0") + "\n"}));
        expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
    }
    EXPECT_EQ(uninstall_with(command, own_pids),
              (CommandOutcome{0, "Zorvik Fichiers désinstallé : " + layout_.root.string() + "\n", ""}));
    EXPECT_TRUE(nothing_installed());
}

// A program of a version holds its mark on the version's program file. An install command in a
// sandbox with a /proc of its own (`unshare --pid --fork --mount-proc`) sees none of the user's
// programs: the mark keeps the version, and nothing is removed; without it, the version goes.
TEST_F(RunningProgramsTest, TheMarkOfAProgramKeepsItsVersionFromASandboxThatCannotSeeIt) {
    if (!may_make_pid_namespaces()) GTEST_SKIP() << "no right to make a PID namespace here (root needed)";
    const std::vector<std::string> sandbox = {"unshare", "--pid", "--fork", "--mount-proc"};
    struct Case {
        std::string name;
        bool marked;
        CommandOutcome outcome;
    };
    const std::vector<Case> cases = {
        {"marked", true, {1, "", uninstall_refused_while_it_runs("0.1.0") + "\n"}},
        {"unmarked", false, {0, "Zorvik Fichiers désinstallé : " + layout_.root.string() + "\n", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        install("0.1.0");
        install("0.2.0");
        const auto command = install_command_of("0.2.0");
        const auto version = layout_.root / "versions" / "0.1.0";
        // The program of 0.1.0: what it runs, and (this process holding it for it) its mark.
        const RunningProgram running(version / "bin" / "zorvik-veille");
        ASSERT_TRUE(running.started());
        sync::FileHandle mark;
        if (c.marked) {
            mark = mark_of(version / "bin" / "zorvik-fichiers");
            ASSERT_TRUE(mark);
        }
        EXPECT_EQ(uninstall_with(command, sandbox), c.outcome);
        if (c.marked) {
            expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
            EXPECT_TRUE(still_launchable());
        } else {
            EXPECT_TRUE(nothing_installed());
        }
    }
}

// A program exec'd from a version just before an uninstallation run in a sandbox of its own (a PID
// namespace with a /proc of its own, which shows none of the user's programs) is known there only
// by its mark, which comes once its start has gone that far: here half a second after the exec,
// as a stand-in that takes it late (a start on a loaded machine). Whatever the offset of the
// start, the look after the versions were moved out of reach waits for the mark: the version is
// never removed while the program runs, and nothing goes.
TEST_F(RunningProgramsTest, AProgramStartedJustBeforeASandboxedUninstallationKeepsItsVersion) {
    if (!may_make_pid_namespaces()) GTEST_SKIP() << "no right to make a PID namespace here (root needed)";
    install("0.1.0");
    install("0.2.0");
    const auto command = install_command_of("0.2.0");
    const auto program = layout_.root / "versions" / "0.1.0" / "bin" / "zorvik-fichiers";
    fs::copy_file(ZORVIK_LATE_MARK, program, fs::copy_options::overwrite_existing);
    const std::vector<std::string> sandbox = {"unshare", "--pid", "--fork", "--mount-proc"};
    for (int tenths = 0; tenths < 10; ++tenths) {
        SCOPED_TRACE(fmt::format("started {} ms before", 100 * tenths));
        const auto running = RunningProgram::of(program, {"0.5"});
        ASSERT_TRUE(running.started());
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * tenths));
        EXPECT_EQ(uninstall_with(command, sandbox, LateMarks::awaited),
                  (CommandOutcome{1, "", uninstall_refused_while_it_runs("0.1.0") + "\n"}));
        expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
        EXPECT_TRUE(fs::exists(program));
    }
}

// The mark counts wherever the walk meets a version's program: in a version folder, or in one set
// aside by a failed removal (".removing-…"), which then stays, and which the refusal names by its
// version. A descriptor of this very process counts as well, as for the program's own update,
// whose version is then kept as running.
TEST_F(RunningProgramsTest, TheMarkOfAProgramKeepsItsVersionWhereverItLies) {
    const std::string aside = ".removing-0123456789ab";
    struct Case {
        std::string name;
        std::string kept;  // the entry of `versions` that stays
        fs::path program;  // below `versions`
    };
    const std::vector<Case> cases = {
        {"version_folder", "0.1.0", "0.1.0/bin/zorvik-fichiers"},
        {"version_set_aside", aside, aside + "/0.1.0/bin/zorvik-fichiers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        install("0.1.0");
        install("0.2.0");
        const auto versions_folder = layout_.root / "versions";
        if (c.kept == aside) {
            fs::create_directory(versions_folder / aside);
            fs::rename(versions_folder / "0.1.0", versions_folder / aside / "0.1.0");
        }
        {
            const auto mark = mark_of(versions_folder / c.program);
            ASSERT_TRUE(mark);
            install("0.3.0");
            expect_unchanged({c.kept, "0.2.0", "0.3.0"}, "0.3.0");
            // Named by its version, wherever it lies.
            EXPECT_EQ(uninstall(), std::unexpected(uninstall_refused_while_it_runs("0.1.0")));
            expect_unchanged({c.kept, "0.2.0", "0.3.0"}, "0.3.0");
        }
        EXPECT_EQ(uninstall(), true);
        EXPECT_TRUE(nothing_installed());
    }
    int held = -1;
    EXPECT_EQ(take_program_mark((tmp_.path() / "absent").c_str(), held), ENOENT);
    EXPECT_EQ(held, -1);
}

// The processes of a program are found by its file, whatever path they were started through, with
// their arguments; this process only when asked; a process of another file is not one of them.
// The sentence that ends them from any session names them all.
TEST_F(RunningProgramsTest, TheProcessesOfAProgramAreFoundByItsFile) {
    const auto program = tmp_.path() / "un" / "zorvik-fichiers";
    const RunningProgram running(program);
    const RunningProgram other(tmp_.path() / "autre" / "zorvik-fichiers");
    ASSERT_TRUE(running.started() && other.started());
    fs::create_directory_symlink(tmp_.path() / "un", tmp_.path() / "lien");
    const auto through_link = RunningProgram::of(tmp_.path() / "lien" / "zorvik-fichiers", {"599"});
    const auto id_of = [](const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return FileId{st.st_dev, st.st_ino};
    };
    auto expected = std::vector<ProgramProcess>{{running.pid(), {"600"}}, {through_link.pid(), {"599"}}};
    std::ranges::sort(expected, {}, &ProgramProcess::pid);
    // The spawn returns as the exec begins: the arguments show a moment later.
    auto found = processes_running({id_of(program)});
    for (int i = 0; i < 500 && found != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        found = processes_running({id_of(program)});
    }
    EXPECT_EQ(found, expected);

    const std::set<FileId> this_program = {id_of("/proc/self/exe")};
    const auto pids_of = [](const auto& processes) {
        std::set<pid_t> pids;
        for (const auto& process : processes.value()) pids.insert(process.pid);
        return pids;
    };
    EXPECT_FALSE(pids_of(processes_running(this_program)).contains(::getpid()));
    EXPECT_TRUE(pids_of(processes_running(this_program, RunningCheck(RunningCheck::every_program)))
                    .contains(::getpid()));

    EXPECT_TRUE(signals_reach());  // this process lies in the PID namespace of the /proc read

    EXPECT_EQ(signal_quit_text({1234}), "« kill 1234 » (SIGTERM) la ferme en ordre");
    EXPECT_EQ(signal_quit_text({12, 34}), "« kill 12 34 » (SIGTERM) la ferme en ordre");
}

// The programs of an installation are its versions' own, and the mark of one tells that it runs,
// unless it is a file left out (the looking program's own).
TEST_F(RunningProgramsTest, AnInstallationsProgramsAndTheirMark) {
    install("0.1.0");
    install("0.2.0");
    const auto program_of = [&](const char* version) {
        return layout_.root / "versions" / version / kProgramInTree;
    };
    std::set<FileId> expected;
    for (const char* version : {"0.1.0", "0.2.0"}) {
        struct stat st {};
        ASSERT_EQ(::stat(program_of(version).c_str(), &st), 0);
        expected.insert(FileId::of(st));
    }
    EXPECT_EQ(installation_programs(layout_.root), expected);
    EXPECT_TRUE(installation_programs(tmp_.path() / "absent").empty());

    EXPECT_FALSE(installation_marked(layout_.root, {}));
    const auto mark = mark_of(program_of("0.2.0"));
    ASSERT_TRUE(mark);
    EXPECT_TRUE(installation_marked(layout_.root, {}));
    struct stat marked {};
    ASSERT_EQ(::stat(program_of("0.2.0").c_str(), &marked), 0);
    EXPECT_FALSE(installation_marked(layout_.root, {FileId::of(marked)}));
}

// The refusal of an uninstallation names the processes of the installation's programs, which a
// terminal of any other session ends with a signal.
TEST_F(RunningProgramsTest, TheRefusalNamesTheProcessesThatRun) {
    install("0.1.0");
    const RunningProgram running(layout_.root / "versions" / "0.1.0" / kProgramInTree);
    ASSERT_TRUE(running.started());
    EXPECT_EQ(uninstall(),
              std::unexpected(fmt::format("désinstallation impossible : la version 0.1.0 est en cours d’exécution ; "
                                          "quittez-la d’abord ({} ; hors de sa session, « kill {} » (SIGTERM) la "
                                          "ferme en ordre)",
                                          how_to_quit(), running.pid())));
}

// A disk whose lock calls answer as a file system the test describes: the test of a write lock
// fails with `probe_error`, or finds a lock of `probe_finds` (F_UNLCK: none); flock fails with
// `flock_error` (0: the exclusive lock is taken). Its other calls are the system's.
class AnsweringLocks final : public sync::Disk {
  public:
    AnsweringLocks(int probe_error, short probe_finds, int flock_error)
        : probe_error_(probe_error), probe_finds_(probe_finds), flock_error_(flock_error) {}
    int test_lock(int, struct flock& lock) override {
        if (probe_error_ != 0) return fail(probe_error_);
        lock.l_type = probe_finds_;
        return 0;
    }
    int flock(int, int) override { return flock_error_ != 0 ? fail(flock_error_) : 0; }

  private:
    static int fail(int error) {
        errno = error;
        return -1;
    }
    int probe_error_;
    short probe_finds_;
    int flock_error_;
};

// The test of a mark holds on each of its locks: a read lock found, or a flock that cannot be
// taken exclusively (a program of a version whose mark is that alone), is a mark; a test that
// cannot be made is no answer, unless the other one answers (NFS refuses an exclusive flock on a
// descriptor open for reading, EBADF, while its server answers the test of a write lock, which
// sees every program's locks, flocks included); when neither can, it says so.
TEST_F(RunningProgramsTest, TheTestOfAMarkAnswersOnlyWhatItCanTell) {
    const auto folder = tmp_.path() / "bin";
    put_file(folder / "zorvik-fichiers", "programme");
    const sync::FileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    struct Case {
        std::string name;
        AnsweringLocks locks;
        MarkTest found;
    };
    const std::vector<Case> cases = {
        {"read_lock_found", {0, F_RDLCK, 0}, {MarkTest::held}},
        {"flock_of_an_earlier_version", {0, F_UNLCK, EWOULDBLOCK}, {MarkTest::held}},
        {"no_mark", {0, F_UNLCK, 0}, {MarkTest::none}},
        {"nfs_no_exclusive_flock_for_a_reader", {0, F_UNLCK, EBADF}, {MarkTest::none}},
        {"nfs_no_exclusive_flock_while_read_locked", {0, F_RDLCK, EBADF}, {MarkTest::held}},
        {"no_lock_test_but_a_flock", {EINVAL, F_UNLCK, EWOULDBLOCK}, {MarkTest::held}},
        {"no_lock_test_and_no_flock_held", {EINVAL, F_UNLCK, 0}, {MarkTest::none}},
        {"nfs_without_its_lock_service", {ENOLCK, F_UNLCK, ENOLCK}, {MarkTest::untold, ENOLCK}},
        {"no_lock_test_and_a_flock_refused", {EINVAL, F_UNLCK, EBADF}, {MarkTest::untold, EINVAL}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        const sync::ScopedDisk in_use(c.locks);
        EXPECT_EQ(program_mark_held(dir.get(), "zorvik-fichiers"), c.found);
    }
}

// Where the mark cannot be tested (an NFS home without its lock service), the look at /proc alone
// decides, and the uninstallation says so once: a program that /proc shows keeps its version; a
// mark alone, which cannot be seen there, does not.
TEST_F(RunningProgramsTest, AMarkThatCannotBeTestedLeavesTheDecisionToProcAndSaysSo) {
    install("0.1.0");
    install("0.2.0");
    NoLockService no_lock_service;
    const sync::ScopedDisk in_use(no_lock_service);
    {
        const RunningProgram running(layout_.root / "versions" / "0.1.0" / "bin" / "zorvik-veille");
        ASSERT_TRUE(running.started());
        EXPECT_EQ(uninstall(), std::unexpected(uninstall_refused_while_it_runs("0.1.0")));
        expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
    }
    fs::remove(layout_.root / "versions" / "0.1.0" / "bin" / "zorvik-veille");
    const auto mark = mark_of(layout_.root / "versions" / "0.1.0" / "bin" / "zorvik-fichiers");
    ASSERT_TRUE(mark);
    const CapturedLog log("zorvik_drive_lib::updater");
    EXPECT_EQ(uninstall(), true);
    EXPECT_EQ(
        log.text(),
        "warning la marque du programme « 0.1.0/bin/zorvik-fichiers » ne peut pas être lue ici (No locks "
        "available (os error 37)) : seuls les programmes que montre /proc comptent\n"
        "warning la marque du programme « 0.2.0/bin/zorvik-fichiers » ne peut pas être lue ici (No locks "
        "available (os error 37)) : seuls les programmes que montre /proc comptent\n");
    EXPECT_TRUE(nothing_installed());
}

// Where /proc cannot be read, or is no procfs, nothing can be told running: installations and
// uninstallations are refused, saying why, before anything is unpacked or removed.
TEST_F(RunningProgramsTest, WithoutAProcToReadNothingIsRemoved) {
    const auto plain = tmp_.path() / "pas-proc";
    fs::create_directories(plain);
    fs::create_directory_symlink("/proc/self", plain / "self");
    const std::string unknown = "les programmes en cours d’exécution ne peuvent pas être connus : ";
    struct Case {
        std::string name;
        fs::path proc;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"absent", tmp_.path() / "absent",
         unknown + "« " + (tmp_.path() / "absent").string() +
             " » n’a pas pu être lu : No such file or directory (os error 2)"},
        {"plain_folder", plain,
         unknown + "« " + plain.string() + " » n’est pas le dossier des processus (procfs)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        install("0.1.0");
        install("0.2.0");
        for (const auto who : {RunningCheck::every_program, RunningCheck::all_but_this_process}) {
            RunningCheck check = at_once(who);
            check.proc = c.proc;
            EXPECT_EQ(running_files(check), std::unexpected(c.why));
            EXPECT_EQ(install_package(layout_, "0.3.0", program_package("0.3.0"), {}, {}, check),
                      std::unexpected("installation impossible : " + c.why));
            EXPECT_EQ(uninstall(check), std::unexpected("désinstallation impossible : " + c.why));
            expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
            EXPECT_TRUE(still_launchable());
        }
    }
}

// A disk that runs `before` ahead of its first rename, then renames as the system does.
class RenamingAfter final : public sync::Disk {
  public:
    explicit RenamingAfter(std::function<void()> before) : before_(std::move(before)) {}
    int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
        if (before_) std::exchange(before_, {})();
        return sync::system_disk().renameat(from_dir, from, to_dir, to);
    }

  private:
    std::function<void()> before_;
};

// /proc found unreadable half-way (between the look before a removal and the one after the move
// out of reach, or before an older folder of the version is replaced) removes nothing either: an
// uninstallation is refused, what was moved goes back; an installation that replaces a folder
// is refused; an installation's clean-up leaves every version, with a warning.
TEST_F(RunningProgramsTest, AProcFoundUnreadableHalfWayRemovesNothing) {
    const auto plain = tmp_.path() / "pas-proc";
    fs::create_directories(plain);
    const std::string why = "les programmes en cours d’exécution ne peuvent pas être connus : « " +
                            plain.string() + " » n’est pas le dossier des processus (procfs)";
    install("0.1.0");
    install("0.2.0");
    RunningCheck check = at_once();
    {
        RenamingAfter renaming([&] { check.proc = plain; });
        const sync::ScopedDisk in_use(renaming);
        EXPECT_EQ(uninstall(check), std::unexpected("désinstallation impossible : " + why));
    }
    expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
    EXPECT_TRUE(still_launchable());

    // An older folder of the version to install, neither running nor current.
    check.proc = "/proc";
    put_file(layout_.root / "versions" / "0.3.0" / "bin" / "zorvik-fichiers", "ancien");
    const auto blind_at = [&](InstallStep at) {
        return [&, at](InstallStep step) -> std::expected<void, std::string> {
            if (step == at) check.proc = plain;
            return {};
        };
    };
    EXPECT_EQ(install_package(layout_, "0.3.0", program_package("0.3.0"), blind_at(InstallStep::unpacked), {},
                              check),
              std::unexpected("installation impossible : " + why));
    expect_unchanged({"0.1.0", "0.2.0", "0.3.0"}, "0.2.0");
    EXPECT_EQ(read_file(layout_.root / "versions" / "0.3.0" / "bin" / "zorvik-fichiers"), "ancien");

    check.proc = "/proc";
    fs::remove_all(layout_.root / "versions" / "0.3.0");
    const auto installed = install_package(layout_, "0.3.0", program_package("0.3.0"),
                                           blind_at(InstallStep::switched), {}, check);
    ASSERT_TRUE(installed) << installed.error();
    expect_unchanged({"0.1.0", "0.2.0", "0.3.0"}, "0.3.0");
}

}  // namespace
}  // namespace zorvik::app
