#pragma once

// Whether the desktops start an entry at log-in, read as they read it: GLib's reader of
// applications (GNOME's session) and systemd's autostart generator (Plasma's start-up with
// systemd, among others), the entry off as soon as one of them leaves it off; and which of the
// entries of one name they read, the user's hiding those of the system's folders.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/entries/desktop_entry.hpp"

namespace zorvik::app {

// Where the desktop reads an entry: the desktops of the session, in order (XDG_CURRENT_DESKTOP,
// split at ":"), against which OnlyShowIn and NotShowIn are read; the user's configuration
// folder, in which X-GNOME-Autostart-Condition looks for its files; the system's configuration
// folders, whose "autostart" folders hold entries that the user's hide; and whether the session
// bus can start a name (none: it cannot).
struct DesktopSession {
    std::vector<std::string> desktops;
    std::filesystem::path config_dir;
    std::vector<std::filesystem::path> system_config_dirs;
    std::function<bool(const std::string&)> bus_starts;
};
// The session this process runs in, for the configuration folder `config_dir`: its desktops, the
// folders of XDG_CONFIG_DIRS ("/etc/xdg" when unset or empty), and its session bus, asked only
// where its address is known (no bus is started for the asking).
DesktopSession desktop_session(const std::filesystem::path& config_dir);

// Whether the desktop of `session` starts the entry at log-in, as the desktops read it:
//  - they read it: a file read whole (read_desktop_entry), whose lines (split at a line feed, a
//    carriage return or a zero byte) are each shorter than 1 MiB, and UTF-8 but for comments
//    (lines whose first character after blanks is "#" or ";"), as systemd's generator wants;
//  - it loads as a program to start: a key file whose first group is "Desktop Entry", with
//    "Type=Application", an Exec that splits as shell words and whose program is found (as a path
//    or on PATH: an executable file, not a folder; a "%" in it is looked for before "%%" is read
//    as "%", so not found), and a TryExec, when given, that names a program found;
//  - it is shown in the session: OnlyShowIn and NotShowIn read against its desktops, the first
//    of them named in either deciding, and an OnlyShowIn naming none of them hiding it;
//  - it is not hidden: "Hidden" absent or a false value as systemd's autostart generator reads
//    it (0, no, n, false, f, off, whatever their case): "True" or "yes" hide it there, and a
//    value that reads as no boolean keeps that generator from loading the file;
//  - it is not turned off: "X-GNOME-Autostart-enabled" absent or a true boolean as GLib reads it
//    ("true" or "1"; "False", "no" or nothing are off);
//  - its "X-GNOME-Autostart-Condition" holds: "if-exists F" or "unless-exists F", F in the
//    session's configuration folder; a condition of another kind is not for us to judge;
//  - GLib can start it: a "Path" empty or a folder it can enter, and, with "DBusActivatable" true
//    (as GLib reads it) under a file name that is a D-Bus name, a session bus that can start that
//    name (GLib then asks the bus, and runs nothing itself).
bool desktop_starts(const DesktopEntry& entry, const DesktopSession& session);

// What each desktop starts at log-in of the entries of one name.
struct AtLogin {
    bool gnome = false;    // GNOME's session, through GLib
    bool systemd = false;  // systemd's autostart generator
};
// What the desktops start at log-in of `in_order`, the entries of one name in the order they read
// them (the user's, then those of the system's folders): for GNOME's session, the first that GLib
// loads (a hidden one too) decides; for systemd's generator, the first regular file (through
// links, even one it cannot read). Each decides as desktop_starts reads it for that desktop.
AtLogin starts_at_login(const std::vector<DesktopEntry>& in_order, const DesktopSession& session);

}  // namespace zorvik::app
