// Installing an update package for the user: the version folders and the `current` link, the
// versions kept (those programs run from, told by the files they run through any path or mount
// namespace, and the current one, told by identity, a home folder or an install tree reached
// through a link included), the launcher and autostart entries, archive entries that try to leave
// the folder, the limits on what a package unpacks to, sparse files and their maps, one
// installation at a time, failed writes and renames, an installation stopped at each step, and
// removals and uninstallations: out of reach before they look again at what runs, never into
// another file system, and every failure told.

#include "app/updates/package_install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/debug_text.hpp"
#include "app/autostart.hpp"
#include "app/desktop_entry.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/captured_log.hpp"
#include "package_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/watchdog.hpp"
#include "sync/root/io.hpp"
#include "sync_support/failing_disk.hpp"
#include "update_signing.hpp"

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

// A program running from `path` (a copy of sleep), ended when the object goes away; or sleep
// itself with `library` loaded into it (LD_PRELOAD), so that what runs from `library` is a file it
// maps, not its executable.
class RunningProgram {
  public:
    explicit RunningProgram(const fs::path& path) {
        fs::create_directories(path.parent_path());
        fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
        spawn(path.string(), {});
    }
    static RunningProgram with_library(const fs::path& library) {
        RunningProgram program;
        program.spawn("/bin/sleep", "LD_PRELOAD=" + library.string());
        return program;
    }
    RunningProgram(RunningProgram&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    ~RunningProgram() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;
    bool started() const { return pid_ > 0; }

  private:
    RunningProgram() = default;
    void spawn(std::string name, std::string extra_env) {
        std::string seconds = "600";
        char* argv[] = {name.data(), seconds.data(), nullptr};
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
        if (!extra_env.empty()) env.push_back(extra_env.data());
        env.push_back(nullptr);
        // posix_spawn returns once the child has started the program.
        if (posix_spawn(&pid_, name.c_str(), nullptr, nullptr, argv, env.data()) != 0) pid_ = -1;
    }

    pid_t pid_ = -1;
};

// A program started in a mount namespace of its own, where `folder` is bound at `sandbox`, from
// `sandbox`/`program`: it runs a file of `folder` through a path that leads to nothing outside
// its namespace, as a sandbox that binds the versions elsewhere does. Ended when the object goes
// away. Needs the right to make a mount namespace (root); `error()` tells why it did not start.
class SandboxedProgram {
  public:
    SandboxedProgram(const fs::path& folder, const fs::path& sandbox, const fs::path& program) {
        fs::create_directories(sandbox);
        const std::string source = folder.string();
        const std::string target = sandbox.string();
        std::string path = (sandbox / program).string();
        std::string seconds = "600";
        char* argv[] = {path.data(), seconds.data(), nullptr};
        int gate[2];
        if (::pipe2(gate, O_CLOEXEC) != 0) {
            error_ = errno;
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here: the gate closes when the program starts, or says why not.
            ::close(gate[0]);
            if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) {
                ::execve(path.c_str(), argv, environ);
            }
            const int error = errno;
            (void)!::write(gate[1], &error, sizeof error);
            ::_exit(127);
        }
        ::close(gate[1]);
        if (pid_ < 0) error_ = errno;
        int error = 0;
        if (pid_ > 0 && ::read(gate[0], &error, sizeof error) == static_cast<ssize_t>(sizeof error)) {
            error_ = error;
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        ::close(gate[0]);
    }
    ~SandboxedProgram() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    SandboxedProgram(const SandboxedProgram&) = delete;
    SandboxedProgram& operator=(const SandboxedProgram&) = delete;
    bool started() const { return pid_ > 0; }
    int error() const { return error_; }

  private:
    pid_t pid_ = -1;
    int error_ = 0;
};

// The calling thread in a mount namespace of its own while the object lives, so that a test can
// mount without touching the machine's mounts; its mounts go, and the thread is back in its
// first namespace, when the object goes away. Needs the right to make one (root); `error()`
// tells why there is none.
class PrivateMounts {
  public:
    PrivateMounts() : first_(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC)) {
        if (!first_ || ::unshare(CLONE_NEWNS) != 0) {
            error_ = errno;
            return;
        }
        unshared_ = true;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) error_ = errno;
    }
    ~PrivateMounts() {
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
        if (unshared_) ::setns(first_.get(), CLONE_NEWNS);
    }
    PrivateMounts(const PrivateMounts&) = delete;
    PrivateMounts& operator=(const PrivateMounts&) = delete;
    int error() const { return error_; }

    // A file system of its own at `at` (a folder), or `from` bound at `at` (a folder or a file).
    bool mount_tmpfs(const fs::path& at) { return done(at, ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m")); }
    bool bind(const fs::path& from, const fs::path& at) {
        return done(at, ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr));
    }
    bool unmount_all() {
        bool all = true;
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) all = ::umount2(it->c_str(), 0) == 0 && all;
        mounted_.clear();
        return all;
    }

  private:
    bool done(const fs::path& at, int status) {
        if (status != 0) return false;
        mounted_.push_back(at);
        return true;
    }

    sync::FileHandle first_;
    bool unshared_ = false;
    int error_ = 0;
    std::vector<fs::path> mounted_;
};

// The file of a library this process has loaded, found by the start of its name.
fs::path loaded_library(std::string_view name) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const fs::path path = line.substr(slash);
        if (path.filename().string().starts_with(name)) return path;
    }
    return {};
}

// A tree staged in a folder and archived by GNU tar with --sparse, as a packager might.
std::string sparse_package(const fs::path& stage,
                           const std::vector<std::pair<std::string, std::uintmax_t>>& holes) {
    fs::create_directories(stage / "bin");
    write_file(stage / "bin" / "zorvik-fichiers", "#!/bin/sh\necho creux\n");
    fs::permissions(stage / "bin" / "zorvik-fichiers", static_cast<fs::perms>(0755));
    for (const auto& [name, size] : holes) {
        fs::create_directories((stage / name).parent_path());
        write_file(stage / name, "");
        fs::resize_file(stage / name, size);
    }
    const auto package = (stage.parent_path() / (stage.filename().string() + ".tar.gz")).string();
    if (testing::run_program({"tar", "--sparse", "-C", stage.string(), "-czf", package, "."}) != 0) return {};
    return read_file(package);
}

// Writes `text` at `path`, making its folders.
void put_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, text);
}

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
    // What is left of the tree after a refused installation: the versions, and what `current`
    // starts.
    void expect_unchanged(const std::set<std::string>& kept, std::string_view runs) const {
        EXPECT_EQ(versions(), kept);
        EXPECT_EQ(started(), runs);
        for (const auto& entry : fs::directory_iterator(layout_.root)) {
            const auto name = entry.path().filename().string();
            EXPECT_TRUE(name == "versions" || name == "current" || name == kInstallLockFile) << name;
        }
    }
    std::string current_target() const { return fs::read_symlink(layout_.root / "current").string(); }
    // Where a version being removed lies: in the private folder it was moved into first.
    fs::path being_removed(const std::string& version) const {
        for (const auto& entry : fs::directory_iterator(layout_.root / "versions")) {
            if (entry.path().filename().string().starts_with(".removing-") && fs::exists(entry.path() / version))
                return entry.path() / version;
        }
        return layout_.root / "versions" / version;
    }
    // While a program runs from version 0.1.0, the only one installed: installations keep it, a
    // package for it is refused, and an uninstallation removes nothing.
    void expect_kept_while_it_runs() {
        install("0.2.0");
        install("0.3.0");
        expect_unchanged({"0.1.0", "0.2.0", "0.3.0"}, "0.3.0");
        EXPECT_EQ(install_package(layout_, "0.1.0", program_package("autre")),
                  std::unexpected(std::string("la version 0.1.0 est déjà en cours d’exécution")));
        EXPECT_EQ(uninstall_versions(layout_),
                  std::unexpected(std::string(
                      "désinstallation impossible : la version 0.1.0 est en cours d’exécution ; quittez-la d’abord")));
        expect_unchanged({"0.1.0", "0.2.0", "0.3.0"}, "0.3.0");
    }
    // `current` and the launcher, which an uninstallation removes last.
    bool still_launchable() const {
        return fs::is_symlink(layout_.root / "current") && fs::exists(launcher_entry_path(layout_));
    }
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
    // An older folder of the version being installed, neither running nor current, is replaced.
    install("0.2.0");
    EXPECT_EQ(versions(), (std::set<std::string>{"0.2.0", "0.3.0"}));
    EXPECT_EQ(started(), "0.2.0");
}

// A version folder that a program runs from (this program, or the user's other session) is
// never removed nor replaced, nor is the one `current` names; the folders are told apart by
// identity, so a home folder reached through a symbolic link (/home -> /var/home) changes nothing.
// A package for either version is refused before anything is unpacked.
TEST_F(PackageInstallTest, TheVersionsProgramsRunFromAndCurrentAreNeverRemovedOrReplaced) {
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
        const auto stopped = install_package(layout_, "0.2.0", program_package("0.2.0"),
                                             [&](InstallStep step) -> std::expected<void, std::string> {
                                                 if (step == c.step)
                                                     return std::unexpected(std::string("arrêt"));
                                                 return {};
                                             });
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
        EXPECT_EQ(install_package(layout_, "0.2.0", program_package("0.2.0")), std::unexpected(busy));
        expect_unchanged({"0.1.0"}, "0.1.0");
    }
    // At every step of an installation, another one is refused.
    std::vector<InstallStep> seen;
    const auto installed = install_package(
        layout_, "0.2.0", program_package("0.2.0"),
        [&](InstallStep step) -> std::expected<void, std::string> {
            seen.push_back(step);
            EXPECT_EQ(install_package(layout_, "0.3.0", program_package("0.3.0")), std::unexpected(busy));
            return {};
        });
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(seen.size(), 4u);
    expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
    install("0.3.0");  // free again
}

// What a package unpacks to is surveyed before anything is made: too many entries (every folder
// it makes counts, those that only an entry below them implies too), too many bytes (a sparse
// file counts at its full size), a path too deep or more than the disk holds are refused, and
// nothing is left behind, nor by an unpacking that fails.
TEST_F(PackageInstallTest, WhatAPackageUnpacksToIsLimitedAndARefusalLeavesNothing) {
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
TEST_F(PackageInstallTest, ASparseFileIsUnpackedAtItsFullSize) {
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

// A sparse entry's map is the package's word against the entry's declared size, which the survey
// counted against the limit and the room: a block past that size, or more bytes than it in all,
// refuses the package before the block is written. Maps within the size unpack as they say.
TEST_F(PackageInstallTest, ASparseMapPastItsEntrysSizeIsRefusedBeforeItIsWritten) {
    using zorvik::testing::DiskCall;
    using zorvik::testing::FailingDisk;
    using Map = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    const std::string refusal =
        "paquet de mise à jour refusé : données au-delà de la taille de l’entrée « share/creux »";
    struct Case {
        std::string name;
        std::uint64_t size;
        Map map;
        bool refused;
        int writes;  // blocks written before the refusal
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
        FailingDisk counting({.call = DiskCall::Sync, .nth = 1'000'000});
        const sync::ScopedDisk in_use(counting);
        const auto result = install_package(layout_, "0.2.0", package);
        if (c.refused) {
            EXPECT_EQ(result, std::unexpected(refusal));
            EXPECT_EQ(counting.calls(DiskCall::Write), c.writes);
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

// The install tree's folder may be a link (to another disk, say) or lie below one: it is resolved
// once when an installation starts, and everything after happens in the folder it leads to.
// Versions install there, and the version a program runs from and the current one are kept.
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
        EXPECT_EQ(install_package(layout_, "0.1.0", program_package("autre")),
                  std::unexpected(std::string("la version 0.1.0 est déjà en cours d’exécution")));
        EXPECT_EQ(install_package(layout_, "0.3.0", program_package("autre")),
                  std::unexpected(std::string(
                      "la version 0.3.0 est déjà installée ; quittez puis relancez Zorvik Fichiers")));
        EXPECT_TRUE(fs::is_symlink(tmp_.path() / c.link));
        EXPECT_EQ(run_and_read(real / "current" / "bin" / "zorvik-fichiers"), "0.3.0");
    }
}

// `current` names its version by the folder it leads to, whatever its text: that version is
// refused as a package, and kept as the previous one by the next installation.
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

        EXPECT_EQ(install_package(layout_, "0.1.0", program_package("autre")),
                  std::unexpected(std::string(
                      "la version 0.1.0 est déjà installée ; quittez puis relancez Zorvik Fichiers")));
        expect_unchanged({"0.1.0"}, "0.1.0");
        install("0.2.0");
        expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
    }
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
        {"write_fails",
         {.call = DiskCall::Write, .nth = 2, .error = EIO},
         "installation impossible (écriture d’un fichier) : Input/output error (os error 5)",
         {"0.1.0"}},
        {"disk_fills_up",
         {.call = DiskCall::Write, .nth = 1, .error = ENOSPC, .short_write = true},
         "installation impossible (écriture d’un fichier) : No space left on device (os error 28)",
         {"0.1.0"}},
        {"placing_fails",
         {.call = DiskCall::Rename, .nth = 1, .error = EIO},
         "installation impossible (mise en place de la version) : Input/output error (os error 5)",
         {"0.1.0"}},
        // Placed but not current: the next installation removes it. (The launcher's rename, the
        // second, never stops an installation: see EntriesThatCannotBeWrittenNeverStopTheInstallation.)
        {"switching_fails",
         {.call = DiskCall::Rename, .nth = 3, .error = EIO},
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
            EXPECT_EQ(install_package(layout_, "0.2.0", program_package("0.2.0")), std::unexpected(c.error));
        }
        expect_unchanged(c.kept, "0.1.0");
        install("0.3.0");
        expect_unchanged({"0.1.0", "0.3.0"}, "0.3.0");
    }
}

// An update moves the program's own autostart entry to the stable path only when the desktop
// starts it; it never turns start at log-in on, never writes behind a link (a dotfile manager's),
// and neither waits on nor reads what is not a regular file. The tree's lock is free afterwards.
TEST_F(PackageInstallTest, AnUpdateNeverTurnsStartAtLogInOnNorWritesBehindALink) {
    const auto entry = autostart_entry_path(layout_.config_dir);
    const std::string old_entry = *autostart_entry_text("/home/moi/build/app/zorvik-fichiers");
    const auto dotfiles = tmp_.path() / "dotfiles";
    const auto pipe_elsewhere = tmp_.path() / "tube";
    ASSERT_EQ(::mkfifo(pipe_elsewhere.c_str(), 0600), 0);
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        bool follows;  // rewritten for the stable path; otherwise left exactly as it was
    };
    const auto file = [](std::string text) { return [text](const fs::path& p) { put_file(p, text); }; };
    const auto link_to_dotfile = [&](std::string text) {
        return [&dotfiles, text](const fs::path& p) {
            put_file(dotfiles / "zorvik.desktop", text);
            fs::create_symlink(dotfiles / "zorvik.desktop", p);
        };
    };
    const auto link_to = [](fs::path target) { return [target](const fs::path& p) { fs::create_symlink(target, p); }; };
    const std::vector<Case> cases = {
        {"own_entry_on", file(old_entry), true},
        {"absent", [](const fs::path&) {}, false},
        {"own_entry_hidden", file(old_entry + "Hidden=true\n"), false},
        {"own_entry_turned_off", file(old_entry + "X-GNOME-Autostart-enabled=false\n"), false},
        {"link_to_a_dotfile_on", link_to_dotfile(old_entry), false},
        {"link_to_a_dotfile_hidden", link_to_dotfile(old_entry + "Hidden=true\n"), false},
        {"link_to_a_dotfile_turned_off", link_to_dotfile(old_entry + "X-GNOME-Autostart-enabled=false\n"), false},
        {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
        {"link_to_dev_zero", link_to("/dev/zero"), false},
        {"link_to_a_pipe", link_to(pipe_elsewhere), false},
    };
    // What stands at the entry, and what a link leads to, as text.
    const auto seen = [&] {
        const auto status = fs::symlink_status(entry);
        std::string what = std::to_string(static_cast<int>(status.type()));
        if (fs::is_symlink(status)) what += " -> " + fs::read_symlink(entry).string();
        if (fs::is_regular_file(fs::status(entry))) what += " " + read_file(entry);
        return what;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        fs::remove_all(layout_.config_dir);
        fs::remove_all(dotfiles);
        fs::create_directories(entry.parent_path());
        c.plant(entry);
        const auto before = seen();
        const bool started_before = *start_at_login_state(layout_.config_dir);
        {
            const zorvik::testing::Watchdog watchdog("an installation beside " + c.name);
            install("0.2.0");
        }
        if (c.follows) {
            EXPECT_EQ(read_file(entry), *autostart_entry_text(stable_program_path(layout_)));
            EXPECT_FALSE(fs::is_symlink(entry));
        } else {
            EXPECT_EQ(seen(), before);
        }
        EXPECT_EQ(*start_at_login_state(layout_.config_dir), started_before);
        const sync::FileHandle lock(::open((layout_.root / kInstallLockFile).c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(lock);
        EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    }
    EXPECT_EQ(fs::status(pipe_elsewhere).type(), fs::file_type::fifo);
}

// What cannot be written at an entry (a folder there, a failed rename) is left as it was with a
// warning, and the installation goes on to its end:
// the new version is current, and nothing in a folder standing at an entry is deleted.
TEST_F(PackageInstallTest, EntriesThatCannotBeWrittenNeverStopTheInstallation) {
    using zorvik::testing::DiskCall;
    using zorvik::testing::FailingDisk;
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::optional<zorvik::testing::DiskFault> fault;
        std::string warning;  // the line logged
    };
    const auto launcher = [&] { return launcher_entry_path(layout_); };
    const auto autostart = [&] { return autostart_entry_path(layout_.config_dir); };
    const auto quoted = [](const fs::path& path) { return "\"" + path.string() + "\""; };
    const std::vector<Case> cases = {
        {"folder_at_the_launcher",
         [&] {
             fs::remove(launcher());
             put_file(launcher() / "garder.txt", "à garder");
         },
         std::nullopt,
         "warning lanceur non écrit (" + quoted(launcher()) + "): Is a directory (os error 21)"},
        {"folder_at_the_autostart_entry",
         [&] { put_file(autostart() / "garder.txt", "à garder"); },
         std::nullopt,
         "warning lancement au démarrage non mis à jour (" + quoted(autostart()) +
             "): ce n’est pas un fichier ordinaire"},
        {"launcher_rename_fails",
         [] {},
         zorvik::testing::DiskFault{.call = DiskCall::Rename, .nth = 2, .error = EIO},
         "warning lanceur non écrit (" + quoted(launcher()) + "): Input/output error (os error 5)"},
        {"autostart_rename_fails",
         [&] { ASSERT_TRUE(enable_start_at_login(layout_.config_dir, "/ancien/zorvik-fichiers")); },
         zorvik::testing::DiskFault{.call = DiskCall::Rename, .nth = 3, .error = EIO},
         "warning lancement au démarrage non mis à jour (" + quoted(autostart()) +
             "): Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        fs::remove_all(layout_.config_dir);
        install("0.1.0");
        c.plant();
        const auto launcher_before = fs::is_regular_file(launcher()) ? read_file(launcher()) : "";
        testing::CapturedLog log("zorvik_drive_lib::updater");
        {
            std::optional<FailingDisk> failing;
            std::optional<sync::ScopedDisk> in_use;
            if (c.fault) {
                failing.emplace(*c.fault);
                in_use.emplace(*failing);
            }
            install("0.2.0");
        }
        EXPECT_EQ(log.text(), c.warning + "\n");
        expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
        if (fs::is_directory(launcher())) {
            EXPECT_EQ(read_file(launcher() / "garder.txt"), "à garder");
        } else {
            EXPECT_EQ(read_file(launcher()), launcher_before);
        }
        if (fs::is_directory(autostart())) {
            EXPECT_EQ(read_file(autostart() / "garder.txt"), "à garder");
        } else if (fs::exists(autostart())) {
            EXPECT_EQ(read_file(autostart()), *autostart_entry_text("/ancien/zorvik-fichiers"));
        }
        // Nothing left beside the entries.
        for (const auto& folder : {launcher().parent_path(), autostart().parent_path()}) {
            if (!fs::exists(folder)) continue;
            for (const auto& item : fs::directory_iterator(folder)) {
                const auto name = item.path().filename();
                EXPECT_TRUE(name == launcher().filename()) << item.path();
            }
        }
    }
}

// The install path (the home folder) may hold what a shell or the Desktop Entry Specification
// treats specially: the entries quote and escape it, so that the desktop reads back the same
// program, on one Exec line. A path that no entry can carry (an escape sequence) leaves the
// entries unwritten, with a warning, and the installation goes on.
TEST_F(PackageInstallTest, TheEntriesNameAnyInstallPathOnOneLine) {
    const fs::path home = tmp_.path() / "Zoé \"$HOME\" `x` 100% \\ a\nExec=/tmp/autre\tb\r";
    layout_.root = home / "zorvik-fichiers";
    layout_.applications_dir = home / "applications";
    layout_.config_dir = home / "config";
    ASSERT_TRUE(enable_start_at_login(layout_.config_dir, "/ancien/zorvik-fichiers"));
    install("0.2.0");
    EXPECT_EQ(started(), "0.2.0");
    for (const auto& [entry, lines] : {std::pair{launcher_entry_path(layout_), 9},
                                       std::pair{autostart_entry_path(layout_.config_dir), 7}}) {
        SCOPED_TRACE(entry.string());
        const auto text = read_file(entry);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), lines) << text;
        const auto read = read_desktop_entry(entry);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->program, stable_program_path(layout_).string());
    }

    const fs::path escapes = tmp_.path() / "maison\x1b]0;titre\a";
    layout_.root = escapes / "zorvik-fichiers";
    layout_.applications_dir = escapes / "applications";
    layout_.config_dir = home / "config";  // its entry starts the program: it would follow
    testing::CapturedLog log("zorvik_drive_lib::updater");
    install("0.3.0");
    EXPECT_EQ(started(), "0.3.0");
    EXPECT_FALSE(fs::exists(launcher_entry_path(layout_)));
    const std::string refusal = "le chemin « " + api::shown_text(stable_program_path(layout_).string()) +
                                " » ne peut pas figurer dans une entrée de bureau : il contient un caractère de "
                                "contrôle ou n’est pas de l’UTF-8";
    EXPECT_EQ(log.text(),
              "warning lanceur non écrit (" + api::debug_quote(launcher_entry_path(layout_).string()) + "): " +
                  refusal + "\n" + "warning lancement au démarrage non mis à jour (" +
                  api::debug_quote(autostart_entry_path(layout_.config_dir).string()) + "): " + refusal + "\n");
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
    EXPECT_FALSE(install_package(layout_, "0.3.0", program_package("0.3.0")));
}

// Every file below `folder` with its content, by its path relative to `folder`; a folder with
// nothing in it is listed with a trailing "/".
std::map<std::string, std::string> files_below(const fs::path& folder) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const auto name = entry.path().lexically_relative(folder).string();
        if (entry.is_regular_file()) {
            found[name] = read_file(entry.path());
        } else if (entry.is_directory() && fs::is_empty(entry.path())) {
            found[name + "/"] = "";
        }
    }
    return found;
}

// The removal of an old version walks down by descriptors and never climbs back by "..": a
// folder moved out of the install tree while the walk is in it, before the walk reaches it, or
// with the walk below it, is skipped with what it holds, and the folder it was moved into keeps
// every file.
TEST_F(PackageInstallTest, AFolderMovedOutOfTheTreeDuringARemovalIsNeverFollowed) {
    enum class Move { the_emptied_folder, a_folder_not_yet_walked, the_parent_of_the_emptied_folder };
    struct Case {
        std::string name;
        Move move;
    };
    const std::vector<Case> cases = {
        {"emptied_folder", Move::the_emptied_folder},
        {"folder_not_yet_walked", Move::a_folder_not_yet_walked},
        {"parent_of_the_emptied_folder", Move::the_parent_of_the_emptied_folder},
    };
    const auto documents = tmp_.path() / "Documents";
    // The user's folders, named as the old version's are, so that a walk that climbed into one
    // would find them: boite-b holds a "c", boite-c a "b".
    const std::map<std::string, std::string> photos = {
        {"boite-b/c/photo1.jpg", "photo 1"},
        {"boite-b/c/sub/photo2.jpg", "photo 2"},
        {"boite-c/b/photo3.jpg", "photo 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        fs::remove_all(documents);
        for (const auto& [name, content] : photos) {
            fs::create_directories((documents / name).parent_path());
            write_file(documents / name, content);
        }
        auto old_tree = program_tree("1.0.0");
        old_tree.push_back({"share/a/b/f", Kind::File, "b"});
        old_tree.push_back({"share/a/c/f", Kind::File, "c"});
        ASSERT_TRUE(install_package(layout_, "1.0.0", make_archive(old_tree)));
        install("2.0.0");

        // The first of share/a/b and share/a/c that the walk empties, and what is moved then.
        std::map<std::string, std::string> expected = photos;
        std::string emptied;
        const auto moved_at = [&](InstallStep step) -> std::expected<void, std::string> {
            if (step != InstallStep::old_folder_emptied || !emptied.empty()) return {};
            const auto old_a = being_removed("1.0.0") / "share" / "a";
            for (const std::string x : {"b", "c"}) {
                if (!fs::exists(old_a / x) || !fs::is_empty(old_a / x)) continue;
                emptied = x;
                const std::string other = x == "b" ? "c" : "b";
                switch (c.move) {
                    case Move::the_emptied_folder:
                        fs::rename(old_a / x, documents / ("boite-" + x) / x);
                        expected["boite-" + x + "/" + x + "/"] = "";
                        break;
                    case Move::a_folder_not_yet_walked:
                        fs::rename(old_a / other, documents / "deplace");
                        expected["deplace/f"] = other;
                        break;
                    case Move::the_parent_of_the_emptied_folder:
                        fs::rename(old_a, documents / "deplace");
                        expected["deplace/" + x + "/"] = "";
                        expected["deplace/" + other + "/f"] = other;
                        break;
                }
            }
            return {};
        };
        const auto installed = install_package(layout_, "3.0.0", program_package("3.0.0"), moved_at);
        ASSERT_TRUE(installed) << installed.error();
        ASSERT_FALSE(emptied.empty());
        EXPECT_EQ(files_below(documents), expected);
        expect_unchanged({"2.0.0", "3.0.0"}, "3.0.0");
    }
}

// Removing the installation (the demonstration's update, say) follows the installations' own
// rules: their lock, the versions programs run from kept (then nothing goes), and no link
// followed.
TEST_F(PackageInstallTest, UninstallRemovesTheVersionsUnderTheLockUnlessOneRuns) {
    EXPECT_EQ(uninstall_versions(layout_), false);
    EXPECT_FALSE(fs::exists(layout_.root));  // nothing made
    install("0.1.0");
    install("0.2.0");
    {
        const sync::FileHandle other(::open((layout_.root / kInstallLockFile).c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(uninstall_versions(layout_), std::unexpected(std::string(kUpdateBusyText)));
        expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
    }
    {
        const RunningProgram running(layout_.root / "versions" / "0.1.0" / "bin" / "zorvik-veille");
        ASSERT_TRUE(running.started());
        EXPECT_EQ(uninstall_versions(layout_),
                  std::unexpected(std::string(
                      "désinstallation impossible : la version 0.1.0 est en cours d’exécution ; quittez-la d’abord")));
        expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
    }
    {
        // A folder that the installer never names, its name shown escaped.
        const std::string odd = "9.9.9\x1b]0;owned\a";
        const RunningProgram running(layout_.root / "versions" / odd / "bin" / "zorvik-veille");
        ASSERT_TRUE(running.started());
        EXPECT_EQ(uninstall_versions(layout_),
                  std::unexpected(std::string("désinstallation impossible : la version 9.9.9\\u{1b}]0;owned\\u{7} "
                                              "est en cours d’exécution ; quittez-la d’abord")));
        fs::remove_all(layout_.root / "versions" / odd);
        expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
    }
    EXPECT_EQ(uninstall_versions(layout_), true);
    EXPECT_EQ(versions(), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(fs::symlink_status(layout_.root / "current")));
    EXPECT_FALSE(fs::exists(launcher_entry_path(layout_)));
    EXPECT_EQ(uninstall_versions(layout_), false);
    install("0.3.0");
    expect_unchanged({"0.3.0"}, "0.3.0");

    // `versions` as a link: refused, and the folder it leads to stays as it was.
    const auto outside = tmp_.path() / "ailleurs";
    fs::rename(layout_.root / "versions", outside);
    fs::create_directory_symlink(outside, layout_.root / "versions");
    EXPECT_EQ(uninstall_versions(layout_),
              std::unexpected(std::string("installation impossible (dossier des versions) : Not a directory (os error 20)")));
    EXPECT_EQ(run_and_read(outside / "0.3.0" / "bin" / "zorvik-fichiers"), "0.3.0");
}

// Uninstalling removes the entries the installation wrote (the launcher, and the autostart entry
// when it is the program's own, on or turned off); a link at an entry and the user's file behind
// it, a folder, and an entry of another program stay.
TEST_F(PackageInstallTest, UninstallRemovesTheProgramsOwnEntriesOnly) {
    const auto launcher = launcher_entry_path(layout_);
    const auto autostart = autostart_entry_path(layout_.config_dir);
    const auto dotfile = tmp_.path() / "dotfiles" / "zorvik.desktop";
    struct Case {
        std::string name;
        std::function<void()> plant;
        bool launcher_removed;
        bool autostart_removed;
    };
    const std::vector<Case> cases = {
        {"own_entries",
         [&] { ASSERT_TRUE(enable_start_at_login(layout_.config_dir, stable_program_path(layout_))); }, true, true},
        {"own_autostart_turned_off",
         [&] { put_file(autostart, *autostart_entry_text(stable_program_path(layout_)) + "Hidden=true\n"); }, true,
         true},
        {"links_to_the_users_files",
         [&] {
             put_file(dotfile, *autostart_entry_text(stable_program_path(layout_)));
             fs::remove(launcher);
             fs::create_symlink(dotfile, launcher);
             fs::create_directories(autostart.parent_path());
             fs::create_symlink(dotfile, autostart);
         },
         false, false},
        {"folder_and_another_program",
         [&] {
             fs::remove(launcher);
             put_file(launcher / "garder.txt", "à garder");
             put_file(autostart, *autostart_entry_text("/usr/bin/autre"));
         },
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        fs::remove_all(layout_.config_dir);
        fs::remove_all(dotfile.parent_path());
        install("0.1.0");
        c.plant();
        const auto launcher_kind = fs::symlink_status(launcher).type();
        const auto autostart_kind = fs::symlink_status(autostart).type();
        EXPECT_EQ(uninstall_versions(layout_), true);
        EXPECT_EQ(fs::symlink_status(launcher).type(), c.launcher_removed ? fs::file_type::not_found : launcher_kind);
        EXPECT_EQ(fs::symlink_status(autostart).type(),
                  c.autostart_removed ? fs::file_type::not_found : autostart_kind);
    }
    EXPECT_EQ(read_file(launcher / "garder.txt"), "à garder");
    fs::remove_all(tmp_.path() / "data");
    install("0.1.0");
    put_file(dotfile, "à garder");
    fs::remove(launcher);
    fs::create_symlink(dotfile, launcher);
    EXPECT_EQ(uninstall_versions(layout_), true);
    EXPECT_EQ(read_file(dotfile), "à garder");
}

// An uninstallation that cannot list, open, move or remove something says so with the cause,
// never "Directory not empty" for a folder that could not be read, and keeps `current` and the
// launcher, so that running it again finishes the work. A single chain of folders makes the n-th
// call of each kind a known one.
TEST_F(PackageInstallTest, AnIncompleteUninstallationSaysWhyAndKeepsTheWayBack) {
    using zorvik::testing::DiskCall;
    using zorvik::testing::DiskFault;
    using zorvik::testing::FailingDisk;
    const std::string kept = " ; le lanceur et le lien « current » sont gardés pour une nouvelle tentative";
    struct Case {
        std::string name;
        DiskFault fault;
        std::string error;
        bool untouched;  // the version still starts
    };
    const std::vector<Case> cases = {
        {"versions_unreadable",
         {.call = DiskCall::Open, .nth = 1, .error = EIO},
         "désinstallation impossible : le dossier des versions n’a pas pu être lu : Input/output error (os error 5)",
         true},
        {"version_unreadable_when_looked_at",
         {.call = DiskCall::Open, .nth = 3, .error = EIO},
         "désinstallation incomplète : le dossier « 0.1.0 » n’a pas pu être lu : Input/output error (os error 5)" +
             kept,
         true},
        {"version_not_moved_out_of_reach",
         {.call = DiskCall::Rename, .nth = 1, .error = EIO},
         "désinstallation incomplète : « 0.1.0 » n’a pas pu être mis à l’écart : Input/output error (os error 5)" +
             kept,
         true},
        {"no_descriptor_left_to_open_a_folder",
         {.call = DiskCall::Open, .nth = 13, .error = EMFILE},
         "désinstallation incomplète : le dossier « 0.1.0/bin » n’a pas pu être ouvert : Too many open files (os "
         "error 24)" + kept,
         false},
        {"no_descriptor_left_to_list_a_folder",
         {.call = DiskCall::Open, .nth = 14, .error = EMFILE},
         "désinstallation incomplète : le dossier « 0.1.0/bin » n’a pas pu être lu : Too many open files (os error "
         "24)" + kept,
         false},
        {"file_not_removed",
         {.call = DiskCall::Unlink, .nth = 2, .error = EIO},
         "désinstallation incomplète : « 0.1.0/bin/zorvik-fichiers » n’a pas pu être supprimé : Input/output error "
         "(os error 5)" + kept,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        ASSERT_TRUE(install_package(layout_, "0.1.0",
                                    make_archive({{"bin/zorvik-fichiers", Kind::File, "#!/bin/sh\necho 0.1.0\n", 0755}})));
        {
            FailingDisk failing(c.fault);
            const sync::ScopedDisk in_use(failing);
            EXPECT_EQ(uninstall_versions(layout_), std::unexpected(c.error));
        }
        EXPECT_TRUE(still_launchable());
        if (c.untouched) expect_unchanged({"0.1.0"}, "0.1.0");
        EXPECT_EQ(uninstall_versions(layout_), true);
        EXPECT_EQ(versions(), std::set<std::string>{});
        EXPECT_FALSE(fs::exists(fs::symlink_status(layout_.root / "current")));
        EXPECT_FALSE(fs::exists(launcher_entry_path(layout_)));
    }
}

// Every open, unlink and move of an uninstallation failing in turn: each failure is told with its
// own cause, `current` and the launcher stay, and a second run removes everything.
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
            ASSERT_TRUE(install_package(layout_, "0.1.0", package));
            std::expected<bool, std::string> result;
            {
                FailingDisk failing({.call = kind.call, .nth = nth, .error = kind.error});
                const sync::ScopedDisk in_use(failing);
                result = uninstall_versions(layout_);
            }
            if (result) {
                // Past the last call that matters (the listing of leftovers beside `current` may fail).
                EXPECT_GT(nth, 1);
                EXPECT_EQ(result, true);
                EXPECT_EQ(versions(), std::set<std::string>{});
                EXPECT_FALSE(still_launchable());
                break;
            }
            EXPECT_NE(result.error().find(kind.text), std::string::npos) << result.error();
            EXPECT_EQ(result.error().find("Directory not empty"), std::string::npos) << result.error();
            EXPECT_TRUE(still_launchable());
            EXPECT_EQ(uninstall_versions(layout_), true);
            EXPECT_EQ(versions(), std::set<std::string>{});
            EXPECT_FALSE(still_launchable());
        }
    }
}

// A program is told by the file it runs (device and inode), never by a path: its executable in
// a version folder, or a library of the version that a program from elsewhere has loaded. Its
// version is kept by installations, refused as a package, and stops an uninstallation.
TEST_F(PackageInstallTest, AProgramIsToldByTheFilesItRuns) {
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
TEST_F(PackageInstallTest, AProgramRunningThroughAnotherMountNamespaceKeepsItsVersion) {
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
    ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) override {
        return sync::system_disk().pwrite(fd, data, size, offset);
    }
    int fdatasync(int fd) override { return sync::system_disk().fdatasync(fd); }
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
TEST_F(PackageInstallTest, AProgramStartedJustBeforeItsVersionIsMovedKeepsIt) {
    struct Case {
        std::string name;
        std::function<void()> remove;
        std::set<std::string> kept;
        std::string runs;
    };
    const std::vector<Case> cases = {
        {"installation",
         [&] { install("0.3.0"); },
         {"0.1.0", "0.2.0", "0.3.0"},
         "0.3.0"},
        {"uninstallation",
         [&] {
             EXPECT_EQ(uninstall_versions(layout_),
                       std::unexpected(std::string("désinstallation impossible : la version 0.1.0 est en cours "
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

// A removal never goes into another file system mounted inside a version (a file system of its
// own, a bind mount of the user's folder on the same disk, a file bound over a file, the version
// folder itself mounted on): the version stays where it is, its mounted files untouched, and the
// removal says so; once unmounted, it goes. A mount made while the walk runs is left too.
TEST_F(PackageInstallTest, ARemovalNeverCrossesIntoAnotherFileSystem) {
    PrivateMounts mounts;
    if (mounts.error() == EPERM || mounts.error() == EACCES)
        GTEST_SKIP() << "no right to mount here (root needed): " << std::strerror(mounts.error());
    ASSERT_EQ(mounts.error(), 0) << std::strerror(mounts.error());
    const auto documents = tmp_.path() / "Documents";
    struct Case {
        std::string name;
        std::string mount_point;  // below versions/
        std::function<bool(const fs::path&)> mount;
        fs::path witness;  // a file that must stay, below the mount point
    };
    const std::vector<Case> cases = {
        {"file_system_of_its_own", "0.1.0/share/disque",
         [&](const fs::path& at) {
             fs::create_directories(at);
             return mounts.mount_tmpfs(at);
         },
         "donnee"},
        {"bind_mount_of_the_same_disk", "0.1.0/share/documents",
         [&](const fs::path& at) {
             fs::create_directories(at);
             return mounts.bind(documents, at);
         },
         "photo.jpg"},
        {"file_bound_over_a_file", "0.1.0/share/applications/quebec.zorvik.fichiers.desktop",
         [&](const fs::path& at) { return mounts.bind(documents / "photo.jpg", at); }, ""},
        {"version_folder_mounted_on", "0.1.0",
         [&](const fs::path& at) { return mounts.mount_tmpfs(at); }, "donnee"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        fs::remove_all(documents);
        fs::create_directories(documents);
        write_file(documents / "photo.jpg", "photo");
        install("0.1.0");
        install("0.2.0");
        const auto at = layout_.root / "versions" / c.mount_point;
        ASSERT_TRUE(c.mount(at)) << std::strerror(errno);
        const auto witness = c.witness.empty() ? at : at / c.witness;
        if (c.witness == "donnee") write_file(witness, "à garder");
        const std::string content = read_file(witness);

        // An installation leaves it, with what it holds, and a package for it is refused.
        const std::string left = fmt::format(
            "« {} » est le point de montage d’un autre système de fichiers ; il est laissé tel quel", c.mount_point);
        install("0.3.0");
        EXPECT_EQ(versions(), (std::set<std::string>{"0.1.0", "0.2.0", "0.3.0"}));
        EXPECT_EQ(read_file(witness), content);
        EXPECT_EQ(install_package(layout_, "0.1.0", program_package("autre")),
                  std::unexpected("installation impossible : " + left));
        // An uninstallation removes the rest and says why it is incomplete.
        EXPECT_EQ(uninstall_versions(layout_),
                  std::unexpected("désinstallation incomplète : " + left +
                                  " ; le lanceur et le lien « current » sont gardés pour une nouvelle tentative"));
        EXPECT_EQ(versions(), (std::set<std::string>{"0.1.0"}));
        EXPECT_EQ(read_file(witness), content);
        EXPECT_TRUE(still_launchable());
        EXPECT_EQ(read_file(documents / "photo.jpg"), "photo");

        ASSERT_TRUE(mounts.unmount_all());
        EXPECT_EQ(uninstall_versions(layout_), true);
        EXPECT_EQ(versions(), std::set<std::string>{});
        EXPECT_EQ(read_file(documents / "photo.jpg"), "photo");
    }

    // Mounted on while the walk empties the version: the walk leaves it and goes on.
    fs::remove_all(tmp_.path() / "data");
    auto old_tree = program_tree("1.0.0");
    old_tree.push_back({"share/a/b/f", Kind::File, "b"});
    old_tree.push_back({"share/a/c/f", Kind::File, "c"});
    ASSERT_TRUE(install_package(layout_, "1.0.0", make_archive(old_tree)));
    install("2.0.0");
    fs::path mounted;
    const auto mount_at = [&](InstallStep step) -> std::expected<void, std::string> {
        if (step != InstallStep::old_folder_emptied || !mounted.empty()) return {};
        const auto a = being_removed("1.0.0") / "share" / "a";
        for (const std::string x : {"b", "c"}) {
            if (fs::exists(a / x) && !fs::is_empty(a / x)) mounted = a / x;
        }
        if (!mounted.empty() && mounts.bind(documents, mounted)) return {};
        return std::unexpected(std::string("pas de montage"));
    };
    const auto installed = install_package(layout_, "3.0.0", program_package("3.0.0"), mount_at);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(mounted / "photo.jpg"), "photo");
    EXPECT_EQ(read_file(documents / "photo.jpg"), "photo");
    ASSERT_TRUE(mounts.unmount_all());
    install("4.0.0");  // what was left set aside goes with the next clean-up
    expect_unchanged({"3.0.0", "4.0.0"}, "4.0.0");
    EXPECT_EQ(read_file(documents / "photo.jpg"), "photo");
}

// Names a file system cannot hold are refused before they are kept: a package of folders named
// with 30,000 bytes each, 32 levels deep, is refused at its first such entry, on its length.
TEST_F(PackageInstallTest, NamesPastTheFileSystemsBoundsAreRefusedAtOnce) {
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
