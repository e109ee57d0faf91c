#pragma once

// The program installed for one user, without root, and the installation of an update package
// into it:
//   {root}/versions/{version}/        one folder per installed version: the tree that
//                                     `cmake --install` lays out (bin/, share/)
//   {root}/current -> versions/{v}    the version that starts; switched by one rename
//   {applications}/quebec.zorvik.fichiers.desktop   the launcher, through `current`
// A package is a tar archive (gzip, xz or zstd) of that tree. It is unpacked into a new folder,
// synced to disk and only then made current, so that a stop at any point leaves a version that
// starts. The previous version stays until the next installation.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::app {

// Where the program lives in an installed tree.
inline constexpr std::string_view kProgramInTree = "bin/zorvik-fichiers";
inline constexpr std::string_view kIconInTree = "share/icons/hicolor/256x256/apps/quebec.zorvik.fichiers.png";

struct InstallLayout {
    std::filesystem::path root;              // $XDG_DATA_HOME/zorvik-fichiers
    std::filesystem::path applications_dir;  // $XDG_DATA_HOME/applications
    std::filesystem::path config_dir;        // $XDG_CONFIG_HOME, holder of the autostart entry
    // The running program (/proc/self/exe); the version folder it runs from is never removed.
    std::optional<std::filesystem::path> running_program;
};

// The layout of the user running this process: XDG_DATA_HOME and XDG_CONFIG_HOME when they are
// absolute paths, else ~/.local/share and ~/.config; none without a home folder.
std::optional<InstallLayout> user_install_layout();

// {root}/current/bin/zorvik-fichiers: the path that stays valid across updates.
std::filesystem::path stable_program_path(const InstallLayout& layout);

// The path to start the program with: the stable path when `program` runs from a version folder
// of the layout, else `program` itself (a build run from its build folder).
std::filesystem::path program_launch_path(const InstallLayout& layout, const std::filesystem::path& program);

// {applications}/quebec.zorvik.fichiers.desktop and its text.
std::filesystem::path launcher_entry_path(const InstallLayout& layout);
std::string launcher_entry_text(const InstallLayout& layout);

// The kinds of archive entry, as far as unpacking tells them apart.
enum class PackageEntryKind { file, folder, link, hard_link, other };

// Where an entry of a package goes, decided on its name, its kind and a link's target alone: the
// components of its path inside the tree (none for the top of the tree, which only a folder entry
// may name), or why it is refused, the end of "entrée refusée dans le paquet « {} » : {}".
// Absolute names, "..", hard links, kinds other than files, folders and links, and links that
// could lead out of the tree are refused. What is already on disk is the unpacking's business.
std::expected<std::vector<std::string>, std::string_view> package_entry_path(
    std::string_view name, PackageEntryKind kind, std::string_view link_target = {});

// Unpacks `archive` into the empty folder open as `top` (step 1 below, without the check of the
// program): every entry through package_entry_path, every parent folder walked without following
// a link, nothing created over what an earlier entry made; files and folders synced.
std::expected<void, std::string> unpack_package(int top, std::string_view archive);

// The points between the steps of an installation, where a test can stop it.
enum class InstallStep { unpacked, placed, launcher, switched };

// Called after each step; an error stops the installation there with that text.
using InstallCheckpoint = std::function<std::expected<void, std::string>(InstallStep)>;

// Unpacks `archive` as version `version` and makes it current, in order:
//  1. unpack into a fresh folder beside the versions: only regular files, folders and symlinks
//     that stay inside the tree; absolute names, "..", hard links and every other kind of entry
//     are refused; every file and folder is synced; the tree must hold an executable program;
//  2. place it as versions/{version} (exchanged whole with an older folder of that name);
//  3. write the launcher, and the autostart entry when the user has one, through `current`;
//  4. switch `current` to it by renaming a new link over the old one;
//  5. remove the versions other than this one, the previous one and the running one.
// The error is a French sentence.
std::expected<void, std::string> install_package(const InstallLayout& layout, std::string_view version,
                                                 std::string_view archive,
                                                 const InstallCheckpoint& checkpoint = {});

}  // namespace zorvik::app
