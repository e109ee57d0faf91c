#pragma once

// The system calls that write inside a sync root: writing a file's data, making it durable and
// renaming. Every such call of the sync library goes through the one `Disk` in use, so that a
// test can put a decorator in its place that fails the n-th call (EIO, ENOSPC, EXDEV, a short
// write) and drive each failure branch of downloads, quarantine moves, conflict copies and
// moves, the way the store's tests fail the n-th statement.

#include <sys/types.h>

#include <cstddef>

namespace zorvik::sync {

class Disk {
  public:
    virtual ~Disk() = default;
    // As pwrite(2), fdatasync(2) and renameat(2): on failure -1 with errno set.
    virtual ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) = 0;
    virtual int fdatasync(int fd) = 0;
    virtual int renameat(int from_dir, const char* from, int to_dir, const char* to) = 0;
};

// The disk in use: the system's own, unless a test put another in its place.
Disk& disk();

// The system's own disk, for decorators to pass calls on to.
Disk& system_disk();

// Puts `replacement` in use for the object's lifetime, then restores the previous one. For
// tests, while no other thread works on a sync root.
class ScopedDisk {
  public:
    explicit ScopedDisk(Disk& replacement);
    ~ScopedDisk();
    ScopedDisk(const ScopedDisk&) = delete;
    ScopedDisk& operator=(const ScopedDisk&) = delete;

  private:
    Disk* previous_;
};

}  // namespace zorvik::sync
