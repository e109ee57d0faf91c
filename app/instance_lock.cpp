/*
 * Wraps an exclusive file lock in a movable object: open obtains the descriptor, try_take or take
 * then locks it, and each system error becomes one prefixed text.
 */
#include "app/instance_lock.hpp"

#include <fcntl.h>

#include <cstring>

#include <fmt/format.h>

#include "app/lock_file.hpp"

namespace zorvik::app {

namespace {

std::string lock_error(int error) { return fmt::format("verrou d’instance : {}", std::strerror(error)); }

}  // namespace

std::expected<InstanceLock, std::string> InstanceLock::open(const std::filesystem::path& folder) {
    const auto path = folder / kInstanceLockFile;
    auto file = open_lock_file(AT_FDCWD, path.c_str());
    if (!file) return std::unexpected(lock_error(file.error()));
    return InstanceLock(std::move(*file));
}

std::expected<bool, std::string> InstanceLock::try_take() {
    // The false asks not to wait, so a lock held elsewhere is an ordinary false, not an error.
    const auto taken = lock_exclusive(file_.get(), false);
    if (!taken) return std::unexpected(lock_error(taken.error()));
    return *taken;
}

std::expected<void, std::string> InstanceLock::take() {
    // Success carries no value because waiting ends only in the lock or an error.
    if (const auto taken = lock_exclusive(file_.get(), true); !taken)
        return std::unexpected(lock_error(taken.error()));
    return {};
}

}  // namespace zorvik::app
