// The tray icon's image files of one process: in a folder named by its id, never touching the
// folder of another instance of the user (another session shares the runtime folder), removed at
// its end; folders of processes that no longer exist are removed at the next start.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "app/shell/tray.hpp"
#include "app/shell/tray_icon_files.hpp"
#include "support/temp_dir.hpp"

namespace zorvik::app {
namespace {

namespace fs = std::filesystem;
using zorvik::testing::read_file;
using zorvik::testing::write_file;

// The id of a process that has ended.
pid_t ended_process() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(TrayIconFiles, TwoInstancesKeepTheirOwnImages) {
    zorvik::testing::TempDir tmp;
    const fs::path base = tmp.path() / "icons";
    // Two instances of the user, as in two sessions, each numbering its images from 1.
    TrayIconFiles mine(base, ::getpid());
    TrayIconFiles other(base, ::getppid());
    const TrayImage none = render_tray_icon(TrayBadge::None);
    const TrayImage paused = render_tray_icon(TrayBadge::Paused);

    auto first = mine.write(none, "none");
    auto others = other.write(none, "none");
    ASSERT_TRUE(first && others);
    EXPECT_EQ(*first, base / std::to_string(::getpid()) / "zorvik-tray-none-1.png");
    EXPECT_EQ(*others, base / std::to_string(::getppid()) / "zorvik-tray-none-1.png");
    // The other instance's status changes: it writes its next image and removes its last one.
    auto next = other.write(paused, "paused");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->filename(), "zorvik-tray-paused-2.png");
    other.remove(*others);
    EXPECT_FALSE(fs::exists(*others));
    EXPECT_TRUE(fs::exists(*first));
    EXPECT_EQ(read_file(*first), *encode_png_rgba(none));
    // An image of another folder is never removed.
    mine.remove(*next);
    EXPECT_TRUE(fs::exists(*next));

    mine.close();
    EXPECT_FALSE(fs::exists(mine.folder()));
    EXPECT_TRUE(fs::exists(*next));
}

// At the end of the process the folder goes while the sync thread may still show a status: no
// image is written after that, so that the folder does not come back to outlive the process.
TEST(TrayIconFiles, NoImageIsWrittenOnceClosed) {
    zorvik::testing::TempDir tmp;
    TrayIconFiles files(tmp.path() / "icons", ::getpid());
    const TrayImage image = render_tray_icon(TrayBadge::Syncing);

    // A thread that shows statuses until it is refused, closed while it writes.
    std::atomic<bool> wrote{false};
    std::optional<std::string> refusal;
    std::thread writer([&] {
        for (int i = 0; i < 100'000 && !refusal; ++i) {
            auto written = files.write(image, "syncing");
            if (!written) {
                refusal = written.error();
            } else {
                wrote = true;
                wrote.notify_one();
            }
        }
    });
    wrote.wait(false);
    files.close();
    writer.join();
    ASSERT_TRUE(refusal) << "écritures jamais refusées après la fermeture";
    EXPECT_EQ(*refusal, TrayIconFiles::kClosedText);
    EXPECT_FALSE(fs::exists(files.folder()));

    auto late = files.write(image, "none");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), TrayIconFiles::kClosedText);
    EXPECT_FALSE(fs::exists(files.folder()));
    files.close();  // twice: nothing more
    EXPECT_FALSE(fs::exists(files.folder()));
}

TEST(TrayIconFiles, FoldersOfEndedProcessesAreRemovedAtStart) {
    zorvik::testing::TempDir tmp;
    const fs::path base = tmp.path() / "icons";
    const pid_t ended = ended_process();
    for (const pid_t pid : {ended, ::getpid(), ::getppid()}) {
        fs::create_directories(base / std::to_string(pid));
        write_file(base / (std::to_string(pid) + ".keep"), "");  // a file named beside it stays
        write_file(base / std::to_string(pid) / "zorvik-tray-none-1.png", "image");
    }
    fs::create_directories(base / "autre");
    fs::create_directories(base / ("0" + std::to_string(ended)));  // not a process id as written
    write_file(base / "zorvik-tray-none-1.png", "d’une version plus ancienne");
    fs::create_symlink(tmp.path(), base / std::to_string(ended_process()));

    TrayIconFiles::remove_stale(base);
    EXPECT_FALSE(fs::exists(base / std::to_string(ended)));
    for (const pid_t pid : {::getpid(), ::getppid()}) {
        EXPECT_TRUE(fs::exists(base / std::to_string(pid) / "zorvik-tray-none-1.png")) << pid;
    }
    for (const auto& kept : {std::string("autre"), "0" + std::to_string(ended), std::string("zorvik-tray-none-1.png"),
                             std::to_string(ended) + ".keep"}) {
        EXPECT_TRUE(fs::exists(base / kept)) << kept;
    }
    EXPECT_TRUE(fs::exists(tmp.path() / "icons"));  // the link's target, never followed

    // A base that is no folder: nothing is made or removed.
    TrayIconFiles::remove_stale(tmp.path() / "absent");
    EXPECT_FALSE(fs::exists(tmp.path() / "absent"));
    TrayIconFiles::remove_stale(base / "zorvik-tray-none-1.png");
    EXPECT_EQ(read_file(base / "zorvik-tray-none-1.png"), "d’une version plus ancienne");
}

TEST(TrayIconFile, EncodedIconDecodesToTheSamePixels) {
    const auto icon = render_tray_icon(TrayBadge::Error);
    const auto png = encode_png_rgba(icon);
    ASSERT_TRUE(png);
    const auto back = decode_png_rgba(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rgba, icon.rgba);
}

}  // namespace
}  // namespace zorvik::app
