#pragma once

// The calling thread in a mount namespace of its own, for tests that mount (a file system of their
// own, a bind mount, an overlay) without touching the machine's mounts.

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sync/root/io.hpp"

namespace zorvik::testing {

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
    bool mount_tmpfs(const std::filesystem::path& at, std::string_view size = "1m") {
        const std::string options = fmt::format("size={}", size);
        return done(at, ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()));
    }
    bool bind(const std::filesystem::path& from, const std::filesystem::path& at) {
        return done(at, ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr));
    }
    // An overlay at `at` over the folder `lower`, its changes and its work folder in `changes`,
    // without inode numbers of its own (xino=off), as a container's home folder may be: with its
    // layers on two file systems, stat gives a file there a device of its layer's while
    // /proc/PID/maps gives the overlay's.
    bool mount_overlay(const std::filesystem::path& lower, const std::filesystem::path& changes,
                       const std::filesystem::path& at) {
        std::filesystem::create_directories(changes / "dessus");
        std::filesystem::create_directories(changes / "travail");
        std::filesystem::create_directories(at);
        const std::string options =
            fmt::format("lowerdir={},upperdir={},workdir={},xino=off", lower.string(),
                        (changes / "dessus").string(), (changes / "travail").string());
        return done(at, ::mount("overlay", at.c_str(), "overlay", 0, options.c_str()));
    }
    bool unmount_all() {
        bool all = true;
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
            all = ::umount2(it->c_str(), 0) == 0 && all;
        mounted_.clear();
        return all;
    }

  private:
    bool done(const std::filesystem::path& at, int status) {
        if (status != 0) return false;
        mounted_.push_back(at);
        return true;
    }

    sync::FileHandle first_;
    bool unshared_ = false;
    int error_ = 0;
    std::vector<std::filesystem::path> mounted_;
};

}  // namespace zorvik::testing
