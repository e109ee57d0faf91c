#pragma once

// A disk for tests that passes every call that goes through `sync::Disk` on to the system's own,
// except the n-th call of one kind, which fails; with a name, the n-th of those calls that name
// that file, so that a test keeps failing the same step however many calls the code makes before:
//
//   zorvik::testing::FailingDisk failing({.call = DiskCall::Rename, .nth = 2, .error = EXDEV});
//   FailingDisk at_entry({.call = DiskCall::Rename, .name = "quebec.zorvik.fichiers.desktop"});
//   zorvik::sync::ScopedDisk in_use(failing);   // the calls of `Disk` now go through it
//
// A name matches a path whose last component is that name; a name ending in "*", one whose last
// component begins with the rest; a name holding a "/", a path that ends with it. A rename
// (renameat or renameat2) matches by either of its names, a write or a sync by the file its
// descriptor has open, an open by the path it opens, its folder's included (an open of "." in a
// folder names that folder).
// A short write writes the first half of what it is given and answers that count; every write
// after it fails with ENOSPC, as on a disk that has just filled up.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "sync/root/disk.hpp"

namespace zorvik::testing {

enum class DiskCall { Write, Sync, Rename, Open, Unlink };

struct DiskFault {
    DiskCall call = DiskCall::Write;
    int nth = 1;  // 1 for the first call of that kind (that names `name`, when given)
    int error = EIO;
    bool short_write = false;
    std::string name = {};  // empty: every call of that kind counts
};

class FailingDisk final : public sync::Disk {
  public:
    explicit FailingDisk(DiskFault fault) : fault_(std::move(fault)) {}

    ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) override {
        if (strikes(DiskCall::Write, fd)) {
            if (!fault_.short_write || size < 2) return fail(fault_.error);
            full_ = true;
            return sync::system_disk().pwrite(fd, data, size / 2, offset);
        }
        if (full_) return fail(ENOSPC);
        return sync::system_disk().pwrite(fd, data, size, offset);
    }
    int fdatasync(int fd) override {
        if (strikes(DiskCall::Sync, fd)) return static_cast<int>(fail(fault_.error));
        return sync::system_disk().fdatasync(fd);
    }
    int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
        if (strikes(DiskCall::Rename, from, to)) return static_cast<int>(fail(fault_.error));
        return sync::system_disk().renameat(from_dir, from, to_dir, to);
    }
    int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
        if (strikes(DiskCall::Rename, from, to)) return static_cast<int>(fail(fault_.error));
        return sync::system_disk().renameat2(from_dir, from, to_dir, to, flags);
    }
    int openat(int dir, const char* name, int flags) override {
        if (strikes_open(dir, name)) return static_cast<int>(fail(fault_.error));
        return sync::system_disk().openat(dir, name, flags);
    }
    int unlinkat(int dir, const char* name, int flags) override {
        if (strikes(DiskCall::Unlink, name)) return static_cast<int>(fail(fault_.error));
        return sync::system_disk().unlinkat(dir, name, flags);
    }

    // How many calls of one kind reached the disk so far, the failed one included.
    int calls(DiskCall call) const { return counts_[static_cast<std::size_t>(call)].load(); }

  private:
    bool strikes(DiskCall call, std::string_view path = {}, std::string_view other = {}) {
        const int n = ++counts_[static_cast<std::size_t>(call)];
        if (call != fault_.call) return false;
        if (fault_.name.empty()) return n == fault_.nth;
        if (!names(path) && !names(other)) return false;
        return ++named_ == fault_.nth;
    }
    bool strikes(DiskCall call, int fd) {
        if (fault_.name.empty() || call != fault_.call) return strikes(call);
        return strikes(call, path_of(fd));
    }
    bool strikes_open(int dir, std::string_view name) {
        if (fault_.name.empty() || fault_.call != DiskCall::Open || name.starts_with('/') || dir == AT_FDCWD)
            return strikes(DiskCall::Open, name);
        const std::string folder = path_of(dir);
        return strikes(DiskCall::Open, name == "." ? folder : folder + "/" + std::string(name));
    }
    // The path that the descriptor `fd` has open; empty when it cannot be told.
    static std::string path_of(int fd) {
        std::string path(4096, '\0');
        const ssize_t length =
            ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path.data(), path.size());
        path.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
        return path;
    }
    // Whether `path` names the fault's file (see the top of this file).
    bool names(std::string_view path) const {
        const std::string_view name = fault_.name;
        if (path.empty()) return false;
        if (name.find('/') != std::string_view::npos) return path.ends_with(name);
        const auto slash = path.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (name.ends_with('*')) return last.starts_with(name.substr(0, name.size() - 1));
        return last == name;
    }
    static ssize_t fail(int error) {
        errno = error;
        return -1;
    }

    DiskFault fault_;
    std::array<std::atomic<int>, 5> counts_{};
    std::atomic<int> named_{0};
    std::atomic<bool> full_{false};
};

}  // namespace zorvik::testing
