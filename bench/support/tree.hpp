#pragma once

// The test tree of the side-by-side benchmarks: FOLDERS folders "dossier-NNNN" of
// FILES_PER_FOLDER small files "fichier-NNNNN.txt" each, created by a few threads (creating
// 100,000 files is the slow part of a run). Callbacks hear of each folder and each file, for a
// benchmark that mirrors the tree elsewhere (the fake service's side, for instance); a tree
// already on disk can be described to them again without writing anything.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace zorvik::bench {

// Told of each folder once it exists, before its files; what it answers is handed with each of
// the folder's files to `on_file` (the folder's id on a service, say). Both are called from
// several threads at once.
using OnFolder = std::function<std::string(const std::string& name)>;
using OnFile =
    std::function<void(const std::string& folder, const std::string& name, const std::string& content)>;

enum class TreeWrite { Files, CallbacksOnly };

inline void build_tree(const std::filesystem::path& root, int folders, int files_per_folder,
                       const OnFolder& on_folder = {}, const OnFile& on_file = {},
                       TreeWrite write = TreeWrite::Files) {
    const bool local = write == TreeWrite::Files;
    if (local) std::filesystem::create_directories(root);
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    {
        std::vector<std::jthread> builders;
        for (int t = 0; t < 4; ++t) {
            builders.emplace_back([&] {
                char name[64];
                for (int d = next++; d < folders; d = next++) {
                    std::snprintf(name, sizeof name, "dossier-%04d", d);
                    const std::string folder_name = name;
                    const std::filesystem::path folder = root / folder_name;
                    std::error_code error;
                    if (local && !std::filesystem::create_directory(folder, error) && error) failed = true;
                    const std::string token = on_folder ? on_folder(folder_name) : std::string();
                    for (int f = 0; f < files_per_folder; ++f) {
                        std::snprintf(name, sizeof name, "fichier-%05d.txt", f);
                        const std::string content = std::to_string(d * files_per_folder + f) + "\n";
                        if (local) {
                            const int fd =
                                ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                            if (fd < 0 || ::write(fd, content.data(), content.size()) < 0) failed = true;
                            if (fd >= 0) ::close(fd);
                        }
                        if (on_file) on_file(token, name, content);
                    }
                }
            });
        }
    }
    if (failed) die("cannot create the files of the tree");
}

}  // namespace zorvik::bench
