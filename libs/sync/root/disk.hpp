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
// statement. The decorators' base (ForwardingDisk) and a file system without renameat2's flags
// (NoRenameFlags, as NFS) are here, beside the seam: the test build's install command works on
// the latter when asked, as the tests do.

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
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

// A disk that passes every call on to `next`: the base of the decorators that watch or fail some
// calls and leave the others to the disk they decorate (the system's, or another decorator).
class ForwardingDisk : public Disk {
  public:
    explicit ForwardingDisk(Disk& next) : next_(next) {}

    ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) override {
        return next_.pwrite(fd, data, size, offset);
    }
    int fdatasync(int fd) override { return next_.fdatasync(fd); }
    int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
        return next_.renameat(from_dir, from, to_dir, to);
    }
    int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
        return next_.renameat2(from_dir, from, to_dir, to, flags);
    }
    int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override {
        return next_.linkat(from_dir, from, to_dir, to, flags);
    }
    int openat(int dir, const char* name, int flags) override { return next_.openat(dir, name, flags); }
    int unlinkat(int dir, const char* name, int flags) override { return next_.unlinkat(dir, name, flags); }
    int fchmod(int fd, mode_t mode) override { return next_.fchmod(fd, mode); }
    int flock(int fd, int operation) override { return next_.flock(fd, operation); }
    int test_lock(int fd, struct flock& lock) override { return next_.test_lock(fd, lock); }

  protected:
    Disk& next() { return next_; }

  private:
    Disk& next_;
};

// A disk whose file system has no flags for renameat2: every call with one fails with `error`
// (EINVAL as on NFS; ENOSYS or EOPNOTSUPP as elsewhere), the others go on to `next`. For the tests,
// and for the test build's install command working as on NFS.
class NoRenameFlags final : public ForwardingDisk {
  public:
    explicit NoRenameFlags(int error = EINVAL, Disk& next = system_disk())
        : ForwardingDisk(next), error_(error) {}
    int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override;

  private:
    int error_;
};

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
