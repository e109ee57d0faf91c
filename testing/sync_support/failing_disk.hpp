#pragma once

// A disk for tests that passes every call that goes through `sync::Disk` on to the system's own,
// except the n-th call of one kind, which fails; with a name, the n-th of those calls that name
// that file, so that a test keeps failing the same step however many calls the code makes before:
//
//   zorvik::testing::FailingDisk failing({.call = DiskCall::Rename, .nth = 2, .error = EXDEV});
//   FailingDisk at_entry({.call = DiskCall::Rename, .name = "quebec.zorvik.fichiers.desktop"});
//   zorvik::sync::ScopedDisk in_use(failing);   // the calls of `Disk` now go through it
//
// A call names a path: an open or an unlink the name it is given, in the folder its descriptor has
// open; a rename (renameat or renameat2) either of its names, each in its folder; a write or a
// sync the file its descriptor has open. An open of "." in a folder, which lists it, names
// "FOLDER/.". A name matches a path whose last component is that name; a name ending in "*", one
// whose last component begins with the rest; a name holding a "/", a path that ends with it from
// a "/" on: "0.1.0/bin" names the folder's opening, "0.1.0/bin/." its listing, and
// "0.2.0/bin/zorvik-fichiers" that file of version 0.2.0 alone.
// A short write writes the first half of what it is given and answers that count; every write
// after it fails with ENOSPC, as on a disk that has just filled up.
// With `before`, the call does not fail: `before` runs just before it, once, and the call then goes
// to the system, so that a test can change the tree at that very step (swap a folder for a link):
//
//   FailingDisk swap({.call = DiskCall::Open, .name = "a/b", .before = [&] { /* ... */ }});

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <functional>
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
    // Set: runs just before the struck call, which then goes to the system instead of failing.
    std::function<void()> before = {};
};

class FailingDisk final : public sync::Disk {
  public:
    explicit FailingDisk(DiskFault fault) : fault_(std::move(fault)) {}

    ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) override {
        if (strikes(DiskCall::Write, [&] { return names(path_of(fd)); })) {
            if (!fault_.short_write || size < 2) return fail(fault_.error);
            full_ = true;
            return sync::system_disk().pwrite(fd, data, size / 2, offset);
        }
        if (full_) return fail(ENOSPC);
        return sync::system_disk().pwrite(fd, data, size, offset);
    }
    int fdatasync(int fd) override {
        if (strikes(DiskCall::Sync, [&] { return names(path_of(fd)); }))
            return static_cast<int>(fail(fault_.error));
        return sync::system_disk().fdatasync(fd);
    }
    int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
        if (strikes(DiskCall::Rename,
                    [&] { return names(path_at(from_dir, from)) || names(path_at(to_dir, to)); }))
            return static_cast<int>(fail(fault_.error));
        return sync::system_disk().renameat(from_dir, from, to_dir, to);
    }
    int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
        if (strikes(DiskCall::Rename,
                    [&] { return names(path_at(from_dir, from)) || names(path_at(to_dir, to)); }))
            return static_cast<int>(fail(fault_.error));
        return sync::system_disk().renameat2(from_dir, from, to_dir, to, flags);
    }
    int openat(int dir, const char* name, int flags) override {
        if (strikes(DiskCall::Open, [&] { return names(path_at(dir, name)); }))
            return static_cast<int>(fail(fault_.error));
        return sync::system_disk().openat(dir, name, flags);
    }
    int unlinkat(int dir, const char* name, int flags) override {
        if (strikes(DiskCall::Unlink, [&] { return names(path_at(dir, name)); }))
            return static_cast<int>(fail(fault_.error));
        return sync::system_disk().unlinkat(dir, name, flags);
    }

    // How many calls of one kind reached the disk so far, the failed one included.
    int calls(DiskCall call) const { return counts_[static_cast<std::size_t>(call)].load(); }

  private:
    // Counts a call of the kind `call`; whether it fails. `named` tells whether it names the
    // fault's file, asked only when the fault has a name and is of that kind.
    template <class Named>
    bool strikes(DiskCall call, Named named) {
        const int n = ++counts_[static_cast<std::size_t>(call)];
        if (call != fault_.call) return false;
        const bool struck = fault_.name.empty() ? n == fault_.nth : named() && ++named_ == fault_.nth;
        if (!struck || !fault_.before) return struck;
        fault_.before();
        return false;
    }
    // The path that `name` in the folder open as `dir` names: the name itself when it is absolute
    // or relative to the working folder, else the folder's path and the name.
    static std::string path_at(int dir, std::string_view name) {
        if (name.starts_with('/') || dir == AT_FDCWD) return std::string(name);
        return path_of(dir) + "/" + std::string(name);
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
        if (name.find('/') != std::string_view::npos)
            return path == name || (path.ends_with(name) && path[path.size() - name.size() - 1] == '/');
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

// A disk whose file system has no flags for renameat2 (NFS): every call with one fails with
// EINVAL, and the rest is the system's.
class NoRenameFlags final : public sync::Disk {
  public:
    int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
        if (flags != 0) {
            errno = EINVAL;
            return -1;
        }
        return sync::system_disk().renameat2(from_dir, from, to_dir, to, flags);
    }
};

}  // namespace zorvik::testing
