#pragma once

// A disk for tests that bounds the descriptors a walk holds: before each open that goes through
// `sync::Disk`, it counts the descriptors the process has open, and keeps the most it saw. Meant
// for a child process (run_in_child), where no other thread opens anything meanwhile:
//
//   DescriptorPeak peak;
//   const std::size_t before = open_descriptors();
//   { const sync::ScopedDisk in_use(peak); /* the walk */ }
//   peak.most() - before;   // the most the walk held at once, besides the one it was opening

#include <dirent.h>

#include <algorithm>
#include <cstddef>

#include "sync_support/failing_disk.hpp"

namespace zorvik::testing {

// How many descriptors the process has open (those of /proc/self/fd, less the listing's own).
inline std::size_t open_descriptors() {
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) return 0;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(listing);
    return count > 0 ? count - 1 : 0;
}

class DescriptorPeak final : public ForwardingDisk {
  public:
    explicit DescriptorPeak(sync::Disk& next = sync::system_disk()) : ForwardingDisk(next) {}

    int openat(int dir, const char* name, int flags) override {
        most_ = std::max(most_, open_descriptors());
        return next().openat(dir, name, flags);
    }
    std::size_t most() const { return most_; }

  private:
    std::size_t most_ = 0;
};

}  // namespace zorvik::testing
