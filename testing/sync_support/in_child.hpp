#pragma once

// A test's step run in a forked child process: with its own limits (a lowered RLIMIT_NOFILE, as a
// desktop session gives programs), or as an unprivileged user, for whom the system's permission
// checks apply as they do to the user's own programs (root ignores a folder's mode). The child
// answers a text; it never returns into the test framework.

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zorvik::testing {

// The unprivileged user and group that a child runs as (nobody's, on Debian).
inline constexpr uid_t kTestUser = 65534;
inline constexpr gid_t kTestGroup = 65534;

struct ChildRun {
    enum class Outcome { answered, cannot_drop, died };
    Outcome outcome = Outcome::died;
    std::string text;  // the body's answer, or why the child could not become the user, or how it died
};

// How the child runs: as kTestUser, with no supplementary group and no capability left; and with
// a soft limit of open descriptors.
struct ChildSetting {
    bool as_user = false;
    std::optional<rlim_t> open_files;
};

// Whether this process has no effective capability ("CapEff" of /proc/self/status is all zeros).
inline bool no_capability_left() {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string status(16384, '\0');
    const ssize_t got = ::read(fd, status.data(), status.size());
    ::close(fd);
    status.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    const auto at = status.find("CapEff:");
    if (at == std::string::npos) return false;
    const auto value = status.find_first_not_of(" \t", at + 7);
    const auto end = status.find('\n', value);
    return value != std::string::npos &&
           status.substr(value, end - value).find_first_not_of('0') == std::string::npos;
}

// Runs `body` in a forked child set as `setting` says and answers its text. The child ends with
// _exit; `body` must not use the test framework's assertions, only answer what it saw.
inline ChildRun run_in_child(const ChildSetting& setting, const std::function<std::string()>& body) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {ChildRun::Outcome::died, std::strerror(errno)};
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        return {ChildRun::Outcome::died, std::strerror(errno)};
    }
    if (child == 0) {
        ::close(pipe_ends[0]);
        const auto answer = [&](const std::string& text, int status) {
            for (std::size_t at = 0; at < text.size();) {
                const ssize_t wrote = ::write(pipe_ends[1], text.data() + at, text.size() - at);
                if (wrote <= 0) break;
                at += static_cast<std::size_t>(wrote);
            }
            ::_exit(status);
        };
        if (setting.as_user) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kTestGroup, kTestGroup, kTestGroup) != 0 ||
                ::setresuid(kTestUser, kTestUser, kTestUser) != 0) {
                answer(std::string("cannot become an unprivileged user: ") + std::strerror(errno), 3);
            }
            // No capability left, so that the permission checks apply (CAP_DAC_OVERRIDE, CAP_FOWNER).
            if (::geteuid() == 0 || !no_capability_left())
                answer("the unprivileged user still has capabilities: the permission checks would not apply",
                       3);
        }
        if (setting.open_files) {
            struct rlimit limit {};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = *setting.open_files;
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                answer(std::string("setrlimit: ") + std::strerror(errno), 4);
        }
        try {
            answer(body(), 0);
        } catch (const std::exception& e) {
            answer(std::string("exception: ") + e.what(), 4);
        }
    }
    ::close(pipe_ends[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {ChildRun::Outcome::answered, text};
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return {ChildRun::Outcome::cannot_drop, text};
    return {ChildRun::Outcome::died, text.empty() ? "status " + std::to_string(status) : text};
}

// Gives `path` and everything below it (links as themselves) to kTestUser, and makes the folders
// above it that the user needs to reach it searchable by others.
inline void give_to_test_user(const std::filesystem::path& path,
                              const std::filesystem::path& reachable_from) {
    namespace fs = std::filesystem;
    ::lchown(path.c_str(), kTestUser, kTestGroup);
    if (fs::is_directory(fs::symlink_status(path))) {
        for (const auto& entry : fs::recursive_directory_iterator(path))
            ::lchown(entry.path().c_str(), kTestUser, kTestGroup);
    }
    for (fs::path up = path.parent_path(); !up.empty(); up = up.parent_path()) {
        fs::permissions(up, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
        if (up == reachable_from || up == up.root_path()) break;
    }
}

}  // namespace zorvik::testing
