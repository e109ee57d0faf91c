#pragma once

// The user's instance lock: of all the program's instances of one user, in every session of that
// user (a console and a remote desktop, whether they share a session bus or not), one at a time
// syncs the spaces and restores or renews the stored session. It is a lock (flock) on a file beside the
// application's stores, which every session of the user shares; the kernel lets it go when the
// process that holds it ends, however it ends.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "sync/root/io.hpp"

namespace zorvik::app {

inline constexpr std::string_view kInstanceLockFile = "instance.lock";

class InstanceLock {
  public:
    InstanceLock() = default;

    // Opens the lock file in `folder`, creating it; a link there is refused. The descriptor is
    // closed on exec, so that no program this one starts keeps the lock after it has ended. The
    // error is "verrou d’instance : {system text}".
    static std::expected<InstanceLock, std::string> open(const std::filesystem::path& folder);

    // Takes the lock when no other open of the file holds it: true when taken, false when
    // another instance holds it.
    std::expected<bool, std::string> try_take();
    // Waits until the instance that holds the lock lets it go, then takes it.
    std::expected<void, std::string> take();

    bool is_open() const { return file_.valid(); }

  private:
    explicit InstanceLock(sync::FileHandle file) : file_(std::move(file)) {}

    sync::FileHandle file_;
};

}  // namespace zorvik::app
