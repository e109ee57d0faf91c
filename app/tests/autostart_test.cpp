#include "app/autostart.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/shell/tray.hpp"
#include "support/temp_dir.hpp"
#include "sync/root/disk.hpp"
#include "sync_support/failing_disk.hpp"

namespace zorvik::app {
namespace {

using zorvik::testing::read_file;
using zorvik::testing::write_file;

TEST(StartAtLogin, EntryLaunchesTheProgramWithTheFlag) {
    zorvik::testing::TempDir tmp;
    const auto config = tmp.path() / "config";
    EXPECT_EQ(*start_at_login_state(config), false);
    ASSERT_TRUE(enable_start_at_login(config, "/opt/Zorvik $HOME/zorvik-fichiers"));
    const auto text = read_file(config / "autostart" / "quebec.zorvik.fichiers.desktop");
    EXPECT_NE(text.find("\nExec=\"/opt/Zorvik \\\\$HOME/zorvik-fichiers\" --autostart\n"), std::string::npos) << text;
    EXPECT_EQ(*start_at_login_state(config), true);
    ASSERT_TRUE(enable_start_at_login(config, "/usr/bin/zorvik-fichiers"));  // replaced whole
    EXPECT_EQ(read_file(autostart_entry_path(config)), autostart_entry_text("/usr/bin/zorvik-fichiers"));
    ASSERT_TRUE(disable_start_at_login(config));
    EXPECT_EQ(*start_at_login_state(config), false);
    EXPECT_TRUE(disable_start_at_login(config));
}

TEST(StartAtLogin, HiddenEntryCountsAsOff) {
    zorvik::testing::TempDir tmp;
    ASSERT_TRUE(enable_start_at_login(tmp.path(), "/usr/bin/zorvik-fichiers"));
    write_file(autostart_entry_path(tmp.path()), "[Desktop Entry]\nHidden=true\n");
    EXPECT_EQ(*start_at_login_state(tmp.path()), false);
}

TEST(StartAtLogin, BlockedFolderGivesTheOsError) {
    zorvik::testing::TempDir tmp;
    write_file(tmp.path() / "autostart", "un fichier");
    const auto result = enable_start_at_login(tmp.path(), "/usr/bin/zorvik-fichiers");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().ends_with("(os error 20)")) << result.error();
}

// A disk that notes, at each rename, what is about to be renamed, as the writer left it.
class WatchingDisk final : public sync::Disk {
  public:
    struct Renamed {
        std::string from;
        struct stat st {};
    };
    ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) override {
        return sync::system_disk().pwrite(fd, data, size, offset);
    }
    int fdatasync(int fd) override { return sync::system_disk().fdatasync(fd); }
    int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
        Renamed seen{from, {}};
        if (::fstatat(from_dir, from, &seen.st, AT_SYMLINK_NOFOLLOW) != 0) seen.st = {};
        renamed.push_back(seen);
        return sync::system_disk().renameat(from_dir, from, to_dir, to);
    }
    std::vector<Renamed> renamed;
};

std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// A desktop entry is a file the writer makes itself under a fresh hidden name beside the entry
// (one name, its whole text), renamed over the entry: whatever stands at the entry (a link, a
// second name of another file, a pipe, a link to a device) is replaced, never opened or
// followed, and the file a link led to stays as it was.
TEST(DesktopEntryFile, WhatStandsAtTheEntryIsReplacedNeverFollowed) {
    namespace fs = std::filesystem;
    enum class Plant { nothing, symlink, hard_link, pipe, link_to_dev_zero };
    struct Case {
        std::string name;
        Plant plant;
    };
    const std::vector<Case> cases = {
        {"nothing", Plant::nothing},
        {"symlink", Plant::symlink},
        {"hard_link", Plant::hard_link},
        {"pipe", Plant::pipe},
        {"link_to_dev_zero", Plant::link_to_dev_zero},
    };
    const std::string text = "[Desktop Entry]\nType=Application\n";
    const std::string entry_name = "quebec.zorvik.fichiers.desktop";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zorvik::testing::TempDir tmp;
        const auto canary = tmp.path() / "temoin";
        write_file(canary, "à garder");
        const auto folder = tmp.path() / "applications";
        fs::create_directories(folder);
        const auto entry = folder / entry_name;
        switch (c.plant) {
            case Plant::nothing: break;
            case Plant::symlink: fs::create_symlink(canary, entry); break;
            case Plant::hard_link: fs::create_hard_link(canary, entry); break;
            case Plant::pipe: ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); break;
            case Plant::link_to_dev_zero: fs::create_symlink("/dev/zero", entry); break;
        }
        WatchingDisk watching;
        {
            const sync::ScopedDisk in_use(watching);
            const auto written = write_desktop_file(entry, text);
            ASSERT_TRUE(written) << written.error();
        }
        EXPECT_EQ(read_file(canary), "à garder");
        EXPECT_EQ(fs::hard_link_count(canary), 1u);
        EXPECT_FALSE(fs::is_symlink(entry));
        EXPECT_EQ(read_file(entry), text);
        EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
        EXPECT_EQ(names_in(folder), std::set<std::string>{entry_name});
        ASSERT_EQ(watching.renamed.size(), 1u);
        const auto& renamed = watching.renamed.front();
        const fs::path from(renamed.from);
        EXPECT_EQ(from.parent_path(), folder);
        EXPECT_TRUE(from.filename().string().starts_with("." + entry_name + ".")) << renamed.from;
        EXPECT_TRUE(S_ISREG(renamed.st.st_mode));
        EXPECT_EQ(renamed.st.st_nlink, 1u);
        EXPECT_EQ(static_cast<std::size_t>(renamed.st.st_size), text.size());
    }
}

// A rename that fails leaves the entry as it was and nothing beside it.
TEST(DesktopEntryFile, AFailedRenameLeavesNothingBehind) {
    zorvik::testing::TempDir tmp;
    const auto folder = tmp.path() / "applications";
    const auto entry = folder / "quebec.zorvik.fichiers.desktop";
    std::filesystem::create_directories(folder);
    write_file(entry, "ancienne");
    zorvik::testing::FailingDisk failing({.call = zorvik::testing::DiskCall::Rename, .nth = 1, .error = EIO});
    const sync::ScopedDisk in_use(failing);
    EXPECT_EQ(write_desktop_file(entry, "nouvelle"), std::unexpected(std::string("Input/output error (os error 5)")));
    EXPECT_EQ(read_file(entry), "ancienne");
    EXPECT_EQ(names_in(folder), std::set<std::string>{"quebec.zorvik.fichiers.desktop"});
}

// What stands at the start-at-log-in entry is told at once, without waiting on a pipe or
// reading a device; only a file is read.
TEST(StartAtLogin, WhatStandsAtTheEntryIsToldWithoutWaiting) {
    namespace fs = std::filesystem;
    using E = StartAtLoginEntry;
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        E expected;
    };
    zorvik::testing::TempDir tmp;
    const auto enabled_elsewhere = tmp.path() / "ailleurs.desktop";
    write_file(enabled_elsewhere, autostart_entry_text("/usr/bin/zorvik-fichiers"));
    const std::vector<Case> cases = {
        {"absent", [](const fs::path&) {}, E::absent},
        {"enabled", [](const fs::path& p) { write_file(p, autostart_entry_text("/usr/bin/zorvik-fichiers")); },
         E::enabled},
        {"hidden", [](const fs::path& p) { write_file(p, "[Desktop Entry]\nHidden=true\n"); }, E::disabled},
        {"turned_off",
         [](const fs::path& p) { write_file(p, "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n"); },
         E::disabled},
        {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, E::not_a_file},
        {"link_to_dev_zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, E::not_a_file},
        {"link_to_an_entry", [&](const fs::path& p) { fs::create_symlink(enabled_elsewhere, p); }, E::not_a_file},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, E::not_a_file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = tmp.path() / c.name;
        const auto entry = autostart_entry_path(config);
        fs::create_directories(entry.parent_path());
        c.plant(entry);
        EXPECT_EQ(read_start_at_login_entry(config), c.expected);
        EXPECT_EQ(start_at_login_state(config), c.expected == E::enabled);
    }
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
