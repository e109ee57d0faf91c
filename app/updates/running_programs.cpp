// The scan of what the user's programs run, and of a version folder for those files and for the
// mark of its program (see running_programs.hpp).

#include "app/updates/running_programs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

#include "app/updates/install_common.hpp"
#include "app/updates/install_layout.hpp"
#include "app/updates/program_lock.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;
using sync::FileHandle;

namespace {

constexpr long kProcfsMagic = 0x9fa0;  // PROC_SUPER_MAGIC

// The program of a version, as a folder name and a file name: "bin", "zorvik-fichiers".
constexpr std::string_view kProgramFolder = kProgramInTree.substr(0, kProgramInTree.find('/'));
constexpr std::string_view kProgramFile = kProgramInTree.substr(kProgramInTree.find('/') + 1);

std::unexpected<std::string> unknowable(const std::string& why) {
    return std::unexpected("les programmes en cours d’exécution ne peuvent pas être connus : " + why);
}
std::unexpected<std::string> unreadable(const fs::path& path, int code) {
    return unknowable(
        fmt::format("« {} » n’a pas pu être lu : {}", shown_name(path.string()), sync::os_error_text(code)));
}

// What a process's folder of /proc showed of it.
enum class View { unreadable, empty, listed };

// Adds what the process of `folder` (/proc/ID) runs to `running`: its executable, and each file
// it maps, by the identity in its maps and by the one stat gives through map_files; each file
// once, for a process maps hundreds of regions of a few files.
View read_process(const fs::path& folder, std::set<FileId>& running) {
    struct stat st {};
    if (::stat((folder / "exe").c_str(), &st) == 0) running.insert({st.st_dev, st.st_ino});
    std::ifstream maps(folder / "maps");
    if (!maps) return View::unreadable;
    const std::string map_files = (folder / "map_files" / "").string();
    std::set<FileId> seen;
    View view = View::empty;
    for (std::string line; std::getline(maps, line);) {
        view = View::listed;
        // start-end perms offset major:minor inode path
        std::array<char, 64> range{};
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line.c_str(), "%63s %*s %*s %x:%x %llu", range.data(), &major, &minor, &inode) != 4 ||
            inode == 0) {
            continue;
        }
        const FileId mapped{makedev(major, minor), static_cast<ino_t>(inode)};
        if (!seen.insert(mapped).second) continue;
        running.insert(mapped);
        if (::stat((map_files + range.data()).c_str(), &st) == 0) running.insert({st.st_dev, st.st_ino});
    }
    return view;
}

}  // namespace

std::expected<std::set<FileId>, std::string> running_files(const RunningCheck& check) {
    const fs::path& proc = check.proc;
    struct statfs fs_info {};
    if (::statfs(proc.c_str(), &fs_info) != 0) return unreadable(proc, errno);
    if (fs_info.f_type != kProcfsMagic) {
        return unknowable(
            fmt::format("« {} » n’est pas le dossier des processus (procfs)", shown_name(proc.string())));
    }
    std::array<char, 32> self{};
    const ssize_t length = ::readlink((proc / "self").c_str(), self.data(), self.size() - 1);
    if (length <= 0) return unreadable(proc / "self", length < 0 ? errno : ENOENT);
    const std::string own_pid(self.data(), static_cast<std::size_t>(length));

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
    if (ec) return unreadable(proc, ec.value());
    return running;
}

std::expected<bool, WalkFailure> runs_from(int dir, const std::string& name, const std::set<FileId>& running,
                                           const MountPlace& tree) {
    using Kind = WalkFailure::Kind;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(WalkFailure{Kind::opening, errno, name});
    }
    if (!S_ISDIR(st.st_mode)) return S_ISREG(st.st_mode) && running.contains({st.st_dev, st.st_ino});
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
            if (running.contains(
                    {static_cast<dev_t>(entry.metadata.device), static_cast<ino_t>(entry.metadata.inode)})) {
                return true;
            }
            if (sub == kProgramFolder && entry.name == kProgramFile) {
                const auto held = program_lock_held(level.folder.get(), entry.name.c_str());
                if (!held)
                    return std::unexpected(
                        WalkFailure{Kind::program, held.error(), level.path + "/" + entry.name});
                if (*held) return true;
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
