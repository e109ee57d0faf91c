#pragma once

// What the installer's tests share: programs that run from a version (plainly, through a library
// they map, from a mount namespace of their own, or without their first thread), private mounts
// (an overlay among them), this build's install command run as a user runs it, sparse packages,
// and the install tree of a test with what it holds and starts.

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/updates/install_entries.hpp"
#include "app/updates/package_install.hpp"
#include "app/updates/package_uninstall.hpp"
#include "app/updates/program_mark.hpp"
#include "package_fixture.hpp"
#include "support/temp_dir.hpp"
#include "sync/root/disk.hpp"
#include "sync_support/private_mounts.hpp"
#include "update_signing.hpp"

namespace zorvik::app::testing {

namespace fs = std::filesystem;
using Kind = ArchiveEntry::Kind;
using zorvik::testing::read_file;
using zorvik::testing::write_file;

// A program running from `path` (a copy of sleep), ended when the object goes away; or sleep
// itself with `library` loaded into it (LD_PRELOAD), so that what runs from `library` is a file it
// maps, not its executable, as the user `uid` when given (through setpriv, which execs it); or the
// program `path` with `args`, started without the standard streams `closed` when given.
class RunningProgram {
  public:
    explicit RunningProgram(const fs::path& path) {
        fs::create_directories(path.parent_path());
        fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
        spawn({path.string(), "600"}, {});
    }
    static RunningProgram with_library(const fs::path& library, std::optional<uid_t> uid = std::nullopt) {
        RunningProgram program;
        std::vector<std::string> argv = {"/bin/sleep", "600"};
        if (uid) {
            const auto id = std::to_string(*uid);
            argv.insert(argv.begin(),
                        {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
        }
        program.spawn(std::move(argv), "LD_PRELOAD=" + library.string());
        return program;
    }
    static RunningProgram of(const fs::path& path, std::vector<std::string> args,
                             const std::set<int>& closed = {}) {
        RunningProgram program;
        args.insert(args.begin(), path.string());
        program.spawn(std::move(args), {}, closed);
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
    pid_t pid() const { return pid_; }

  private:
    RunningProgram() = default;
    void spawn(std::vector<std::string> args, std::string extra_env, const std::set<int>& closed = {}) {
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
        if (!extra_env.empty()) env.push_back(extra_env.data());
        env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (const int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
        // posix_spawn returns once the child has started the program.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    pid_t pid_ = -1;
};

// A file mapped into this process while the object lives: this process then runs from the folder
// the file lies in, as the install command runs from the version it was started from.
class MappedFile {
  public:
    explicit MappedFile(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        size_ = static_cast<std::size_t>(::lseek(fd, 0, SEEK_END));
        address_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (address_ == MAP_FAILED) address_ = nullptr;
    }
    ~MappedFile() {
        if (address_ != nullptr) ::munmap(address_, size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    bool mapped() const { return address_ != nullptr; }

  private:
    void* address_ = nullptr;
    std::size_t size_ = 0;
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
            if (::unshare(CLONE_NEWNS) == 0 &&
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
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

// A program whose first thread has ended while another runs on, with `file` mapped: /proc shows
// its process (a zombie leader) with neither executable nor maps, and only its threads show what
// it runs. Ended when the object goes away.
class ProgramWithoutItsFirstThread {
  public:
    explicit ProgramWithoutItsFirstThread(const fs::path& file) {
        const std::string path = file.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here: the file mapped, a thread that waits, the first one ended.
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
            if (fd < 0 || stack == MAP_FAILED ||
                ::mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED)
                ::_exit(127);
            constexpr int thread =
                CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
            if (::clone(&wait_for_ever, static_cast<char*>(stack) + kStack, thread, nullptr) < 0)
                ::_exit(127);
            ::syscall(SYS_exit, 0);  // this thread alone
        }
        // Ready once its first thread has ended while the other runs: two threads listed, the
        // first a zombie. A process that ended whole can be waited for.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (pid_ > 0 && !without_first_thread()) {
            if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                stop();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~ProgramWithoutItsFirstThread() { stop(); }
    ProgramWithoutItsFirstThread(const ProgramWithoutItsFirstThread&) = delete;
    ProgramWithoutItsFirstThread& operator=(const ProgramWithoutItsFirstThread&) = delete;
    bool started() const { return pid_ > 0; }

  private:
    static constexpr std::size_t kStack = 64 * 1024;
    static int wait_for_ever(void*) {
        for (;;) ::pause();
    }
    bool without_first_thread() const {
        const fs::path process = "/proc/" + std::to_string(pid_);
        std::ifstream stat(process / "stat");
        std::string pid, name, state;
        stat >> pid >> name >> state;
        std::error_code ec;
        const auto threads =
            std::distance(fs::directory_iterator(process / "task", ec), fs::directory_iterator());
        return state == "Z" && threads == 2;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
};

using zorvik::testing::PrivateMounts;

// The file of a library this process has loaded, found by the start of its name.
inline fs::path loaded_library(std::string_view name) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const fs::path path = line.substr(slash);
        if (path.filename().string().starts_with(name)) return path;
    }
    return {};
}

// This process holding the mark on the program file `program`, as a program takes its own
// (take_program_mark), while the handle lives; an invalid handle when it could not be taken.
inline sync::FileHandle mark_of(const fs::path& program) {
    int held = -1;
    return take_program_mark(program.c_str(), held) == 0 ? sync::FileHandle(held) : sync::FileHandle();
}

// What a command printed and answered (-1: it could not start, or a signal ended it: `signal`).
struct CommandOutcome {
    int code = -1;
    std::string out;
    std::string err;
    int signal = 0;
    bool operator==(const CommandOutcome&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const CommandOutcome& outcome) {
    return os << "code " << outcome.code << ", out « " << outcome.out << " », err « " << outcome.err
              << " », signal " << outcome.signal;
}

// A command started by a test, its output kept in files of the folder `scratch`, which
// `finish` waits for; none started when `pid` is not positive.
struct StartedCommand {
    pid_t pid = -1;
    fs::path scratch;

    CommandOutcome finish() const {
        CommandOutcome outcome;
        if (pid <= 0) return outcome;
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid) {
            if (WIFEXITED(status)) outcome.code = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
        }
        outcome.out = read_file(scratch / "sortie.txt");
        outcome.err = read_file(scratch / "erreurs.txt");
        return outcome;
    }
};

// Starts `args` (no shell; the first found on PATH) with `env` added to this process's
// environment, its output kept in files of the folder `scratch`.
inline StartedCommand start_command(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                    const fs::path& scratch) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    fs::create_directories(scratch);
    const auto out_file = scratch / "sortie.txt";
    const auto err_file = scratch / "erreurs.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    StartedCommand started{-1, scratch};
    if (posix_spawnp(&started.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        started.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return started;
}

// Runs `args` as start_command does and waits for its end.
inline CommandOutcome run_command(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                  const fs::path& scratch) {
    return start_command(args, env, scratch).finish();
}

// Whether this process may start a program in PID and mount namespaces of its own, with a /proc
// of its own (root, as a sandbox's launcher).
inline bool may_make_pid_namespaces() {
    return run_program({"unshare", "--pid", "--fork", "--mount-proc", "true"}) == 0;
}

// A tree staged in a folder and archived by GNU tar with --sparse, as a packager might.
inline std::string sparse_package(const fs::path& stage,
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
inline void put_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, text);
}

// The disk of the system, whose removal of the names `failing` (as the call names them: a path,
// or a name in a folder) fails: their unlink, and a rename that takes them away.
class NamesStayDisk final : public sync::Disk {
  public:
    explicit NamesStayDisk(std::set<std::string> failing) : failing_(std::move(failing)) {}
    int unlinkat(int dir, const char* name, int flags) override {
        if (failing_.contains(name)) return refused();
        return Disk::unlinkat(dir, name, flags);
    }
    int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
        if (failing_.contains(from)) return refused();
        return Disk::renameat(from_dir, from, to_dir, to);
    }
    int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
        if (failing_.contains(from)) return refused();
        return Disk::renameat2(from_dir, from, to_dir, to, flags);
    }

  private:
    static int refused() {
        errno = EIO;
        return -1;
    }
    std::set<std::string> failing_;
};

// How the tests look at what runs: as the installer does, without the wait for a program whose
// mark comes late (RunningCheck::late_mark_grace), which in a PID namespace of its own (a
// container's) would add 3 s to every removal; the tests of the late mark keep it.
inline RunningCheck at_once(RunningCheck::Who who = RunningCheck::every_program) {
    RunningCheck check(who);
    check.grace = {};
    return check;
}

// Whether an install command run by a test waits for a program whose mark comes late, as it does
// in a PID namespace of its own, or not at all (the test build's ZORVIK_TEST_LATE_MARK_GRACE_MS).
enum class LateMarks { not_awaited, awaited };

class InstallTest : public ::testing::Test {
  protected:
    InstallTest() {
        layout_.root = tmp_.path() / "data" / "zorvik-fichiers";
        layout_.applications_dir = tmp_.path() / "data" / "applications";
        layout_.config_dir = tmp_.path() / "config";
        // What an uninstallation in this process leaves `current` leading to: this build's install
        // command, through a script small enough to be copied at every uninstallation.
        write_file(uninstaller_, fmt::format("#!/bin/sh\nexec '{}' \"$@\"\n", ZORVIK_INSTALL_COMMAND));
        fs::permissions(uninstaller_, static_cast<fs::perms>(0755));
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
    // Nothing installed any more: no version, no `current`.
    bool nothing_installed() const {
        return !fs::exists(fs::symlink_status(layout_.root / "versions")) &&
               !fs::exists(fs::symlink_status(layout_.root / "current"));
    }
    std::string current_target() const { return fs::read_symlink(layout_.root / "current").string(); }
    // Where a version being removed lies: in the private folder it was moved into first.
    fs::path being_removed(const std::string& version) const {
        for (const auto& entry : fs::directory_iterator(layout_.root / "versions")) {
            if (entry.path().filename().string().starts_with(".removing-") &&
                fs::exists(entry.path() / version))
                return entry.path() / version;
        }
        return layout_.root / "versions" / version;
    }
    // How the refusals tell the user to quit the program that runs from a version.
    std::string how_to_quit() const {
        return "« Quitter Zorvik Fichiers » dans le menu de son icône ou de son lanceur, ou '" +
               stable_program_path(layout_).string() + "' --quit";
    }
    // The refusal of a package for `version`, which a program runs from.
    std::unexpected<std::string> install_refused_while_it_runs(std::string_view version) const {
        return std::unexpected(
            fmt::format("la version {} est en cours d’exécution : quittez-la ({}), puis "
                        "installez-la de nouveau, ou installez une version plus récente",
                        version, how_to_quit()));
    }
    // The refusal of an uninstallation while a program runs from `version`.
    std::string uninstall_refused_while_it_runs(std::string_view version) const {
        return fmt::format(
            "désinstallation impossible : la version {} est en cours d’exécution ; quittez-la "
            "d’abord ({})",
            version, how_to_quit());
    }
    // While a program runs from version 0.1.0, the only one installed: installations keep it, a
    // package for it is refused, and an uninstallation removes nothing.
    void expect_kept_while_it_runs() {
        install("0.2.0");
        install("0.3.0");
        expect_unchanged({"0.1.0", "0.2.0", "0.3.0"}, "0.3.0");
        EXPECT_EQ(install_package(layout_, "0.1.0", program_package("autre"), {}, {}, at_once()),
                  install_refused_while_it_runs("0.1.0"));
        EXPECT_EQ(uninstall(), std::unexpected(uninstall_refused_while_it_runs("0.1.0")));
        expect_unchanged({"0.1.0", "0.2.0", "0.3.0"}, "0.3.0");
    }
    // `current` and the launcher, which an uninstallation removes last.
    bool still_launchable() const {
        return fs::is_symlink(layout_.root / "current") && fs::exists(launcher_entry_path(layout_));
    }
    // The command that finishes an uninstallation, wherever it stopped, is there.
    bool finishing_command_there() const { return fs::exists(stable_install_command_path(layout_)); }
    // What an uninstallation, stopped anywhere, leaves: the program starts, or the install command
    // finishes the removal, or nothing of the installation is left (emptied folders aside).
    void expect_startable_finishable_or_gone() const {
        const bool starts = !started().empty();
        EXPECT_TRUE(starts || finishing_command_there() || nothing_left_but_folders())
            << "starts " << starts << ", command " << finishing_command_there() << ", gone "
            << nothing_left_but_folders() << ", left:" << what_is_left();
    }
    // Nothing of the installation is left but emptied folders and links (`current` leading to one
    // of them, or nowhere): no launcher, and no file in the install folder but its lock file.
    bool nothing_left_but_folders() const {
        if (fs::exists(fs::symlink_status(launcher_entry_path(layout_)))) return false;
        if (!fs::exists(fs::symlink_status(layout_.root))) return true;
        for (const auto& entry : fs::recursive_directory_iterator(layout_.root)) {
            const auto status = entry.symlink_status();
            if (!fs::is_directory(status) && !fs::is_symlink(status) &&
                entry.path() != layout_.root / kInstallLockFile)
                return false;
        }
        return true;
    }
    // What the install folder holds, and the launcher when it stands, for a failure to show.
    std::string what_is_left() const {
        std::string left = fs::exists(fs::symlink_status(launcher_entry_path(layout_))) ? " launcher" : "";
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(layout_.root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            left += " " + it->path().lexically_relative(layout_.root).string();
            if (it->is_symlink()) left += " -> " + fs::read_symlink(it->path()).string();
        }
        return left;
    }
    // What starting the program through `current` prints.
    std::string started() const { return run_and_read(stable_program_path(layout_)); }

    // An uninstallation: whether anything was installed; its refusal, or what stayed of the entries.
    std::expected<bool, std::string> uninstall(const RunningCheck& check = at_once(),
                                               const UninstallCheckpoint& checkpoint = {}) const {
        auto done = uninstall_versions(layout_, check, uninstaller_, checkpoint);
        if (!done) return std::unexpected(done.error());
        if (!done->entries.failed.empty())
            return std::unexpected(fmt::format("{}", fmt::join(done->entries.failed, " ; ")));
        return done->installed;
    }

    void install(std::string_view version) {
        auto done = install_package(layout_, version, program_package(version), {}, {}, at_once());
        ASSERT_TRUE(done) << done.error();
    }
    // A package whose tree holds its install command, as every package does: this build's, through
    // the same script as uninstaller_; its program prints `says`.
    std::string package_with_command(std::string_view says) const {
        auto tree = program_tree(says);
        tree.push_back(
            {"./bin/zorvik-fichiers-install", ArchiveEntry::Kind::File, read_file(uninstaller_), 0755});
        return make_archive(tree);
    }
    // Version `version` of package_with_command.
    void install_with_command(std::string_view version) {
        auto done = install_package(layout_, version, package_with_command(version), {}, {}, at_once());
        ASSERT_TRUE(done) << done.error();
    }
    // Two versions, each with its install command, the second current, and its launcher: installed
    // once, then laid out again from a copy of what the installations made, for tests that start
    // from it again and again.
    void set_up_two_versions() {
        const auto data = tmp_.path() / "data";
        const auto made = tmp_.path() / "installation-faite";
        fs::remove_all(data);
        if (fs::exists(made)) {
            fs::copy(made, data, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            return;
        }
        install_with_command("0.1.0");
        install_with_command("0.2.0");
        ASSERT_EQ(started(), "0.2.0");
        fs::copy(data, made, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    // Nothing of the installation that starts is left: no version, no launcher, no program where
    // `current` leads; at most the install folder, emptied of them.
    bool nothing_left_that_starts() const {
        const auto versions_folder = layout_.root / "versions";
        return (!fs::exists(versions_folder) || fs::is_empty(versions_folder)) &&
               !fs::exists(stable_program_path(layout_)) && !fs::exists(launcher_entry_path(layout_));
    }

    // This build's install command placed in version `version`, as the installation's own
    // `current/bin/zorvik-fichiers-install` is: a link to its file where the file system allows it
    // (the sanitized command is tens of megabytes) and the test changes nothing of it, else a copy.
    enum class CommandFile { linked_or_copied, copied };
    fs::path install_command_of(std::string_view version,
                                CommandFile file = CommandFile::linked_or_copied) const {
        const auto command = layout_.root / "versions" / version / "bin" / "zorvik-fichiers-install";
        fs::remove(command);
        std::error_code linked;
        if (file == CommandFile::linked_or_copied)
            fs::create_hard_link(ZORVIK_INSTALL_COMMAND, command, linked);
        if (file == CommandFile::copied || linked) fs::copy_file(ZORVIK_INSTALL_COMMAND, command);
        return command;
    }
    // `command --uninstall` run for the test's user, after `prefix` (a sandbox's launcher, say).
    CommandOutcome uninstall_with(const fs::path& command, std::vector<std::string> prefix = {},
                                  LateMarks late_marks = LateMarks::not_awaited) const {
        return start_uninstall(command, std::move(prefix), late_marks).finish();
    }
    // The same, started; with `kill_at`, the command kills itself at that step
    // (ZORVIK_TEST_KILL_AT); `scratch` names the folder of its output, `env` is added to its
    // environment.
    StartedCommand start_uninstall(const fs::path& command, std::vector<std::string> prefix = {},
                                   LateMarks late_marks = LateMarks::not_awaited,
                                   const std::string& kill_at = "", const std::string& scratch = "commande",
                                   std::vector<std::string> env = {}) const {
        prefix.push_back(command.string());
        prefix.push_back("--uninstall");
        return start_for_the_user(std::move(prefix), late_marks, kill_at, std::move(env), scratch);
    }
    // `command --package PACKAGE --version VERSION` started for the test's user, `package` written
    // to a file first; with `kill_at` as start_uninstall, and as on NFS (ZORVIK_TEST_RENAME_FLAGS)
    // where `nfs`.
    StartedCommand start_install(const fs::path& command, const std::string& package,
                                 std::string_view version, const std::string& kill_at, bool nfs) const {
        const auto file = tmp_.path() / "paquet.tar";
        write_file(file, package);
        return start_for_the_user(
            {command.string(), "--package", file.string(), "--version", std::string(version)},
            LateMarks::not_awaited, kill_at,
            {nfs ? "ZORVIK_TEST_RENAME_FLAGS=refused" : "ZORVIK_TEST_RENAME_FLAGS="}, "commande");
    }
    // `args` started with the test's install tree as the user's, and `env` added.
    StartedCommand start_for_the_user(std::vector<std::string> args, LateMarks late_marks,
                                      const std::string& kill_at, std::vector<std::string> env,
                                      const std::string& scratch) const {
        env.push_back("XDG_DATA_HOME=" + (tmp_.path() / "data").string());
        env.push_back("XDG_CONFIG_HOME=" + (tmp_.path() / "config").string());
        env.push_back("ZORVIK_TEST_KILL_AT=" + kill_at);
        // Empty: the installer's own wait, whatever this process's environment holds.
        env.emplace_back(late_marks == LateMarks::awaited ? "ZORVIK_TEST_LATE_MARK_GRACE_MS="
                                                          : "ZORVIK_TEST_LATE_MARK_GRACE_MS=0");
        return start_command(args, env, tmp_.path() / scratch);
    }

    zorvik::testing::TempDir tmp_;
    InstallLayout layout_;
    fs::path uninstaller_ = tmp_.path() / "desinstallateur";
};

}  // namespace zorvik::app::testing
