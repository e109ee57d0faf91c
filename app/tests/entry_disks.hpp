#pragma once

// Disks for the tests of the desktop entries' writers and of a program's mark: one whose file
// system has no lock service, one on which a clean-up of what killed writers left runs at the
// writer's worst moments, and one on which a user's editor saves at chosen moments.

#include <sys/file.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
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

// A disk on which `save` (a user's editor saving at the entry) runs just after chosen calls of the
// writer: the n-th sync of its file, the n-th rename (renameat or renameat2, counted together,
// whether they succeed or not), the n-th opening of the entry named `entry`. Where `flags` is
// false, the file system has no flags for renameat2 (NFS): each such call fails with EINVAL.
class SavingDisk final : public sync::Disk {
  public:
    enum class Call { sync, rename, open };
    struct Moment {
        Call call;
        int nth;
        auto operator<=>(const Moment&) const = default;
    };
    SavingDisk(std::string entry, std::function<void()> save, std::set<Moment> after, bool flags = true)
        : entry_(std::move(entry)), save_(std::move(save)), after_(std::move(after)), flags_(flags) {}
    int fdatasync(int fd) override {
        const int rc = sync::system_disk().fdatasync(fd);
        return done(Call::sync, rc);
    }
    int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
        return done(Call::rename, sync::system_disk().renameat(from_dir, from, to_dir, to));
    }
    int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
        if (!flags_ && flags != 0) {
            done(Call::rename, 0);
            errno = EINVAL;
            return -1;
        }
        return done(Call::rename, sync::system_disk().renameat2(from_dir, from, to_dir, to, flags));
    }
    int openat(int dir, const char* name, int flags) override {
        const int fd = sync::system_disk().openat(dir, name, flags);
        if (std::filesystem::path(name).filename() != entry_) return fd;
        return done(Call::open, fd);
    }

  private:
    // Counts the call, and saves when it is one of the chosen; answers `rc` with the call's errno.
    int done(Call call, int rc) {
        const int code = errno;
        const int nth = ++counts_[static_cast<int>(call)];
        if (after_.contains(Moment{call, nth})) save_();
        errno = code;
        return rc;
    }

    std::string entry_;
    std::function<void()> save_;
    std::set<Moment> after_;
    bool flags_;
    int counts_[3] = {};
};

}  // namespace zorvik::app::testing
