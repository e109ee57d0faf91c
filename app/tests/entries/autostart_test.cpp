// Start at log-in and the program's desktop entries: values written as the desktop reads them
// back, entries written whole and never through a link, over what was read only, read as the
// desktops read them (through a link, only a regular file, never waiting; started only where both
// GLib and systemd's generator start them), turned on and off without touching a user's file
// behind a link (nor, at the first run, an entry of the user's), and removed only when they are
// the program's own: a text it writes or wrote, for a program that is this one.

#include "app/entries/autostart.hpp"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "api/debug_text.hpp"
#include "app/entries/autostart_reading.hpp"
#include "app/entries/desktop_entry.hpp"
#include "app/entries/desktop_value.hpp"
#include "app/entries/entry_leftovers.hpp"
#include "app/entries/entry_writing.hpp"
#include "app/tests/app_fixture.hpp"
#include "app/tests/captured_log.hpp"
#include "app/tests/entry_disks.hpp"
#include "app/tests/program_files.hpp"
#include "app/tests/updates/update_signing.hpp"
#include "support/temp_dir.hpp"
#include "support/watchdog.hpp"
#include "sync/root/disk.hpp"
#include "sync_support/failing_disk.hpp"

namespace zorvik::app {
namespace {

using testing::CleaningDisk;
using testing::NoLockService;
using testing::put_this_program;
using testing::put_wrapper;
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

// Writes `text` at the entry `path` over whatever stands there, as the program writes its entries.
std::expected<EntryStep, std::string> write_over(const std::filesystem::path& path, const std::string& text) {
    OwnEntry own;
    own.path = path;
    own.text = [text](const auto&) -> std::expected<std::string, std::string> { return text; };
    return write_own_entry(own, "/bin/true", [](Standing, const DesktopEntry&) { return true; });
}

// A session of the desktops `desktops`, whose configuration folder is `config`, without system
// folders or a bus.
DesktopSession in_session(std::vector<std::string> desktops, const std::filesystem::path& config) {
    DesktopSession session;
    session.desktops = std::move(desktops);
    session.config_dir = config;
    return session;
}

// The start-at-log-in entry under `config`, its folder made and `plant` done there.
std::filesystem::path planted_entry(const std::filesystem::path& config, const Plant& plant) {
    const auto entry = autostart_entry_path(config);
    std::filesystem::create_directories(entry.parent_path());
    plant(entry);
    return entry;
}

// The entry starts the program with the flag, and names it again in TryExec; turned on for another
// path of the program (a build moved, say), the program's own entry is replaced whole.
TEST(StartAtLogin, EntryLaunchesTheProgramWithTheFlag) {
    zorvik::testing::TempDir tmp;
    const auto config = tmp.path() / "config";
    const auto program = put_this_program(tmp.path() / "opt" / "Zorvik $HOME" / "zorvik-fichiers");
    const auto other = put_this_program(tmp.path() / "usr" / "bin" / "zorvik-fichiers");
    EXPECT_EQ(*start_at_login_state(config), false);
    ASSERT_TRUE(enable_start_at_login(config, program, {}));
    const auto text = read_file(config / "autostart" / "quebec.zorvik.fichiers.desktop");
    const auto dir = tmp.path().string();
    EXPECT_NE(text.find("\nExec=\"" + dir + "/opt/Zorvik \\\\$HOME/zorvik-fichiers\" --autostart\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nTryExec=" + dir + "/opt/Zorvik $HOME/zorvik-fichiers\n"), std::string::npos)
        << text;
    EXPECT_EQ(*start_at_login_state(config), true);
    ASSERT_TRUE(enable_start_at_login(config, other, {}));  // replaced whole
    EXPECT_EQ(read_file(autostart_entry_path(config)), *autostart_entry_text(other));
    ASSERT_TRUE(disable_start_at_login(config, {}));
    EXPECT_EQ(*start_at_login_state(config), false);
    EXPECT_TRUE(disable_start_at_login(config, {}));
}

TEST(StartAtLogin, HiddenEntryCountsAsOff) {
    zorvik::testing::TempDir tmp;
    ASSERT_TRUE(enable_start_at_login(tmp.path(), put_this_program(tmp.path() / "zorvik-fichiers"), {}));
    write_file(autostart_entry_path(tmp.path()),
               "[Desktop Entry]\nType=Application\nExec=zorvik-fichiers\nHidden=true\n");
    EXPECT_EQ(*start_at_login_state(tmp.path()), false);
}

TEST(StartAtLogin, BlockedFolderGivesTheOsError) {
    zorvik::testing::TempDir tmp;
    write_file(tmp.path() / "autostart", "un fichier");
    const auto result = enable_start_at_login(tmp.path(), "/usr/bin/zorvik-fichiers", {});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().ends_with("(os error 20)")) << result.error();
}

// A disk that notes, at each rename, what is about to be renamed, as the writer left it, and
// whether its writer still holds it locked.
class WatchingDisk final : public sync::Disk {
  public:
    struct Renamed {
        std::string from;
        struct stat st {};
        bool locked = false;
    };
    int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
        note(from_dir, from);
        return sync::system_disk().renameat(from_dir, from, to_dir, to);
    }
    int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
        note(from_dir, from);
        return sync::system_disk().renameat2(from_dir, from, to_dir, to, flags);
    }
    std::vector<Renamed> renamed;

  private:
    void note(int from_dir, const char* from) {
        Renamed seen{from, {}};
        if (::fstatat(from_dir, from, &seen.st, AT_SYMLINK_NOFOLLOW) != 0) seen.st = {};
        const sync::FileHandle file(::openat(from_dir, from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        seen.locked = file && ::flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        renamed.push_back(seen);
    }
};

std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// A desktop entry is a file the writer makes itself under a fresh hidden name beside the entry
// (one name, given once its whole text is written, locked by the writer to the end), renamed over
// the entry: whatever
// stands at the entry (a link, a second name of another file, a pipe, a link to a device) is
// replaced, never opened or followed, and the file a link led to stays as it was.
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
            const auto written = write_over(entry, text);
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
        EXPECT_TRUE(renamed.locked);
    }
}

// A rename that fails leaves the entry as it was and nothing beside it.
TEST(DesktopEntryFile, AFailedRenameLeavesNothingBehind) {
    zorvik::testing::TempDir tmp;
    const auto folder = tmp.path() / "applications";
    const auto entry = folder / "quebec.zorvik.fichiers.desktop";
    std::filesystem::create_directories(folder);
    write_file(entry, "ancienne");
    zorvik::testing::FailingDisk failing(
        {.call = zorvik::testing::DiskCall::Rename, .error = EIO, .name = "quebec.zorvik.fichiers.desktop"});
    const sync::ScopedDisk in_use(failing);
    EXPECT_EQ(write_over(entry, "nouvelle"), std::unexpected(std::string("Input/output error (os error 5)")));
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
    const std::string enabled =
        *autostart_entry_text(put_this_program(tmp.path() / "bin" / "zorvik-fichiers"));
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
        {"hidden", file_of("[Desktop Entry]\nType=Application\nExec=zorvik-fichiers\nHidden=true\n"), K::file,
         false, false},
        {"turned_off",
         file_of(
             "[Desktop Entry]\nType=Application\nExec=zorvik-fichiers\nX-GNOME-Autostart-enabled=false\n"),
         K::file, false, false},
        {"turned_on_again",
         file_of(enabled + "X-GNOME-Autostart-enabled=false\nX-GNOME-Autostart-enabled=true\n"), K::file,
         false, true},
        // Keys of another group, or a file that is no key file, start nothing.
        {"hidden_in_another_group", file_of(enabled + "[Desktop Action x]\nHidden=true\n"), K::file, false,
         true},
        {"no_desktop_entry_group", file_of("[Autre]\nExec=zorvik-fichiers\n"), K::file, false, false},
        {"not_a_key_file", file_of("Hidden=false\n"), K::file, false, false},
        {"empty", file_of(""), K::file, false, false},
        // Beyond what any entry holds (the desktops would read on): not read, off.
        {"longer_than_the_limit", file_of(enabled + "# " + std::string(kDesktopEntryReadLimit, 'x') + "\n"),
         K::file, false, false},
        {"link_to_an_entry_that_starts", link_to(dotfile_on), K::file, true, true},
        {"link_to_a_hidden_entry", link_to(dotfile_off), K::file, true, false},
        {"link_to_an_entry_turned_off", link_to(dotfile_turned_off), K::file, true, false},
        {"link_that_leads_nowhere", link_to(tmp.path() / "nulle-part"), K::absent, true, false},
        {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, K::not_a_file, false,
         false},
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
        EXPECT_EQ(desktop_starts(*read, desktop_session(config)), c.starts);
        EXPECT_EQ(start_at_login_state(config), c.starts);
    }
    // A file where the autostart folder should be: nothing there for the desktop either.
    put_file(tmp.path() / "fichier" / "autostart", "x");
    EXPECT_EQ(start_at_login_state(tmp.path() / "fichier"), false);
}

// Whether the session bus of this test lists `name` among the names it can start.
bool bus_lists(const std::string& name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    bool listed = false;
    if (reply != nullptr) {
        const char** names = nullptr;
        g_variant_get(reply, "(^a&s)", &names);
        for (const char** each = names; each != nullptr && *each != nullptr; ++each) listed |= name == *each;
        g_free(names);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return listed;
}

// Whether GLib's own reader of applications (GDesktopAppInfo, which GNOME's session uses for its
// autostart) starts an entry in a GNOME session: it loads it (asking for its TryExec, and for the
// program of its Exec), it has a command to run, it shows it in GNOME, neither its hidden nor its
// enabled key turns it off, and its launch starts something: GLib spawns the command (whose
// process ends before it runs anything), or hands the launch to the session bus, which can start
// the entry's name. It knows nothing of X-GNOME-Autostart-Condition, which GNOME's session reads
// itself.
bool glib_starts(const std::filesystem::path& entry) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (info == nullptr) return false;
    const char* key = "X-GNOME-Autostart-enabled";
    const char* command = g_app_info_get_executable(G_APP_INFO(info));
    bool starts = command != nullptr && *command != '\0' && !g_desktop_app_info_get_is_hidden(info) &&
                  g_desktop_app_info_get_show_in(info, "GNOME") &&
                  (!g_desktop_app_info_has_key(info, key) || g_desktop_app_info_get_boolean(info, key));
    if (starts) {
        bool spawned = false;
        starts = g_desktop_app_info_launch_uris_as_manager(
            info, nullptr, nullptr, G_SPAWN_SEARCH_PATH, [](gpointer) { ::_exit(0); }, nullptr,
            [](GDesktopAppInfo*, GPid, gpointer seen) { *static_cast<bool*>(seen) = true; }, &spawned,
            nullptr);
        starts = starts && (spawned || bus_lists(entry.stem().string()));
    }
    g_object_unref(info);
    return starts;
}

// Whether GNOME's session starts one of the entries of a name, `in_order` (the user's, then those
// of the system's folders): it reads the first that GLib loads.
bool gnome_session_starts(const std::vector<std::filesystem::path>& in_order) {
    for (const auto& path : in_order) {
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
        if (info == nullptr) continue;
        g_object_unref(info);
        return glib_starts(path);
    }
    return false;
}

// The entries of the autostart folders of `config` and of `system_dirs` (XDG_CONFIG_DIRS) that
// systemd's autostart generator (Plasma's start-up with systemd) makes a unit for, by their names
// without ".desktop"; none where systemd has no generator. Its conditions on the desktop
// (OnlyShowIn, NotShowIn) are not run: it starts those entries through a check of its own at
// log-in.
std::optional<std::set<std::string>> systemd_started(const std::filesystem::path& config,
                                                     const std::string& system_dirs) {
    namespace fs = std::filesystem;
    const fs::path generator = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";
    if (!fs::exists(generator)) return std::nullopt;
    const auto units = config.parent_path() / "unites-systemd";
    fs::remove_all(units);
    fs::create_directories(units);
    EXPECT_EQ(testing::run_program({"env", "XDG_CONFIG_HOME=" + config.string(),
                                    "XDG_CONFIG_DIRS=" + system_dirs, "XDG_CURRENT_DESKTOP=GNOME",
                                    generator.string(), units.string(), units.string(), units.string()}),
              0);
    std::set<std::string> started;
    for (const auto& unit : fs::directory_iterator(units)) {
        const auto name = unit.path().filename().string();
        if (name.starts_with("app-") && name.ends_with("@autostart.service"))
            started.insert(name.substr(4, name.size() - 4 - std::string_view("@autostart.service").size()));
    }
    return started;
}

// Whether this process reaches a session bus, without making one: where DBUS_SESSION_BUS_ADDRESS
// is unset and the runtime folder has no bus, GLib would start a stray one.
bool session_bus_reachable() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr &&
        (runtime == nullptr || !std::filesystem::exists(std::filesystem::path(runtime) / "bus")))
        return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    g_object_unref(bus);
    return true;
}

// A service of the test's own session bus, for as long as the object lives: a file in the bus's
// folder of services under the runtime folder, which the bus reads again. Only inside the private
// session of scripts/with-session-bus, none of whose folders is the user's.
class BusService {
  public:
    explicit BusService(const std::string& name) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        const char* own = std::getenv("ZORVIK_IN_SESSION_BUS");
        if (runtime == nullptr || own == nullptr || std::string_view(own) != "1") return;
        file_ = std::filesystem::path(runtime) / "dbus-1" / "services" / (name + ".service");
        put_file(file_, "[D-BUS Service]\nName=" + name + "\nExec=/bin/true\n");
        reload();
    }
    ~BusService() {
        if (file_.empty()) return;
        std::filesystem::remove(file_);
        reload();
    }
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;
    bool installed() const { return !file_.empty(); }

  private:
    static void reload() {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus == nullptr) return;
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ReloadConfig", nullptr,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
        g_object_unref(bus);
    }
    std::filesystem::path file_;
};

// An entry starts only where the desktops start it: each row's answer is that of the desktops
// that read it (GLib's reader of applications, as GNOME's session uses it, and systemd's
// generator), and off as soon as one of them leaves it off; a row that one of them reads
// otherwise says so. X-GNOME-Autostart-enabled is GNOME's alone (the generator ignores it), as is
// X-GNOME-Autostart-Condition (neither reader asks it); Hidden is off for systemd with "True" or
// "yes", and a value that is no boolean keeps the generator from loading the file. Both want a
// program to run that they find (Exec's and TryExec's); comments are not text (a byte that is no
// UTF-8 there is no fault, a line over 1 MiB is, for the generator), and a file of any size is
// read. GLib starts nothing where it cannot enter the entry's Path, and hands an entry that is
// DBusActivatable to the session bus, which starts only a name it has a service for; the generator
// runs the command in either case. The session is GNOME's. Entries of the same name in the system's
// folders (XDG_CONFIG_DIRS, an administrator's) are read after the user's, which hides them: for
// GNOME's session when GLib loads it (a hidden one too), for the generator when it is a regular
// file.
TEST(StartAtLogin, OffIsReadAsTheDesktopsReadIt) {
    namespace fs = std::filesystem;
    zorvik::testing::TempDir tmp;
    const auto config = tmp.path() / "config";
    const std::string entry = "[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\nExec=/bin/true --autostart\n";
    const auto not_executable = config / "non-executable";
    put_file(not_executable, "#!/bin/sh\n");
    fs::permissions(not_executable, static_cast<fs::perms>(0644));
    const auto program = put_this_program(tmp.path() / "bin" / "zorvik-fichiers");
    const std::string comments_of_1_kib = [] {
        std::string lines;
        for (int i = 0; i < 100; ++i) lines += "# " + std::string(1000, 'x') + "\n";
        return lines;
    }();
    constexpr std::size_t mib = 1024 * 1024;
    const auto without = [&](std::string_view line) {
        std::string text = entry;
        text.erase(text.find(line), line.size());
        return text;
    };
    struct Case {
        std::string name;
        std::string text;
        bool starts;
        bool glib;     // GLib's reader, in a GNOME session
        bool systemd;  // systemd's generator makes a unit for it
        bool on_the_bus = false;  // what GLib does asks the session bus
    };
    std::vector<Case> cases = {
        {"plain", entry, true, true, true},
        {"enabled_true", entry + "X-GNOME-Autostart-enabled=true\n", true, true, true},
        {"enabled_1", entry + "X-GNOME-Autostart-enabled=1\n", true, true, true},
        {"enabled_true_and_a_space", entry + "X-GNOME-Autostart-enabled=true \n", true, true, true},
        {"enabled_false", entry + "X-GNOME-Autostart-enabled=false\n", false, false, true},
        {"enabled_False", entry + "X-GNOME-Autostart-enabled=False\n", false, false, true},
        {"enabled_no", entry + "X-GNOME-Autostart-enabled=no\n", false, false, true},
        {"enabled_empty", entry + "X-GNOME-Autostart-enabled=\n", false, false, true},
        {"enabled_0", entry + "X-GNOME-Autostart-enabled=0\n", false, false, true},
        {"hidden_true", entry + "Hidden=true\n", false, false, false},
        {"hidden_1", entry + "Hidden=1\n", false, false, false},
        {"hidden_True", entry + "Hidden=True\n", false, true, false},
        {"hidden_TRUE", entry + "Hidden=TRUE\n", false, true, false},
        {"hidden_yes", entry + "Hidden=yes\n", false, true, false},
        {"hidden_yes_and_a_space", entry + "Hidden=yes \n", false, true, false},
        {"hidden_on", entry + "Hidden=on\n", false, true, false},
        {"hidden_y", entry + "Hidden=y\n", false, true, false},
        {"hidden_maybe", entry + "Hidden=maybe\n", false, true, false},
        {"hidden_false", entry + "Hidden=false\n", true, true, true},
        {"hidden_No", entry + "Hidden=No\n", true, true, true},
        {"hidden_off", entry + "Hidden=off\n", true, true, true},
        {"a_comment_first", "# à moi\n" + entry, true, true, true},
        {"another_group_first", "[Autre]\nA=b\n" + entry, false, false, true},
        {"no_type", without("Type=Application\n"), false, false, false},
        {"type_link", without("Type=Application\n") + "Type=Link\nURL=https://zorvik.quebec\n", false, false,
         false},
        {"type_and_a_space", without("Type=Application\n") + "Type=Application \n", false, false, true},
        {"exec_that_does_not_split", without("Exec=/bin/true --autostart\n") + "Exec=\"/bin/true\n", false,
         false, true},
        {"no_key_file", "Exec=/bin/true\n", false, false, false},
        {"not_utf8", entry + "Comment=\xff\xfe\n", false, true, false},
        {"try_exec_found", entry + "TryExec=true\n", true, true, true},
        {"try_exec_missing", entry + "TryExec=/nulle/part/programme\n", false, false, false},
        {"try_exec_empty", entry + "TryExec=\n", false, true, false},
        {"only_in_gnome", entry + "OnlyShowIn=KDE;GNOME;\n", true, true, true},
        {"only_in_kde", entry + "OnlyShowIn=KDE;\n", false, false, true},
        {"not_in_gnome", entry + "NotShowIn=GNOME;\n", false, false, true},
        {"not_in_kde", entry + "NotShowIn=KDE;\n", true, true, true},
        {"if_exists_absent", entry + "X-GNOME-Autostart-Condition=if-exists zorvik-témoin\n", false, true,
         true},
        {"if_exists_there", entry + "X-GNOME-Autostart-Condition=if-exists témoin-là\n", true, true, true},
        {"unless_exists_there", entry + "X-GNOME-Autostart-Condition=unless-exists témoin-là\n", false, true,
         true},
        {"unless_exists_absent", entry + "X-GNOME-Autostart-Condition=unless-exists zorvik-témoin\n", true,
         true, true},
        {"another_condition", entry + "X-GNOME-Autostart-Condition=GSettings org.gnome.desktop.a11y cle\n",
         true, true, true},
        // Exec names a program that both find, as a path or on PATH.
        {"no_exec", without("Exec=/bin/true --autostart\n"), false, false, false},
        {"exec_only_in_an_action",
         without("Exec=/bin/true --autostart\n") + "Actions=a;\n[Desktop Action a]\nName=A\nExec=/bin/true\n",
         false, false, false},
        {"exec_empty", without("Exec=/bin/true --autostart\n") + "Exec=\n", false, false, false},
        {"exec_blank", without("Exec=/bin/true --autostart\n") + "Exec=   \n", false, false, false},
        {"exec_missing", without("Exec=/bin/true --autostart\n") + "Exec=/nulle/part/zorvik --autostart\n",
         false, false, false},
        {"exec_missing_on_path",
         without("Exec=/bin/true --autostart\n") + "Exec=zorvik-nulle-part --autostart\n", false, false,
         false},
        {"exec_on_path", without("Exec=/bin/true --autostart\n") + "Exec=true --autostart\n", true, true,
         true},
        {"exec_a_folder", without("Exec=/bin/true --autostart\n") + "Exec=/tmp\n", false, false, false},
        {"exec_not_executable",
         without("Exec=/bin/true --autostart\n") + "Exec=" + not_executable.string() + "\n", false, false,
         false},
        {"exec_with_a_percent", without("Exec=/bin/true --autostart\n") + "Exec=/bin/true%%\n", false, false,
         false},
        {"exec_through_env", without("Exec=/bin/true --autostart\n") + "Exec=env A=b /bin/true\n", true, true,
         true},
        // What the program writes: its program there, or gone (a build whose folder was deleted).
        {"own_text", *autostart_entry_text(program), true, true, true},
        {"own_text_of_a_deleted_build", *autostart_entry_text(tmp.path() / "efface" / "zorvik-fichiers"),
         false, false, false},
        {"own_text_without_try_exec_of_a_deleted_build",
         *autostart_own_entry(config, {}).past.front().text(tmp.path() / "efface" / "zorvik-fichiers"), false,
         false, false},
        // Comments are not text; lines that are, are UTF-8 for systemd.
        {"a_latin1_comment", entry + "# r\xe9glage\n", true, true, true},
        {"a_latin1_comment_first", "# r\xe9glage\n" + entry, true, true, true},
        {"a_latin1_comment_after_blanks", entry + " \t# r\xe9glage\r\n", true, true, true},
        {"a_latin1_comment_after_a_semicolon", entry + "; r\xe9glage\n", false, false, true},
        {"a_latin1_value_in_another_group", entry + "[Autre]\nA=r\xe9glage\n", false, true, false},
        {"a_latin1_group_name", entry + "[Autre\xe9]\nA=b\n", false, true, false},
        {"a_latin1_line", entry + "\xe9\n", false, false, false},
        // Any size is read, but no line of 1 MiB or more for systemd.
        {"over_64_kib", entry + comments_of_1_kib, true, true, true},
        {"a_line_of_1_mib_less_a_byte", entry + "#" + std::string(mib - 2, 'x') + "\n", true, true, true},
        {"a_line_of_1_mib", entry + "#" + std::string(mib - 1, 'x') + "\n", false, true, false},
        {"a_value_of_1_mib", entry + "X-A=" + std::string(mib - 4, 'x') + "\n", false, true, false},
        {"a_last_line_of_1_mib", entry + "#" + std::string(mib - 1, 'x'), false, true, false},
        // GLib enters the Path first; the generator starts the command elsewhere when it cannot.
        {"path_missing", entry + "Path=/nulle/part\n", false, false, true},
        {"path_a_file", entry + "Path=" + not_executable.string() + "\n", false, false, true},
        {"path_empty", entry + "Path=\n", true, true, true},
        {"path_a_folder", entry + "Path=" + tmp.path().string() + "\n", true, true, true},
        // Under a file name that is a D-Bus name, GLib hands it to the session bus, which has no
        // service for it; "True" is no boolean for GLib, and under another name GLib runs it.
        {"quebec.zorvik.dbus_activatable", entry + "DBusActivatable=true\n", false, false, true, true},
        {"quebec.zorvik.dbus_activatable_1", entry + "DBusActivatable=1\n", false, false, true, true},
        {"quebec.zorvik.dbus_activatable_True", entry + "DBusActivatable=True\n", true, true, true},
        {"quebec.zorvik.dbus_activatable_false", entry + "DBusActivatable=false\n", true, true, true},
        {"dbus_activatable_under_no_bus_name", entry + "DBusActivatable=true\n", true, true, true},
    };
    // A name the session bus has a service for (in the test's own session only).
    const BusService service("quebec.zorvik.dbus_activatable_with_a_service");
    if (service.installed()) {
        cases.push_back({"quebec.zorvik.dbus_activatable_with_a_service", entry + "DBusActivatable=true\n",
                         true, true, true, true});
    }
    // The entries of one name: the user's (none: absent), then those of the two system folders.
    struct Layered {
        std::string name;
        std::optional<std::string> user;
        std::optional<std::string> first;
        std::optional<std::string> second;
        bool starts;
        bool glib;
        bool systemd;
    };
    const std::string hidden = entry + "Hidden=true\n";
    const std::vector<Layered> layered = {
        {"system_only", {}, entry, {}, true, true, true},
        {"system_in_its_second_folder", {}, {}, entry, true, true, true},
        {"system_turned_off_by_the_program", autostart_turned_off_text(), entry, {}, false, false, false},
        {"system_turned_off_by_the_users_own", hidden, entry, entry, false, false, false},
        {"system_hidden_in_its_first_folder", {}, hidden, entry, false, false, false},
        {"system_off_the_users_on", entry, hidden, {}, true, true, true},
        {"system_behind_an_entry_hidden_for_systemd", entry + "Hidden=yes\n", entry, {}, false, true, false},
        {"system_behind_an_entry_off_for_gnome",
         entry + "X-GNOME-Autostart-enabled=false\n",
         entry,
         {},
         false,
         false,
         true},
        {"system_behind_an_entry_glib_does_not_load",
         entry + "TryExec=/nulle/part/programme\n",
         entry,
         {},
         false,
         true,
         false},
        {"system_behind_an_entry_systemd_cannot_read",
         entry + "#" + std::string(mib - 1, 'x') + "\n",
         entry,
         {},
         false,
         true,
         false},
        {"system_off_behind_an_entry_glib_does_not_load",
         entry + "TryExec=/nulle/part/programme\n",
         hidden,
         {},
         false,
         false,
         false},
    };
    put_file(config / "témoin-là", "");
    const std::vector<std::filesystem::path> system_dirs = {tmp.path() / "systeme-1",
                                                            tmp.path() / "systeme-2"};
    DesktopSession session = desktop_session(config);
    session.desktops = {"GNOME"};
    session.system_config_dirs = system_dirs;
    for (const auto& c : cases) put_file(config / "autostart" / (c.name + ".desktop"), c.text);
    for (const auto& c : layered) {
        for (const auto& [folder, text] : {std::pair{config, c.user}, std::pair{system_dirs[0], c.first},
                                           std::pair{system_dirs[1], c.second}}) {
            if (text) put_file(folder / "autostart" / (c.name + ".desktop"), *text);
        }
    }
    const auto by_systemd = systemd_started(config, system_dirs[0].string() + ":" + system_dirs[1].string());
    // Without a session bus (outside scripts/with-session-bus), what GLib does with the rows that
    // ask it cannot be seen: those rows are left out, and the test says so.
    const bool bus = session_bus_reachable();
    std::vector<std::string> left_out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.on_the_bus && !bus) {
            left_out.push_back(c.name);
            continue;
        }
        const auto path = config / "autostart" / (c.name + ".desktop");
        const auto read = read_desktop_entry(path);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(desktop_starts(*read, session), c.starts);
        EXPECT_EQ(glib_starts(path), c.glib);
        if (by_systemd) {
            EXPECT_EQ(by_systemd->contains(c.name), c.systemd);
        }
    }
    for (const auto& c : layered) {
        SCOPED_TRACE(c.name);
        std::vector<DesktopEntry> in_order;
        for (const auto& folder : {config, system_dirs[0], system_dirs[1]}) {
            const auto read = read_desktop_entry(folder / "autostart" / (c.name + ".desktop"));
            ASSERT_TRUE(read) << read.error();
            in_order.push_back(*read);
        }
        const auto at_login = starts_at_login(in_order, session);
        EXPECT_EQ(at_login.gnome && at_login.systemd, c.starts);
        EXPECT_EQ(at_login.gnome, c.glib);
        EXPECT_EQ(at_login.systemd, c.systemd);
        std::vector<std::filesystem::path> paths;
        for (const auto& read : in_order) paths.push_back(read.path);
        EXPECT_EQ(gnome_session_starts(paths), c.glib);
        if (by_systemd) {
            EXPECT_EQ(by_systemd->contains(c.name), c.systemd);
        }
    }
    // The session's desktops are read from XDG_CURRENT_DESKTOP, in order; the first named decides.
    const auto kde_first = *read_desktop_entry(config / "autostart" / "not_in_gnome.desktop");
    EXPECT_TRUE(desktop_starts(kde_first, in_session({"KDE"}, config)));
    EXPECT_FALSE(desktop_starts(kde_first, in_session({"ubuntu", "GNOME"}, config)));
    EXPECT_FALSE(
        desktop_starts(*read_desktop_entry(config / "autostart" / "only_in_kde.desktop"), DesktopSession{}));
    {
        const testing::ScopedEnv desktops("XDG_CURRENT_DESKTOP", "ubuntu:GNOME::KDE");
        EXPECT_EQ(desktop_session(config).desktops, (std::vector<std::string>{"ubuntu", "GNOME", "KDE"}));
    }
    {
        const testing::ScopedEnv desktops("XDG_CURRENT_DESKTOP", std::nullopt);
        EXPECT_TRUE(desktop_session(config).desktops.empty());
    }
    if (!left_out.empty()) {
        std::string names;
        for (const auto& name : left_out) names += (names.empty() ? "" : ", ") + name;
        GTEST_SKIP() << "no session bus (run it under scripts/with-session-bus): rows left out: " << names;
    }
}

// An entry of the program's name in a system folder (an administrator's, in XDG_CONFIG_DIRS) that
// GLib and systemd's generator start reads on. Turned off, the user's entry becomes the one that
// turns it off (Hidden=true) over nothing, the program's own entry or a link (the file behind it
// stays), and neither desktop starts the program any more; the system's entry stays as it is. An
// entry of the user's stays as it is too: already off, nothing is done; one that starts the
// program is refused with a sentence. Turned on again, the program's entry takes the place of the
// one that turns the system's off, and off again it comes back; once no system entry would start,
// off removes the program's entry, either text.
TEST(StartAtLogin, AnAdministratorsEntryIsTurnedOffForTheUser) {
    namespace fs = std::filesystem;
    zorvik::testing::TempDir tmp;
    const auto config = tmp.path() / "config";
    const auto system = tmp.path() / "etc-xdg";
    const testing::ScopedEnv system_dirs("XDG_CONFIG_DIRS",
                                         system.string() + ":" + (tmp.path() / "vide").string());
    const auto program = put_this_program(tmp.path() / "bin" / "zorvik-fichiers");
    const auto installed = put_this_program(tmp.path() / "opt" / "zorvik-fichiers");
    const auto wrapper = put_wrapper(tmp.path() / "bin" / "zorvik-wrapper", program);
    const auto admins = autostart_entry_path(system);
    const std::string admins_text = *autostart_entry_text(installed);
    const auto entry = autostart_entry_path(config);
    const std::string own = *autostart_entry_text(program);
    const std::string turned_off = autostart_turned_off_text();
    const std::string starts =
        "[Desktop Entry]\nType=Application\nExec=" + wrapper.string() + " --autostart\n";
    const auto dotfile = tmp.path() / "dotfiles" / "zorvik.desktop";
    // Whether GNOME's session (GLib) and systemd's generator start the program at log-in.
    const auto desktops_start = [&] {
        const bool glib = gnome_session_starts({entry, admins});
        const auto by_systemd = systemd_started(config, system.string());
        return std::pair{glib, !by_systemd || by_systemd->contains("quebec.zorvik.fichiers")};
    };
    struct Case {
        std::string name;
        Plant plant;
        std::string after;  // the user's entry afterwards
        bool refused = false;
    };
    const std::string refusal = "lancement au démarrage laissé tel quel : l’entrée « " + entry.string() +
                                " » est celle de l’utilisateur";
    const std::vector<Case> cases = {
        {"nothing", [](const fs::path&) {}, turned_off},
        {"own_entry", file_of(own), turned_off},
        {"already_turned_off", file_of(turned_off), turned_off},
        {"link_to_a_dotfile_that_starts", link_to(dotfile), turned_off},
        {"users_entry_turned_off", file_of(starts + "Hidden=true\n"), starts + "Hidden=true\n"},
        {"users_entry_that_starts", file_of(starts), starts, true},
    };
    put_file(admins, admins_text);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(config);
        put_file(dotfile, starts);
        planted_entry(config, c.plant);
        const auto off = disable_start_at_login(config, {});
        if (c.refused) {
            EXPECT_EQ(off, std::unexpected(refusal));
            EXPECT_EQ(start_at_login_state(config), true);
            EXPECT_EQ(desktops_start(), std::pair(true, true));
        } else {
            EXPECT_TRUE(off) << off.error();
            EXPECT_EQ(start_at_login_state(config), false);
            EXPECT_EQ(desktops_start(), std::pair(false, false));
        }
        EXPECT_FALSE(fs::is_symlink(entry));
        EXPECT_EQ(read_file(entry), c.after);
        EXPECT_EQ(read_file(dotfile), starts);
        EXPECT_EQ(read_file(admins), admins_text);
    }

    fs::remove_all(config);
    EXPECT_EQ(start_at_login_state(config), true);
    EXPECT_EQ(desktops_start(), std::pair(true, true));
    ASSERT_TRUE(disable_start_at_login(config, {}));
    EXPECT_EQ(read_file(entry), turned_off);
    ASSERT_TRUE(enable_start_at_login(config, program, {}));
    EXPECT_EQ(read_file(entry), own);
    EXPECT_EQ(start_at_login_state(config), true);
    ASSERT_TRUE(disable_start_at_login(config, {}));
    EXPECT_EQ(read_file(entry), turned_off);
    EXPECT_EQ(desktops_start(), std::pair(false, false));
    // Without a system entry that starts, off removes the program's entry, either text.
    fs::remove(admins);
    ASSERT_TRUE(disable_start_at_login(config, {}));
    EXPECT_FALSE(fs::exists(entry));
    put_file(admins, admins_text + "Hidden=true\n");
    ASSERT_TRUE(enable_start_at_login(config, program, {}));
    ASSERT_TRUE(disable_start_at_login(config, {}));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(start_at_login_state(config), false);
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
    const auto program = put_this_program(tmp.path() / "bin" / "zorvik-fichiers");
    const std::string mine = "[Desktop Entry]\nType=Application\nExec=" + program.string() + " --autostart\n";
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

        ASSERT_TRUE(enable_start_at_login(config, program, {}));
        EXPECT_EQ(fs::is_symlink(entry), c.link_stays_on_enable);
        EXPECT_EQ(start_at_login_state(config), true);
        EXPECT_EQ(read_file(dotfile), c.dotfile);

        fs::remove(entry);
        fs::create_symlink(dotfile, entry);
        ASSERT_TRUE(disable_start_at_login(config, {}));
        EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
        EXPECT_EQ(start_at_login_state(config), false);
        EXPECT_EQ(read_file(dotfile), c.dotfile);
    }
}

// The first run writes only where nothing stands at the entry, or over the program's own entry (a
// text the program writes or wrote, for a program that is this one: an installed version's, a
// build's, or a build's deleted since, which then names this one): whatever else stands there is
// the user's and stays exactly as it is (a link and its target, a file byte for byte, edited by
// hand or not, a copy of the program's text that starts a wrapper or another program, a folder
// with its contents), with one info line, and the answer says whether the desktop starts it.
TEST(StartAtLogin, TheFirstRunWritesOnlyWhereNothingOrItsOwnEntryStands) {
    namespace fs = std::filesystem;
    zorvik::testing::TempDir tmp;
    const auto root = tmp.path() / "data" / "zorvik-fichiers";
    const auto program = put_this_program(root / "versions" / "0.2.0" / "bin" / "zorvik-fichiers");
    const auto build = put_this_program(tmp.path() / "zorvik" / "build" / "app" / "zorvik-fichiers");
    const auto wrapper = put_wrapper(tmp.path() / "bin" / "zorvik-wrapper", program);
    const std::string own = *autostart_entry_text(program);
    const std::string mine = "[Desktop Entry]\nType=Application\nExec=" + wrapper.string() + " --autostart\n";
    const std::string hidden = mine + "Hidden=true\n";
    const std::string turned_off = "# mes réglages\r\n" + mine + "X-GNOME-Autostart-enabled = false\n";
    // The program's own text, with `line` changed by hand to `by`.
    const auto edited = [&](std::string_view line, std::string_view by) {
        std::string text = own;
        text.replace(text.find(line), line.size(), by);
        return text;
    };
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
        {"file_turned_off_as_the_desktop_reads_it", file_of(mine + "X-GNOME-Autostart-enabled=no\n"), false,
         false},
        {"file_the_desktop_does_not_load", file_of("[Mes réglages]\n" + mine), false, false},
        {"link_that_leads_nowhere", link_to(tmp.path() / "dotfiles" / "nulle-part.desktop"), false, false},
        {"link_to_a_pipe", link_to(pipe), false, false},
        {"folder", [](const fs::path& p) { fs::create_directories(p / "dedans"); }, false, false},
        {"file_hidden_for_systemd", file_of(mine + "Hidden=yes\n"), false, false},
        {"file_for_another_desktop", file_of(mine + "OnlyShowIn=KDE;\n"), false, false},
        {"link_to_an_entry_that_starts", link_to(dotfile("allume.desktop", mine)), true, false},
        {"link_to_the_programs_own_text", link_to(dotfile("propre.desktop", own)), true, false},
        {"users_file_that_starts", file_of(mine), true, false},
        {"own_entry_edited_by_hand", file_of(own + "X-GNOME-Autostart-Delay=30\n"), true, false},
        {"own_entry_with_an_argument_added", file_of(edited(" --autostart\n", " --autostart --verbose\n")),
         true, false},
        {"own_entry_in_a_terminal", file_of(edited("Terminal=false\n", "Terminal=true\n")), true, false},
        {"own_text_turning_a_system_entry_off", file_of(autostart_turned_off_text()), false, false},
        {"users_wrapper",
         file_of("[Desktop Entry]\nType=Application\nExec=sh -c \"sleep 30; exec " + program.string() +
                 " --autostart\"\n"),
         true, false},
        {"copy_that_starts_a_wrapper", file_of(*autostart_entry_text(wrapper)), true, false},
        {"copy_that_starts_another_program", file_of(*autostart_entry_text("/bin/true")), true, false},
        {"own_entry", file_of(own), true, true},
        {"own_entry_of_a_build", file_of(*autostart_entry_text(build)), true, true},
        {"own_entry_of_a_deleted_build",
         file_of(*autostart_entry_text("/home/moi/zorvik/build/app/zorvik-fichiers")), true, true},
        {"own_entry_of_another_version",
         file_of(*autostart_entry_text(root / "versions" / "0.1.0" / "bin" / "zorvik-fichiers")), true, true},
        {"own_entry_through_current",
         file_of(*autostart_entry_text(root / "current" / "bin" / "zorvik-fichiers")), true, true},
        {"past_text_of_a_build", file_of(*autostart_own_entry(tmp.path(), {}).past.front().text(build)), true,
         true},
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
        EXPECT_EQ(enable_start_at_login_first_run(config, program, root), c.starts);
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
        const auto shown = api::debug_quote(entry.string());
        const std::string kept_on = "info lancement au démarrage laissé tel quel : l’entrée " + shown +
                                    " est celle de l’utilisateur\n";
        const std::string kept_off =
            "info lancement au démarrage laissé désactivé : l’entrée " + shown + " le désactive\n";
        EXPECT_EQ(log.text(), c.written ? "" : c.starts ? kept_on : kept_off);
    }
    // The files behind the links, and the folder's contents, are as they were.
    EXPECT_EQ(read_file(tmp.path() / "dotfiles" / "cache.desktop"), hidden);
    EXPECT_EQ(read_file(tmp.path() / "dotfiles" / "eteint.desktop"), turned_off);
    EXPECT_EQ(read_file(tmp.path() / "dotfiles" / "allume.desktop"), mine);
    EXPECT_EQ(read_file(tmp.path() / "dotfiles" / "propre.desktop"), own);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "dotfiles" / "nulle-part.desktop")));
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_TRUE(fs::is_directory(autostart_entry_path(tmp.path() / "folder") / "dedans"));

    // What cannot be read or written is an error, tried again at the next start: here a file
    // where the autostart folder should be.
    put_file(tmp.path() / "bloque" / "autostart", "un fichier");
    const auto blocked = enable_start_at_login_first_run(tmp.path() / "bloque", program, root);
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
        // The group and its seven keys, one line each.
        EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 8) << *text;
        ASSERT_TRUE(write_over(entry, *text));
        const auto read = read_desktop_entry(entry);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->program, program.string());
        EXPECT_TRUE(desktop_starts(*read, DesktopSession{}));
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
        EXPECT_EQ(enable_start_at_login(tmp.path() / "config", path, {}), std::unexpected(sentence));
        EXPECT_FALSE(std::filesystem::exists(autostart_entry_path(tmp.path() / "config")));
    }
    // A "%" is no trouble outside a command.
    EXPECT_EQ(*desktop_path_value("/opt/100%/icone.png"), "/opt/100%/icone.png");
    EXPECT_EQ(desktop_path_value("/home/efface\x7f/icone.png"),
              std::unexpected("le chemin « /home/efface\\u{7f}/icone.png" + unwritable));
}

// Only the program's own entry goes: a regular file holding exactly a text the program writes or
// wrote, for a program that is this one (the installation's, a build's, a deleted build's). A link
// (and the user's file behind it), never read, even when reading it would fail, an entry edited by
// hand (turned off, say), a wrapper that starts the program after a delay, a copy of the program's
// text that starts a wrapper or another program, a folder, stay. An unlink that fails is told.
TEST(DesktopEntryFile, OnlyTheProgramsOwnEntryIsRemoved) {
    namespace fs = std::filesystem;
    zorvik::testing::TempDir tmp;
    const auto root = tmp.path() / "data" / "zorvik-fichiers";
    const fs::path program = root / "current" / "bin" / "zorvik-fichiers";
    const auto build = put_this_program(tmp.path() / "build" / "zorvik-fichiers");
    const auto wrapper = put_wrapper(tmp.path() / "bin" / "zorvik-wrapper", program);
    const std::string own = *autostart_entry_text(program);
    const auto past = autostart_own_entry(tmp.path(), root).past;
    const auto dotfile = tmp.path() / "dotfiles" / "zorvik.desktop";
    put_file(dotfile, own);
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        EntryRemoval removal;
    };
    const std::vector<Case> cases = {
        {"own_entry", [&](const fs::path& p) { write_file(p, own); }, EntryRemoval::removed},
        {"own_entry_of_a_build", [&](const fs::path& p) { write_file(p, *autostart_entry_text(build)); },
         EntryRemoval::removed},
        {"own_entry_of_a_deleted_build",
         [&](const fs::path& p) {
             write_file(p, *autostart_entry_text("/home/moi/zorvik/build/app/zorvik-fichiers"));
         },
         EntryRemoval::removed},
        {"past_text", [&](const fs::path& p) { write_file(p, *past.front().text(program)); },
         EntryRemoval::removed},
        {"own_text_turning_a_system_entry_off",
         [&](const fs::path& p) { write_file(p, autostart_turned_off_text()); }, EntryRemoval::removed},
        {"own_text_turning_a_system_entry_off_edited",
         [&](const fs::path& p) { write_file(p, autostart_turned_off_text() + "# à moi\n"); },
         EntryRemoval::kept},
        {"copy_that_starts_a_wrapper",
         [&](const fs::path& p) { write_file(p, *autostart_entry_text(wrapper)); }, EntryRemoval::kept},
        {"past_text_that_starts_a_wrapper",
         [&](const fs::path& p) { write_file(p, *past.front().text(wrapper)); }, EntryRemoval::kept},
        {"copy_that_starts_another_program",
         [&](const fs::path& p) { write_file(p, *autostart_entry_text("/bin/true")); }, EntryRemoval::kept},
        {"own_entry_turned_off", [&](const fs::path& p) { write_file(p, own + "Hidden=true\n"); },
         EntryRemoval::kept},
        {"own_entry_without_its_last_line_break",
         [&](const fs::path& p) { write_file(p, own.substr(0, own.size() - 1)); }, EntryRemoval::kept},
        {"absent", [](const fs::path&) {}, EntryRemoval::absent},
        {"users_wrapper",
         [&](const fs::path& p) {
             write_file(p, "[Desktop Entry]\nType=Application\nExec=sh -c \"sleep 30; exec " + program.string() +
                               " --autostart\"\nX-GNOME-Autostart-Delay=30\n");
         },
         EntryRemoval::kept},
        {"link_to_the_users_file", [&](const fs::path& p) { fs::create_symlink(dotfile, p); },
         EntryRemoval::kept},
        // Followed, it would fail (a name longer than any folder may hold).
        {"link_that_cannot_be_read",
         [](const fs::path& p) { fs::create_symlink("/" + std::string(300, 'a'), p); }, EntryRemoval::kept},
        {"folder", [](const fs::path& p) { fs::create_directories(p / "dedans"); }, EntryRemoval::kept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto own_entry = autostart_own_entry(tmp.path() / c.name, root);
        const auto& entry = own_entry.path;
        fs::create_directories(entry.parent_path());
        c.plant(entry);
        const auto before = fs::symlink_status(entry).type();
        EXPECT_EQ(remove_own_desktop_entry(own_entry), c.removal);
        EXPECT_EQ(fs::symlink_status(entry).type(),
                  c.removal == EntryRemoval::removed ? fs::file_type::not_found : before);
    }
    EXPECT_EQ(read_file(dotfile), own);
    EXPECT_TRUE(std::filesystem::exists(autostart_entry_path(tmp.path() / "folder") / "dedans"));

    // The entry is set aside, then removed: when either fails, it stays as it was, and nothing
    // is left beside it.
    using zorvik::testing::DiskCall;
    for (const auto& fault :
         {zorvik::testing::DiskFault{
              .call = DiskCall::Rename, .error = EIO, .name = "quebec.zorvik.fichiers.desktop"},
          zorvik::testing::DiskFault{.call = DiskCall::Unlink,
          .error = EIO,
          .name = ".quebec.zorvik.fichiers.desktop.zorvik-tmp-*"}}) {
        const auto own_entry = autostart_own_entry(tmp.path() / "own_entry", root);
        write_file(own_entry.path, own);
        zorvik::testing::FailingDisk failing(fault);
        const sync::ScopedDisk in_use(failing);
        EXPECT_EQ(remove_own_desktop_entry(own_entry),
                  std::unexpected(std::string("Input/output error (os error 5)")));
        EXPECT_EQ(read_file(own_entry.path), own);
        EXPECT_EQ(names_in(own_entry.path.parent_path()),
                  std::set<std::string>{own_entry.path.filename().string()});
    }
}

// Sets the time `path` was last written an hour back, as what a writer killed long ago left.
void age(const std::filesystem::path& path) {
    std::filesystem::last_write_time(path,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
}

// A temporary name the program gives beside `entry`, ending in `digits`.
std::filesystem::path temporary_beside(const std::filesystem::path& entry, std::string_view digits) {
    return entry.parent_path() / ("." + entry.filename().string() + ".zorvik-tmp-" + std::string(digits));
}

// What a writer killed while it wrote an entry left beside it goes: its file of a temporary name
// the program gives, holding the beginning of a text of the program's (nothing yet, part of it,
// or all of it, for whatever program, a released version's text and the text that turns a system
// entry off too), once it is old enough. What a writer at work holds, a fresh file (a writer that
// has not locked it yet, or where there are no locks), what holds anything else, and what only
// looks like it (a name the program does not give, such as the names released versions gave,
// which a user's backup may have; a link, a folder) stay.
TEST(DesktopEntryFile, WhatAKilledWriterLeftGoes) {
    namespace fs = std::filesystem;
    zorvik::testing::TempDir tmp;
    const auto own_entry = autostart_own_entry(tmp.path(), {});
    const auto& entry = own_entry.path;
    const fs::path program = "/home/moi/.local/share/zorvik-fichiers/current/bin/zorvik-fichiers";
    const std::string own = *autostart_entry_text(program);
    const std::string build = *autostart_entry_text("/home/moi/zorvik/build/app/zorvik-fichiers");
    const std::string past = *own_entry.past.front().text(program);
    const std::string turned_off = autostart_turned_off_text();
    const auto exec_at = own.find("Exec=");
    const auto ours = [](std::string_view digits) {
        return ".quebec.zorvik.fichiers.desktop.zorvik-tmp-" + std::string(digits);
    };
    struct Case {
        std::string name;  // beside the entry
        std::function<void(const fs::path&)> plant;
        bool removed;
        bool fresh = false;
    };
    const auto file = [](std::string text) { return [text](const fs::path& p) { write_file(p, text); }; };
    const std::vector<Case> cases = {
        {ours("0123456789abcdef"), file(""), true},
        {ours("0000000000000002"), file(own.substr(0, 20)), true},
        {ours("0000000000000003"), file(own.substr(0, exec_at + 5)), true},
        {ours("0000000000000004"), file(own.substr(0, exec_at + 12)), true},
        {ours("0000000000000005"), file(own.substr(0, own.size() - 3)), true},
        {ours("0000000000000006"), file(own), true},
        {ours("0000000000000007"), file(build), true},
        {ours("0000000000000008"), file(past.substr(0, past.size() - 5)), true},
        {ours("0000000000000009"), file(turned_off), true},
        {ours("000000000000000a"), file(turned_off.substr(0, turned_off.size() - 4)), true},
        {ours("000000000000000b"), file(""), false, true},
        {ours("000000000000000c"), file(own.substr(0, 30)), false, true},
        {ours("000000000000000d"), file(own + "Hidden=true\n"), false},
        {ours("000000000000000e"), file("[Desktop Entry]\nType=Application\nExec=/bin/true\n"), false},
        {ours("000000000000000f"), file(own.substr(0, exec_at + 5) + "/bin/true\n"), false},
        {".quebec.zorvik.fichiers.desktop.a1B2c3", file(own.substr(0, 20)), false},
        {".quebec.zorvik.fichiers.desktop.backup", file(own), false},
        {".quebec.zorvik.fichiers.desktop.mine", file(""), false},
        {ours("00000000000000A1"), file(""), false},
        {ours("000000000000011"), file(""), false},
        {ours("0000000000000012") + ".bak", file(""), false},
        {".autre.desktop.zorvik-tmp-0000000000000013", file(""), false},
        {ours("0000000000000014"), [&](const fs::path& p) { fs::create_symlink(tmp.path() / "vide", p); },
         false},
        {ours("0000000000000015"), [](const fs::path& p) { fs::create_directory(p); }, false},
    };
    put_file(tmp.path() / "vide", "");
    fs::create_directories(entry.parent_path());
    for (const auto& c : cases) {
        c.plant(entry.parent_path() / c.name);
        if (!c.fresh && !fs::is_symlink(entry.parent_path() / c.name)) age(entry.parent_path() / c.name);
    }
    // A writer at work, slow: its file is locked.
    const auto at_work = entry.parent_path() / ours("00000000000000ff");
    write_file(at_work, own.substr(0, 30));
    age(at_work);
    const sync::FileHandle held(::open(at_work.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

    remove_desktop_file_leftovers(own_entry);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(fs::symlink_status(entry.parent_path() / c.name)), !c.removed);
    }
    EXPECT_TRUE(fs::exists(at_work));
    EXPECT_EQ(read_file(tmp.path() / "vide"), "");
    // The names the program gives are the ones it cleans.
    const auto given = fs::path(entry_temporary_name(entry)).filename().string();
    EXPECT_TRUE(given.starts_with(ours(""))) << given;
    EXPECT_EQ(given.size(), ours("0123456789abcdef").size());
    EXPECT_NE(entry_temporary_name(entry), entry_temporary_name(entry));
    // No folder: nothing to do.
    remove_desktop_file_leftovers(autostart_own_entry(tmp.path() / "absent", {}));
}

// Turning start at log-in on writes the program's entry wherever the entry would not start, read
// as the desktops read it (no program to run, a program gone, hidden, a link to a file that does
// not start: the link only is replaced), over the program's own entry, and where nothing stands;
// an entry of the user's that starts stays as it is (a copy that starts a wrapper, one with a
// comment that is not UTF-8, a link to a dotfile). Start at log-in is on afterwards, every time.
TEST(StartAtLogin, TurningItOnWritesWhereTheEntryWouldNotStart) {
    namespace fs = std::filesystem;
    zorvik::testing::TempDir tmp;
    const auto program = put_this_program(tmp.path() / "bin" / "zorvik-fichiers");
    const auto wrapper = put_wrapper(tmp.path() / "bin" / "zorvik-wrapper", program);
    const std::string own = *autostart_entry_text(program);
    const std::string starts =
        "[Desktop Entry]\nType=Application\nExec=" + wrapper.string() + " --autostart\n";
    const std::string no_exec = "[Desktop Entry]\nType=Application\nName=Zorvik Fichiers\n";
    const auto dotfile = [&](const std::string& name, const std::string& text) {
        put_file(tmp.path() / "dotfiles" / name, text);
        return tmp.path() / "dotfiles" / name;
    };
    struct Case {
        std::string name;
        Plant plant;
        bool written;  // the program's own entry now stands there; else it stays as it was
    };
    const std::vector<Case> cases = {
        {"absent", [](const fs::path&) {}, true},
        {"own_entry", file_of(own), true},
        {"own_entry_of_a_deleted_build",
         file_of(*autostart_entry_text(tmp.path() / "efface" / "zorvik-fichiers")), true},
        {"past_text", file_of(*autostart_own_entry(tmp.path(), {}).past.front().text(program)), true},
        {"no_exec", file_of(no_exec), true},
        {"a_program_gone", file_of(*autostart_entry_text(tmp.path() / "efface" / "zorvik-wrapper")), true},
        {"hidden", file_of(starts + "Hidden=yes\n"), true},
        {"link_to_a_file_without_exec", link_to(dotfile("sans-exec.desktop", no_exec)), true},
        {"copy_that_starts_a_wrapper", file_of(*autostart_entry_text(wrapper)), false},
        {"starts_with_a_latin1_comment", file_of("# r\xe9glage\n" + starts), false},
        {"link_to_a_file_that_starts", link_to(dotfile("allume.desktop", starts)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = tmp.path() / c.name;
        const auto entry = planted_entry(config, c.plant);
        const auto kind = fs::symlink_status(entry).type();
        const auto text = fs::exists(entry) ? read_file(entry) : std::string();
        ASSERT_TRUE(enable_start_at_login(config, program, {}));
        EXPECT_EQ(start_at_login_state(config), true);
        if (c.written) {
            EXPECT_FALSE(fs::is_symlink(entry));
            EXPECT_EQ(read_file(entry), own);
        } else {
            EXPECT_EQ(fs::symlink_status(entry).type(), kind);
            EXPECT_EQ(read_file(entry), text);
        }
    }
    EXPECT_EQ(read_file(tmp.path() / "dotfiles" / "sans-exec.desktop"), no_exec);
    EXPECT_EQ(read_file(tmp.path() / "dotfiles" / "allume.desktop"), starts);
}

// Writes `text` at `path` as a new file (another inode), as an editor saves.
void saved(const std::filesystem::path& path, const std::string& text) {
    write_file(path.string() + ".sauve", text);
    std::filesystem::rename(path.string() + ".sauve", path);
}

// A disk that runs `change` while the writer syncs its file, between its reading of the entry and
// its rename, the first `times` times.
class ChangingDisk final : public sync::Disk {
  public:
    ChangingDisk(std::function<void()> change, int times) : change_(std::move(change)), times_(times) {}
    int fdatasync(int fd) override {
        if (times_-- > 0) change_();
        return sync::system_disk().fdatasync(fd);
    }

  private:
    std::function<void()> change_;
    int times_;
};

// The file replaced is the file read: when what stands at the entry changes between the reading
// and the rename (an entry made where there was none, the program's own replaced by the user's or
// edited in place, the file behind a link changed), nothing is written over it; the step reads
// again and decides again (the user's now: it stays). An entry that keeps changing is left as it
// is after three readings, with a sentence; nothing is left beside it.
TEST(DesktopEntryFile, WhatIsReplacedIsWhatWasRead) {
    namespace fs = std::filesystem;
    zorvik::testing::TempDir tmp;
    const auto program = put_this_program(tmp.path() / "bin" / "zorvik-fichiers");
    const auto other_build = put_this_program(tmp.path() / "autre" / "zorvik-fichiers");
    const std::string own = *autostart_entry_text(program);
    const std::string old_own = *autostart_entry_text(other_build);
    const std::string mine = "[Desktop Entry]\nType=Application\nExec=/bin/true --autostart\n";
    const auto first_run = [](Standing standing, const DesktopEntry&) { return standing != Standing::users; };
    const auto switch_on = [](Standing standing, const DesktopEntry& entry) {
        return standing != Standing::users || !desktop_starts(entry, DesktopSession{});
    };
    struct Case {
        std::string name;
        Plant plant;
        std::function<void(const fs::path&)> change;
        int times;
        WriteWhere write_where;
        std::string after;  // what the entry (or the file a link leads to) holds at the end
        bool fails;
    };
    const auto dotfile = tmp.path() / "dotfiles" / "zorvik.desktop";
    const std::vector<Case> cases = {
        {"made_where_there_was_none", [](const fs::path&) {}, [&](const fs::path& p) { write_file(p, mine); },
         1, first_run, mine, false},
        {"replaced_by_the_users", file_of(old_own), [&](const fs::path& p) { saved(p, mine); }, 1, first_run,
         mine, false},
        {"edited_in_place", file_of(old_own),
         [&](const fs::path& p) { std::ofstream(p, std::ios::app) << "X-GNOME-Autostart-Delay=30\n"; }, 1,
         first_run, old_own + "X-GNOME-Autostart-Delay=30\n", false},
        {"the_file_behind_a_link_changed",
         [&](const fs::path& p) {
             put_file(dotfile, "[Desktop Entry]\nType=Application\n");
             fs::create_symlink(dotfile, p);
         },
         [&](const fs::path&) { std::ofstream(dotfile, std::ios::app) << "Exec=/bin/true\n"; }, 1, switch_on,
         "[Desktop Entry]\nType=Application\nExec=/bin/true\n", false},
        {"changed_back_to_the_programs", file_of(old_own), [&](const fs::path& p) { saved(p, old_own); }, 1,
         first_run, own, false},
        {"changing_every_time", file_of(old_own), [&](const fs::path& p) { saved(p, old_own); }, 3, first_run,
         old_own, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dotfile.parent_path());
        const auto config = tmp.path() / c.name;
        const auto own_entry = autostart_own_entry(config, {});
        planted_entry(config, c.plant);
        ChangingDisk changing([&] { c.change(own_entry.path); }, c.times);
        std::expected<EntryStep, std::string> step;
        {
            const sync::ScopedDisk in_use(changing);
            step = write_own_entry(own_entry, program, c.write_where);
        }
        if (c.fails) {
            EXPECT_EQ(step,
                      std::unexpected(std::string("l’entrée a changé pendant son écriture ; elle reste telle "
                                                  "quelle")));
        } else {
            ASSERT_TRUE(step) << step.error();
            EXPECT_EQ(step->written, c.after == own);
        }
        EXPECT_EQ(read_file(own_entry.path), c.after);
        EXPECT_EQ(names_in(own_entry.path.parent_path()),
                  std::set<std::string>{own_entry.path.filename().string()});
    }
}

// A disk that runs `change` just after the file `name` is opened to be read, the first `times`
// times: between the reading of what stands there and what is done with it.
class ChangingAfterReadDisk final : public sync::Disk {
  public:
    ChangingAfterReadDisk(std::string name, std::function<void()> change, int times)
        : name_(std::move(name)), change_(std::move(change)), times_(times) {}
    int openat(int dir, const char* path, int flags) override {
        const int fd = sync::system_disk().openat(dir, path, flags);
        if (fd >= 0 && std::filesystem::path(path).filename() == name_ && times_-- > 0) change_();
        return fd;
    }

  private:
    std::string name_;
    std::function<void()> change_;
    int times_;
};

// The file removed is the file read: when what stands at the entry changes between the reading
// and the removal (the user's editor saves there, the entry is edited in place, made a link or
// removed), the removal reads again and decides again (the user's now: it stays). An entry that
// keeps changing is left as it is after three readings, with a sentence.
TEST(DesktopEntryFile, WhatIsRemovedIsWhatWasRead) {
    namespace fs = std::filesystem;
    zorvik::testing::TempDir tmp;
    const auto program = put_this_program(tmp.path() / "bin" / "zorvik-fichiers");
    const std::string own = *autostart_entry_text(program);
    const std::string mine = "[Desktop Entry]\nType=Application\nExec=/bin/true --autostart\n";
    const auto dotfile = tmp.path() / "dotfiles" / "zorvik.desktop";
    put_file(dotfile, own);
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change;
        int times;
        std::expected<EntryRemoval, std::string> removal;
        std::optional<std::string> after;  // what the entry holds at the end; none: nothing stands
    };
    const std::vector<Case> cases = {
        {"replaced_by_the_users", [&](const fs::path& p) { saved(p, mine); }, 1, EntryRemoval::kept, mine},
        {"edited_in_place",
         [&](const fs::path& p) { std::ofstream(p, std::ios::app) << "X-GNOME-Autostart-Delay=30\n"; }, 1,
         EntryRemoval::kept, own + "X-GNOME-Autostart-Delay=30\n"},
        {"made_a_link_to_the_users_file",
         [&](const fs::path& p) {
             fs::remove(p);
             fs::create_symlink(dotfile, p);
         },
         1, EntryRemoval::kept, own},
        {"removed_meanwhile", [](const fs::path& p) { fs::remove(p); }, 1, EntryRemoval::absent,
         std::nullopt},
        {"saved_again_as_the_programs", [&](const fs::path& p) { saved(p, own); }, 1, EntryRemoval::removed,
         std::nullopt},
        {"changing_every_time", [&](const fs::path& p) { saved(p, own); }, 3,
         std::unexpected(std::string("l’entrée a changé pendant sa suppression ; elle reste telle quelle")),
         own},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto own_entry = autostart_own_entry(tmp.path() / c.name, {});
        planted_entry(tmp.path() / c.name, file_of(own));
        ChangingAfterReadDisk changing(
            own_entry.path.filename().string(), [&] { c.change(own_entry.path); }, c.times);
        std::expected<EntryRemoval, std::string> removal;
        {
            const sync::ScopedDisk in_use(changing);
            removal = remove_own_desktop_entry(own_entry);
        }
        EXPECT_EQ(removal, c.removal);
        if (c.after) {
            EXPECT_EQ(read_file(own_entry.path), *c.after);
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(own_entry.path)));
        }
    }
    EXPECT_EQ(read_file(dotfile), own);
}

// A user's editor saves at the entry (a new file renamed over it) while the program rewrites its
// own entry there (an update) or removes it (an uninstallation), at each moment between the
// reading and the end: the file the program replaces or removes is the file it read, exchanged or
// set aside and compared first; what the editor saved last stands at the entry afterwards, and
// nothing is left beside it. The same where renameat2 has no flags (NFS), except for the instant
// between the check and a plain rename, which no row here saves in.
TEST(DesktopEntryFile, AnEditorsSaveIsNeverLostToTheProgram) {
    namespace fs = std::filesystem;
    using Call = testing::SavingDisk::Call;
    zorvik::testing::TempDir tmp;
    const auto program = put_this_program(tmp.path() / "bin" / "zorvik-fichiers");
    const std::string own = *autostart_entry_text(program);
    const std::string other_build = *autostart_entry_text(tmp.path() / "efface" / "zorvik-fichiers");
    enum class Step { rewrite, removal };
    struct Case {
        std::string name;
        Step step;
        std::set<testing::SavingDisk::Moment> saves;  // after which calls the editor saves
        bool flags = true;
    };
    // After the writer's sync, and after each of its first `last` renames.
    const auto at_each_rename_to = [](int last) {
        std::set<testing::SavingDisk::Moment> moments{{Call::sync, 1}};
        for (int nth = 1; nth <= last; ++nth) moments.insert({Call::rename, nth});
        return moments;
    };
    const std::vector<Case> cases = {
        {"rewrite_saved_before_the_exchange", Step::rewrite, {{Call::sync, 1}}},
        {"rewrite_saved_after_the_exchange", Step::rewrite, {{Call::rename, 1}}},
        {"rewrite_saved_before_and_after_the_exchange", Step::rewrite, {{Call::sync, 1}, {Call::rename, 1}}},
        {"rewrite_saved_after_the_exchange_back", Step::rewrite, {{Call::sync, 1}, {Call::rename, 2}}},
        {"rewrite_saved_at_every_exchange",
         Step::rewrite,
         {{Call::sync, 1}, {Call::rename, 1}, {Call::rename, 2}, {Call::rename, 3}}},
        // The writer exchanges back 16 times at most (renames 2 to 17): against an editor that
        // saves after each of them, the newest save stays, whether the last exchange met one or not.
        {"rewrite_saved_at_each_exchange_back", Step::rewrite, at_each_rename_to(17)},
        {"rewrite_saved_at_each_exchange_back_but_the_last", Step::rewrite, at_each_rename_to(16)},
        {"rewrite_without_flags_saved_before_the_check", Step::rewrite, {{Call::sync, 1}}, false},
        {"removal_saved_after_the_reading", Step::removal, {{Call::open, 1}}},
        {"removal_saved_after_it_was_set_aside", Step::removal, {{Call::rename, 1}}},
        {"removal_saved_before_and_after_it_was_set_aside",
         Step::removal,
         {{Call::open, 1}, {Call::rename, 1}}},
        {"removal_without_flags_saved_after_the_reading", Step::removal, {{Call::open, 1}}, false},
        // Without flags, the first rename is the one refused, the second the plain one.
        {"removal_without_flags_saved_after_it_was_set_aside", Step::removal, {{Call::rename, 2}}, false},
        {"removal_without_flags_saved_before_and_after",
         Step::removal,
         {{Call::open, 1}, {Call::rename, 2}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto own_entry = autostart_own_entry(tmp.path() / c.name, {});
        planted_entry(tmp.path() / c.name, file_of(c.step == Step::rewrite ? other_build : own));
        int saves = 0;
        std::string last;
        testing::SavingDisk saving(
            own_entry.path.filename().string(),
            [&] {
                last = "[Desktop Entry]\nType=Application\nExec=/bin/true\n# sauvegarde " +
                       std::to_string(++saves) + "\n";
                saved(own_entry.path, last);
            },
            c.saves, c.flags);
        {
            const sync::ScopedDisk in_use(saving);
            if (c.step == Step::rewrite) {
                const auto step = write_own_entry(
                    own_entry, program,
                    [](Standing standing, const DesktopEntry&) { return standing == Standing::own; });
                EXPECT_TRUE(step) << step.error();
            } else {
                const auto removal = remove_own_desktop_entry(own_entry);
                EXPECT_TRUE(removal) << removal.error();
            }
        }
        EXPECT_EQ(saves, static_cast<int>(c.saves.size()));
        EXPECT_EQ(read_file(own_entry.path), last);
        EXPECT_EQ(names_in(own_entry.path.parent_path()),
                  std::set<std::string>{own_entry.path.filename().string()});
    }
}

// A user's editor saving by rename in a loop beside the program rewriting or removing its own
// entry, at random moments of each other: no save is ever lost, and nothing is left beside the
// entry.
TEST(DesktopEntryFile, AnEditorSavingInALoopLosesNoSave) {
    namespace fs = std::filesystem;
    zorvik::testing::TempDir tmp;
    const auto program = put_this_program(tmp.path() / "bin" / "zorvik-fichiers");
    const std::string own = *autostart_entry_text(program);
    const std::string other_build = *autostart_entry_text(tmp.path() / "efface" / "zorvik-fichiers");
    const auto own_entry = autostart_own_entry(tmp.path() / "config", {});
    std::minstd_rand random(57);
    constexpr int kRounds = 1000;
    int lost = 0;
    int left_beside = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Each round is bounded, not the thousand: a loaded machine takes longer over them all.
        const zorvik::testing::Watchdog watchdog("an editor beside the program's writes and removals");
        const bool rewrite = round % 2 == 0;
        planted_entry(tmp.path() / "config", file_of(rewrite ? other_build : own));
        const auto wait = std::chrono::microseconds(random() % 120);
        const std::string mine =
            "[Desktop Entry]\nType=Application\nExec=/bin/true\n# tour " + std::to_string(round) + "\n";
        std::atomic<bool> go{false};
        std::thread editor([&] {
            while (!go) {
            }
            const auto until = std::chrono::steady_clock::now() + wait;
            while (std::chrono::steady_clock::now() < until) {
            }
            saved(own_entry.path, mine);
        });
        go = true;
        if (rewrite) {
            (void)write_own_entry(own_entry, program, [](Standing standing, const DesktopEntry&) {
                return standing == Standing::own;
            });
        } else {
            (void)remove_own_desktop_entry(own_entry);
        }
        editor.join();
        if (!fs::exists(own_entry.path) || read_file(own_entry.path) != mine) ++lost;
        for (const auto& name : names_in(own_entry.path.parent_path()))
            left_beside += name != own_entry.path.filename().string();
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(left_beside, 0);
}

// Where the file system has no locks, the entries are written all the same (the lock is the
// writer's best effort), and a clean-up tells a killed writer's file by its age alone: an old one
// goes, a fresh one stays.
TEST(DesktopEntryFile, WithoutALockServiceEntriesAreWrittenAllTheSame) {
    namespace fs = std::filesystem;
    zorvik::testing::TempDir tmp;
    const auto program = put_this_program(tmp.path() / "bin" / "zorvik-fichiers");
    const auto config = tmp.path() / "config";
    const auto own_entry = autostart_own_entry(config, {});
    const auto leftover = [&](std::string_view digits) { return temporary_beside(own_entry.path, digits); };
    NoLockService no_locks;
    const sync::ScopedDisk in_use(no_locks);
    EXPECT_EQ(enable_start_at_login_first_run(config, program, {}), true);
    EXPECT_EQ(read_file(own_entry.path), *autostart_entry_text(program));
    ASSERT_TRUE(disable_start_at_login(config, {}));
    ASSERT_TRUE(enable_start_at_login(config, program, {}));
    EXPECT_EQ(start_at_login_state(config), true);

    put_file(leftover("00000000000000a1"), "[Desktop Entry]\n");
    age(leftover("00000000000000a1"));
    put_file(leftover("00000000000000e3"), "[Desktop Entry]\n");
    remove_desktop_file_leftovers(own_entry);
    EXPECT_FALSE(fs::exists(leftover("00000000000000a1")));
    EXPECT_TRUE(fs::exists(leftover("00000000000000e3")));
}

// A writer and a clean-up side by side, as an installation cleans up while the program writes its
// entry: no write ever loses its file to the clean-up, with locks and without; first with the
// clean-up at the writer's worst moments, then in a thread of its own.
TEST(DesktopEntryFile, ACleanUpNeverTakesAWritersFile) {
    zorvik::testing::TempDir tmp;
    const auto program = put_this_program(tmp.path() / "bin" / "zorvik-fichiers");
    const auto text = *autostart_entry_text(program);
    for (const bool locks : {true, false}) {
        SCOPED_TRACE(locks ? "with locks" : "without locks");
        const auto own_entry = autostart_own_entry(tmp.path() / (locks ? "verrous" : "sans-verrous"), {});
        {
            CleaningDisk cleaning([&] { remove_desktop_file_leftovers(own_entry); }, locks);
            const sync::ScopedDisk in_use(cleaning);
            for (int i = 0; i < 3; ++i) {
                const auto written = write_over(own_entry.path, text + std::string(i, '\n'));
                EXPECT_TRUE(written) << written.error();
            }
        }
        NoLockService no_locks;
        std::optional<sync::ScopedDisk> in_use;
        if (!locks) in_use.emplace(no_locks);
        std::atomic<bool> writing{true};
        std::thread cleaner([&] {
            while (writing) remove_desktop_file_leftovers(own_entry);
        });
        int failed = 0;
        for (int i = 0; i < 300; ++i) {
            if (!write_over(own_entry.path, text + std::string(i % 2, '\n'))) ++failed;
        }
        writing = false;
        cleaner.join();
        EXPECT_EQ(failed, 0);
    }
}

}  // namespace
}  // namespace zorvik::app
