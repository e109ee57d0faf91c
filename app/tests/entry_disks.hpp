#pragma once

// Disks for the tests of the desktop entries' writers and of a program's mark: one whose file
// system has no lock service, and one on which a clean-up of what killed writers left runs at the
// writer's worst moments.

#include <sys/file.h>

#include <cerrno>
#include <functional>
#include <utility>

#include "sync/root/disk.hpp"

namespace zorvik::app::testing {

// A disk whose file system has no lock service (an NFS home without it): every flock, and every
// test of a lock, fails.
class NoLockService final : public sync::Disk {
  public:
    int flock(int, int) override {
        errno = ENOLCK;
        return -1;
    }
    int test_lock(int, struct flock&) override {
        errno = ENOLCK;
        return -1;
    }
};

// A disk on which `clean_up` runs at the writer's worst moments: as it locks its file (fresh,
// maybe named already), as it syncs it (written whole) and just before it renames it over the
// entry; where `locks` is false, the file system has no locks. The clean-up's own calls go
// straight to the disk.
class CleaningDisk final : public sync::Disk {
  public:
    CleaningDisk(std::function<void()> clean_up, bool locks)
        : clean_up_(std::move(clean_up)), locks_(locks) {}
    int flock(int fd, int operation) override {
        clean_up();
        if (locks_) return sync::system_disk().flock(fd, operation);
        errno = ENOLCK;
        return -1;
    }
    int fdatasync(int fd) override {
        clean_up();
        return sync::system_disk().fdatasync(fd);
    }
    int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
        clean_up();
        return sync::system_disk().renameat2(from_dir, from, to_dir, to, flags);
    }

  private:
    void clean_up() {
        if (cleaning_) return;
        cleaning_ = true;
        clean_up_();
        cleaning_ = false;
    }

    std::function<void()> clean_up_;
    bool locks_;
    bool cleaning_ = false;
};

}  // namespace zorvik::app::testing
