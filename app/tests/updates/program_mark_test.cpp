// The mark a program takes at its start, as the program's stand-in takes it (the same call): it
// lies above the standard streams, which a program started without them keeps closed, and one that
// cannot be taken is said in a sentence of its own.

#include "app/updates/program_mark.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "install_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zorvik::app {
namespace {

namespace fs = std::filesystem;

// A program started without stdin, or without any standard stream, holds its mark on a
// descriptor above 2, and those streams stay closed: its executable never stands in for one.
TEST(ProgramMark, TheMarkLiesAboveTheStandardStreams) {
    zorvik::testing::TempDir tmp;
    const auto program = tmp.path() / "zorvik-fichiers";
    fs::copy_file(ZORVIK_LATE_MARK, program);
    const sync::FileHandle folder(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    for (const auto& closed : {std::set<int>{0}, std::set<int>{0, 1, 2}}) {
        SCOPED_TRACE(closed.size() == 1 ? "without stdin" : "without any standard stream");
        const auto running = testing::RunningProgram::of(program, {"0"}, closed);
        ASSERT_TRUE(running.started());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (program_mark_held(folder.get(), "zorvik-fichiers") != MarkTest{MarkTest::held}) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no mark";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const fs::path fds = "/proc/" + std::to_string(running.pid()) + "/fd";
        std::set<int> on_the_program;
        for (const auto& entry : fs::directory_iterator(fds)) {
            std::error_code ec;
            if (fs::read_symlink(entry.path(), ec) == program) on_the_program.insert(std::stoi(entry.path().filename()));
        }
        ASSERT_EQ(on_the_program.size(), 1u);
        EXPECT_GT(*on_the_program.begin(), 2);
        for (const int fd : closed) EXPECT_FALSE(fs::exists(fs::symlink_status(fds / std::to_string(fd)))) << fd;
    }
}

// A program that may run its file but not read it (as a user without privileges) cannot take the
// mark: it says so, with the system's cause.
TEST(ProgramMark, AMarkThatCannotBeTakenIsSaid) {
    zorvik::testing::TempDir tmp;
    const auto program = tmp.path() / "zorvik-fichiers";
    fs::copy_file(ZORVIK_LATE_MARK, program);
    std::vector<std::string> args;
    if (::geteuid() == 0) {
        args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        fs::permissions(tmp.path(), static_cast<fs::perms>(0755));
        fs::permissions(program, static_cast<fs::perms>(0711));
    } else {
        fs::permissions(program, static_cast<fs::perms>(0111));
    }
    args.push_back(program.string());
    EXPECT_EQ(testing::run_command(args, {}, tmp.path() / "sortie"),
              (testing::CommandOutcome{
                  1, "", "le programme n’a pas pu marquer son fichier : Permission denied (os error 13)\n"}));
}

}  // namespace
}  // namespace zorvik::app
