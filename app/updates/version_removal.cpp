// Versions removed out of reach, and what interrupted runs left (see version_removal.hpp).

#include "app/updates/version_removal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "api/log.hpp"
#include "app/updates/install_layout.hpp"
#include "app/updates/walk_failure_sentence.hpp"
#include "sync/root/disk.hpp"
#include "sync/root/rename_no_replace.hpp"
#include "sync/root/tree_removal.hpp"

namespace zorvik::app {

using sync::entries_of;
using sync::FileHandle;
using sync::mount_place_at;
using sync::MountPlace;
using sync::open_dir_at;
using sync::os_error_text;
using sync::remove_tree_at;
using sync::WalkFailure;

namespace {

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

}  // namespace

bool is_leftover(std::string_view name) {
    return name.starts_with(kPartialPrefix) || name.starts_with(kRemovingPrefix);
}

std::expected<VersionsRemoval, std::string> remove_out_of_reach(
    const InstallTree& tree, const std::vector<std::string>& names, bool all_or_nothing,
    const RunningCheck& check, const RemovalCheckpoint& checkpoint, const std::optional<std::string>& last,
    const std::function<std::expected<void, std::string>()>& before_moving) {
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

void warn_untold(const UntoldMarks& untold) {
    for (const auto& sentence : untold) log::get("zorvik_drive_lib::updater")->warn("{}", sentence);
}

void warn_not_removed(const std::string& cause) {
    log::get("zorvik_drive_lib::updater")->warn("ancienne version non supprimée : {}", cause);
}

std::expected<void, std::string> remove_versions(const InstallTree& tree,
                                                 const std::function<bool(const std::string&)>& doomed,
                                                 const RunningCheck& check,
                                                 const RemovalCheckpoint& checkpoint) {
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

void discard_unless_current(const InstallTree& tree, const std::string& name) {
    if (!current_leads_to(tree.root.get(), name, tree.versions.get()))
        remove_tree_at(tree.versions.get(), name, tree.mount);
}

}  // namespace zorvik::app
