#pragma once

// A disk for tests that passes every call that goes through `sync::Disk` on to the system's own,
// except the n-th call of one kind, which fails:
//
//   zorvik::testing::FailingDisk failing({.call = DiskCall::Rename, .nth = 2, .error = EXDEV});
//   zorvik::sync::ScopedDisk in_use(failing);   // the calls of `Disk` now go through it
//
// A short write writes the first half of what it is given and answers that count; every write
// after it fails with ENOSPC, as on a disk that has just filled up.

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>

#include "sync/root/disk.hpp"

namespace zorvik::testing {

enum class DiskCall { Write, Sync, Rename, Open, Unlink };

struct DiskFault {
    DiskCall call = DiskCall::Write;
    int nth = 1;  // 1 for the first call of that kind
    int error = EIO;
    bool short_write = false;
};

class FailingDisk final : public sync::Disk {
  public:
    explicit FailingDisk(DiskFault fault) : fault_(fault) {}

    ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) override {
        if (strikes(DiskCall::Write)) {
            if (!fault_.short_write || size < 2) return fail(fault_.error);
            full_ = true;
            return sync::system_disk().pwrite(fd, data, size / 2, offset);
        }
        if (full_) return fail(ENOSPC);
        return sync::system_disk().pwrite(fd, data, size, offset);
    }
    int fdatasync(int fd) override {
        if (strikes(DiskCall::Sync)) return static_cast<int>(fail(fault_.error));
        return sync::system_disk().fdatasync(fd);
    }
    int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
        if (strikes(DiskCall::Rename)) return static_cast<int>(fail(fault_.error));
        return sync::system_disk().renameat(from_dir, from, to_dir, to);
    }
    int openat(int dir, const char* name, int flags) override {
        if (strikes(DiskCall::Open)) return static_cast<int>(fail(fault_.error));
        return sync::system_disk().openat(dir, name, flags);
    }
    int unlinkat(int dir, const char* name, int flags) override {
        if (strikes(DiskCall::Unlink)) return static_cast<int>(fail(fault_.error));
        return sync::system_disk().unlinkat(dir, name, flags);
    }

    // How many calls of one kind reached the disk so far, the failed one included.
    int calls(DiskCall call) const { return counts_[static_cast<std::size_t>(call)].load(); }

  private:
    bool strikes(DiskCall call) {
        const int n = ++counts_[static_cast<std::size_t>(call)];
        return call == fault_.call && n == fault_.nth;
    }
    static ssize_t fail(int error) {
        errno = error;
        return -1;
    }

    DiskFault fault_;
    std::array<std::atomic<int>, 5> counts_{};
    std::atomic<bool> full_{false};
};

}  // namespace zorvik::testing
