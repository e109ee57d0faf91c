// The user's instance lock between processes: held by one process until it ends, however it
// ends; never kept by a program that the holder started; never taken through a link.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "app/instance_lock.hpp"
#include "support/blocked_lock.hpp"
#include "support/temp_dir.hpp"

namespace zorvik::app {
namespace {

namespace fs = std::filesystem;

// A child process that takes the lock in `folder`. With `start_program` it then starts a program
// of its own (which inherits every descriptor not closed on exec), reports that program's id and
// ends at once; otherwise it holds the lock until it is killed.
class Holder {
  public:
    Holder(const fs::path& folder, bool start_program) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipe_fds[0]);
            auto lock = InstanceLock::open(folder);
            pid_t report = lock && lock->try_take() == true ? 0 : -1;
            if (report == 0 && start_program) {
                // Closed on exec: its end of file tells that the program runs.
                int exec_fds[2];
                if (::pipe2(exec_fds, O_CLOEXEC) != 0) ::_exit(1);
                report = ::fork();
                if (report == 0) {
                    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
                    ::_exit(127);
                }
                ::close(exec_fds[1]);
                char byte = 0;
                while (::read(exec_fds[0], &byte, 1) < 0 && errno == EINTR) {
                }
            }
            (void)!::write(pipe_fds[1], &report, sizeof report);
            if (!start_program) ::pause();
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        if (::read(pipe_fds[0], &report_, sizeof report_) != sizeof report_) report_ = -1;
        ::close(pipe_fds[0]);
        if (start_program) wait();
    }
    ~Holder() {
        if (report_ > 0) ::kill(report_, SIGKILL);
        kill();
    }

    // The lock was taken (and the program started, when asked).
    bool took() const { return report_ >= 0; }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        wait();
    }

  private:
    void wait() {
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    pid_t report_ = -1;  // the started program's id, 0 without one, -1 on failure
};

TEST(InstanceLock, AnotherProcessHoldsItUntilItIsKilled) {
    zorvik::testing::TempDir tmp;
    Holder holder(tmp.path(), false);
    ASSERT_TRUE(holder.took());

    auto lock = InstanceLock::open(tmp.path());
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->try_take(), false);

    std::atomic<bool> taken{false};
    std::thread waiting([&] {
        EXPECT_TRUE(lock->take());
        taken = true;
    });
    // The kernel holds the request back while the holder lives.
    EXPECT_TRUE(zorvik::testing::wait_for_blocked_lock_request(tmp.path() / kInstanceLockFile));
    EXPECT_FALSE(taken);
    holder.kill();  // no clean-up of its own: the kernel lets the lock go
    waiting.join();
    EXPECT_TRUE(taken);

    auto third = InstanceLock::open(tmp.path());
    ASSERT_TRUE(third);
    EXPECT_EQ(third->try_take(), false);
}

TEST(InstanceLock, AProgramThatTheHolderStartedDoesNotKeepIt) {
    zorvik::testing::TempDir tmp;
    Holder holder(tmp.path(), true);  // has ended; the program it started runs on
    ASSERT_TRUE(holder.took());
    auto lock = InstanceLock::open(tmp.path());
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->try_take(), true);
}

TEST(InstanceLock, ALinkInItsPlaceIsRefused) {
    struct Case {
        const char* name;
        bool target_exists;
    };
    for (const Case c : {Case{"link to a file", true}, Case{"link to nothing", false}}) {
        SCOPED_TRACE(c.name);
        zorvik::testing::TempDir tmp;
        const auto target = tmp.path() / "ailleurs";
        if (c.target_exists) zorvik::testing::write_file(target, "témoin");
        fs::create_directory(tmp.path() / "donnees");
        fs::create_symlink(target, tmp.path() / "donnees" / "instance.lock");
        const auto lock = InstanceLock::open(tmp.path() / "donnees");
        ASSERT_FALSE(lock);
        EXPECT_EQ(lock.error(), "verrou d’instance : Too many levels of symbolic links");
        EXPECT_EQ(fs::exists(target), c.target_exists);
        if (c.target_exists) {
            EXPECT_EQ(zorvik::testing::read_file(target), "témoin");
        }
    }
}

}  // namespace
}  // namespace zorvik::app
