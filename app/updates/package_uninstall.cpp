// Uninstalling the user's installation: every version, the program's own entries and `current`,
// with a way on at every stop (see package_uninstall.hpp).

#include "app/updates/package_uninstall.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "api/debug_text.hpp"
#include "app/updates/install_common.hpp"
#include "app/updates/install_tree.hpp"
#include "app/updates/uninstall_command.hpp"
#include "app/updates/version_removal.hpp"
#include "app/updates/walk_failure_sentence.hpp"
#include "sync/root/disk.hpp"

namespace zorvik::app {

namespace fs = std::filesystem;
using sync::entries_of;
using sync::FileHandle;
using sync::FileId;
using sync::mount_place_at;
using sync::os_error_text;

namespace {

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

}  // namespace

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
