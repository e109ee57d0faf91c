#pragma once

// Where the program is installed for one user, without root, and the names inside that tree:
//   {root}/versions/{version}/        one folder per installed version: the tree that
//                                     `cmake --install` lays out (bin/, share/)
//   {root}/current -> versions/{v}    the version that starts; switched by one rename
//   {applications}/quebec.zorvik.fichiers.desktop   the launcher, through `current`

#include <filesystem>
#include <optional>
#include <string_view>

namespace zorvik::app {

// Where the program and its install command live in an installed tree.
inline constexpr std::string_view kProgramInTree = "bin/zorvik-fichiers";
inline constexpr std::string_view kInstallCommandInTree = "bin/zorvik-fichiers-install";
inline constexpr std::string_view kIconInTree = "share/icons/hicolor/256x256/apps/quebec.zorvik.fichiers.png";
// The program of a version, as a folder name and a file name: "bin", "zorvik-fichiers"; and its
// install command's file name in that folder.
inline constexpr std::string_view kProgramFolder = kProgramInTree.substr(0, kProgramInTree.find('/'));
inline constexpr std::string_view kProgramFile = kProgramInTree.substr(kProgramInTree.find('/') + 1);
inline constexpr std::string_view kInstallCommandFile =
    kInstallCommandInTree.substr(kInstallCommandInTree.find('/') + 1);
static_assert(kInstallCommandInTree.starts_with(kProgramFolder));

// The names of the install tree: the versions' folder, the link that starts one, and the names
// that only an installation at work gives (a version being unpacked, versions being removed, a
// new `current` before its rename, the install command that an uninstallation leaves `current`
// leading to until its end), none of which a version can have.
inline constexpr std::string_view kVersionsFolder = "versions";
inline constexpr std::string_view kCurrentLink = "current";
inline constexpr std::string_view kPartialPrefix = ".partial-";
inline constexpr std::string_view kRemovingPrefix = ".removing-";
inline constexpr std::string_view kLinkPrefix = ".current-";
inline constexpr std::string_view kUninstallingPrefix = ".uninstalling-";

// The file of the install tree whose lock one installation holds from before its unpacking to
// the end of its clean-up (flock, shared with scripts/install-user).
inline constexpr std::string_view kInstallLockFile = ".installation.lock";

struct InstallLayout {
    std::filesystem::path root;              // $XDG_DATA_HOME/zorvik-fichiers
    std::filesystem::path applications_dir;  // $XDG_DATA_HOME/applications
    std::filesystem::path config_dir;        // $XDG_CONFIG_HOME, holder of the autostart entry
};

// The layout of the user running this process: XDG_DATA_HOME and XDG_CONFIG_HOME when they are
// absolute paths, else ~/.local/share and ~/.config; none without a home folder.
std::optional<InstallLayout> user_install_layout();

// {root}/current/bin/zorvik-fichiers: the path that stays valid across updates.
std::filesystem::path stable_program_path(const InstallLayout& layout);
// {root}/current/bin/zorvik-fichiers-install: the installation's own command, which an
// interrupted uninstallation leaves there to finish it.
std::filesystem::path stable_install_command_path(const InstallLayout& layout);

}  // namespace zorvik::app
