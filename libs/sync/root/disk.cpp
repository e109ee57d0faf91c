// The system's disk, the slot that holds the disk in use, and a file system without renameat2's
// flags.

#include "sync/root/disk.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat, renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace zorvik::sync {

namespace {

// The system's own calls, as the base class makes them.
class SystemDisk final : public Disk {};

SystemDisk system_disk_instance;
// Points to the disk in use without owning it.
std::atomic<Disk*> current{&system_disk_instance};

}  // namespace

// The leading :: in these methods selects the system's function. Without it the name would find
// the method itself, which would call itself without end.
ssize_t Disk::pwrite(int fd, const void* data, std::size_t size, off_t offset) {
    return ::pwrite(fd, data, size, offset);
}

int Disk::fdatasync(int fd) {
    return ::fdatasync(fd);
}

int Disk::renameat(int from_dir, const char* from, int to_dir, const char* to) {
    return ::renameat(from_dir, from, to_dir, to);
}
int Disk::renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    return ::renameat2(from_dir, from, to_dir, to, flags);
}

int Disk::linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    return ::linkat(from_dir, from, to_dir, to, flags);
}

int Disk::openat(int dir, const char* name, int flags) {
    return ::openat(dir, name, flags);
}

int Disk::unlinkat(int dir, const char* name, int flags) {
    return ::unlinkat(dir, name, flags);
}

int Disk::fchmod(int fd, mode_t mode) {
    // fchmod(2) refuses an O_PATH descriptor, so the open flags decide which call is made.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    if ((flags & O_PATH) == 0) return ::fchmod(fd, mode);
    return ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode);
}

int Disk::flock(int fd, int operation) {
    return ::flock(fd, operation);
}

int Disk::test_lock(int fd, struct flock& lock) {
    // The answer comes back in lock: its type becomes F_UNLCK when nothing conflicts, otherwise it
    // describes a conflicting lock.
    return ::fcntl(fd, F_OFD_GETLK, &lock);
}

int NoRenameFlags::renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    // A call without flags is an ordinary rename, which such a file system does support.
    if (flags != 0) {
        errno = error_;
        return -1;
    }
    return next().renameat2(from_dir, from, to_dir, to, flags);
}

Disk& disk() {
    // Acquire pairs with the release in ScopedDisk, so a thread that sees a replacement also sees
    // it fully built.
    return *current.load(std::memory_order_acquire);
}

Disk& system_disk() {
    return system_disk_instance;
}

// Keeping the replaced pointer lets scopes nest, provided they end in reverse order. The
// replacement must outlive this object.
ScopedDisk::ScopedDisk(Disk& replacement)
    : previous_(current.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedDisk::~ScopedDisk() {
    current.store(previous_, std::memory_order_release);
}

}  // namespace zorvik::sync
