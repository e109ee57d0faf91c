// The scan of what the user's programs run, and of a version folder for those files (see
// running_programs.hpp).

#include "app/updates/running_programs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace zorvik::app {

namespace fs = std::filesystem;
using sync::FileHandle;

std::set<FileId> running_files(RunningCheck check) {
    std::set<FileId> running;
    const std::string own_pid = std::to_string(::getpid());
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const auto pid = it->path().filename().string();
        if (pid.empty() || pid.front() < '0' || pid.front() > '9') continue;
        if (check == RunningCheck::all_but_this_process && pid == own_pid) continue;
        struct stat st {};
        if (::stat((it->path() / "exe").c_str(), &st) == 0) running.insert({st.st_dev, st.st_ino});
        std::ifstream maps(it->path() / "maps");
        std::string line;
        while (std::getline(maps, line)) {
            // start-end perms offset major:minor inode path
            unsigned major = 0;
            unsigned minor = 0;
            unsigned long long inode = 0;
            if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3 && inode != 0)
                running.insert({makedev(major, minor), static_cast<ino_t>(inode)});
        }
    }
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
        if (!same_mount(*place, tree)) return std::unexpected(WalkFailure{Kind::mount_point, 0, std::move(path)});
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
            if (entry.metadata.is_file() && running.contains({static_cast<dev_t>(entry.metadata.device),
                                                              static_cast<ino_t>(entry.metadata.inode)})) {
                return true;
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
