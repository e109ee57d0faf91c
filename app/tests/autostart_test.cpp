#include "app/autostart.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/shell/tray.hpp"
#include "support/temp_dir.hpp"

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

// A desktop entry is written under a fresh name and renamed over the old one: a link or a second
// name (a hard link) planted at the entry, or beside it where a fixed temporary name would be,
// is replaced or left alone, and the file it leads to stays as it was.
TEST(DesktopEntryFile, APlantedLinkIsReplacedNeverFollowed) {
    namespace fs = std::filesystem;
    enum class Plant { symlink, hard_link };
    struct Case {
        std::string name;
        std::string at;  // the planted name, in the entry's folder
        Plant plant;
    };
    const std::vector<Case> cases = {
        {"symlink_at_the_entry", "quebec.zorvik.fichiers.desktop", Plant::symlink},
        {"hard_link_at_the_entry", "quebec.zorvik.fichiers.desktop", Plant::hard_link},
        {"symlink_beside", "quebec.zorvik.fichiers.desktop.tmp", Plant::symlink},
        {"hard_link_beside", "quebec.zorvik.fichiers.desktop.tmp", Plant::hard_link},
    };
    const std::string text = "[Desktop Entry]\nType=Application\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zorvik::testing::TempDir tmp;
        const auto canary = tmp.path() / "temoin";
        write_file(canary, "à garder");
        const auto folder = tmp.path() / "applications";
        fs::create_directories(folder);
        if (c.plant == Plant::symlink) {
            fs::create_symlink(canary, folder / c.at);
        } else {
            fs::create_hard_link(canary, folder / c.at);
        }
        const auto entry = folder / "quebec.zorvik.fichiers.desktop";
        const auto written = write_desktop_file(entry, text);
        if (!written) {
            ADD_FAILURE() << written.error();
            continue;
        }
        EXPECT_EQ(read_file(canary), "à garder");
        EXPECT_FALSE(fs::is_symlink(entry));
        EXPECT_EQ(read_file(entry), text);
        EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"quebec.zorvik.fichiers.desktop", c.at}));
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
