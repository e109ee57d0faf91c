#pragma once

// What the user's programs run, told by the files themselves (device and inode), never by a
// path, and by the mark that each program of the tree holds on its own file (program_mark): the
// installer keeps every version folder that one of them runs from.

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/updates/install_layout.hpp"
#include "sync/root/io.hpp"
#include "sync/root/tree_walk.hpp"

namespace zorvik::app {

using sync::FileId;

// Whose programs count, where the processes are looked at, and how long a program exec'd from a
// version may take to show its mark. The install command, which may run from the very version it
// removes (the installation's own `current/bin/zorvik-fichiers-install --uninstall`), is no
// program of it: it leaves itself out. Made from a `Who` alone, as callers name it; `proc` is the
// processes' folder to read (a test gives another), `grace` late_mark_grace() unless a test sets
// it.
struct RunningCheck {
    enum Who { every_program, all_but_this_process };
    RunningCheck(Who who_counts = every_program, std::filesystem::path proc_folder = "/proc")
        : who(who_counts), proc(std::move(proc_folder)), grace(late_mark_grace()) {}
    Who who;
    std::filesystem::path proc;
    std::chrono::milliseconds grace;

    // How long the look that follows a move out of reach waits first. A program exec'd from a
    // version just before the move runs from it, but an installer that cannot see it in /proc (in a
    // PID namespace of its own, a sandbox's, whose /proc shows none of the user's programs) knows it
    // only by its mark, which the program takes once its libraries are loaded: up to about a
    // second after the exec on a loaded machine. None where this process lies in the first PID
    // namespace, whose /proc shows every program from its exec on, in every namespace below.
    // In test builds (update_settings_from_environment), ZORVIK_TEST_LATE_MARK_GRACE_MS, a
    // number of milliseconds, sets it, for the tests of a real install command in a container.
    static std::chrono::milliseconds late_mark_grace();
};

// Waits the check's grace (see RunningCheck::late_mark_grace).
void await_late_marks(const RunningCheck& check);

// What the programs of /proc run, each file told by its identity (device and inode), never by a
// path: each program's executable (the file that /proc/PID/exe leads to, whatever path or mount
// namespace it was started through, and wherever it was moved since) and every file it maps, its
// libraries included, by the device and inode that /proc/PID/maps gives (on an overlay or a btrfs
// subvolume that device is the file system's own, not the one stat gives: runs_from matches
// them). A program whose first thread has ended while others run shows nothing of its own: its
// files are those of a thread that runs (/proc/TID). This process is told by /proc/self, the pid
// in the namespace of the /proc read (getpid() is another in a PID namespace of its own that keeps
// the host's /proc). Another user's programs, and those that end meanwhile, are passed over.
// The error, when /proc cannot be read or is no procfs (nothing could then be told running), is
// a French sentence for the caller to refuse with.
std::expected<std::set<FileId>, std::string> running_files(const RunningCheck& check = {});

// A process of the user and its arguments (those after the program's path).
struct ProgramProcess {
    pid_t pid = 0;
    std::vector<std::string> arguments;
    bool operator==(const ProgramProcess&) const = default;
};

// The processes of /proc whose executable is one of `programs` (by the identity stat gives), in
// pid order, this one aside unless `check` counts it; those that end meanwhile are passed over.
// The error is running_files'.
std::expected<std::vector<ProgramProcess>, std::string> processes_running(
    const std::set<FileId>& programs,
    const RunningCheck& check = RunningCheck(RunningCheck::all_but_this_process));

// Whether a signal sent to a pid of the /proc that `check` reads reaches that process: this
// process lies in the PID namespace of that /proc (not in a sandbox's own, say).
bool signals_reach(const RunningCheck& check = {});

// The program of each version of the installation under `root` (versions/*/bin/zorvik-fichiers),
// by identity; those that cannot be read are passed over.
std::set<FileId> installation_programs(const std::filesystem::path& root);

// Whether a program of the installation under `root` holds its mark (program_mark_held), the files
// of `except` aside (this process's own, whose mark is its own): the mark tells a program that
// /proc does not show (in another PID namespace).
bool installation_marked(const std::filesystem::path& root, const std::set<FileId>& except);

// How to end those processes from any session: "« kill 1234 5678 » (SIGTERM) la ferme en ordre".
std::string signal_quit_text(const std::vector<pid_t>& pids);

// How a sentence tells the user to quit the program that runs from a version: the tray's menu, the
// launcher's (where there is no tray), or the program's own command, through `current`; from
// another session, the signal to its processes that /proc shows, where a signal reaches them.
std::string how_to_quit(const InstallLayout& layout);

// The device that /proc/PID/maps gives for the files that stat shows on a device: the file
// system's own, which on an overlay (a file of a layer shows the layer's device to stat) and on a
// btrfs subvolume (an anonymous device of its own) is another. Learned once per device, by mapping
// one of its files into this process for a moment and reading that mapping's line of
// /proc/self/maps; what it learns holds for the file systems, so one serves every look of a
// removal, at every version, before and after the move out of reach.
class MapsDevices {
  public:
    // The device for `device`, learned from the regular file `name` of the folder open as `dir` (of
    // that device and inode, `size` bytes) when not known yet; none while no file of that device
    // could be mapped (an empty one, one the user may not read), and a later one may be.
    std::optional<dev_t> of(dev_t device, int dir, const std::string& name, ino_t inode, std::uint64_t size);

  private:
    std::map<dev_t, dev_t> learned_;
};

// The programs whose mark could not be tested (MarkTest::untold), each as the sentence that says
// so; a set, since each look at a version meets them again.
using UntoldMarks = std::set<std::string>;

// Whether a program runs from the entry `name` of the folder open as `dir`: the entry, or a file
// below it, is one of `running`, or a program holds its mark (program_mark_held) on a
// `bin/zorvik-fichiers` below it, at any depth (versions set aside by a failed removal lie one
// level deeper). A version's own install command (`bin/zorvik-fichiers-install`) is no program of
// it: one that runs (a second uninstallation, say) meets the tree's lock before it changes
// anything, and needs nothing of the version but its own file, which stays while it runs. A file is one of
// `running` by the identity stat gives, or by the one that /proc/PID/maps gives of the files of its device,
// as `maps_devices` tells (mapping a file of that device into this process, which any user may; following
// /proc/PID/map_files, which would give stat's identity, needs CAP_SYS_ADMIN) and keeps for the next look.
// The mark reaches across PID and mount namespaces, where /proc shows nothing: a program of a
// version run by the user's desktop keeps it from an install command in a sandbox. A mark that
// cannot be tested here is added to `untold` (when given), and only `running` decides.
// The walk goes down by descriptors and never follows a link. Another file system mounted inside
// (a folder or a file whose device or mount differs from `tree`'s) is not gone into: it is
// answered as a failure, since a removal would have to leave it, and the folder around it, where
// they are.
std::expected<bool, sync::WalkFailure> runs_from(int dir, const std::string& name,
                                                 const std::set<FileId>& running, MapsDevices& maps_devices,
                                                 const sync::MountPlace& tree, UntoldMarks* untold = nullptr);

}  // namespace zorvik::app
