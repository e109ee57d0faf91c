// The desktop entries of an installation: an update writes only over the program's own entries (a
// text it writes or wrote, for a program that is this one) and never behind a link, what cannot
// be written never stops it, any install path is carried on one line, the launcher offers to quit,
// and an uninstallation removes the program's own entries only.

#include "app/updates/install_entries.hpp"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "api/debug_text.hpp"
#include "app/entries/autostart.hpp"
#include "app/entries/desktop_entry.hpp"
#include "app/entries/entry_writing.hpp"
#include "app/tests/captured_log.hpp"
#include "app/tests/entry_disks.hpp"
#include "app/tests/program_files.hpp"
#include "install_fixture.hpp"
#include "support/watchdog.hpp"
#include "sync/root/io.hpp"
#include "sync_support/failing_disk.hpp"

namespace zorvik::app {
namespace {

using namespace testing;
using InstallEntriesTest = InstallTest;
using testing::CleaningDisk;
using testing::put_this_program;
using testing::put_wrapper;

// An update rewrites the autostart entry only where the program's own stands: a text it writes or
// wrote, for the stable path, for a build the user ran by hand (or has deleted since), which then
// follows the installation. Every other entry is the user's and stays byte for byte, however the
// desktops read it: an entry of a text no version wrote, one edited by hand (a delay, an argument,
// a terminal), turned off in any way (for GNOME, for systemd's generator, for another desktop, by
// a condition), a wrapper, a copy of the program's text that starts a wrapper of the user's or
// another program, a link to a dotfile even holding the program's text; it neither waits on nor
// reads what is not a regular file, and never turns start at log-in on. The tree's lock is free
// afterwards.
TEST_F(InstallEntriesTest, AnUpdateRewritesOnlyTheProgramsOwnAutostartEntry) {
    const auto entry = autostart_entry_path(layout_.config_dir);
    const auto program = stable_program_path(layout_);
    const std::string own = *autostart_entry_text(program);
    const std::string build = *autostart_entry_text("/home/moi/zorvik/build/app/zorvik-fichiers");
    const auto built = put_this_program(tmp_.path() / "zorvik" / "build" / "app" / "zorvik-fichiers");
    const auto wrapper = put_wrapper(tmp_.path() / "bin" / "zorvik-wrapper", program);
    const auto past = autostart_own_entry(layout_.config_dir, layout_.root).past.front().text;
    const auto edited = [&](std::string_view line, std::string_view by) {
        std::string text = own;
        text.replace(text.find(line), line.size(), by);
        return text;
    };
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
    put_file(layout_.config_dir / "pas-zorvik", "");
    const std::vector<Case> cases = {
        {"own_entry", file(own), true},
        {"own_entry_of_a_deleted_build", file(build), true},
        {"own_entry_of_a_build", file(*autostart_entry_text(built)), true},
        {"past_text", file(*past(program)), true},
        {"past_text_of_a_build", file(*past(built)), true},
        {"absent", [](const fs::path&) {}, false},
        {"copy_that_starts_a_wrapper", file(*autostart_entry_text(wrapper)), false},
        {"past_text_that_starts_a_wrapper", file(*past(wrapper)), false},
        {"copy_that_starts_another_program", file(*autostart_entry_text("/bin/true")), false},
        {"older_text",
         file("[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\nExec=\"" + program.string() +
              "\" --autostart\n"),
         false},
        {"own_entry_delayed", file(own + "X-GNOME-Autostart-Delay=30\n"), false},
        {"own_entry_verbose", file(edited(" --autostart\n", " --autostart --verbose\n")), false},
        {"own_entry_in_a_terminal", file(edited("Terminal=false\n", "Terminal=true\n")), false},
        {"own_entry_hidden", file(own + "Hidden=true\n"), false},
        {"own_entry_hidden_for_systemd", file(own + "Hidden=True\n"), false},
        {"own_entry_hidden_yes", file(own + "Hidden=yes\n"), false},
        {"own_entry_turned_off",
         file(edited("X-GNOME-Autostart-enabled=true\n", "X-GNOME-Autostart-enabled=false\n")), false},
        {"own_entry_only_in_kde", file(own + "OnlyShowIn=KDE;\n"), false},
        {"own_entry_not_in_gnome", file(own + "NotShowIn=GNOME;\n"), false},
        {"own_entry_try_exec_missing", file(own + "TryExec=/nulle/part/zorvik\n"), false},
        {"own_entry_unless_a_file_exists",
         file(own + "X-GNOME-Autostart-Condition=unless-exists pas-zorvik\n"), false},
        {"own_entry_another_group_first", file("[Réglages]\nA=b\n" + own), false},
        {"own_text_turning_a_system_entry_off", file(autostart_turned_off_text()), false},
        {"users_wrapper",
         file("[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\nExec=sh -c \"sleep 30; exec " +
              program.string() + " --autostart\"\nX-GNOME-Autostart-Delay=30\n"),
         false},
        {"link_to_a_dotfile_of_the_programs_text", link_to_dotfile(own), false},
        {"link_to_a_dotfile_of_a_builds_text", link_to_dotfile(build), false},
        {"link_to_a_dotfile_hidden", link_to_dotfile(own + "Hidden=true\n"), false},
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
        fs::remove(entry);
        fs::remove_all(dotfiles);
        fs::create_directories(entry.parent_path());
        c.plant(entry);
        const auto before = seen();
        {
            const zorvik::testing::Watchdog watchdog("an installation beside " + c.name);
            install("0.2.0");
        }
        if (c.follows) {
            EXPECT_EQ(read_file(entry), own);
            EXPECT_FALSE(fs::is_symlink(entry));
        } else {
            EXPECT_EQ(seen(), before);
        }
        const sync::FileHandle lock(::open((layout_.root / kInstallLockFile).c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(lock);
        EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    }
    EXPECT_EQ(fs::status(pipe_elsewhere).type(), fs::file_type::fifo);
}

// The launcher is written where nothing stands, or over the program's own (a text it writes or
// wrote, for the stable path, or for a build's program); any other launcher is the user's and
// stays byte for byte, told in one info line: a link to a dotfile (even holding the program's
// text, which is never written through), a launcher edited by hand, a copy that starts a wrapper.
TEST_F(InstallEntriesTest, TheLauncherIsWrittenOnlyWhereNothingOrItsOwnStands) {
    const auto launcher = launcher_entry_path(layout_);
    const auto program = stable_program_path(layout_);
    const std::string own = *launcher_entry_text(program);
    const auto dotfile = tmp_.path() / "dotfiles" / "zorvik.desktop";
    const auto built = put_this_program(tmp_.path() / "zorvik" / "build" / "app" / "zorvik-fichiers");
    const auto wrapper = put_wrapper(tmp_.path() / "bin" / "zorvik-wrapper", program);
    const auto past = launcher_own_entry(layout_).past.front().text;
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        bool written;
    };
    const auto file = [](std::string text) { return [text](const fs::path& p) { put_file(p, text); }; };
    const std::vector<Case> cases = {
        {"absent", [](const fs::path&) {}, true},
        {"own", file(own), true},
        {"own_of_a_deleted_build", file(*launcher_entry_text("/home/moi/zorvik/build/app/zorvik-fichiers")),
         true},
        {"own_of_a_build", file(*launcher_entry_text(built)), true},
        {"past_text", file(*past(program)), true},
        {"past_text_of_another_version",
         file(*past(layout_.root / "versions" / "0.1.0" / "bin" / "zorvik-fichiers")), true},
        {"edited_by_hand", file(own + "NoDisplay=true\n"), false},
        {"copy_that_starts_a_wrapper", file(*launcher_entry_text(wrapper)), false},
        {"past_text_that_starts_a_wrapper", file(*past(wrapper)), false},
        {"link_to_a_dotfile_of_the_programs_text",
         [&](const fs::path& p) {
             put_file(dotfile, own);
             fs::create_symlink(dotfile, p);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        fs::remove_all(dotfile.parent_path());
        fs::create_directories(launcher.parent_path());
        c.plant(launcher);
        const auto kind = fs::symlink_status(launcher).type();
        const auto text = fs::is_regular_file(launcher) ? read_file(launcher) : std::string();
        testing::CapturedLog log("zorvik_drive_lib::updater");
        install("0.2.0");
        if (c.written) {
            EXPECT_FALSE(fs::is_symlink(launcher));
            EXPECT_EQ(read_file(launcher), own);
            EXPECT_EQ(log.text(), "");
        } else {
            EXPECT_EQ(fs::symlink_status(launcher).type(), kind);
            EXPECT_EQ(read_file(launcher), text);
            EXPECT_EQ(log.text(), "info entrée gardée telle quelle (" + api::debug_quote(launcher.string()) +
                                      "): ce n’est pas celle qu’écrit Zorvik Fichiers\n");
        }
    }
    EXPECT_EQ(read_file(dotfile), own);
}

// The texts that released versions wrote at the entries stay the program's own, row by row of
// their table, each exactly as that version wrote it: an update rewrites them to this version's
// text (the launcher gains its action to quit, start at log-in its TryExec), and an
// uninstallation removes them.
TEST_F(InstallEntriesTest, TheTextsReleasedVersionsWroteStayTheProgramsOwn) {
    const auto program = stable_program_path(layout_);
    const std::string head =
        "[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\nComment=Zorvik Fichiers — client de "
        "synchronisation de bureau\nExec=\"" +
        program.string() + "\"";
    // What each version wrote, for the stable path.
    const std::map<std::pair<std::string, std::string>, std::string> released = {
        {{"launcher", "0.1.0-beta.5"},
         head + "\nIcon=" + (layout_.root / "current" / kIconInTree).string() +
             "\nTerminal=false\nCategories=Network;FileTransfer;\nStartupNotify=false\n"},
        {{"autostart", "0.1.0-beta.5"},
         head + " --autostart\nTerminal=false\nX-GNOME-Autostart-enabled=true\n"},
    };
    const std::vector<std::pair<std::string, OwnEntry>> entries = {
        {"launcher", launcher_own_entry(layout_)},
        {"autostart", autostart_own_entry(layout_.config_dir, layout_.root)},
    };
    std::size_t rows = 0;
    for (const auto& [name, own] : entries) {
        for (const auto& past : own.past) {
            SCOPED_TRACE(name + " " + std::string(past.version));
            ++rows;
            const auto text = past.text(program);
            ASSERT_TRUE(text) << text.error();
            EXPECT_EQ(*text, released.at({name, std::string(past.version)}));

            fs::remove_all(tmp_.path() / "data");
            put_file(own.path, *text);
            install("0.1.0");
            EXPECT_EQ(read_file(own.path), *own.text(program));

            put_file(own.path, *text);
            EXPECT_EQ(uninstall(), true);
            EXPECT_FALSE(fs::exists(own.path));
        }
    }
    EXPECT_EQ(rows, released.size());
    // This version's texts: the launcher's action to quit, start at log-in's TryExec.
    EXPECT_EQ(*launcher_entry_text(program),
              released.at({"launcher", "0.1.0-beta.5"}) +
                  "Actions=quit;\n\n[Desktop Action quit]\nName=Quitter Zorvik Fichiers\nExec=\"" +
                  program.string() + "\" --quit\n");
    EXPECT_EQ(*autostart_entry_text(program), head + " --autostart\nTryExec=" + program.string() +
                                                  "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
}

// What writers killed while they wrote an entry left beside the entries goes at the next
// installation, and at an uninstallation; an entry being written by a program at work stays.
TEST_F(InstallEntriesTest, WhatKilledWritersLeftBesideTheEntriesGoes) {
    const auto launcher = launcher_entry_path(layout_);
    const auto autostart = autostart_entry_path(layout_.config_dir);
    const auto leftover = [](const fs::path& entry, std::string_view digits) {
        return entry.parent_path() / ("." + entry.filename().string() + ".zorvik-tmp-" + std::string(digits));
    };
    const auto plant = [&] {
        put_file(leftover(launcher, "00000000000000a3"),
                 launcher_entry_text(stable_program_path(layout_))->substr(0, 40));
        put_file(leftover(autostart, "00000000000000f7"), "");
        for (const auto& old :
             {leftover(launcher, "00000000000000a3"), leftover(autostart, "00000000000000f7")})
            fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(1));
    };
    const auto at_work = leftover(autostart, "0000000000000001");
    put_file(at_work, "[Desktop");
    fs::last_write_time(at_work, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const sync::FileHandle held(::open(at_work.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    plant();
    install("0.1.0");
    EXPECT_FALSE(fs::exists(leftover(launcher, "00000000000000a3")));
    EXPECT_FALSE(fs::exists(leftover(autostart, "00000000000000f7")));
    plant();
    EXPECT_EQ(uninstall(), true);
    EXPECT_FALSE(fs::exists(leftover(launcher, "00000000000000a3")));
    EXPECT_FALSE(fs::exists(leftover(autostart, "00000000000000f7")));
    EXPECT_TRUE(fs::exists(at_work));
}

// Where an unnamed file cannot be given a name (no /proc, here hidden; or a file system that makes
// none, as overlays did before Linux 6.6), the entries are written the older way, named from the
// start: a clean-up at the writer's worst moments, with locks or without them, never takes the
// writer's file, and nothing is left beside the entries.
TEST_F(InstallEntriesTest, EntriesAreWrittenWhereNoUnnamedFileCanBeNamed) {
    const auto launcher = launcher_entry_path(layout_);
    const auto autostart = autostart_entry_path(layout_.config_dir);
    const auto program = stable_program_path(layout_);
    for (const bool locks : {true, false}) {
        SCOPED_TRACE(locks ? "with locks" : "without locks");
        fs::remove_all(layout_.applications_dir);
        fs::remove_all(layout_.config_dir);
        ASSERT_TRUE(enable_start_at_login(layout_.config_dir, "/home/moi/build/app/zorvik-fichiers", {}));
        {
            PrivateMounts mounts;
            if (mounts.error() != 0)
                GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(mounts.error());
            ASSERT_TRUE(mounts.mount_tmpfs("/proc"));
            ASSERT_FALSE(fs::exists("/proc/self/fd"));
            CleaningDisk cleaning([&] { remove_entry_leftovers(layout_); }, locks);
            const sync::ScopedDisk in_use(cleaning);
            write_entries(layout_);
        }
        EXPECT_EQ(read_file(launcher), *launcher_entry_text(program));
        EXPECT_EQ(read_file(autostart), *autostart_entry_text(program));
        for (const auto& entry : {launcher, autostart}) {
            for (const auto& item : fs::directory_iterator(entry.parent_path()))
                EXPECT_EQ(item.path(), entry);
        }
    }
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
         "warning lanceur non écrit (" + quoted(launcher()) + "): ce n’est pas un fichier ordinaire"},
        {"folder_at_the_autostart_entry", [&] { put_file(autostart() / "garder.txt", "à garder"); },
         std::nullopt,
         "warning lancement au démarrage non mis à jour (" + quoted(autostart()) +
             "): ce n’est pas un fichier ordinaire"},
        {"launcher_rename_fails", [&] { fs::remove(launcher()); },
         zorvik::testing::DiskFault{
             .call = DiskCall::Rename, .error = EIO, .name = "applications/quebec.zorvik.fichiers.desktop"},
         "warning lanceur non écrit (" + quoted(launcher()) + "): Input/output error (os error 5)"},
        // The program's entry of a build deleted since, which follows the installation.
        {"autostart_rename_fails",
         [&] {
             ASSERT_TRUE(
                 enable_start_at_login(layout_.config_dir, "/home/moi/build/app/zorvik-fichiers", {}));
         },
         zorvik::testing::DiskFault{
             .call = DiskCall::Rename, .error = EIO, .name = "autostart/quebec.zorvik.fichiers.desktop"},
         "warning lancement au démarrage non mis à jour (" + quoted(autostart()) +
             "): Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp_.path() / "data");
        fs::remove_all(layout_.config_dir);
        install("0.1.0");
        c.plant();
        // What stands at an entry, and what it holds.
        const auto seen = [](const fs::path& entry) {
            std::string what = std::to_string(static_cast<int>(fs::symlink_status(entry).type()));
            if (fs::is_regular_file(entry)) what += " " + read_file(entry);
            if (fs::is_directory(entry)) what += " " + read_file(entry / "garder.txt");
            return what;
        };
        const auto launcher_before = seen(launcher());
        const auto autostart_before = seen(autostart());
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
        EXPECT_EQ(seen(launcher()), launcher_before);
        EXPECT_EQ(seen(autostart()), autostart_before);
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
// one Exec line (and one TryExec line), and GLib's own reader of applications loads them, with the
// launcher's action to quit. A path that no entry can carry (an escape sequence, a "%") leaves the
// launcher unwritten, with a warning, and the installation goes on.
TEST_F(InstallEntriesTest, TheEntriesNameAnyInstallPathOnOneLine) {
    const fs::path home = tmp_.path() / "Zoé \"$HOME\" `x` \\ a\nExec=/tmp/autre\tb\r";
    layout_.root = home / "zorvik-fichiers";
    layout_.applications_dir = home / "applications";
    layout_.config_dir = home / "config";
    ASSERT_TRUE(enable_start_at_login(layout_.config_dir, stable_program_path(layout_), layout_.root));
    install("0.2.0");
    EXPECT_EQ(started(), "0.2.0");
    for (const auto& [entry, lines] : {std::pair{launcher_entry_path(layout_), 14},
                                       std::pair{autostart_entry_path(layout_.config_dir), 8}}) {
        SCOPED_TRACE(entry.string());
        const auto text = read_file(entry);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), lines) << text;
        const auto read = read_desktop_entry(entry);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->program, stable_program_path(layout_).string());
        // GLib loads it only when it finds the program at the path it reads; the launcher offers
        // to quit.
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
        ASSERT_NE(info, nullptr) << text;
        const gchar* const* actions = g_desktop_app_info_list_actions(info);
        std::vector<std::string> listed;
        for (; actions != nullptr && *actions != nullptr; ++actions) listed.emplace_back(*actions);
        if (entry == launcher_entry_path(layout_)) {
            EXPECT_EQ(listed, std::vector<std::string>{"quit"});
            char* name = g_desktop_app_info_get_action_name(info, "quit");
            EXPECT_STREQ(name, "Quitter Zorvik Fichiers");
            g_free(name);
        } else {
            EXPECT_EQ(listed, std::vector<std::string>{});
        }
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
        layout_.config_dir = folder / "config";
        testing::CapturedLog log("zorvik_drive_lib::updater");
        install("0.3.0");
        EXPECT_EQ(started(), "0.3.0");
        EXPECT_FALSE(fs::exists(launcher_entry_path(layout_)));
        EXPECT_EQ(log.text(), "warning lanceur non écrit (" + api::debug_quote(launcher_entry_path(layout_).string()) +
                                  "): le chemin « " + api::shown_text(stable_program_path(layout_).string()) + why +
                                  "\n");
    }
}

// Uninstalling removes the program's own entries (a text it writes or wrote, for the stable path
// or a build's program) and names those it keeps as the user's: a link at an entry, never read,
// and the user's file behind it, an entry edited by hand (turned off, say), a copy of the
// program's texts that starts a wrapper, a folder.
TEST_F(InstallEntriesTest, UninstallRemovesTheProgramsOwnEntriesOnly) {
    const auto launcher = launcher_entry_path(layout_);
    const auto autostart = autostart_entry_path(layout_.config_dir);
    const auto dotfile = tmp_.path() / "dotfiles" / "zorvik.desktop";
    const auto own = [&] { return *autostart_entry_text(stable_program_path(layout_)); };
    struct Case {
        std::string name;
        std::function<void()> plant;
        bool launcher_removed;
        bool autostart_removed;
    };
    const auto wrapper = put_wrapper(tmp_.path() / "bin" / "zorvik-wrapper", stable_program_path(layout_));
    const std::vector<Case> cases = {
        {"own_entries",
         [&] {
             ASSERT_TRUE(
                 enable_start_at_login(layout_.config_dir, stable_program_path(layout_), layout_.root));
         },
         true, true},
        {"past_texts",
         [&] {
             const auto program = stable_program_path(layout_);
             put_file(launcher, *launcher_own_entry(layout_).past.front().text(program));
             put_file(autostart,
                      *autostart_own_entry(layout_.config_dir, layout_.root).past.front().text(program));
         },
         true, true},
        {"copies_that_start_a_wrapper",
         [&] {
             put_file(launcher, *launcher_entry_text(wrapper));
             put_file(autostart, *autostart_entry_text(wrapper));
         },
         false, false},
        {"own_autostart_of_a_build",
         [&] { put_file(autostart, *autostart_entry_text("/home/moi/zorvik/build/app/zorvik-fichiers")); },
         true, true},
        {"own_autostart_turned_off_by_hand", [&] { put_file(autostart, own() + "Hidden=true\n"); }, true,
         false},
        {"own_autostart_turning_a_system_entry_off",
         [&] { put_file(autostart, autostart_turned_off_text()); }, true, true},
        {"links_to_the_users_files",
         [&] {
             put_file(dotfile, own());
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
        {"folder_and_a_wrapper",
         [&] {
             fs::remove(launcher);
             put_file(launcher / "garder.txt", "à garder");
             put_file(autostart,
                      "[Desktop Entry]\nType=Application\nExec=sh -c \"sleep 9; exec zorvik-fichiers\"\n");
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
        const auto done = uninstall_versions(layout_, at_once());
        ASSERT_TRUE(done) << done.error();
        EXPECT_TRUE(done->installed);
        EXPECT_EQ(done->entries.failed, std::vector<std::string>{});
        std::vector<fs::path> kept;
        if (!c.launcher_removed) kept.push_back(launcher);
        if (!c.autostart_removed && autostart_kind != fs::file_type::not_found) kept.push_back(autostart);
        EXPECT_EQ(done->entries.kept, kept);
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
    EXPECT_EQ(uninstall(), true);
    EXPECT_EQ(read_file(dotfile), "à garder");
}

// An entry that cannot be removed does not keep the other from going, nor the program from being
// uninstalled, and each that stays is told with its path; a second run removes it, with or
// without the install tree (removed by hand, say).
TEST_F(InstallEntriesTest, AnEntryThatCannotGoNeverKeepsTheOther) {
    const auto launcher = launcher_entry_path(layout_).string();
    const auto autostart = autostart_entry_path(layout_.config_dir).string();
    const std::string launcher_stays =
        "l’entrée « " + launcher + " » reste : Input/output error (os error 5)";
    const std::string autostart_stays =
        "l’entrée « " + autostart + " » reste : Input/output error (os error 5)";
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
            ASSERT_TRUE(
                enable_start_at_login(layout_.config_dir, stable_program_path(layout_), layout_.root));
            if (tree_removed) fs::remove_all(layout_.root);
            {
                NamesStayDisk disk(failing);
                const sync::ScopedDisk in_use(disk);
                EXPECT_EQ(uninstall(), std::unexpected(told));
            }
            EXPECT_EQ(fs::exists(launcher), failing.contains(launcher));
            EXPECT_EQ(fs::exists(autostart), failing.contains(autostart));
            // The program itself is gone: its versions, `current` and the emptied tree.
            EXPECT_FALSE(fs::exists(layout_.root));
            EXPECT_EQ(uninstall(), true);
            EXPECT_FALSE(fs::exists(launcher));
            EXPECT_FALSE(fs::exists(autostart));
        }
    }
    EXPECT_EQ(uninstall(), false);
}

}  // namespace
}  // namespace zorvik::app
