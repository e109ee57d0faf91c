// The scan of what the user's programs run, and of a version folder for those files and for the
// mark of its program (see running_programs.hpp).

#include "app/updates/running_programs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/updates/install_common.hpp"
#include "app/updates/install_layout.hpp"
#include "app/updates/program_mark.hpp"
#include "app/updates/update_settings.hpp"
#include "sync/root/tree_walk.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;
using sync::entries_of;
using sync::FileHandle;
using sync::mount_place_at;
using sync::MountPlace;
using sync::open_dir_at;
using sync::same_mount;
using sync::same_mount_for_a_file;
using sync::WalkFailure;

namespace {

constexpr long kProcfsMagic = 0x9fa0;  // PROC_SUPER_MAGIC

std::unexpected<std::string> unknowable(const std::string& why) {
    return std::unexpected("les programmes en cours d’exécution ne peuvent pas être connus : " + why);
}
std::unexpected<std::string> proc_file_unreadable(const fs::path& path, int code) {
    return unknowable(
        fmt::format("« {} » n’a pas pu être lu : {}", shown_name(path.string()), sync::os_error_text(code)));
}

// What a process's folder of /proc showed of it.
enum class View { unreadable, empty, listed };

// Adds what the process of `folder` (/proc/ID) runs to `running`: its executable (by the identity
// stat gives), and each file it maps (by the one its maps give).
View read_process(const fs::path& folder, std::set<FileId>& running) {
    struct stat st {};
    if (::stat((folder / "exe").c_str(), &st) == 0) running.insert(FileId::of(st));
    std::ifstream maps(folder / "maps");
    if (!maps) return View::unreadable;
    View view = View::empty;
    for (std::string line; std::getline(maps, line);) {
        view = View::listed;
        // start-end perms offset major:minor inode path
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) != 3 || inode == 0)
            continue;
        running.insert(FileId{makedev(major, minor), inode});
    }
    return view;
}

// The first PID namespace's inode (PROC_PID_INIT_INO), the same on every Linux system.
constexpr ino_t kFirstPidNamespace = 0xEFFFFFFCU;

// The device that /proc/self/maps gives for the regular file `name` of the folder open as `dir`,
// of that device and inode and not empty: mapped into this process for a moment, then that
// mapping's line read. None when it cannot be told (an empty file, one the user may not read).
std::optional<dev_t> maps_device_of(int dir, const std::string& name, dev_t device, ino_t inode) {
    // Read-only, never through a link nor waiting on a fifo; the very file that was listed.
    const FileHandle file(
        ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != device ||
        st.st_ino != inode || st.st_size == 0) {
        return std::nullopt;
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (mapped == MAP_FAILED) return std::nullopt;
    std::optional<dev_t> shown;
    std::ifstream maps("/proc/self/maps");
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    for (std::string line; std::getline(maps, line);) {
        unsigned long long from = 0;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long mapped_inode = 0;
        if (std::sscanf(line.c_str(), "%llx-%*x %*s %*s %x:%x %llu", &from, &major, &minor, &mapped_inode) ==
                4 &&
            from == start) {
            if (mapped_inode == inode) shown = makedev(major, minor);
            break;
        }
    }
    ::munmap(mapped, static_cast<std::size_t>(page));
    return shown;
}

}  // namespace

std::optional<dev_t> MapsDevices::of(dev_t device, int dir, const std::string& name, ino_t inode,
                                     std::uint64_t size) {
    if (const auto known = learned_.find(device); known != learned_.end()) return known->second;
    if (size == 0) return std::nullopt;
    auto shown = maps_device_of(dir, name, device, inode);
    if (shown) learned_.emplace(device, *shown);
    return shown;
}

std::chrono::milliseconds RunningCheck::late_mark_grace() {
    // Test builds only (as for the update settings): the tests that run a real install command in a
    // PID namespace of their own, where the late mark is not what they test, need not wait for it.
    if (update_settings_from_environment()) {
        const char* set = std::getenv("ZORVIK_TEST_LATE_MARK_GRACE_MS");
        const std::string_view text = set != nullptr ? set : "";
        unsigned milliseconds = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
        if (!text.empty() && error == std::errc() && end == text.data() + text.size())
            return std::chrono::milliseconds(milliseconds);
    }
    struct stat st {};
    if (::stat("/proc/self/ns/pid", &st) == 0 && st.st_ino == kFirstPidNamespace) return {};
    return std::chrono::seconds(3);
}

void await_late_marks(const RunningCheck& check) {
    if (check.grace > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(check.grace);
}

namespace {

// This process's id in the namespace of the procfs at `proc`; the error when `proc` is no procfs
// or cannot be read.
std::expected<std::string, std::string> own_pid_in(const fs::path& proc) {
    struct statfs fs_info {};
    if (::statfs(proc.c_str(), &fs_info) != 0) return proc_file_unreadable(proc, errno);
    if (fs_info.f_type != kProcfsMagic) {
        return unknowable(
            fmt::format("« {} » n’est pas le dossier des processus (procfs)", shown_name(proc.string())));
    }
    std::array<char, 32> self{};
    const ssize_t length = ::readlink((proc / "self").c_str(), self.data(), self.size() - 1);
    if (length <= 0) return proc_file_unreadable(proc / "self", length < 0 ? errno : ENOENT);
    return std::string(self.data(), static_cast<std::size_t>(length));
}

}  // namespace

std::expected<std::set<FileId>, std::string> running_files(const RunningCheck& check) {
    const fs::path& proc = check.proc;
    const auto own = own_pid_in(proc);
    if (!own) return std::unexpected(own.error());
    const std::string& own_pid = *own;

    std::set<FileId> running;
    std::error_code ec;
    for (auto it = fs::directory_iterator(proc, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const auto pid = it->path().filename().string();
        if (pid.empty() || pid.front() < '0' || pid.front() > '9') continue;
        if (check.who == RunningCheck::all_but_this_process && pid == own_pid) continue;
        if (read_process(it->path(), running) != View::empty) continue;
        // Its first thread has ended while others run: the threads share one address space, so
        // any that still runs shows it.
        std::error_code task_ec;
        for (auto task = fs::directory_iterator(it->path() / "task", task_ec);
             !task_ec && task != fs::directory_iterator(); task.increment(task_ec)) {
            const auto tid = task->path().filename().string();
            if (tid != pid && read_process(proc / tid, running) == View::listed) break;
        }
    }
    if (ec) return proc_file_unreadable(proc, ec.value());
    return running;
}

std::expected<std::vector<ProgramProcess>, std::string> processes_running(const std::set<FileId>& programs,
                                                                          const RunningCheck& check) {
    const auto own = own_pid_in(check.proc);
    if (!own) return std::unexpected(own.error());
    std::vector<ProgramProcess> found;
    std::error_code ec;
    for (auto it = fs::directory_iterator(check.proc, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const auto name = it->path().filename().string();
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
        if (check.who == RunningCheck::all_but_this_process && name == *own) continue;
        struct stat st {};
        if (::stat((it->path() / "exe").c_str(), &st) != 0 || !programs.contains({st.st_dev, st.st_ino}))
            continue;
        std::ifstream cmdline(it->path() / "cmdline", std::ios::binary);
        std::vector<std::string> arguments;
        for (std::string argument; std::getline(cmdline, argument, '\0');)
            arguments.push_back(std::move(argument));
        if (!cmdline.eof()) continue;  // ended meanwhile
        if (!arguments.empty()) arguments.erase(arguments.begin());
        found.push_back({pid, std::move(arguments)});
    }
    if (ec) return proc_file_unreadable(check.proc, ec.value());
    std::ranges::sort(found, {}, &ProgramProcess::pid);
    return found;
}

bool signals_reach(const RunningCheck& check) {
    const auto own = own_pid_in(check.proc);
    return own && *own == std::to_string(::getpid());
}

std::set<FileId> installation_programs(const fs::path& root) {
    std::set<FileId> programs;
    std::error_code ec;
    for (auto it = fs::directory_iterator(root / kVersionsFolder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (::stat((it->path() / kProgramInTree).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            programs.insert({st.st_dev, st.st_ino});
    }
    return programs;
}

bool installation_marked(const fs::path& root, const std::set<FileId>& except) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(root / kVersionsFolder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const FileHandle bin(
            ::open((it->path() / kProgramFolder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        const std::string program(kProgramFile);
        if (!bin || ::fstatat(bin.get(), program.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            except.contains({st.st_dev, st.st_ino})) {
            continue;
        }
        const auto mark = program_mark_held(bin.get(), program.c_str());
        if (mark && mark->state == MarkTest::held) return true;
    }
    return false;
}

std::string signal_quit_text(const std::vector<pid_t>& pids) {
    return fmt::format("« kill {} » (SIGTERM) la ferme en ordre", fmt::join(pids, " "));
}

std::string how_to_quit(const InstallLayout& layout) {
    std::vector<pid_t> pids;
    if (const auto processes = processes_running(installation_programs(layout.root));
        processes && signals_reach()) {
        for (const auto& process : *processes) pids.push_back(process.pid);
    }
    return fmt::format(
        "« Quitter Zorvik Fichiers » dans le menu de son icône ou de son lanceur, ou {} --quit{}",
        shell_quoted(stable_program_path(layout).string()),
        pids.empty() ? std::string() : " ; hors de sa session, " + signal_quit_text(pids));
}

std::expected<bool, WalkFailure> runs_from(int dir, const std::string& name, const std::set<FileId>& running,
                                           MapsDevices& maps_devices, const MountPlace& tree,
                                           UntoldMarks* untold) {
    using Kind = WalkFailure::Kind;
    // Whether the regular file `file` of the folder open as `folder`, `size` bytes, is one that runs.
    const auto runs = [&](int folder, const std::string& file, FileId id, std::uint64_t size) {
        if (running.contains(id)) return true;
        const auto shown = maps_devices.of(id.device, folder, file, id.inode, size);
        return shown && *shown != id.device && running.contains({*shown, id.inode});
    };
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(WalkFailure{Kind::opening, errno, name});
    }
    if (!S_ISDIR(st.st_mode))
        return S_ISREG(st.st_mode) && runs(dir, name, FileId::of(st), static_cast<std::uint64_t>(st.st_size));
    struct Level {
        FileHandle folder;
        std::string path;
        std::vector<std::string> folders;  // still to walk
    };
    std::vector<Level> levels;
    // Goes into the folder `sub` of the deepest level (or of `dir`); true when a file there runs.
    const auto enter = [&](const std::string& sub) -> std::expected<bool, WalkFailure> {
        const int parent = levels.empty() ? dir : levels.back().folder.get();
        std::string path = levels.empty() ? sub : levels.back().path + "/" + sub;
        FileHandle folder = open_dir_at(parent, sub.c_str());
        if (!folder) {
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return false;  // no longer a folder
            return std::unexpected(WalkFailure{Kind::opening, errno, std::move(path)});
        }
        const auto place = mount_place_at(folder.get(), "");
        if (!place) return std::unexpected(WalkFailure{Kind::opening, errno, std::move(path)});
        if (!same_mount(*place, tree))
            return std::unexpected(WalkFailure{Kind::mount_point, 0, std::move(path)});
        auto entries = entries_of(folder.get());
        if (!entries) return std::unexpected(WalkFailure{Kind::listing, entries.error(), std::move(path)});
        Level level{std::move(folder), std::move(path), {}};
        for (const auto& entry : *entries) {
            if (entry.metadata.is_dir()) {
                level.folders.push_back(entry.name);
                continue;
            }
            // A file mounted over a file of the tree.
            const auto file_place = mount_place_at(level.folder.get(), entry.name.c_str());
            if (file_place && !same_mount_for_a_file(*file_place, tree))
                return std::unexpected(WalkFailure{Kind::mount_point, 0, level.path + "/" + entry.name});
            if (!entry.metadata.is_file()) continue;
            if (sub == kProgramFolder && entry.name == kInstallCommandFile) continue;
            if (runs(level.folder.get(), entry.name, entry.metadata.id(), entry.metadata.size)) return true;
            if (sub == kProgramFolder && entry.name == kProgramFile) {
                const auto mark = program_mark_held(level.folder.get(), entry.name.c_str());
                const auto program = level.path + "/" + entry.name;
                if (!mark) return std::unexpected(WalkFailure{Kind::program, mark.error(), program});
                if (mark->state == MarkTest::held) return true;
                if (mark->state == MarkTest::untold && untold) {
                    untold->insert(
                        fmt::format("la marque du programme « {} » ne peut pas être lue ici ({}) : seuls les "
                                    "programmes que "
                                    "montre /proc comptent",
                                    shown_name(program), sync::os_error_text(mark->code)));
                }
            }
        }
        levels.push_back(std::move(level));
        return false;
    };
    for (auto found = enter(name);;) {
        if (!found || *found) return found;
        while (!levels.empty() && levels.back().folders.empty()) levels.pop_back();
        if (levels.empty()) return false;
        const std::string sub = std::move(levels.back().folders.back());
        levels.back().folders.pop_back();
        found = enter(sub);
    }
}

}  // namespace zorvik::app
