// The desktop entries of an installation: an update rewrites only what the desktop starts and never
// writes behind a link, what cannot be written never stops it, any install path is carried on one
// line, and an uninstallation removes the program's own entries only.

#include "app/updates/install_entries.hpp"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "api/debug_text.hpp"
#include "app/autostart.hpp"
#include "app/desktop_entry.hpp"
#include "app/tests/captured_log.hpp"
#include "support/watchdog.hpp"
#include "sync/root/io.hpp"
#include "sync_support/failing_disk.hpp"
#include "install_fixture.hpp"

namespace zorvik::app {
namespace {

using namespace testing;
using InstallEntriesTest = InstallTest;

// An update writes the program's own autostart entry (its Exec starts the stable path) again only
// when the desktop starts it; it never turns start at log-in on (an entry off as the desktop reads
// it stays so), never rewrites the user's own entry (another program, a wrapper that starts it
// after a delay), never writes behind a link (a dotfile manager's), and neither waits on nor reads
// what is not a regular file. The tree's lock is free afterwards.
TEST_F(InstallEntriesTest, AnUpdateNeverTurnsStartAtLogInOnNorWritesBehindALink) {
    const auto entry = autostart_entry_path(layout_.config_dir);
    const auto program = stable_program_path(layout_).string();
    // The program's own entry as an older version wrote it.
    const std::string own =
        "[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\nExec=\"" + program + "\" --autostart\n";
    const auto dotfiles = tmp_.path() / "dotfiles";
    const auto pipe_elsewhere = tmp_.path() / "tube";
    ASSERT_EQ(::mkfifo(pipe_elsewhere.c_str(), 0600), 0);
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        bool follows;  // rewritten as the program writes it now; otherwise left exactly as it was
    };
    const auto file = [](std::string text) { return [text](const fs::path& p) { put_file(p, text); }; };
    const auto link_to_dotfile = [&](std::string text) {
        return [&dotfiles, text](const fs::path& p) {
            put_file(dotfiles / "zorvik.desktop", text);
            fs::create_symlink(dotfiles / "zorvik.desktop", p);
        };
    };
    const auto link_to = [](fs::path target) { return [target](const fs::path& p) { fs::create_symlink(target, p); }; };
    const std::vector<Case> cases = {
        {"own_entry_on", file(own), true},
        {"own_entry_enabled", file(own + "X-GNOME-Autostart-enabled=true\n"), true},
        {"absent", [](const fs::path&) {}, false},
        {"own_entry_hidden", file(own + "Hidden=true\n"), false},
        {"own_entry_turned_off", file(own + "X-GNOME-Autostart-enabled=false\n"), false},
        {"own_entry_turned_off_False", file(own + "X-GNOME-Autostart-enabled=False\n"), false},
        {"own_entry_turned_off_no", file(own + "X-GNOME-Autostart-enabled=no\n"), false},
        {"own_entry_turned_off_empty", file(own + "X-GNOME-Autostart-enabled=\n"), false},
        {"own_entry_another_group_first", file("[Réglages]\nA=b\n" + own), false},
        {"own_entry_without_type", file("[Desktop Entry]\nName=Zorvik Fichiers\nExec=\"" + program + "\" --autostart\n"),
         false},
        {"users_wrapper",
         file("[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\nExec=sh -c \"sleep 30; exec " + program +
              " --autostart\"\nX-GNOME-Autostart-Delay=30\n"),
         false},
        {"entry_of_a_build", file(*autostart_entry_text("/home/moi/build/app/zorvik-fichiers")), false},
        {"link_to_a_dotfile_on", link_to_dotfile(own), false},
        {"link_to_a_dotfile_hidden", link_to_dotfile(own + "Hidden=true\n"), false},
        {"link_to_a_dotfile_turned_off", link_to_dotfile(own + "X-GNOME-Autostart-enabled=false\n"), false},
        {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
        {"link_to_dev_zero", link_to("/dev/zero"), false},
        {"link_to_a_pipe", link_to(pipe_elsewhere), false},
    };
    // What stands at the entry, and what a link leads to, as text.
    const auto seen = [&] {
        const auto status = fs::symlink_status(entry);
        std::string what = std::to_string(static_cast<int>(status.type()));
        if (fs::is_symlink(status)) what += " -> " + fs::read_symlink(entry).string();
        if (fs::is_regular_file(fs::status(entry))) what += " " + read_file(entry);
        return what;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        fs::remove_all(layout_.config_dir);
        fs::remove_all(dotfiles);
        fs::create_directories(entry.parent_path());
        c.plant(entry);
        const auto before = seen();
        const bool started_before = *start_at_login_state(layout_.config_dir);
        {
            const zorvik::testing::Watchdog watchdog("an installation beside " + c.name);
            install("0.2.0");
        }
        if (c.follows) {
            EXPECT_EQ(read_file(entry), *autostart_entry_text(stable_program_path(layout_)));
            EXPECT_FALSE(fs::is_symlink(entry));
        } else {
            EXPECT_EQ(seen(), before);
        }
        EXPECT_EQ(*start_at_login_state(layout_.config_dir), started_before);
        const sync::FileHandle lock(::open((layout_.root / kInstallLockFile).c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(lock);
        EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    }
    EXPECT_EQ(fs::status(pipe_elsewhere).type(), fs::file_type::fifo);
}

// What cannot be written at an entry (a folder there, a failed rename) is left as it was with a
// warning, and the installation goes on to its end:
// the new version is current, and nothing in a folder standing at an entry is deleted.
TEST_F(InstallEntriesTest, EntriesThatCannotBeWrittenNeverStopTheInstallation) {
    using zorvik::testing::DiskCall;
    using zorvik::testing::FailingDisk;
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::optional<zorvik::testing::DiskFault> fault;
        std::string warning;  // the line logged
    };
    const auto launcher = [&] { return launcher_entry_path(layout_); };
    const auto autostart = [&] { return autostart_entry_path(layout_.config_dir); };
    const auto quoted = [](const fs::path& path) { return "\"" + path.string() + "\""; };
    const std::vector<Case> cases = {
        {"folder_at_the_launcher",
         [&] {
             fs::remove(launcher());
             put_file(launcher() / "garder.txt", "à garder");
         },
         std::nullopt,
         "warning lanceur non écrit (" + quoted(launcher()) + "): Is a directory (os error 21)"},
        {"folder_at_the_autostart_entry",
         [&] { put_file(autostart() / "garder.txt", "à garder"); },
         std::nullopt,
         "warning lancement au démarrage non mis à jour (" + quoted(autostart()) +
             "): ce n’est pas un fichier ordinaire"},
        {"launcher_rename_fails",
         [] {},
         zorvik::testing::DiskFault{.call = DiskCall::Rename, .nth = 2, .error = EIO},
         "warning lanceur non écrit (" + quoted(launcher()) + "): Input/output error (os error 5)"},
        {"autostart_rename_fails",
         [&] { ASSERT_TRUE(enable_start_at_login(layout_.config_dir, stable_program_path(layout_))); },
         zorvik::testing::DiskFault{.call = DiskCall::Rename, .nth = 3, .error = EIO},
         "warning lancement au démarrage non mis à jour (" + quoted(autostart()) +
             "): Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        fs::remove_all(layout_.config_dir);
        install("0.1.0");
        c.plant();
        const auto launcher_before = fs::is_regular_file(launcher()) ? read_file(launcher()) : "";
        testing::CapturedLog log("zorvik_drive_lib::updater");
        {
            std::optional<FailingDisk> failing;
            std::optional<sync::ScopedDisk> in_use;
            if (c.fault) {
                failing.emplace(*c.fault);
                in_use.emplace(*failing);
            }
            install("0.2.0");
        }
        EXPECT_EQ(log.text(), c.warning + "\n");
        expect_unchanged({"0.1.0", "0.2.0"}, "0.2.0");
        if (fs::is_directory(launcher())) {
            EXPECT_EQ(read_file(launcher() / "garder.txt"), "à garder");
        } else {
            EXPECT_EQ(read_file(launcher()), launcher_before);
        }
        if (fs::is_directory(autostart())) {
            EXPECT_EQ(read_file(autostart() / "garder.txt"), "à garder");
        } else if (fs::exists(autostart())) {
            EXPECT_EQ(read_file(autostart()), *autostart_entry_text(stable_program_path(layout_)));
        }
        // Nothing left beside the entries.
        for (const auto& folder : {launcher().parent_path(), autostart().parent_path()}) {
            if (!fs::exists(folder)) continue;
            for (const auto& item : fs::directory_iterator(folder)) {
                const auto name = item.path().filename();
                EXPECT_TRUE(name == launcher().filename()) << item.path();
            }
        }
    }
}

// The install path (the home folder) may hold what a shell or the desktop entry format treats
// specially: the entries quote and escape it, so that the desktop reads back the same program, on
// one Exec line, and GLib's own reader of applications loads them. A path that no entry can carry
// (an escape sequence, a "%") leaves the launcher unwritten, with a warning, and the installation
// goes on.
TEST_F(InstallEntriesTest, TheEntriesNameAnyInstallPathOnOneLine) {
    const fs::path home = tmp_.path() / "Zoé \"$HOME\" `x` \\ a\nExec=/tmp/autre\tb\r";
    layout_.root = home / "zorvik-fichiers";
    layout_.applications_dir = home / "applications";
    layout_.config_dir = home / "config";
    ASSERT_TRUE(enable_start_at_login(layout_.config_dir, stable_program_path(layout_)));
    install("0.2.0");
    EXPECT_EQ(started(), "0.2.0");
    for (const auto& [entry, lines] : {std::pair{launcher_entry_path(layout_), 9},
                                       std::pair{autostart_entry_path(layout_.config_dir), 7}}) {
        SCOPED_TRACE(entry.string());
        const auto text = read_file(entry);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), lines) << text;
        const auto read = read_desktop_entry(entry);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->program, stable_program_path(layout_).string());
        // GLib loads it only when it finds the program at the path it reads.
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
        ASSERT_NE(info, nullptr) << text;
        g_object_unref(info);
    }

    const std::vector<std::pair<fs::path, std::string>> refused = {
        {tmp_.path() / "maison\x1b]0;titre\a",
         " » ne peut pas figurer dans une entrée de bureau : il contient un caractère de contrôle ou n’est pas de "
         "l’UTF-8"},
        {tmp_.path() / "100%",
         " » ne peut pas figurer dans la commande d’une entrée de bureau : le bureau ne lit pas le caractère « % » "
         "dans le chemin d’un programme"},
    };
    for (const auto& [folder, why] : refused) {
        SCOPED_TRACE(folder.string());
        layout_.root = folder / "zorvik-fichiers";
        layout_.applications_dir = folder / "applications";
        testing::CapturedLog log("zorvik_drive_lib::updater");
        install("0.3.0");
        EXPECT_EQ(started(), "0.3.0");
        EXPECT_FALSE(fs::exists(launcher_entry_path(layout_)));
        EXPECT_EQ(log.text(), "warning lanceur non écrit (" + api::debug_quote(launcher_entry_path(layout_).string()) +
                                  "): le chemin « " + api::shown_text(stable_program_path(layout_).string()) + why +
                                  "\n");
    }
}

// Uninstalling removes the entries the installation wrote (the launcher, and the autostart entry
// when it is the program's own, on or turned off); a link at an entry, never read, and the user's
// file behind it, a folder, and an entry of another program stay.
TEST_F(InstallEntriesTest, UninstallRemovesTheProgramsOwnEntriesOnly) {
    const auto launcher = launcher_entry_path(layout_);
    const auto autostart = autostart_entry_path(layout_.config_dir);
    const auto dotfile = tmp_.path() / "dotfiles" / "zorvik.desktop";
    struct Case {
        std::string name;
        std::function<void()> plant;
        bool launcher_removed;
        bool autostart_removed;
    };
    const std::vector<Case> cases = {
        {"own_entries",
         [&] { ASSERT_TRUE(enable_start_at_login(layout_.config_dir, stable_program_path(layout_))); }, true, true},
        {"own_autostart_turned_off",
         [&] { put_file(autostart, *autostart_entry_text(stable_program_path(layout_)) + "Hidden=true\n"); }, true,
         true},
        {"links_to_the_users_files",
         [&] {
             put_file(dotfile, *autostart_entry_text(stable_program_path(layout_)));
             fs::remove(launcher);
             fs::create_symlink(dotfile, launcher);
             fs::create_directories(autostart.parent_path());
             fs::create_symlink(dotfile, autostart);
         },
         false, false},
        {"links_that_cannot_be_read",
         [&] {
             // Followed, each would fail (a name longer than any folder may hold): they are not.
             fs::remove(launcher);
             fs::create_symlink("/" + std::string(300, 'a'), launcher);
             fs::create_directories(autostart.parent_path());
             fs::create_symlink("/" + std::string(300, 'b'), autostart);
         },
         false, false},
        {"folder_and_another_program",
         [&] {
             fs::remove(launcher);
             put_file(launcher / "garder.txt", "à garder");
             put_file(autostart, *autostart_entry_text("/usr/bin/autre"));
         },
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        fs::remove_all(layout_.config_dir);
        fs::remove_all(dotfile.parent_path());
        install("0.1.0");
        c.plant();
        const auto launcher_kind = fs::symlink_status(launcher).type();
        const auto autostart_kind = fs::symlink_status(autostart).type();
        EXPECT_EQ(uninstall_versions(layout_), true);
        EXPECT_EQ(fs::symlink_status(launcher).type(), c.launcher_removed ? fs::file_type::not_found : launcher_kind);
        EXPECT_EQ(fs::symlink_status(autostart).type(),
                  c.autostart_removed ? fs::file_type::not_found : autostart_kind);
    }
    EXPECT_EQ(read_file(launcher / "garder.txt"), "à garder");
    fs::remove_all(tmp_.path() / "data");
    install("0.1.0");
    put_file(dotfile, "à garder");
    fs::remove(launcher);
    fs::create_symlink(dotfile, launcher);
    EXPECT_EQ(uninstall_versions(layout_), true);
    EXPECT_EQ(read_file(dotfile), "à garder");
}

// The disk of the system, whose removal of the names `failing` fails.
class EntriesStayDisk final : public sync::Disk {
  public:
    explicit EntriesStayDisk(std::set<std::string> failing) : failing_(std::move(failing)) {}
    int unlinkat(int dir, const char* name, int flags) override {
        if (failing_.contains(name)) {
            errno = EIO;
            return -1;
        }
        return Disk::unlinkat(dir, name, flags);
    }

  private:
    std::set<std::string> failing_;
};

// An entry that cannot be removed does not keep the other from going, and each that stays is
// told; a second run removes it, with or without the install tree (removed by hand, say).
TEST_F(InstallEntriesTest, AnEntryThatCannotGoNeverKeepsTheOther) {
    const auto launcher = launcher_entry_path(layout_).string();
    const auto autostart = autostart_entry_path(layout_.config_dir).string();
    const std::string launcher_stays = "désinstallation impossible (lanceur) : Input/output error (os error 5)";
    const std::string autostart_stays =
        "désinstallation impossible (lancement au démarrage) : Input/output error (os error 5)";
    const std::vector<std::tuple<std::string, std::set<std::string>, std::string>> cases = {
        {"launcher", {launcher}, launcher_stays},
        {"autostart", {autostart}, autostart_stays},
        {"both", {launcher, autostart}, launcher_stays + " ; " + autostart_stays},
    };
    for (const auto& [name, failing, told] : cases) {
        for (const bool tree_removed : {false, true}) {
            SCOPED_TRACE(name + (tree_removed ? ", the install tree removed by hand" : ""));
            fs::remove_all(tmp_.path() / "data");
            fs::remove_all(layout_.config_dir);
            install("0.1.0");
            ASSERT_TRUE(enable_start_at_login(layout_.config_dir, stable_program_path(layout_)));
            if (tree_removed) fs::remove_all(layout_.root);
            {
                EntriesStayDisk disk(failing);
                const sync::ScopedDisk in_use(disk);
                EXPECT_EQ(uninstall_versions(layout_), std::unexpected(told));
            }
            EXPECT_EQ(fs::exists(launcher), failing.contains(launcher));
            EXPECT_EQ(fs::exists(autostart), failing.contains(autostart));
            EXPECT_FALSE(fs::exists(layout_.root / "current"));
            EXPECT_EQ(uninstall_versions(layout_), true);
            EXPECT_FALSE(fs::exists(launcher));
            EXPECT_FALSE(fs::exists(autostart));
        }
    }
    EXPECT_EQ(uninstall_versions(layout_), false);
}

}  // namespace
}  // namespace zorvik::app
