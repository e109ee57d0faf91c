#include <gtest/gtest.h>

#include "app/autostart.hpp"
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
