// `current` switched, and another build of the current version put in its place (see
// current_switch.hpp).

#include "app/updates/current_switch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>  // RENAME_EXCHANGE
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "api/log.hpp"
#include "app/updates/install_common.hpp"
#include "app/updates/install_layout.hpp"
#include "app/updates/version_removal.hpp"
#include "sync/root/disk.hpp"
#include "sync/root/rename_no_replace.hpp"

namespace zorvik::app {

using sync::os_error_text;

// Moves the `current` link of an installation and swaps a rebuilt version tree into place, trying
// RENAME_EXCHANGE first and falling back to separate steps when the file system refuses rename
// flags. Here the new link is made under `aside`, then exchanged with what stands at `current`.
// switch_current takes this path for a folder and plain point_current_at otherwise. After the
// fallback of replace_current_version, `current` still leads to the old tree, and the caller must
// point it with the text answered.
std::expected<void, int> point_current_setting_aside(const InstallTree& tree, int folder,
                                                     std::string_view folder_name, const std::string& aside,
                                                     const std::string& target) {
    auto& disk = sync::disk();
    const int root = tree.root.get();
    const std::string current_name(kCurrentLink);
    const auto synced = [&]() -> std::expected<void, int> {
        if (::fsync(root) != 0 || ::fsync(folder) != 0) return std::unexpected(errno);
        return {};
    };
    if (::symlinkat(target.c_str(), folder, aside.c_str()) != 0) return std::unexpected(errno);
    if (disk.renameat2(folder, aside.c_str(), root, current_name.c_str(), RENAME_EXCHANGE) == 0)
        return synced();
    // errno is kept before unlinkat can overwrite it; removing the unused link also frees the name
    // `aside` for the fallback below.
    const int code = errno;
    ::unlinkat(folder, aside.c_str(), 0);
    if (!sync::rename_flags_refused(code)) return std::unexpected(code);
    struct stat standing {};
    if (::fstatat(root, current_name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(errno);
    const bool is_folder = S_ISDIR(standing.st_mode);
    // A folder cannot have a second hard link, so it is moved; anything else gets a second name in
    // `folder` and stays at `current` until the new link replaces it.
    if ((is_folder ? disk.renameat(root, current_name.c_str(), folder, aside.c_str())
                   : disk.linkat(root, current_name.c_str(), folder, aside.c_str(), 0)) != 0) {
        return std::unexpected(errno);
    }
    if (auto pointed = point_current_at(tree, target); !pointed) {
        // A file never left `current`, so dropping its second name undoes the step; a folder has
        // to be renamed back.
        if (!is_folder) {
            ::unlinkat(folder, aside.c_str(), 0);
        } else if (disk.renameat(folder, aside.c_str(), root, current_name.c_str()) != 0) {
            log::get("zorvik_drive_lib::updater")
                ->warn("le dossier qui tenait lieu de « current » n’a pas pu revenir de « {}/{} » : {}",
                       folder_name, aside, os_error_text(errno));
        }
        return pointed;
    }
    return synced();
}

std::expected<void, int> switch_current(const InstallTree& tree, const std::string& target) {
    struct stat standing {};
    // AT_SYMLINK_NOFOLLOW makes a link to a version folder count as a link, so it takes the plain
    // path, as does a missing `current`.
    if (::fstatat(tree.root.get(), std::string(kCurrentLink).c_str(), &standing, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(standing.st_mode))
        return point_current_at(tree, target);
    return point_current_setting_aside(tree, tree.versions.get(), kVersionsFolder,
                                       unique_name(kPartialPrefix), target);
}

std::string replacement_name(std::string_view version) {
    auto name = unique_name(kPartialPrefix);
    // The 1 is for the dash: with a 20-byte unique name, a version of up to 234 bytes fits a
    // NAME_MAX of 255.
    if (name.size() + 1 + version.size() <= NAME_MAX) name += fmt::format("-{}", version);
    return name;
}

std::optional<std::string> replaced_version(std::string_view name) {
    if (!name.starts_with(kPartialPrefix)) return std::nullopt;
    // The search starts past the prefix's own dash and takes the first one after it, so
    // `.partial-a1b2-0.1.0-beta.5` gives `0.1.0-beta.5`. The random part must therefore hold no
    // dash.
    const auto dash = name.find('-', kPartialPrefix.size());
    if (dash == std::string_view::npos) return std::nullopt;
    return std::string(name.substr(dash + 1));
}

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
    // Read before anything moves, since the undo and the answer both need the original text.
    const auto text = current_text(tree.root.get());
    if (!text) return failed(text.error());
    const auto& before = *text;
    if (!before) return failed(EINVAL);  // `current` is no link: nothing to point elsewhere
    const std::string old = replacement_name(name);
    bool old_aside = false;
    // Back to how it stood: the old tree at its name, then `current` on it, as far as each can go.
    const auto undone = [&](int code) {
        // The old tree goes back first, because `before` leads to the folder `name`. If that
        // rename fails, `current` is left where it is rather than pointed at a missing folder.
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
    // `fresh` is about to be renamed, so `current` must first leave it for the old tree.
    if (auto pointed = point_current_at(tree, versions_name + "/" + old); !pointed)
        return undone(pointed.error());
    if (auto go_on = stop_at(InstallStep::current_on_replaced); !go_on) return std::unexpected(go_on.error());
    if (disk.renameat(versions, fresh.c_str(), versions, name.c_str()) != 0) return undone(errno);
    return before;
}

}  // namespace zorvik::app
