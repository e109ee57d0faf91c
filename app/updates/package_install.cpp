// Installing an update package into the user's install tree, and uninstalling it: the steps,
// the versions kept and those removed out of reach (see package_install.hpp).

#include "app/updates/package_install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "api/debug_text.hpp"
#include "api/log.hpp"
#include "app/lock_file.hpp"
#include "app/updates/install_common.hpp"
#include "app/updates/install_entries.hpp"
#include "app/updates/running_programs.hpp"
#include "app/updates/semver.hpp"
#include "app/updates/walk_failure_sentence.hpp"
#include "sync/root/disk.hpp"
#include "sync/root/io.hpp"
#include "sync/root/rename_no_replace.hpp"
#include "sync/root/tree_removal.hpp"
#include "sync/root/tree_walk.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;
using sync::remove_tree_at;

namespace {

using sync::entries_of;
using sync::FileHandle;
using sync::FileId;
using sync::mount_place_at;
using sync::MountPlace;
using sync::open_dir_at;
using sync::os_error_text;
using sync::WalkFailure;

std::expected<void, std::string> check_program(int top) {
    struct stat st {};
    const std::string program(kProgramInTree);
    if (::fstatat(top, program.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & S_IXUSR) == 0) {
        return std::unexpected(std::string("le paquet de mise à jour ne contient pas le programme"));
    }
    return {};
}

// Where a path lies in the version folders: the folder's name and the path below it.
struct InVersion {
    std::string name;
    fs::path below;
};

// The version folder `path` lies in, for a `versions` folder known by its identity: the
// component of the resolved path whose parent is that folder.
std::optional<InVersion> version_folder_in(const struct stat& versions, const fs::path& path) {
    std::error_code ec;
    const auto resolved = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    for (auto inside = resolved; inside.has_relative_path(); inside = inside.parent_path()) {
        struct stat parent {};
        if (::stat(inside.parent_path().c_str(), &parent) == 0 &&
            FileId::of(parent) == FileId::of(versions)) {
            auto name = inside.filename().string();
            if (name.starts_with('.')) return std::nullopt;  // a folder being unpacked
            return InVersion{std::move(name), resolved.lexically_relative(inside)};
        }
    }
    return std::nullopt;
}

// The version folder that `current` leads to, told by the identity (device and inode) of the
// folder it resolves to, whatever the link's text says ("versions/V/", "versions/V/.", an
// absolute path to the same folder); none when it leads to no folder of `versions`. That folder
// may be one an interrupted replacement of the current version left it on, under a name no version
// has (replace_current_version). The error is the errno of a `versions` that cannot be listed.
std::expected<std::optional<std::string>, int> current_version(int root, int versions) {
    struct stat target {};
    const std::string current_name(kCurrentLink);
    if (::fstatat(root, current_name.c_str(), &target, 0) != 0 || !S_ISDIR(target.st_mode))
        return std::nullopt;
    const auto entries = entries_of(versions);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        if (entry.metadata.is_dir() && entry.metadata.id() == FileId::of(target)) {
            return entry.name;
        }
    }
    return std::nullopt;
}

// The install tree as every installation, removal and look-up sees it: its folder opened once (a
// link there, or on the way to it, is followed here and nowhere else), and its `versions`
// folder opened from that descriptor, never through a link. Everything after goes through these
// descriptors, so the folders are those opened, whatever the path names later; a version folder
// is told by the identity of `versions`.
struct InstallTree {
    FileHandle root;
    FileHandle lock;      // the tree's lock, held, for an installation or a removal
    FileHandle versions;  // none when there is none and `create` was false
    struct stat versions_id {};
    MountPlace mount;  // of `versions`: removals never leave it
};

// What the tree is opened for: a look-up, or an installation or an uninstallation, which hold its
// lock and whose sentences name them.
enum class TreeUse { look_up, installation, uninstallation };

// What a sentence of the tree's opening calls what it was opened for.
std::string_view doing(TreeUse use) {
    return use == TreeUse::uninstallation ? "désinstallation" : "installation";
}

// The tree's lock, taken at once or not at all, on the lock file that stands in the tree as it is
// now: an uninstallation removes the lock file, then the emptied tree, while it holds the lock, so
// a lock taken on a file that is no longer there (or in a folder that is gone) is let go and the
// tree opened again. None for another try; the error is the sentence of the installation or
// uninstallation (`use`).
std::expected<std::optional<FileHandle>, std::string> lock_tree_as_it_stands(int root, TreeUse use) {
    const std::string name(kInstallLockFile);
    const auto failed = [&](int code) {
        return failed_at(doing(use), "verrou d’installation", os_error_text(code));
    };
    auto lock = open_lock_file(root, name.c_str());
    if (!lock && lock.error() == ENOENT) return std::nullopt;  // the folder went meanwhile
    if (!lock) return failed(lock.error());
    const auto taken = lock_exclusive(lock->get(), false);
    if (!taken) return failed(taken.error());
    if (!*taken) return std::unexpected(std::string(kUpdateBusyText));
    struct stat held {};
    struct stat standing {};
    struct stat folder {};
    if (::fstat(lock->get(), &held) != 0 || ::fstat(root, &folder) != 0) return failed(errno);
    if (folder.st_nlink == 0 || ::fstatat(root, name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) != 0 ||
        FileId::of(held) != FileId::of(standing)) {
        return std::nullopt;
    }
    return std::move(*lock);
}

// Why the entry `name` of the folder open as `dir` could not be opened as a folder (errno `code`),
// as the end of a sentence: in French where it is a link (never followed in the tree) or no folder
// at all, else the system's text.
std::string not_opened_as_folder(int dir, const std::string& name, int code) {
    struct stat st {};
    if ((code == ENOTDIR || code == ELOOP) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
            return "c’est un lien symbolique, qui n’est jamais suivi dans l’installation";
        if (!S_ISDIR(st.st_mode)) return "ce n’est pas un dossier";
    }
    return os_error_text(code);
}

// With `create`, the folders are made when missing; without, none when there is no install
// folder. For an installation or an uninstallation (`use`), the tree's lock is taken before
// `versions` is looked at, and the opening fails at once with "une opération de mise à jour est
// déjà en cours" when another one holds it. The error is the sentence of what it was opened for,
// in French where `versions` is no folder.
std::expected<std::optional<InstallTree>, std::string> open_install_tree(const fs::path& root, bool create,
                                                                         TreeUse use = TreeUse::look_up) {
    const auto failed = [&](std::string_view what, int code) {
        return failed_at(doing(use), what, os_error_text(code));
    };
    InstallTree tree;
    for (int attempt = 0;; ++attempt) {
        if (create) {
            std::error_code ec;
            fs::create_directories(root, ec);
            if (ec) return failed("dossier d’installation", ec.value());
        }
        tree.root = FileHandle(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!tree.root) {
            if (!create && errno == ENOENT) return std::nullopt;
            return failed("dossier d’installation", errno);
        }
        if (use == TreeUse::look_up) break;
        auto held = lock_tree_as_it_stands(tree.root.get(), use);
        if (!held) return std::unexpected(std::move(held.error()));
        if (*held) {
            tree.lock = std::move(**held);
            break;
        }
        // Removed by an uninstallation between the opening and the lock: opened again, as it is
        // now. Only another uninstallation at each try could keep this going.
        if (attempt == 3) return std::unexpected(std::string(kUpdateBusyText));
    }
    const std::string versions_name(kVersionsFolder);
    if (create && ::mkdirat(tree.root.get(), versions_name.c_str(), 0755) != 0 && errno != EEXIST)
        return failed("dossier des versions", errno);
    tree.versions = open_dir_at(tree.root.get(), versions_name.c_str());
    if (!tree.versions) {
        if (!create && errno == ENOENT) return tree;
        return failed_at(doing(use), "dossier des versions",
                         not_opened_as_folder(tree.root.get(), versions_name, errno));
    }
    if (::fstat(tree.versions.get(), &tree.versions_id) != 0) return failed("dossier des versions", errno);
    const auto mount = mount_place_at(tree.versions.get(), "");
    if (!mount) return failed("dossier des versions", errno);
    tree.mount = *mount;
    return tree;
}

// A fresh name beside `prefix`: the prefix and twelve hexadecimal digits (or, where the system has
// no randomness to give, the process's number).
std::string unique_name(std::string_view prefix) {
    std::array<unsigned char, 6> bytes{};
    static const char digits[] = "0123456789abcdef";
    std::string name(prefix);
    if (::getentropy(bytes.data(), bytes.size()) != 0) {
        name += std::to_string(::getpid());
        return name;
    }
    for (const auto b : bytes) {
        name += digits[b >> 4];
        name += digits[b & 0x0f];
    }
    return name;
}

// The name of a tree of version `version` beside the versions while another build of it takes its
// place (replace_current_version): a tree being unpacked (kPartialPrefix, a fresh name) that says
// which version it is a build of, ".partial-{random}-{version}", so that a run after an interrupted
// replacement, where `current` may lead to it, can tell (replaced_version); without the version
// where the name would be too long for a folder.
std::string replacement_name(std::string_view version) {
    auto name = unique_name(kPartialPrefix);
    if (name.size() + 1 + version.size() <= NAME_MAX) name += fmt::format("-{}", version);
    return name;
}

// The version that a tree named by replacement_name is a build of; none for any other name.
std::optional<std::string> replaced_version(std::string_view name) {
    if (!name.starts_with(kPartialPrefix)) return std::nullopt;
    const auto dash = name.find('-', kPartialPrefix.size());
    if (dash == std::string_view::npos) return std::nullopt;
    return std::string(name.substr(dash + 1));
}

// How a sentence tells the user to quit the program that runs from a version: the tray's menu, the
// launcher's (where there is no tray), or the program's own command, through `current`; from
// another session, the signal to its processes that /proc shows, where a signal reaches them.
std::string how_to_quit(const InstallLayout& layout) {
    std::vector<pid_t> pids;
    if (const auto processes = processes_running(installation_programs(layout.root));
        processes && signals_reach()) {
        for (const auto& process : *processes) pids.push_back(process.pid);
    }
    return fmt::format(
        "« Quitter Zorvik Fichiers » dans le menu de son icône ou de son lanceur, ou {} --quit{}",
        shell_quoted(stable_program_path(layout).string()),
        pids.empty() ? std::string() : " ; hors de sa session, " + signal_quit_text(pids));
}

// The refusal of a package for a version a program runs from: placing it would take the tree from
// under that program.
std::unexpected<std::string> version_runs(const InstallLayout& layout, std::string_view version) {
    return std::unexpected(
        fmt::format("la version {} est en cours d’exécution : quittez-la ({}), puis installez-la de nouveau, "
                    "ou installez une "
                    "version plus récente",
                    api::shown_text(version), how_to_quit(layout)));
}

// Room on the disk of `versions` for what the package unpacks to: its bytes, and one block more
// per entry for what the file system adds.
std::expected<void, std::string> check_room(int versions, const PackageSurvey& survey) {
    struct statvfs fs_info {};
    if (::fstatvfs(versions, &fs_info) != 0) return install_failed("espace disque", errno);
    const std::uint64_t block = fs_info.f_frsize != 0 ? fs_info.f_frsize : 4096;
    const std::uint64_t needed = survey.bytes + survey.entries * block;
    const std::uint64_t available = static_cast<std::uint64_t>(fs_info.f_bavail) * block;
    if (needed > available) {
        return std::unexpected(fmt::format(
            "espace disque insuffisant pour la mise à jour : {} octets nécessaires, {} disponibles",
            grouped(needed), grouped(available)));
    }
    return {};
}

// Whether the entry `name` of the folder open as `dir` (by default the install folder, open as
// `root`) is the folder that `current` leads to.
bool current_leads_to(int root, const std::string& name, int dir = -1) {
    struct stat target {};
    struct stat folder {};
    const std::string current_name(kCurrentLink);
    return ::fstatat(root, current_name.c_str(), &target, 0) == 0 &&
           ::fstatat(dir < 0 ? root : dir, name.c_str(), &folder, AT_SYMLINK_NOFOLLOW) == 0 &&
           FileId::of(target) == FileId::of(folder);
}

// Removes what interrupted runs left beside `current` in the install folder: new links not yet
// renamed, and the install commands of uninstallations, but the one `current` leads to (how an
// interrupted uninstallation is finished). What cannot go stays.
void remove_root_leftovers(const InstallTree& tree) {
    const int root = tree.root.get();
    const auto entries = entries_of(root);
    if (!entries) return;
    const auto mount = mount_place_at(root, "");
    for (const auto& entry : *entries) {
        if (entry.name.starts_with(kLinkPrefix)) {
            ::unlinkat(root, entry.name.c_str(), 0);
        } else if (mount && entry.name.starts_with(kUninstallingPrefix) &&
                   !current_leads_to(root, entry.name)) {
            remove_tree_at(root, entry.name, *mount);
        }
    }
}

// What became of the entries of `versions` that a removal was given: the versions kept because a
// program runs from them (running_versions), and what stayed, each told by its cause; or, when
// what runs could not be looked at, why (running_files' sentence), and then nothing was removed.
// `untouched` while nothing was removed; `untold`, the programs whose mark could not be tested.
struct VersionsRemoval {
    std::vector<std::string> running;
    std::vector<std::string> left;
    std::optional<std::string> unseen;
    bool untouched = true;
    UntoldMarks untold;
};

// Whether an entry of `versions` is what an interrupted installation or removal left: a folder
// being unpacked, or one of versions set aside, both already out of reach of every path that
// starts a program.
bool is_leftover(std::string_view name) {
    return name.starts_with(kPartialPrefix) || name.starts_with(kRemovingPrefix);
}

// The versions a program runs from in the entry `name` of `versions`, as a refusal names them: a
// version folder by its name, versions set aside by an interrupted removal by theirs, and a
// folder being unpacked, which holds one only once another build took its place, as the
// replaced one.
std::vector<std::string> running_versions(int versions, const std::string& name,
                                          const std::set<FileId>& running, MapsDevices& maps_devices,
                                          const MountPlace& mount, UntoldMarks& untold) {
    if (name.starts_with(kPartialPrefix)) return {"remplacée"};
    if (!name.starts_with(kRemovingPrefix)) return {name};
    std::vector<std::string> found;
    const FileHandle aside = open_dir_at(versions, name.c_str());
    const auto entries = aside ? entries_of(aside.get()) : std::expected<std::vector<sync::DirEntry>, int>();
    for (const auto& entry : entries ? *entries : std::vector<sync::DirEntry>{}) {
        const auto runs = runs_from(aside.get(), entry.name, running, maps_devices, mount, &untold);
        if (runs && *runs) found.push_back(entry.name);
    }
    if (found.empty()) found.push_back(name);
    return found;
}

// The points of a removal where its caller can stop it, as a kill would (a test): a version has
// been set aside, or a folder of one has been emptied.
enum class RemovalPoint { set_aside, emptied };
using RemovalCheckpoint = std::function<std::expected<void, std::string>(RemovalPoint)>;

// Versions moved out of reach: the private folder they were moved into and those of them that no
// program runs from.
struct SetAside {
    std::string name;
    FileHandle folder;
    std::vector<std::string> out_of_reach;
};

// A folder set aside going back to `versions` never takes the place of something made there
// meanwhile; it then stays set aside, never removed, for a later removal to look at again.
void put_back(const InstallTree& tree, const SetAside& aside, const std::string& name,
              VersionsRemoval& removal) {
    const auto back =
        sync::rename_no_replace(aside.folder.get(), name.c_str(), tree.versions.get(), name.c_str());
    if (back) return;
    removal.left.push_back(fmt::format("« {} » n’a pas pu revenir de « {} » : {}", shown_name(name),
                                       aside.name, os_error_text(back.error())));
}

// Steps 2 and 3 of remove_out_of_reach for the version folders `doomed`, the files' devices in
// /proc/PID/maps told by the removal's `maps_devices`; what stays, and why, or runs, goes into
// `removal`. None when the private folder could not be made; the error is the checkpoint's.
std::expected<std::optional<SetAside>, std::string> set_aside(const InstallTree& tree,
                                                              const std::vector<std::string>& doomed,
                                                              bool all_or_nothing, const RunningCheck& check,
                                                              MapsDevices& maps_devices,
                                                              VersionsRemoval& removal,
                                                              const RemovalCheckpoint& checkpoint) {
    using Kind = WalkFailure::Kind;
    const int versions = tree.versions.get();
    SetAside aside{unique_name(kRemovingPrefix), {}, {}};
    if (::mkdirat(versions, aside.name.c_str(), 0700) != 0) {
        removal.left.push_back(
            fmt::format("le dossier « {} » n’a pas pu être créé : {}", aside.name, os_error_text(errno)));
        return std::nullopt;
    }
    aside.folder = open_dir_at(versions, aside.name.c_str());
    if (!aside.folder) {
        removal.left.push_back(cause_of({Kind::opening, errno, aside.name}));
        ::unlinkat(versions, aside.name.c_str(), AT_REMOVEDIR);
        return std::nullopt;
    }
    std::vector<std::string> moved;
    bool all_moved = true;
    for (const auto& name : doomed) {
        if (sync::disk().renameat(versions, name.c_str(), aside.folder.get(), name.c_str()) == 0) {
            moved.push_back(name);
            if (checkpoint) {
                if (auto go_on = checkpoint(RemovalPoint::set_aside); !go_on)
                    return std::unexpected(go_on.error());
            }
            continue;
        }
        if (errno == ENOENT) continue;
        all_moved = false;
        // A mount point, mounted on since it was looked at; or a folder that cannot move (an
        // overlay's lower layer: EXDEV).
        removal.left.push_back(cause_of({errno == EBUSY ? Kind::mount_point : Kind::moving, errno, name}));
    }
    // A version that cannot go keeps the whole installation: the others go back.
    if (all_or_nothing && !all_moved) {
        for (const auto& name : moved) put_back(tree, aside, name, removal);
        return aside;
    }
    if (!moved.empty()) await_late_marks(check);
    const auto running_now = running_files(check);
    if (!running_now) {
        removal.unseen = running_now.error();
        for (const auto& name : moved) put_back(tree, aside, name, removal);
        return aside;
    }
    for (const auto& name : moved) {
        const auto runs =
            runs_from(aside.folder.get(), name, *running_now, maps_devices, tree.mount, &removal.untold);
        if (runs && !*runs) {
            aside.out_of_reach.push_back(name);
            continue;
        }
        if (runs) {
            removal.running.push_back(name);
        } else {
            removal.left.push_back(cause_of(runs.error()));
            all_moved = false;
        }
        put_back(tree, aside, name, removal);
    }
    if (all_or_nothing && (!removal.running.empty() || !all_moved)) {
        for (const auto& name : aside.out_of_reach) put_back(tree, aside, name, removal);
        aside.out_of_reach.clear();
    }
    return aside;
}

// Removes the entries `names` of `versions` (version folders, or what interrupted installations
// and removals left), never one that a program runs from (running_files with `check`):
//  1. what runs is looked at (running_files, runs_from): a folder a program runs from is kept;
//     then `before_moving`, once the removal may go on, before anything is moved or removed;
//  2. the version folders among the others are moved, one by one, into a fresh private folder of
//     `versions` (".removing-{random}", mode 0700), out of reach of `current`, of the launcher and
//     of any path through `versions/{name}`: no program starts from them any more;
//  3. what runs is looked at again, after the check's grace for a program exec'd just before the
//     move whose mark comes late (RunningCheck::late_mark_grace): its folder goes back;
//  4. the rest is removed (remove_tree_at), then the private folder; what interrupted
//     installations and removals left, already out of reach, is removed where it stands, so that
//     what a failed removal left never goes one level deeper at the next.
// With `all_or_nothing` (an uninstallation), a version folder that a program runs from, or that
// cannot be looked at or moved, in step 1, 2 or 3, stops everything: what was moved goes back and
// nothing is removed; so does, always, a look at what runs that fails (a /proc that cannot be
// read). Then `last` (the version `current` names), when among them, goes last, and only once
// every other one went: when one could not, it goes back, whole. A folder that is a mount point,
// or that cannot be looked at, moved or removed, stays, with its cause, which names it from
// `versions`. An error of `before_moving` or of `checkpoint` stops the removal there.
std::expected<VersionsRemoval, std::string> remove_out_of_reach(
    const InstallTree& tree, const std::vector<std::string>& names, bool all_or_nothing,
    const RunningCheck& check, const RemovalCheckpoint& checkpoint = {},
    const std::optional<std::string>& last = std::nullopt,
    const std::function<std::expected<void, std::string>()>& before_moving = {}) {
    using Kind = WalkFailure::Kind;
    const int versions = tree.versions.get();
    VersionsRemoval removal;
    if (names.empty()) return removal;
    std::vector<std::string> doomed;
    std::vector<std::string> leftovers;
    const auto running = running_files(check);
    if (!running) {
        removal.unseen = running.error();
        return removal;
    }
    bool all_seen = true;      // every version folder could be looked at
    MapsDevices maps_devices;  // for every look of this removal
    for (const auto& name : names) {
        const auto runs = runs_from(versions, name, *running, maps_devices, tree.mount, &removal.untold);
        if (!runs) {
            removal.left.push_back(cause_of(runs.error()));
            all_seen = all_seen && is_leftover(name);
        } else if (*runs) {
            for (auto& version :
                 running_versions(versions, name, *running, maps_devices, tree.mount, removal.untold))
                removal.running.push_back(std::move(version));
        } else {
            (is_leftover(name) ? leftovers : doomed).push_back(name);
        }
    }
    if (all_or_nothing && (!removal.running.empty() || !all_seen)) return removal;
    if (before_moving) {
        if (auto go_on = before_moving(); !go_on) return std::unexpected(go_on.error());
    }
    std::optional<SetAside> aside;
    const std::size_t left_before = removal.left.size();
    if (!doomed.empty()) {
        auto moved = set_aside(tree, doomed, all_or_nothing, check, maps_devices, removal, checkpoint);
        if (!moved) return std::unexpected(moved.error());
        aside = std::move(*moved);
    }
    // What was moved went back: nothing goes, and the private folder, empty, neither stays.
    if (removal.unseen ||
        (all_or_nothing && (!removal.running.empty() || removal.left.size() > left_before))) {
        if (aside) ::unlinkat(versions, aside->name.c_str(), AT_REMOVEDIR);
        return removal;
    }

    std::optional<std::string> stopped;
    const auto emptied = [&] {
        if (!checkpoint) return true;
        auto go_on = checkpoint(RemovalPoint::emptied);
        if (!go_on) stopped = std::move(go_on.error());
        return go_on.has_value();
    };
    const auto remove_all = [&](int dir, const std::vector<std::string>& doomed_there) {
        const bool set_aside_here = aside && dir == aside->folder.get();
        for (const auto& name : doomed_there) {
            if (set_aside_here && name == last && removal.left.size() > left_before) {
                put_back(tree, *aside, name, removal);  // another version stayed: this one stays whole
                continue;
            }
            removal.untouched = false;
            auto failure = remove_tree_at(dir, name, tree.mount, emptied);
            if (stopped) return false;
            if (!failure) continue;
            if (set_aside_here) failure->path = aside->name + "/" + failure->path;
            removal.left.push_back(cause_of(*failure));
        }
        return true;
    };
    if (!remove_all(versions, leftovers)) return std::unexpected(std::move(*stopped));
    if (!aside) return removal;
    auto& out_of_reach = aside->out_of_reach;
    if (const auto at = std::ranges::find(out_of_reach, last); last && at != out_of_reach.end())
        std::rotate(at, at + 1, out_of_reach.end());  // `last` goes last
    if (!remove_all(aside->folder.get(), out_of_reach)) return std::unexpected(std::move(*stopped));
    if (sync::disk().unlinkat(versions, aside->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
        removal.left.empty()) {
        removal.left.push_back(cause_of({Kind::removing, errno, aside->name}));
    }
    return removal;
}

// The sentences of the programs whose mark could not be tested, told in the log.
void warn_untold(const UntoldMarks& untold) {
    for (const auto& sentence : untold) log::get("zorvik_drive_lib::updater")->warn("{}", sentence);
}

// What an installation's clean-up could not remove stays, told in the log.
void warn_not_removed(const std::string& cause) {
    log::get("zorvik_drive_lib::updater")->warn("ancienne version non supprimée : {}", cause);
}

// Removes the entries of `versions` that `doomed` names (remove_out_of_reach), but the one
// `current` leads to, and what interrupted runs left beside `current` (remove_root_leftovers).
// What cannot go stays, with a warning; an error of `checkpoint` stops there.
std::expected<void, std::string> remove_versions(const InstallTree& tree,
                                                 const std::function<bool(const std::string&)>& doomed,
                                                 const RunningCheck& check,
                                                 const RemovalCheckpoint& checkpoint = {}) {
    if (const auto entries = entries_of(tree.versions.get()); !entries) {
        warn_not_removed(
            fmt::format("le dossier des versions n’a pas pu être lu : {}", os_error_text(entries.error())));
    } else {
        std::vector<std::string> names;
        for (const auto& entry : *entries) {
            if (doomed(entry.name) && !current_leads_to(tree.root.get(), entry.name, tree.versions.get()))
                names.push_back(entry.name);
        }
        const auto removal = remove_out_of_reach(tree, names, false, check, checkpoint);
        if (!removal) return std::unexpected(removal.error());
        if (removal->unseen) warn_not_removed(*removal->unseen);
        for (const auto& cause : removal->left) warn_not_removed(cause);
        warn_untold(removal->untold);
    }
    remove_root_leftovers(tree);
    return {};
}

// Once nothing is installed: the empty `versions` folder, then the lock file and the install folder
// when nothing else is left there, while the lock is held (lock_tree_as_it_stands). The install
// folder goes only when its path still leads to the folder that was opened, never through a link.
void remove_empty_tree(const InstallTree& tree, const fs::path& root) {
    const std::string versions_name(kVersionsFolder);
    const std::string lock_name(kInstallLockFile);
    if (::unlinkat(tree.root.get(), versions_name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return;
    const auto entries = entries_of(tree.root.get());
    if (!entries || std::ranges::any_of(*entries, [&](const auto& entry) { return entry.name != lock_name; }))
        return;
    const FileHandle parent(::open(root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat opened {};
    struct stat standing {};
    if (!parent || ::fstat(tree.root.get(), &opened) != 0 ||
        ::fstatat(parent.get(), root.filename().c_str(), &standing, AT_SYMLINK_NOFOLLOW) != 0 ||
        FileId::of(opened) != FileId::of(standing) ||
        sync::disk().unlinkat(tree.root.get(), lock_name.c_str(), 0) != 0) {
        return;
    }
    ::unlinkat(parent.get(), root.filename().c_str(), AT_REMOVEDIR);
}

// Points `current` at `target` (the link's text) by renaming a new link over it, synced; the
// error is the errno.
std::expected<void, int> point_current_at(const InstallTree& tree, const std::string& target) {
    const std::string link_name = unique_name(kLinkPrefix);
    const std::string current_name(kCurrentLink);
    if (::symlinkat(target.c_str(), tree.root.get(), link_name.c_str()) != 0) return std::unexpected(errno);
    if (sync::disk().renameat(tree.root.get(), link_name.c_str(), tree.root.get(), current_name.c_str()) !=
        0) {
        const int code = errno;
        ::unlinkat(tree.root.get(), link_name.c_str(), 0);
        return std::unexpected(code);
    }
    if (::fsync(tree.root.get()) != 0) return std::unexpected(errno);
    return {};
}

// Step 4: `current` pointed at `target` (point_current_at), whatever stands there. A folder there (a
// copy of a version, as a restore that does not keep links leaves one), which a link cannot be
// renamed over, goes out of reach into `versions` under a name of its own, as a tree being unpacked
// (".partial-{random}"), which the clean-up of step 5 removes unless a program runs from it: in one
// exchange with the new link where the file system has one; where it has none (NFS), the folder is
// moved there first and the link then put in its place, the one moment without `current` (should
// that fail, the folder goes back). The error is the errno.
std::expected<void, int> switch_current(const InstallTree& tree, const std::string& target) {
    auto& disk = sync::disk();
    const int root = tree.root.get();
    const int versions = tree.versions.get();
    const std::string current_name(kCurrentLink);
    struct stat standing {};
    if (::fstatat(root, current_name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(standing.st_mode))
        return point_current_at(tree, target);
    const std::string aside = unique_name(kPartialPrefix);
    if (::symlinkat(target.c_str(), versions, aside.c_str()) != 0) return std::unexpected(errno);
    if (disk.renameat2(versions, aside.c_str(), root, current_name.c_str(), RENAME_EXCHANGE) == 0) {
        if (::fsync(root) != 0 || ::fsync(versions) != 0) return std::unexpected(errno);
        return {};
    }
    const int code = errno;
    ::unlinkat(versions, aside.c_str(), 0);
    if (!sync::rename_flags_refused(code)) return std::unexpected(code);
    if (disk.renameat(root, current_name.c_str(), versions, aside.c_str()) != 0)
        return std::unexpected(errno);
    auto pointed = point_current_at(tree, target);
    if (!pointed && disk.renameat(versions, aside.c_str(), root, current_name.c_str()) != 0) {
        log::get("zorvik_drive_lib::updater")
            ->warn("le dossier qui tenait lieu de « current » n’a pas pu revenir de « {} » : {}", aside,
                   os_error_text(errno));
    }
    return pointed;
}

// Removes the entry `name` of `versions` (a tree unpacked, or replaced), unless `current` leads to
// it.
void discard_unless_current(const InstallTree& tree, const std::string& name) {
    if (!current_leads_to(tree.root.get(), name, tree.versions.get()))
        remove_tree_at(tree.versions.get(), name, tree.mount);
}

// The text of the link `current`; none when it is no link (or there is none). The error is
// ENAMETOOLONG for a text that fills a path's whole length, which may have been cut (a file system
// may hold a longer one; no link with it can be made again).
std::expected<std::optional<std::string>, int> current_text(int root) {
    std::array<char, PATH_MAX> text{};
    const std::string current_name(kCurrentLink);
    const ssize_t length = ::readlinkat(root, current_name.c_str(), text.data(), text.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) >= text.size()) return std::unexpected(ENAMETOOLONG);
    return std::string(text.data(), static_cast<std::size_t>(length));
}

// Step 2 for another build of the version `current` leads to, `name`: the unpacked folder
// `fresh` of `versions` takes that folder's place, so that `current` never leads to nothing. Where
// the file system has an exchange, in one step: the tree that `name` held is then `fresh`'s, out of
// reach. Where it has none (NFS), only the rename of a new link over `current` is one step:
// `current` is pointed at `fresh` (InstallStep::current_on_unpacked), the old tree moves to a name
// of its own (replaced_set_aside), `current` is pointed at it there (current_on_replaced), and
// `fresh` takes the version's name; step 4 points `current` back at it, with the text it had, which
// is answered (none after an exchange). Stopped anywhere, `current` leads to one whole tree or the
// other, which the next installation keeps while it is current. On a failure of the system, what
// moved goes back as far as it can, `fresh` goes unless `current` still leads to it, and the error
// is the installation's sentence; the checkpoint's error stops there, as a kill would.
std::expected<std::optional<std::string>, std::string> replace_current_version(
    const InstallTree& tree, const std::string& fresh, const std::string& name,
    const InstallCheckpoint& stop_at) {
    auto& disk = sync::disk();
    const int versions = tree.versions.get();
    const auto failed = [&](int code) {
        discard_unless_current(tree, fresh);
        return install_failed("mise en place de la version", code);
    };
    if (disk.renameat2(versions, fresh.c_str(), versions, name.c_str(), RENAME_EXCHANGE) == 0)
        return std::nullopt;
    if (!sync::rename_flags_refused(errno)) return failed(errno);

    const std::string versions_name(kVersionsFolder);
    const auto text = current_text(tree.root.get());
    if (!text) return failed(text.error());
    const auto& before = *text;
    if (!before) return failed(EINVAL);  // `current` is no link: nothing to point elsewhere
    const std::string old = replacement_name(name);
    bool old_aside = false;
    // Back to how it stood: the old tree at its name, then `current` on it, as far as each can go.
    const auto undone = [&](int code) {
        if (old_aside && ::renameat(versions, old.c_str(), versions, name.c_str()) == 0) old_aside = false;
        if (!old_aside) (void)point_current_at(tree, *before);
        return failed(code);
    };
    if (auto pointed = point_current_at(tree, versions_name + "/" + fresh); !pointed)
        return undone(pointed.error());
    if (auto go_on = stop_at(InstallStep::current_on_unpacked); !go_on) return std::unexpected(go_on.error());
    if (disk.renameat(versions, name.c_str(), versions, old.c_str()) != 0) return undone(errno);
    old_aside = true;
    if (auto go_on = stop_at(InstallStep::replaced_set_aside); !go_on) return std::unexpected(go_on.error());
    if (auto pointed = point_current_at(tree, versions_name + "/" + old); !pointed)
        return undone(pointed.error());
    if (auto go_on = stop_at(InstallStep::current_on_replaced); !go_on) return std::unexpected(go_on.error());
    if (disk.renameat(versions, fresh.c_str(), versions, name.c_str()) != 0) return undone(errno);
    return before;
}

// Puts the install command `command` in the folder open as `bin`, as `name`: a link to its file
// where the file system allows it, else a copy of it, executable; synced. The error is the errno.
std::expected<void, int> place_command_file(const fs::path& command, int bin, const char* name) {
    if (::linkat(AT_FDCWD, command.c_str(), bin, name, AT_SYMLINK_FOLLOW) != 0) {
        auto from = sync::open_file_to_read(AT_FDCWD, command.c_str(), sync::AtLink::follow);
        if (!from) return std::unexpected(from.error().code != 0 ? from.error().code : EINVAL);
        const FileHandle to(::openat(bin, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (!to) return std::unexpected(errno);
        std::array<char, 1 << 16> block{};
        for (off_t offset = 0;;) {
            const ssize_t got = ::read(from->handle.get(), block.data(), block.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::unexpected(errno);
            if (got == 0) break;
            for (ssize_t done = 0; done < got;) {
                const auto put = sync::disk().pwrite(to.get(), block.data() + done,
                                                     static_cast<std::size_t>(got - done), offset + done);
                if (put < 0 && errno == EINTR) continue;
                if (put < 0) return std::unexpected(errno);
                done += put;
            }
            offset += got;
        }
        if (::fchmod(to.get(), 0755) != 0 || sync::disk().fdatasync(to.get()) != 0)
            return std::unexpected(errno);
    }
    if (::fsync(bin) != 0) return std::unexpected(errno);
    return {};
}

// The install command that an uninstallation leaves `current` leading to while it removes: the
// folder of the install folder that holds it, and what `current` led to before (the link's text;
// none when there was none, or when it was no link: then what stood there lies in that folder, as
// `current`), for a refusal to put back.
struct CommandLeft {
    std::string folder;
    std::optional<std::string> before;
    bool set_aside = false;
};

// Points `current` at `target` when what stands there is no link (a file or a folder, as a restore
// that does not keep links leaves one): what stood there goes into the folder open as `folder`, as
// `current`, in one exchange with the new link where the file system has one. Where it has none
// (NFS), a file is linked there first and the new link renamed over it, in one step too; a folder
// is moved there, then the new link put in its place, the one moment without `current`. The error
// is the errno; what stood there then stands there again, as far as it can: a folder that cannot go
// back stays in `folder`, as `current`.
std::expected<void, int> set_current_aside(const InstallTree& tree, int folder, const std::string& target) {
    auto& disk = sync::disk();
    const int root = tree.root.get();
    const std::string name(kCurrentLink);
    if (::symlinkat(target.c_str(), folder, name.c_str()) != 0) return std::unexpected(errno);
    if (disk.renameat2(folder, name.c_str(), root, name.c_str(), RENAME_EXCHANGE) == 0) {
        if (::fsync(root) != 0) return std::unexpected(errno);
        return {};
    }
    int code = errno;
    ::unlinkat(folder, name.c_str(), 0);
    if (!sync::rename_flags_refused(code)) return std::unexpected(code);
    struct stat standing {};
    if (::fstatat(root, name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    const bool is_folder = S_ISDIR(standing.st_mode);
    if ((is_folder ? disk.renameat(root, name.c_str(), folder, name.c_str())
                   : disk.linkat(root, name.c_str(), folder, name.c_str(), 0)) != 0) {
        return std::unexpected(errno);
    }
    const std::string link = unique_name(kLinkPrefix);
    if (::symlinkat(target.c_str(), root, link.c_str()) != 0 ||
        disk.renameat(root, link.c_str(), root, name.c_str()) != 0) {
        code = errno;
        ::unlinkat(root, link.c_str(), 0);
        if (!is_folder) {
            ::unlinkat(folder, name.c_str(), 0);
        } else {
            (void)disk.renameat(folder, name.c_str(), root, name.c_str());  // else it stays, as `current`
        }
        return std::unexpected(code);
    }
    if (::fsync(root) != 0) return std::unexpected(errno);
    return {};
}

// Puts `command` as {folder}/bin/zorvik-fichiers-install in a fresh folder of the install folder
// (".uninstalling-{random}"), then points `current` at that folder: from then on the program no
// longer starts, and the installation's own command (current/bin/zorvik-fichiers-install
// --uninstall) finishes the uninstallation, whenever it stops. What stands at `current` and is
// no link goes into that folder (set_current_aside). The error is the refusal; nothing is left of
// it then, unless `current` leads to it already, or what stood at `current` could not go back from
// it (the refusal then says where it is). `stop_at` is called once the command is placed and once
// `current` leads to it; its error stops there.
std::expected<CommandLeft, std::string> leave_install_command(
    const InstallTree& tree, const fs::path& command,
    const std::function<std::expected<void, std::string>(UninstallStep)>& stop_at) {
    const int root = tree.root.get();
    const std::string current_name(kCurrentLink);
    CommandLeft left{unique_name(kUninstallingPrefix), std::nullopt};
    const auto refused = [&](int code) {
        const std::string stood = left.folder + "/" + current_name;
        struct stat st {};
        if (::fstatat(root, stood.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            return std::unexpected(
                fmt::format("désinstallation impossible (commande de désinstallation) : {} ; ce qui tenait "
                            "lieu de « {} » est "
                            "resté dans « {} »",
                            os_error_text(code), current_name, stood));
        }
        if (const auto mount = mount_place_at(root, ""); mount && !current_leads_to(root, left.folder))
            remove_tree_at(root, left.folder, *mount);
        return std::unexpected(fmt::format("désinstallation impossible (commande de désinstallation) : {}",
                                           os_error_text(code)));
    };
    if (::mkdirat(root, left.folder.c_str(), 0755) != 0) return refused(errno);
    const FileHandle folder = open_dir_at(root, left.folder.c_str());
    const std::string bin_name(kProgramFolder);
    const std::string file_name(kInstallCommandFile);
    if (!folder || ::mkdirat(folder.get(), bin_name.c_str(), 0755) != 0) return refused(errno);
    const FileHandle bin = open_dir_at(folder.get(), bin_name.c_str());
    if (!bin) return refused(errno);
    if (auto placed = place_command_file(command, bin.get(), file_name.c_str()); !placed)
        return refused(placed.error());
    if (::fsync(folder.get()) != 0) return refused(errno);
    if (auto go_on = stop_at(UninstallStep::command_placed); !go_on) return std::unexpected(go_on.error());

    auto text = current_text(root);
    if (!text) return refused(text.error());
    left.before = std::move(*text);
    struct stat standing {};
    left.set_aside =
        !left.before && ::fstatat(root, current_name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0;
    if (left.set_aside) {
        if (auto pointed = set_current_aside(tree, folder.get(), left.folder); !pointed)
            return refused(pointed.error());
    } else if (auto pointed = point_current_at(tree, left.folder); !pointed) {
        return refused(pointed.error());
    }
    if (auto go_on = stop_at(UninstallStep::switched); !go_on) return std::unexpected(go_on.error());
    return left;
}

// What set_current_aside put into the command's folder back at `current`, in one exchange, or
// where there is none (NFS) a file by a rename over the link; the error is the errno (a folder
// there, which cannot take a link's place in one step, stays).
std::expected<void, int> put_current_back(const InstallTree& tree, const CommandLeft& left) {
    const int root = tree.root.get();
    const FileHandle folder = open_dir_at(root, left.folder.c_str());
    if (!folder) return std::unexpected(errno);
    const std::string name(kCurrentLink);
    if (sync::disk().renameat2(folder.get(), name.c_str(), root, name.c_str(), RENAME_EXCHANGE) != 0) {
        struct stat aside {};
        if (!sync::rename_flags_refused(errno)) return std::unexpected(errno);
        if (::fstatat(folder.get(), name.c_str(), &aside, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(errno);
        if (S_ISDIR(aside.st_mode)) return std::unexpected(EISDIR);
        if (sync::disk().renameat(folder.get(), name.c_str(), root, name.c_str()) != 0)
            return std::unexpected(errno);
    }
    if (::fsync(root) != 0) return std::unexpected(errno);
    return {};
}

// `current` back to what it led to before leave_install_command, and the command's folder gone,
// once an uninstallation removed nothing or kept the version `current` named whole. What cannot
// go back stays as it is, with a warning: the install command still finishes the uninstallation.
void take_back(const InstallTree& tree, const CommandLeft& left) {
    const std::string current_name(kCurrentLink);
    const auto back = left.set_aside ? put_current_back(tree, left)
                      : left.before  ? point_current_at(tree, *left.before)
                                     : (::unlinkat(tree.root.get(), current_name.c_str(), 0) == 0
                                            ? std::expected<void, int>{}
                                            : std::unexpected(errno));
    if (!back) {
        log::get("zorvik_drive_lib::updater")
            ->warn("le lien « current » n’a pas pu revenir : {}", os_error_text(back.error()));
        return;
    }
    remove_root_leftovers(tree);
}

// Removes `name` from the folder open as `dir` (remove_tree_at): a folder that holds an install
// command, bin/zorvik-fichiers-install (the one an uninstallation left `current` leading to, or a
// copy of a version standing at `current`), loses that command last, so that stopped anywhere
// before its end the command is still there to finish the uninstallation. Everything else goes
// first, `emptied` called each time a folder of it has been emptied (false stops the walk); when
// something of it stays, the command stays too, and the answer is that failure, its path from
// `dir`.
std::optional<WalkFailure> remove_command_last(int dir, const std::string& name, const MountPlace& mount,
                                               const std::function<bool()>& emptied) {
    // The entries of the folder `path` (open as `at`) but `kept`, removed.
    const auto remove_all_but = [&](int at, const std::string& path,
                                    std::string_view kept) -> std::optional<WalkFailure> {
        const auto entries = entries_of(at);
        if (!entries) return WalkFailure{WalkFailure::Kind::listing, entries.error(), path};
        for (const auto& entry : *entries) {
            if (entry.name == kept) continue;
            if (auto failure = remove_tree_at(at, entry.name, mount, emptied)) {
                failure->path = path + "/" + failure->path;
                return failure;
            }
        }
        return std::nullopt;
    };
    const std::string bin_name(kProgramFolder);
    const FileHandle folder = open_dir_at(dir, name.c_str());
    if (folder) {
        if (auto failure = remove_all_but(folder.get(), name, kProgramFolder)) return failure;
        if (const FileHandle bin = open_dir_at(folder.get(), bin_name.c_str())) {
            if (auto failure = remove_all_but(bin.get(), name + "/" + bin_name, kInstallCommandFile))
                return failure;
        }
    }
    return remove_tree_at(dir, name, mount);
}

// The install commands that uninstallations left in the install folder, the one `current` leads
// to last, and what stood at `current` with it, before its command (remove_command_last, `emptied`
// called each time a folder of it has been emptied, false stopping there). The cause of what stays
// of that one, which then still finishes the uninstallation.
std::optional<std::string> remove_install_commands(const InstallTree& tree,
                                                   const std::function<bool()>& emptied) {
    const int root = tree.root.get();
    const auto mount = mount_place_at(root, "");
    if (!mount) return std::nullopt;
    remove_root_leftovers(tree);
    const auto entries = entries_of(root);
    if (!entries) return std::nullopt;
    for (const auto& entry : *entries) {
        if (!entry.name.starts_with(kUninstallingPrefix)) continue;
        const auto failure = remove_command_last(root, entry.name, *mount, emptied);
        const std::string command = entry.name + "/" + std::string(kInstallCommandInTree);
        struct stat st {};
        if (failure && ::fstatat(root, command.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return cause_of(*failure);
    }
    return std::nullopt;
}

}  // namespace

fs::path program_launch_path(const InstallLayout& layout, const fs::path& program) {
    if (const auto tree = open_install_tree(layout.root, false); tree && *tree && (*tree)->versions) {
        if (const auto inside = version_folder_in((*tree)->versions_id, program))
            return layout.root / kCurrentLink / inside->below;
    }
    // A build run from its folder while an installed version is current: the entry starts the
    // installed one, which updates keep up to date.
    if (::access(stable_program_path(layout).c_str(), X_OK) == 0) return stable_program_path(layout);
    return program;
}
std::expected<void, std::string> install_package(const InstallLayout& layout, std::string_view version,
                                                 std::string_view archive,
                                                 const InstallCheckpoint& checkpoint,
                                                 const UnpackLimits& limits, const RunningCheck& check) {
    // A version text has no '/' and is never "." or "..": it can name a folder.
    if (!parse_semver(version))
        return std::unexpected(fmt::format("version de mise à jour invalide : {}", api::shown_text(version)));
    const auto stop_at = [&](InstallStep step) -> std::expected<void, std::string> {
        if (checkpoint) return checkpoint(step);
        return {};
    };
    const std::string version_name(version);
    const std::string versions_name(kVersionsFolder);

    // 0. What earlier runs left goes first, refused or not; then what the package unpacks to,
    // before anything is made. One installation at a time in this tree, the user's other sessions
    // included: the lock is held from here to the end of the clean-up.
    // What writers killed while they wrote an entry left needs no lock: a writer at work holds
    // its own file.
    remove_entry_leftovers(layout);
    std::optional<InstallTree> opened;
    if (struct stat st{}; ::stat(layout.root.c_str(), &st) == 0) {
        auto existing = open_install_tree(layout.root, true, TreeUse::installation);
        if (!existing) return std::unexpected(std::move(existing.error()));
        opened = std::move(**existing);
        if (auto cleaned = remove_versions(*opened, is_leftover, check); !cleaned) return cleaned;
    }
    const auto survey = survey_package(archive, limits);
    if (!survey) return std::unexpected(survey.error());
    if (!opened) {
        auto created = open_install_tree(layout.root, true, TreeUse::installation);
        if (!created) return std::unexpected(std::move(created.error()));
        opened = std::move(**created);
    }
    const InstallTree& tree = *opened;
    const FileHandle& versions = tree.versions;
    const auto found_current = current_version(tree.root.get(), versions.get());
    if (!found_current) return install_failed("liste des versions", found_current.error());
    const std::optional<std::string>& previous = *found_current;
    const auto running = running_files(check);
    if (!running) return std::unexpected(fmt::format("installation impossible : {}", running.error()));
    UntoldMarks untold;
    MapsDevices maps_devices;
    const auto runs = runs_from(versions.get(), version_name, *running, maps_devices, tree.mount, &untold);
    warn_untold(untold);
    if (!runs) return std::unexpected(fmt::format("installation impossible : {}", cause_of(runs.error())));
    if (*runs) return version_runs(layout, version);
    // Another build of the version that `current` names (a build installed again, changed): it takes
    // that version's place so that `current` never leads to nothing (replace_current_version). Where
    // `current` leads to a build of this version that such a replacement, interrupted, left under a
    // name of its own, this one ends as the replacement would have.
    const bool replacing_current = previous == version;
    const bool ending_a_replacement = previous && replaced_version(*previous) == version;
    if (auto room = check_room(versions.get(), *survey); !room) return room;

    // 1. Unpacked and synced beside the versions, under a name no version can have.
    const std::string partial = replacing_current ? replacement_name(version) : unique_name(kPartialPrefix);
    if (::mkdirat(versions.get(), partial.c_str(), 0755) != 0)
        return install_failed("dossier temporaire", errno);
    const auto discard = [&](const std::string& name) { discard_unless_current(tree, name); };
    {
        const FileHandle top = open_dir_at(versions.get(), partial.c_str());
        if (!top) {
            const int code = errno;
            discard(partial);
            return install_failed("dossier temporaire", code);
        }
        auto unpacked = unpack_package(top.get(), archive);
        if (unpacked) unpacked = check_program(top.get());
        if (!unpacked) {
            discard(partial);
            return unpacked;
        }
    }
    if (auto go_on = stop_at(InstallStep::unpacked); !go_on) return go_on;

    // 2. Placed as versions/{version}. The current version's folder gives it its place
    // (replace_current_version): the tree it held is then out of reach (step 5). Another folder of
    // that name is neither running nor current (see above): an earlier attempt, or an old version,
    // which goes first, out of reach before what runs is looked at again.
    std::optional<std::string> current_back;  // the text `current` goes back to at step 4
    if (replacing_current) {
        auto placed = replace_current_version(tree, partial, version_name, stop_at);
        if (!placed) return std::unexpected(std::move(placed.error()));
        current_back = std::move(*placed);
    } else if (struct stat old{};
               ::fstatat(versions.get(), version_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        const auto removal = remove_out_of_reach(tree, {version_name}, false, check);
        if (removal && removal->unseen) {
            discard(partial);
            return std::unexpected(fmt::format("installation impossible : {}", *removal->unseen));
        }
        if (removal && !removal->running.empty()) {
            discard(partial);
            return version_runs(layout, version);
        }
        if (removal && !removal->left.empty()) {
            if (::fstatat(versions.get(), version_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
                discard(partial);
                return std::unexpected(fmt::format(
                    "installation impossible (mise en place de la version) : {}", removal->left.front()));
            }
            for (const auto& cause : removal->left) warn_not_removed(cause);
        }
    }
    if (!replacing_current &&
        sync::disk().renameat(versions.get(), partial.c_str(), versions.get(), version_name.c_str()) != 0) {
        const int code = errno;
        discard(partial);
        return install_failed("mise en place de la version", code);
    }
    if (::fsync(versions.get()) != 0) return install_failed("synchronisation d’un dossier", errno);
    if (auto go_on = stop_at(InstallStep::placed); !go_on) return go_on;

    // 3. The launcher and the autostart entry name the stable path, whatever version it leads to.
    write_entries(layout);
    if (auto go_on = stop_at(InstallStep::launcher); !go_on) return go_on;

    // 4. `current` switched by renaming a new link over it (a folder there set out of reach:
    // switch_current); as it is when it already leads to the version, and back to its own text when
    // it was moved aside for the replacement.
    if (!replacing_current || current_back) {
        if (auto switched = switch_current(tree, current_back.value_or(versions_name + "/" + version_name));
            !switched)
            return install_failed("lien de version", switched.error());
    }
    if (auto go_on = stop_at(InstallStep::switched); !go_on) return go_on;

    // 5. Older versions and leftovers of interrupted installations go, but never the tree a
    // program runs from (remove_out_of_reach); a failure only stays. The tree that another build of
    // the current version replaced goes alone, every other version staying as it was: out of reach
    // since the exchange (or since `current` left it), and looked at after the grace for a program
    // exec'd from it just before.
    const RemovalCheckpoint emptied = [&](RemovalPoint point) -> std::expected<void, std::string> {
        if (point == RemovalPoint::emptied) return stop_at(InstallStep::old_folder_emptied);
        return {};
    };
    if (replacing_current || ending_a_replacement) {
        await_late_marks(check);
        return remove_versions(tree, is_leftover, check, emptied);
    }
    std::set<std::string> keep{version_name};
    if (previous) keep.insert(*previous);
    return remove_versions(
        tree, [&](const std::string& name) { return !keep.contains(name); }, check, emptied);
}

std::expected<Uninstalled, std::string> uninstall_versions(const InstallLayout& layout,
                                                           const RunningCheck& check, const fs::path& command,
                                                           const UninstallCheckpoint& checkpoint) {
    const auto stop_at = [&](UninstallStep step) -> std::expected<void, std::string> {
        if (checkpoint) return checkpoint(step);
        return {};
    };
    auto opened = open_install_tree(layout.root, false, TreeUse::uninstallation);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!*opened) {
        // What a tree removed by hand left behind.
        auto entries = remove_entries(layout);
        const bool removed = entries.removed;
        return Uninstalled{removed, std::move(entries)};
    }
    const InstallTree& tree = **opened;
    bool installed = false;
    const std::string finish =
        fmt::format("{} --uninstall", shell_quoted(stable_install_command_path(layout).string()));
    // The versions go first, every one or none while a program runs from one; the entries only
    // once nothing is left. From the first move on, `current` leads to the install command alone,
    // which finishes the uninstallation whenever it stops.
    if (tree.versions) {
        const auto entries = entries_of(tree.versions.get());
        if (!entries) {
            return std::unexpected(
                fmt::format("désinstallation impossible : le dossier des versions n’a pas pu être lu : {}",
                            os_error_text(entries.error())));
        }
        std::vector<std::string> names;
        for (const auto& entry : *entries) names.push_back(entry.name);
        std::ranges::sort(names);
        installed = !names.empty();
        const auto found_current = current_version(tree.root.get(), tree.versions.get());
        const auto last = found_current ? *found_current : std::nullopt;
        std::optional<CommandLeft> left;
        const auto leave_command = [&]() -> std::expected<void, std::string> {
            auto placed = leave_install_command(tree, command, stop_at);
            if (!placed) return std::unexpected(std::move(placed.error()));
            left = std::move(*placed);
            return {};
        };
        const RemovalCheckpoint points = [&](RemovalPoint point) {
            return stop_at(point == RemovalPoint::set_aside ? UninstallStep::version_set_aside
                                                            : UninstallStep::version_folder_emptied);
        };
        const auto removal = remove_out_of_reach(tree, names, true, check, points, last, leave_command);
        if (!removal) return std::unexpected(removal.error());
        warn_untold(removal->untold);
        const bool nothing_removed =
            removal->unseen || !removal->running.empty() || (!removal->left.empty() && removal->untouched);
        if (left && nothing_removed) take_back(tree, *left);
        if (removal->unseen)
            return std::unexpected(fmt::format("désinstallation impossible : {}", *removal->unseen));
        if (!removal->running.empty()) {
            return std::unexpected(
                fmt::format("désinstallation impossible : la version {} est en cours d’exécution ; "
                            "quittez-la d’abord ({})",
                            api::shown_text(removal->running.front()), how_to_quit(layout)));
        }
        if (!removal->left.empty() && removal->untouched) {
            return std::unexpected(fmt::format("désinstallation impossible : {} ; rien n’a été supprimé",
                                               fmt::join(removal->left, " ; ")));
        }
        if (!removal->left.empty()) {
            // The version `current` named, kept whole, starts again where its own command can
            // finish the uninstallation.
            const std::string own_command = fmt::format("{}/{}", last.value_or(""), kInstallCommandInTree);
            struct stat st {};
            if (left && last &&
                ::fstatat(tree.versions.get(), own_command.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode)) {
                take_back(tree, *left);
            }
            return std::unexpected(
                fmt::format("désinstallation incomplète : {} ; ce qui reste est dans {} ; une fois la cause "
                            "levée, {} termine "
                            "la désinstallation",
                            fmt::join(removal->left, " ; "),
                            shell_quoted((layout.root / kVersionsFolder).string()), finish));
        }
    }
    if (auto go_on = stop_at(UninstallStep::versions_removed); !go_on) return std::unexpected(go_on.error());
    auto entries = remove_entries(layout);
    installed = installed || entries.removed;
    if (auto go_on = stop_at(UninstallStep::entries_removed); !go_on) return std::unexpected(go_on.error());
    // What stood at `current` when it was no link, each time one of its folders has been emptied: a
    // stop there, as a kill there, leaves the command that finishes.
    std::optional<std::string> stopped;
    const std::function<bool()> copy_emptied = [&] {
        auto go_on = stop_at(UninstallStep::current_copy_emptied);
        if (!go_on) stopped = std::move(go_on.error());
        return go_on.has_value();
    };
    // The install command, then `current`: a stop between the two leaves a link to nothing.
    const auto stays = remove_install_commands(tree, copy_emptied);
    if (stopped) return std::unexpected(std::move(*stopped));
    if (stays) {
        std::vector<std::string> causes = entries.failed;
        causes.push_back(*stays);
        return std::unexpected(
            fmt::format("désinstallation incomplète : {} ; une fois la cause levée, {} termine la "
                        "désinstallation",
                        fmt::join(causes, " ; "), finish));
    }
    if (auto go_on = stop_at(UninstallStep::command_removed); !go_on) return std::unexpected(go_on.error());
    // `current`: the link to the install command, or whatever stands there when there was no version
    // (a folder, as a restore that does not keep links leaves one, goes whole, its own install
    // command last).
    const std::string current_name(kCurrentLink);
    const auto current_left = [&]() -> std::optional<std::string> {
        if (::unlinkat(tree.root.get(), current_name.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
        if (errno != EISDIR) return os_error_text(errno);
        const auto mount = mount_place_at(tree.root.get(), "");
        if (!mount) return os_error_text(errno);
        if (const auto stays = remove_command_last(tree.root.get(), current_name, *mount, copy_emptied))
            return cause_of(*stays);
        return std::nullopt;
    };
    struct stat standing {};
    installed =
        installed || ::fstatat(tree.root.get(), current_name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0;
    const auto left = current_left();
    if (stopped) return std::unexpected(std::move(*stopped));
    if (left) return std::unexpected(fmt::format("désinstallation impossible (lien de version) : {}", *left));
    remove_root_leftovers(tree);
    remove_empty_tree(tree, layout.root);
    return Uninstalled{installed, std::move(entries)};
}

}  // namespace zorvik::app
