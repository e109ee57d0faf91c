#include "app/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zorvik::app {

namespace {

std::string lock_error(int error) { return fmt::format("verrou d’instance : {}", std::strerror(error)); }

}  // namespace

std::expected<InstanceLock, std::string> InstanceLock::open(const std::filesystem::path& folder) {
    const auto path = folder / kInstanceLockFile;
    sync::FileHandle file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return std::unexpected(lock_error(errno));
    return InstanceLock(std::move(file));
}

std::expected<bool, std::string> InstanceLock::try_take() {
    while (::flock(file_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return std::unexpected(lock_error(errno));
    }
    return true;
}

std::expected<void, std::string> InstanceLock::take() {
    while (::flock(file_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(lock_error(errno));
    }
    return {};
}

}  // namespace zorvik::app
