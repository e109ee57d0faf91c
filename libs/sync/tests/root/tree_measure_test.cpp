// The measure of a folder tree: it reads the user's folders made unreadable and gives them their
// mode back, names what another owner's closes, never follows a link nor goes into another mount,
// holds kLevelsHeld levels at most however deep the tree, and comes back up only into the very
// folders it left.

#include "sync/root/tree_measure.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "sync/root/tree_removal.hpp"
#include "sync_support/descriptor_peak.hpp"
#include "sync_support/failing_disk.hpp"
#include "sync_support/in_child.hpp"
#include "sync_support/private_mounts.hpp"
#include "tree_fixture.hpp"

namespace zorvik::sync {
namespace {

namespace fs = std::filesystem;
using zorvik::testing::ChildRun;
using zorvik::testing::write_file;

constexpr std::uint64_t kUnit = 8192;

// What the disk holds for `path` itself, as du counts it (a link as itself).
std::uint64_t blocks_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// What the disk holds for everything below `path`, as du counts it, links not followed.
std::uint64_t below(const fs::path& path) {
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(path)) bytes += blocks_of(entry.path());
    return bytes;
}

class TreeMeasureTest : public tree_testing::TreeFixture {
  protected:
    // Measures `name` of `folder()`: the bytes met, and what could not be read, one per line.
    std::string measure(const std::string& name = "item") {
        const FileHandle dir(::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const auto place = mount_place_at(dir.get(), "");
        if (!place) return std::strerror(errno);
        std::uint64_t bytes = 0;
        std::string unread;
        measure_tree_at(
            dir.get(), name, *place, [&](const Metadata& m) { bytes += m.allocated; },
            [&](const WalkFailure& f) {
                unread += fmt::format("\n{} {} {}", tree_testing::kind_name(f.kind), f.code, f.path);
            });
        return std::to_string(bytes) + unread;
    }
};

// As the user who owns them (root ignores modes): folders made unreadable, unlistable or closed
// (000, 300, 444, 100), the tree's own among them, are read whole and keep their mode; another
// owner's folder counts its own blocks, nothing of what it holds, and is named; a link to the
// user's closed folder is met as itself, never followed, and that folder keeps its mode.
TEST_F(TreeMeasureTest, TheUsersClosedFoldersAreReadAndKeepTheirModeAnotherOwnersIsNamed) {
    const std::map<std::string, std::string> files = {
        {"lecture/f", std::string(kUnit, 'f')},     {"ferme/g", std::string(kUnit, 'g')},
        {"ferme/liste/h", std::string(kUnit, 'h')}, {"ecriture/j", std::string(kUnit, 'j')},
        {"cherche/k", std::string(kUnit, 'k')},     {"autrui/r", std::string(4 * kUnit, 'r')},
    };
    for (const auto& [name, content] : files) {
        fs::create_directories((item() / name).parent_path());
        write_file(item() / name, content);
    }
    fs::create_directories(documents() / "protege");
    write_file(documents() / "protege/l", std::string(16 * kUnit, 'l'));
    fs::create_directory_symlink(documents() / "protege", item() / "lien");
    const std::uint64_t expected = below(item()) - below(item() / "autrui");
    zorvik::testing::give_to_test_user(folder(), tmp_.path());
    zorvik::testing::give_to_test_user(documents(), tmp_.path());
    ASSERT_EQ(::chown((item() / "autrui").c_str(), 0, 0), 0);
    const std::vector<std::pair<std::string, mode_t>> modes = {
        {"ferme/liste", 0444}, {"ferme", 0000},  {"lecture", 0555}, {"ecriture", 0300},
        {"cherche", 0100},     {"autrui", 0700}, {"", 0500},
    };
    for (const auto& [name, mode] : modes) fs::permissions(item() / name, static_cast<fs::perms>(mode));
    fs::permissions(documents() / "protege", static_cast<fs::perms>(0000));

    const ChildRun run =
        zorvik::testing::run_in_child({.as_user = true, .open_files = {}}, [&] { return measure(); });
    if (run.outcome == ChildRun::Outcome::cannot_drop) GTEST_SKIP() << run.text;
    ASSERT_EQ(run.outcome, ChildRun::Outcome::answered) << run.text;
    EXPECT_EQ(run.text, fmt::format("{}\nopening 13 item/autrui", expected));
    for (const auto& [name, mode] : modes)
        EXPECT_EQ(fs::status(item() / name).permissions(), static_cast<fs::perms>(mode)) << name;
    EXPECT_EQ(fs::status(documents() / "protege").permissions(), static_cast<fs::perms>(0000));
}

// A tree far deeper than the descriptors a process may open, a folder beside each level, is measured
// whole, holding kLevelsHeld levels at most.
TEST_F(TreeMeasureTest, ADeepTreeWithAFolderBesideEachLevelIsMeasuredWithinKLevelsHeld) {
    constexpr int kDepth = 1000;
    fs::create_directory(item());
    std::uint64_t expected = 0;
    // Made by descriptors, one level at a time: the deepest path is far longer than a path may be.
    int dir = ::open(item().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    const auto made = [&](int at, const char* name) {
        struct stat st {};
        ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW);
        expected += static_cast<std::uint64_t>(st.st_blocks) * 512;
    };
    for (int level = 0; level < kDepth && dir >= 0; ++level) {
        ASSERT_EQ(::mkdirat(dir, "a", 0755), 0);
        ASSERT_EQ(::mkdirat(dir, "b", 0755), 0);
        const int file = ::openat(dir, "b/f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        ASSERT_EQ(::write(file, "contenu", 7), 7);
        ::close(file);
        made(dir, "a");
        made(dir, "b");
        made(dir, "b/f");
        // The next level is whichever the walk goes into first, so that the other waits at each level.
        const auto entries = entries_of(dir);
        ASSERT_TRUE(entries);
        const std::string next = entries->back().name;
        const int below_it = ::openat(dir, next.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(dir);
        dir = below_it;
    }
    ::close(dir);

    const ChildRun run = zorvik::testing::run_in_child({.as_user = false, .open_files = 64}, [&] {
        zorvik::testing::DescriptorPeak peak;
        const std::size_t before = zorvik::testing::open_descriptors();
        std::string measured;
        {
            const ScopedDisk in_use(peak);
            measured = measure();
        }
        return fmt::format("{} within {} levels", measured, peak.most() - before);
    });
    ASSERT_EQ(run.outcome, ChildRun::Outcome::answered) << run.text;
    // measure() opens the folder the tree lies in too.
    EXPECT_EQ(run.text, fmt::format("{} within {} levels", expected, kLevelsHeld + 1));

    const FileHandle folder_dir(::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto place = mount_place_at(folder_dir.get(), "");
    ASSERT_TRUE(place);
    EXPECT_FALSE(remove_tree_at(folder_dir.get(), "item", *place));
}

// The walk comes back up through ".." only into the very folder it left: a folder of the tree moved
// out (into the user's folder, which holds folders of the same names) while the walk is below it is
// measured where it went, and the walk comes back to the level it left from the tree's top.
TEST_F(TreeMeasureTest, AFolderMovedOutWhileTheWalkIsBelowItLeadsNowhereElse) {
    constexpr int kDepth = 40;
    constexpr int kMoved = 20;  // the level moved out
    fs::path at = item();
    fs::path moved;
    std::vector<std::string> beside;  // the folders beside the one moved out, waiting for the walk
    for (int level = 0; level < kDepth; ++level) {
        if (level + 1 == kMoved) {
            for (int i = 0; i < 12; ++i) {
                fs::create_directories(at / fmt::format("a{}", i));
                write_file(at / fmt::format("a{}/f", i), std::string(kUnit, 'a'));
            }
            // The walk goes into the last listed first: it is the one moved.
            std::vector<std::string> listed;
            for (const auto& entry : fs::directory_iterator(at)) listed.push_back(entry.path().filename());
            for (std::size_t i = 0; i + 1 < listed.size(); ++i) beside.push_back(listed[i]);
            at /= listed.back();
            moved = at;
        } else {
            at /= level + 1 == kDepth ? "fond" : "n";
            fs::create_directories(at);
        }
        write_file(at / "f", std::string(kUnit, 'f'));
    }
    for (const std::string& name : beside) {
        fs::create_directories(documents() / name);
        write_file(documents() / name / "gros", std::string(1 << 20, 'g'));
    }
    const std::uint64_t expected = below(item());
    bool done = false;
    zorvik::testing::FailingDisk moving(
        {.call = zorvik::testing::DiskCall::Open, .name = "fond", .before = [&] {
             fs::rename(moved, documents() / "deplace");
             done = true;
         }});
    std::string measured;
    {
        const ScopedDisk in_use(moving);
        measured = measure();
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(measured, std::to_string(expected));
}

// Nothing on another mount is met: a file system of its own, or a bind mount of the user's folder,
// inside the tree.
TEST_F(TreeMeasureTest, NothingOnAnotherMountIsMet) {
    zorvik::testing::PrivateMounts mounts;
    if (mounts.error() == EPERM || mounts.error() == EACCES)
        GTEST_SKIP() << "no right to mount here (root needed): " << std::strerror(mounts.error());
    ASSERT_EQ(mounts.error(), 0) << std::strerror(mounts.error());
    fs::create_directories(item() / "a");
    write_file(item() / "a/f", std::string(kUnit, 'f'));
    fs::create_directories(item() / "disque");
    fs::create_directories(item() / "documents");
    write_file(documents() / "gros", std::string(1 << 20, 'g'));
    const std::uint64_t kept = blocks_of(item() / "a") + blocks_of(item() / "a/f");
    ASSERT_TRUE(mounts.mount_tmpfs(item() / "disque", "4m")) << std::strerror(errno);
    write_file(item() / "disque/gros", std::string(1 << 20, 'g'));
    ASSERT_TRUE(mounts.bind(documents(), item() / "documents")) << std::strerror(errno);
    // The folder of the other file system is not met; the bind mount's is, as the listing shows it.
    EXPECT_EQ(measure(), std::to_string(kept + blocks_of(item() / "documents")));
}

}  // namespace
}  // namespace zorvik::sync
