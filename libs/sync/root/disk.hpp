#pragma once

// The system calls that write inside a sync root: writing a file's data, making it durable,
// renaming and linking; those of the walks that take a tree apart (the installer's, the
// quarantine's): opening a folder, giving it its owner's bits and removing a name; opening a file
// to read (open_file_to_read); and the locks: the one a writer takes on the file it writes (flock),
// and the test of a running program's mark (flock, and the query of a lock of an open file
// description), which a file system without a lock service refuses. Every such call goes through
// the one `Disk` in use, so that a test can put a decorator in its place that fails the n-th call
// (EIO, ENOSPC, EXDEV, EMFILE, a short write, ENOLCK) and drive each failure branch of downloads,
// quarantine moves, conflict copies, moves and removals, the way the store's tests fail the n-th
// statement.

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>

namespace zorvik::sync {

class Disk {
  public:
    virtual ~Disk() = default;
    // As pwrite(2), fdatasync(2), renameat(2), renameat2(2), linkat(2), openat(2) without
    // O_CREAT, unlinkat(2), fchmod(2), flock(2) and fcntl(fd, F_OFD_GETLK, &lock) (test_lock): on
    // failure -1 with errno set; fchmod also takes a descriptor opened as a path only (O_PATH),
    // through its /proc/self/fd link, which leads to that very file whatever stands at its name.
    // Each is the system's call; a decorator overrides those it watches or fails and leaves the
    // others to the system.
    virtual ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset);
    virtual int fdatasync(int fd);
    virtual int renameat(int from_dir, const char* from, int to_dir, const char* to);
    virtual int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
    virtual int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
    virtual int openat(int dir, const char* name, int flags);
    virtual int unlinkat(int dir, const char* name, int flags);
    virtual int fchmod(int fd, mode_t mode);
    virtual int flock(int fd, int operation);
    virtual int test_lock(int fd, struct flock& lock);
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
