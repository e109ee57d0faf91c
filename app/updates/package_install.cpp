// Installing an update package into the user's install tree: its checks, its steps, and the
// path that starts the installed program (see package_install.hpp).

#include "app/updates/package_install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <utility>

#include "api/debug_text.hpp"
#include "app/updates/current_switch.hpp"
#include "app/updates/install_common.hpp"
#include "app/updates/install_entries.hpp"
#include "app/updates/install_tree.hpp"
#include "app/updates/running_programs.hpp"
#include "app/updates/semver.hpp"
#include "app/updates/version_removal.hpp"
#include "app/updates/walk_failure_sentence.hpp"
#include "sync/root/disk.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;
using sync::FileHandle;
using sync::FileId;
using sync::open_dir_at;

namespace {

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

}  // namespace zorvik::app
