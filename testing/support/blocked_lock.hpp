#pragma once

// The kernel's sign that a process waits for a lock on a file that another open holds: a
// blocked request ("->") of that process (this one unless told) on the file's inode in
// /proc/locks. Tests wait for it before they check what must not happen while the lock is held.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace zorvik::testing {

inline bool lock_request_blocked(const std::filesystem::path& file, pid_t process = ::getpid()) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino);
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: -> FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"
        std::istringstream fields(line);
        std::string ordinal, arrow, kind, mode, access, pid, device;
        fields >> ordinal >> arrow >> kind >> mode >> access >> pid >> device;
        if (arrow == "->" && kind == "FLOCK" && pid == std::to_string(process) && device.ends_with(inode)) {
            return true;
        }
    }
    return false;
}

// Waits until a lock request on `file` is blocked; false after a minute without one.
inline bool wait_for_blocked_lock_request(const std::filesystem::path& file, pid_t process = ::getpid()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!lock_request_blocked(file, process)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace zorvik::testing
