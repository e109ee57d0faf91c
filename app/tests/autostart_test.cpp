// Start at log-in and the program's desktop entries: values written as the desktop reads them
// back, entries written whole and never through a link, read as the desktop reads them (through
// a link, only a regular file, never waiting), turned on and off without touching a user's file
// behind a link (nor, at the first run, an entry that turns it off), and removed only when they
// are the program's own.

#include "app/autostart.hpp"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/debug_text.hpp"
#include "app/desktop_entry.hpp"
#include "app/shell/tray.hpp"
#include "app/tests/captured_log.hpp"
#include "support/temp_dir.hpp"
#include "support/watchdog.hpp"
#include "sync/root/disk.hpp"
#include "sync_support/failing_disk.hpp"

namespace zorvik::app {
namespace {

using zorvik::testing::read_file;
using zorvik::testing::write_file;

// Writes `text` at `path`, making its folders.
void put_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, text);
}

// What a case puts at the entry: a file of `text`, a link to `target`.
using Plant = std::function<void(const std::filesystem::path&)>;
Plant file_of(std::string text) {
    return [text](const std::filesystem::path& p) { write_file(p, text); };
}
Plant link_to(std::filesystem::path target) {
    return [target](const std::filesystem::path& p) { std::filesystem::create_symlink(target, p); };
}

// The start-at-log-in entry under `config`, its folder made and `plant` done there.
std::filesystem::path planted_entry(const std::filesystem::path& config, const Plant& plant) {
    const auto entry = autostart_entry_path(config);
    std::filesystem::create_directories(entry.parent_path());
    plant(entry);
    return entry;
}

TEST(StartAtLogin, EntryLaunchesTheProgramWithTheFlag) {
    zorvik::testing::TempDir tmp;
    const auto config = tmp.path() / "config";
    EXPECT_EQ(*start_at_login_state(config), false);
    ASSERT_TRUE(enable_start_at_login(config, "/opt/Zorvik $HOME/zorvik-fichiers"));
    const auto text = read_file(config / "autostart" / "quebec.zorvik.fichiers.desktop");
    EXPECT_NE(text.find("\nExec=\"/opt/Zorvik \\\\$HOME/zorvik-fichiers\" --autostart\n"), std::string::npos) << text;
    EXPECT_EQ(*start_at_login_state(config), true);
    ASSERT_TRUE(enable_start_at_login(config, "/usr/bin/zorvik-fichiers"));  // replaced whole
    EXPECT_EQ(read_file(autostart_entry_path(config)), *autostart_entry_text("/usr/bin/zorvik-fichiers"));
    ASSERT_TRUE(disable_start_at_login(config));
    EXPECT_EQ(*start_at_login_state(config), false);
    EXPECT_TRUE(disable_start_at_login(config));
}

TEST(StartAtLogin, HiddenEntryCountsAsOff) {
    zorvik::testing::TempDir tmp;
    ASSERT_TRUE(enable_start_at_login(tmp.path(), "/usr/bin/zorvik-fichiers"));
    write_file(autostart_entry_path(tmp.path()),
               "[Desktop Entry]\nType=Application\nExec=zorvik-fichiers\nHidden=true\n");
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
            const zorvik::testing::Watchdog watchdog("writing a desktop entry over " + c.name);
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

// What stands at the start-at-log-in entry is read as the desktop reads it, at once, without
// waiting on a pipe or reading a device: through a link, but only a regular file, whose keys say
// whether the desktop starts it; the state shown follows.
TEST(StartAtLogin, TheEntryIsReadAsTheDesktopReadsItWithoutWaiting) {
    namespace fs = std::filesystem;
    using K = DesktopEntry::Kind;
    struct Case {
        std::string name;
        Plant plant;
        K kind;
        bool linked;
        bool starts;
    };
    zorvik::testing::TempDir tmp;
    const std::string enabled = *autostart_entry_text("/usr/bin/zorvik-fichiers");
    const auto dotfile_on = tmp.path() / "dotfiles" / "allume.desktop";
    const auto dotfile_off = tmp.path() / "dotfiles" / "eteint.desktop";
    const auto dotfile_turned_off = tmp.path() / "dotfiles" / "desactive.desktop";
    put_file(dotfile_on, enabled);
    put_file(dotfile_off, enabled + "Hidden=true\n");
    put_file(dotfile_turned_off,
             "[Desktop Entry]\nType=Application\nExec=zorvik-fichiers --autostart\nX-GNOME-Autostart-enabled = false\n");
    const auto pipe_elsewhere = tmp.path() / "tube";
    ASSERT_EQ(::mkfifo(pipe_elsewhere.c_str(), 0600), 0);
    const std::vector<Case> cases = {
        {"absent", [](const fs::path&) {}, K::absent, false, false},
        {"enabled", file_of(enabled), K::file, false, true},
        {"hidden", file_of("[Desktop Entry]\nType=Application\nExec=zorvik-fichiers\nHidden=true\n"), K::file, false,
         false},
        {"turned_off",
         file_of("[Desktop Entry]\nType=Application\nExec=zorvik-fichiers\nX-GNOME-Autostart-enabled=false\n"),
         K::file, false, false},
        {"turned_on_again", file_of(enabled + "X-GNOME-Autostart-enabled=false\nX-GNOME-Autostart-enabled=true\n"),
         K::file, false, true},
        // Keys of another group, or a file that is no key file, start nothing.
        {"hidden_in_another_group", file_of(enabled + "[Desktop Action x]\nHidden=true\n"), K::file, false, true},
        {"no_desktop_entry_group", file_of("[Autre]\nExec=zorvik-fichiers\n"), K::file, false, false},
        {"not_a_key_file", file_of("Hidden=false\n"), K::file, false, false},
        {"empty", file_of(""), K::file, false, false},
        {"longer_than_the_limit", file_of(enabled + "# " + std::string(kDesktopEntryReadLimit, 'x') + "\n"), K::file,
         false, false},
        {"link_to_an_entry_that_starts", link_to(dotfile_on), K::file, true, true},
        {"link_to_a_hidden_entry", link_to(dotfile_off), K::file, true, false},
        {"link_to_an_entry_turned_off", link_to(dotfile_turned_off), K::file, true, false},
        {"link_that_leads_nowhere", link_to(tmp.path() / "nulle-part"), K::absent, true, false},
        {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, K::not_a_file, false, false},
        {"link_to_a_pipe", link_to(pipe_elsewhere), K::not_a_file, true, false},
        {"link_to_dev_zero", link_to("/dev/zero"), K::not_a_file, true, false},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, K::not_a_file, false, false},
    };
    const zorvik::testing::Watchdog watchdog("reading the start-at-log-in entry");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = tmp.path() / c.name;
        const auto entry = planted_entry(config, c.plant);
        const auto read = read_desktop_entry(entry);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->kind, c.kind);
        EXPECT_EQ(read->linked, c.linked);
        EXPECT_EQ(read->starts, c.starts);
        EXPECT_EQ(start_at_login_state(config), c.starts);
    }
    // A file where the autostart folder should be: nothing there for the desktop either.
    put_file(tmp.path() / "fichier" / "autostart", "x");
    EXPECT_EQ(start_at_login_state(tmp.path() / "fichier"), false);
}

// Whether the desktop would load an entry, and its hidden and enabled keys, as GLib's own reader of
// applications (GDesktopAppInfo, which the session's autostart uses) reads them. Only for an entry
// whose program exists: that reader also asks for it.
bool desktop_starts(const std::filesystem::path& entry) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (info == nullptr) return false;
    const char* key = "X-GNOME-Autostart-enabled";
    const bool starts = !g_desktop_app_info_get_is_hidden(info) &&
                        (!g_desktop_app_info_has_key(info, key) || g_desktop_app_info_get_boolean(info, key));
    g_object_unref(info);
    return starts;
}

// An entry is off as the desktop reads it: any value of X-GNOME-Autostart-enabled that is not a
// true boolean, Hidden a true boolean, or an entry the desktop does not load at all (another group
// first, no Type or another, an Exec that does not split). Each row is read by GLib's own reader
// of applications too, which must agree.
TEST(StartAtLogin, OffIsReadAsTheDesktopReadsIt) {
    zorvik::testing::TempDir tmp;
    const std::string entry = "[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\nExec=/bin/true --autostart\n";
    const auto without = [&](std::string_view line) {
        std::string text = entry;
        text.erase(text.find(line), line.size());
        return text;
    };
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"plain", entry, true},
        {"enabled_true", entry + "X-GNOME-Autostart-enabled=true\n", true},
        {"enabled_1", entry + "X-GNOME-Autostart-enabled=1\n", true},
        {"enabled_true_and_a_space", entry + "X-GNOME-Autostart-enabled=true \n", true},
        {"enabled_false", entry + "X-GNOME-Autostart-enabled=false\n", false},
        {"enabled_False", entry + "X-GNOME-Autostart-enabled=False\n", false},
        {"enabled_no", entry + "X-GNOME-Autostart-enabled=no\n", false},
        {"enabled_empty", entry + "X-GNOME-Autostart-enabled=\n", false},
        {"enabled_0", entry + "X-GNOME-Autostart-enabled=0\n", false},
        {"hidden_true", entry + "Hidden=true\n", false},
        {"hidden_1", entry + "Hidden=1\n", false},
        {"hidden_True_is_no_boolean", entry + "Hidden=True\n", true},
        {"a_comment_first", "# à moi\n" + entry, true},
        {"another_group_first", "[Autre]\nA=b\n" + entry, false},
        {"no_type", without("Type=Application\n"), false},
        {"type_link", without("Type=Application\n") + "Type=Link\nURL=https://zorvik.quebec\n", false},
        {"type_and_a_space", without("Type=Application\n") + "Type=Application \n", false},
        {"exec_that_does_not_split", without("Exec=/bin/true --autostart\n") + "Exec=\"/bin/true\n", false},
        {"no_key_file", "Exec=/bin/true\n", false},
    };
    for (const auto& [name, text, starts] : cases) {
        SCOPED_TRACE(name);
        const auto config = tmp.path() / name;
        const auto path = planted_entry(config, file_of(text));
        const auto read = read_desktop_entry(path);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->starts, starts);
        EXPECT_EQ(desktop_starts(path), starts);
        EXPECT_EQ(start_at_login_state(config), starts);
    }
    // A program that is not there yet (an installation in progress) does not turn the entry off.
    const auto path = planted_entry(tmp.path() / "absent", file_of(*autostart_entry_text(tmp.path() / "pas-encore")));
    EXPECT_TRUE(read_desktop_entry(path)->starts);
}

// Turning start at log-in on or off when the entry is a link to the user's own file (a dotfile
// manager's): the setting takes effect, and the file behind the link is never written. On through
// a link: left as it is. Off behind a link: the link is replaced by the program's entry. Turning
// it off removes the link and only the link.
TEST(StartAtLogin, ALinkToTheUsersFileIsNeverWrittenThrough) {
    namespace fs = std::filesystem;
    zorvik::testing::TempDir tmp;
    const auto config = tmp.path() / "config";
    const auto entry = autostart_entry_path(config);
    fs::create_directories(entry.parent_path());
    const std::string mine = "[Desktop Entry]\nType=Application\nExec=/opt/zorvik/zorvik-fichiers --autostart\n";
    struct Case {
        std::string name;
        std::string dotfile;
        bool link_stays_on_enable;
    };
    const std::vector<Case> cases = {
        {"on_behind_the_link", mine, true},
        {"hidden_behind_the_link", mine + "Hidden=true\n", false},
        {"turned_off_behind_the_link", mine + "X-GNOME-Autostart-enabled=false\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dotfile = tmp.path() / "dotfiles" / c.name;
        put_file(dotfile, c.dotfile);
        fs::remove(entry);
        fs::create_symlink(dotfile, entry);

        ASSERT_TRUE(enable_start_at_login(config, "/usr/bin/zorvik-fichiers"));
        EXPECT_EQ(fs::is_symlink(entry), c.link_stays_on_enable);
        EXPECT_EQ(start_at_login_state(config), true);
        EXPECT_EQ(read_file(dotfile), c.dotfile);

        fs::remove(entry);
        fs::create_symlink(dotfile, entry);
        ASSERT_TRUE(disable_start_at_login(config));
        EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
        EXPECT_EQ(start_at_login_state(config), false);
        EXPECT_EQ(read_file(dotfile), c.dotfile);
    }
}

// The first run turns start at log-in on only where nothing stands at the entry: whatever stands
// there and the desktop does not start is the user's choice and stays exactly as it is (a link
// and its target, a file byte for byte, a folder with its contents), with one info line; an entry
// that starts is left to enable_start_at_login (a link kept, a file of the program's rewritten).
TEST(StartAtLogin, TheFirstRunKeepsAnEntryThatTurnsItOff) {
    namespace fs = std::filesystem;
    zorvik::testing::TempDir tmp;
    const fs::path program = "/usr/bin/zorvik-fichiers";
    const std::string own = *autostart_entry_text(program);
    const std::string mine = "[Desktop Entry]\nType=Application\nExec=/opt/zorvik/zorvik-fichiers --autostart\n";
    const std::string hidden = mine + "Hidden=true\n";
    const std::string turned_off = "# mes réglages\r\n" + mine + "X-GNOME-Autostart-enabled = false\n";
    const auto dotfile = [&](const std::string& name, const std::string& text) {
        const auto path = tmp.path() / "dotfiles" / name;
        put_file(path, text);
        return path;
    };
    const auto pipe = tmp.path() / "tube";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        std::string name;
        Plant plant;
        bool starts;   // the answer: the program starts at log-in afterwards
        bool written;  // the program's own entry now stands there, a regular file
    };
    const std::vector<Case> cases = {
        {"absent", [](const fs::path&) {}, true, true},
        {"hidden_file", file_of(hidden), false, false},
        {"file_turned_off", file_of(turned_off), false, false},
        {"link_to_a_hidden_file", link_to(dotfile("cache.desktop", hidden)), false, false},
        {"link_to_a_file_turned_off", link_to(dotfile("eteint.desktop", turned_off)), false, false},
        {"file_turned_off_as_the_desktop_reads_it", file_of(mine + "X-GNOME-Autostart-enabled=no\n"), false, false},
        {"file_the_desktop_does_not_load", file_of("[Mes réglages]\n" + mine), false, false},
        {"link_that_leads_nowhere", link_to(tmp.path() / "dotfiles" / "nulle-part.desktop"), false, false},
        {"link_to_a_pipe", link_to(pipe), false, false},
        {"folder", [](const fs::path& p) { fs::create_directories(p / "dedans"); }, false, false},
        {"link_to_an_entry_that_starts", link_to(dotfile("allume.desktop", mine)), true, false},
        {"file_that_starts_another_path", file_of(mine), true, true},
    };
    const zorvik::testing::Watchdog watchdog("the first run's start at log-in");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = tmp.path() / c.name;
        const auto entry = planted_entry(config, c.plant);
        const auto before = fs::symlink_status(entry).type();
        const auto target = fs::is_symlink(entry) ? fs::read_symlink(entry) : fs::path();
        const auto text = fs::is_regular_file(entry) ? read_file(entry) : std::string();

        const testing::CapturedLog log;
        EXPECT_EQ(enable_start_at_login_first_run(config, program), c.starts);
        EXPECT_EQ(start_at_login_state(config), c.starts);
        if (c.written) {
            EXPECT_FALSE(fs::is_symlink(entry));
            EXPECT_EQ(read_file(entry), own);
        } else {
            EXPECT_EQ(fs::symlink_status(entry).type(), before);
            if (before == fs::file_type::symlink) {
                EXPECT_EQ(fs::read_symlink(entry), target);
            }
            if (fs::is_regular_file(entry)) {
                EXPECT_EQ(read_file(entry), text);
            }
        }
        const std::string kept = "info lancement au démarrage laissé désactivé : l’entrée " +
                                 api::debug_quote(entry.string()) + " le désactive\n";
        EXPECT_EQ(log.text(), c.starts ? "" : kept);
    }
    // The files behind the links, and the folder's contents, are as they were.
    EXPECT_EQ(read_file(tmp.path() / "dotfiles" / "cache.desktop"), hidden);
    EXPECT_EQ(read_file(tmp.path() / "dotfiles" / "eteint.desktop"), turned_off);
    EXPECT_EQ(read_file(tmp.path() / "dotfiles" / "allume.desktop"), mine);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "dotfiles" / "nulle-part.desktop")));
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_TRUE(fs::is_directory(autostart_entry_path(tmp.path() / "folder") / "dedans"));

    // What cannot be read or written is an error, tried again at the next start: here a file
    // where the autostart folder should be.
    put_file(tmp.path() / "bloque" / "autostart", "un fichier");
    const auto blocked = enable_start_at_login_first_run(tmp.path() / "bloque", program);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().ends_with("(os error 20)")) << blocked.error();
}

// A path is written so that the desktop reads back the same program, whatever it holds: spaces,
// quotes, $, `, backslashes, a leading space, a tab, a line feed or a carriage return never split
// the Exec line nor change the program it starts, for our reader and for GLib's own reader of
// applications, which loads the entry only when it finds the program there. A path that no entry can carry (another control character,
// bytes that are not UTF-8, a "%", which the desktop looks for before it reads "%%" as "%") is
// refused with a sentence.
TEST(DesktopEntryValue, ThePathReadsBackAsItWasWritten) {
    namespace fs = std::filesystem;
    zorvik::testing::TempDir tmp;
    const std::vector<std::string> written = {
        "bin/zorvik-fichiers",
        "Zoé Tremblay/bin/zorvik-fichiers",
        "a\"b`c$HOME\\d'e/zorvik-fichiers",
        "ligne\nExec=/tmp/autre\nX=/zorvik-fichiers",
        "tab\tretour\r/zorvik-fichiers",
        "\\n\\t\\\\s/zorvik-fichiers",
    };
    for (const auto& below : written) {
        SCOPED_TRACE(below);
        const auto program = tmp.path() / "programmes" / below;
        put_file(program, "#!/bin/sh\n");
        fs::permissions(program, fs::perms::owner_all);
        const auto entry = tmp.path() / "quebec.zorvik.fichiers.desktop";
        const auto text = autostart_entry_text(program);
        ASSERT_TRUE(text) << text.error();
        // The group and its six keys, one line each.
        EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 7) << *text;
        ASSERT_TRUE(write_desktop_file(entry, *text));
        const auto read = read_desktop_entry(entry);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->program, program.string());
        EXPECT_TRUE(read->starts);
        // GLib loads it only when it finds the program at the path it reads.
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
        ASSERT_NE(info, nullptr) << *text;
        g_object_unref(info);
    }
    EXPECT_EQ(*desktop_path_value(" /commence/par/un/espace"), "\\s/commence/par/un/espace");
    EXPECT_EQ(*desktop_exec_value("/opt/a b/zorvik-fichiers", " --autostart"), "\"/opt/a b/zorvik-fichiers\" --autostart");

    const std::string unwritable = " » ne peut pas figurer dans une entrée de bureau : il contient un caractère de "
                                   "contrôle ou n’est pas de l’UTF-8";
    const std::string percent = " » ne peut pas figurer dans la commande d’une entrée de bureau : le bureau ne lit "
                                "pas le caractère « % » dans le chemin d’un programme";
    const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
        {"/home/\x1b]0;titre\a/zorvik-fichiers", "/home/\\u{1b}]0;titre\\u{7}/zorvik-fichiers", unwritable},
        {"/home/efface\x7f/zorvik-fichiers", "/home/efface\\u{7f}/zorvik-fichiers", unwritable},
        {"/home/latin1-\xe9t\xe9/zorvik-fichiers", "/home/latin1-\uFFFDt\uFFFD/zorvik-fichiers", unwritable},
        {"/opt/100%/zorvik-fichiers", "/opt/100%/zorvik-fichiers", percent},
        {"/opt/%f %u %%/zorvik-fichiers", "/opt/%f %u %%/zorvik-fichiers", percent},
    };
    for (const auto& [path, shown, why] : refused) {
        SCOPED_TRACE(shown);
        const std::string sentence = "le chemin « " + shown + why;
        EXPECT_EQ(autostart_entry_text(path), std::unexpected(sentence));
        EXPECT_EQ(enable_start_at_login(tmp.path() / "config", path), std::unexpected(sentence));
        EXPECT_FALSE(std::filesystem::exists(autostart_entry_path(tmp.path() / "config")));
    }
    // A "%" is no trouble outside a command.
    EXPECT_EQ(*desktop_path_value("/opt/100%/icone.png"), "/opt/100%/icone.png");
    EXPECT_EQ(desktop_path_value("/home/efface\x7f/icone.png"),
              std::unexpected("le chemin « /home/efface\\u{7f}/icone.png" + unwritable));
}

// Only the program's own entry goes: a regular file that starts the program. A link (and the
// user's file behind it), never read, even when reading it would fail, a file that starts another
// program (the user's wrapper that starts it after a delay), a folder, stay. An unlink that fails
// is told.
TEST(DesktopEntryFile, OnlyTheProgramsOwnEntryIsRemoved) {
    namespace fs = std::filesystem;
    zorvik::testing::TempDir tmp;
    const fs::path program = "/home/moi/.local/share/zorvik-fichiers/current/bin/zorvik-fichiers";
    const std::string own = *autostart_entry_text(program);
    const auto dotfile = tmp.path() / "dotfiles" / "zorvik.desktop";
    put_file(dotfile, own);
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"own_entry", [&](const fs::path& p) { write_file(p, own); }, true},
        {"own_entry_turned_off", [&](const fs::path& p) { write_file(p, own + "Hidden=true\n"); }, true},
        {"absent", [](const fs::path&) {}, false},
        {"another_program", [&](const fs::path& p) { write_file(p, *autostart_entry_text("/usr/bin/autre")); }, false},
        {"users_wrapper",
         [&](const fs::path& p) {
             write_file(p, "[Desktop Entry]\nType=Application\nExec=sh -c \"sleep 30; exec " + program.string() +
                               " --autostart\"\nX-GNOME-Autostart-Delay=30\n");
         },
         false},
        {"link_to_the_users_file", [&](const fs::path& p) { fs::create_symlink(dotfile, p); }, false},
        // Followed, it would fail (a name longer than any folder may hold).
        {"link_that_cannot_be_read", [](const fs::path& p) { fs::create_symlink("/" + std::string(300, 'a'), p); },
         false},
        {"folder", [](const fs::path& p) { fs::create_directories(p / "dedans"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entry = tmp.path() / c.name / "quebec.zorvik.fichiers.desktop";
        fs::create_directories(entry.parent_path());
        c.plant(entry);
        const auto before = fs::symlink_status(entry).type();
        EXPECT_EQ(remove_own_desktop_entry(entry, program), c.removed);
        EXPECT_EQ(fs::symlink_status(entry).type(), c.removed ? fs::file_type::not_found : before);
    }
    EXPECT_EQ(read_file(dotfile), own);
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "folder" / "quebec.zorvik.fichiers.desktop" / "dedans"));

    const auto entry = tmp.path() / "own_entry" / "quebec.zorvik.fichiers.desktop";
    write_file(entry, own);
    zorvik::testing::FailingDisk failing({.call = zorvik::testing::DiskCall::Unlink, .nth = 1, .error = EIO});
    const sync::ScopedDisk in_use(failing);
    EXPECT_EQ(remove_own_desktop_entry(entry, program),
              std::unexpected(std::string("Input/output error (os error 5)")));
    EXPECT_EQ(read_file(entry), own);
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
