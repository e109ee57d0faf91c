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

#include <cstdint>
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
// The file of the install tree whose lock one installation holds from before its unpacking to
// the end of its clean-up (flock, shared with scripts/install-user), and the failure of an
// installation or update that finds it held.
inline constexpr std::string_view kInstallLockFile = ".installation.lock";
inline constexpr std::string_view kUpdateBusyText = "une opération de mise à jour est déjà en cours";

// 1 GiB: the largest package downloaded, and the most a package may unpack to.
inline constexpr std::uint64_t kUpdateSizeLimit = std::uint64_t{1} << 30;

// What a package may unpack to: its entries (every folder it makes counts, those that only an
// entry below them implies too), the sum of its files' sizes (a sparse file counts at its full
// size) and the components of an entry's path.
struct UnpackLimits {
    std::uint64_t bytes = kUpdateSizeLimit;
    std::uint64_t entries = 10'000;
    std::uint64_t depth = 32;
};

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

// The path to start the program with: the same path through `current` when `program` lies in a
// version folder of the layout (told as an installation tells it: by the identity of the
// `versions` folder that the install folder holds, never through a link there, against the
// folders on the program's resolved path, so that a home folder reached through a link is
// recognised), else the stable path when an installed version is current, else `program` itself
// (a build run from its build folder, with nothing installed).
std::filesystem::path program_launch_path(const InstallLayout& layout, const std::filesystem::path& program);

// {applications}/quebec.zorvik.fichiers.desktop and its text: Exec and Icon through `current`,
// or the refusal of desktop_exec_value when the install path cannot be carried by an entry.
std::filesystem::path launcher_entry_path(const InstallLayout& layout);
std::expected<std::string, std::string> launcher_entry_text(const InstallLayout& layout);

// The kinds of archive entry, as far as unpacking tells them apart.
enum class PackageEntryKind { file, folder, link, hard_link, other };

// Where an entry of a package goes, decided on its name, its kind and a link's target alone: the
// components of its path inside the tree (none for the top of the tree, which only a folder entry
// may name), or why it is refused, the end of "entrée refusée dans le paquet « {} » : {}".
// Absolute names, "..", hard links, kinds other than files, folders and links, and links that
// could lead out of the tree are refused, and so are names that the file system could not hold:
// a component of more than 255 bytes, a path or a link's target of more than 4,095, refused
// before the name is taken apart. What is already on disk is the unpacking's business.
std::expected<std::vector<std::string>, std::string_view> package_entry_path(
    std::string_view name, PackageEntryKind kind, std::string_view link_target = {});

// What a package unpacks to, read through once without writing anything: its entries, folders
// named or implied included, and the sum of its files' sizes, or why it is refused (unreadable,
// an entry that package_entry_path refuses, or past one of `limits`). Its memory follows the
// names the package holds: each folder is kept once, as its own name under its parent's number.
struct PackageSurvey {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
};
std::expected<PackageSurvey, std::string> survey_package(std::string_view archive,
                                                         const UnpackLimits& limits = {});

// Unpacks `archive` into the empty folder open as `top` (step 1 below, without the checks before
// it and of the program): every entry through package_entry_path, every parent folder walked
// without following a link, nothing created over what an earlier entry made; a sparse file at its
// full size, a block of data past an entry's size refused before it is written; files and
// folders synced.
std::expected<void, std::string> unpack_package(int top, std::string_view archive);

// The points between the steps of an installation, where a test can stop it; `old_folder_emptied`
// comes in step 5, each time a folder of a version being removed has been emptied, before it
// goes.
enum class InstallStep { unpacked, placed, launcher, switched, old_folder_emptied };

// Called after each step; an error stops the installation there with that text.
using InstallCheckpoint = std::function<std::expected<void, std::string>(InstallStep)>;

// Unpacks `archive` as version `version` and makes it current, in order:
//  0. the archive is surveyed (survey_package); the install tree's folder is opened once (a
//     link there or on its path is followed at this point only) and everything after goes
//     through that descriptor, never following a link; the tree's lock is taken, or the
//     installation fails at once with "une opération de mise à jour est déjà en cours"; a
//     package for the version a program runs from (a program whose executable or a file it
//     maps is a file of that folder, told by device and inode, whatever path or mount namespace
//     it runs through) or the version `current` leads to (told by the identity of the folder)
//     is refused; the disk must have room for what the package unpacks to. Nothing is unpacked
//     before these;
//  1. unpack into a fresh folder beside the versions: only regular files, folders and symlinks
//     that stay inside the tree; absolute names, "..", hard links and every other kind of entry
//     are refused; every file and folder is synced; the tree must hold an executable program;
//  2. place it as versions/{version} (an older folder of that name, neither running nor current,
//     is removed first, as in step 5);
//  3. write the launcher, and the autostart entry when it is the program's own file and starts,
//     through `current`; an autostart entry that is absent, turned off, not a file or a link to
//     the user's own file is left as it is (an update never turns start at log-in on, nor writes
//     behind a link). What cannot be written (a folder there, say) is skipped with a warning
//     under `zorvik_drive_lib::updater`: the installation goes on;
//  4. switch `current` to it by renaming a new link over the old one;
//  5. remove the versions other than this one, the previous one and those programs run from:
//     each is first moved into a private folder of `versions`, out of reach of every path that
//     starts a program, then what runs is looked at again (a folder a program was started from
//     meanwhile goes back), and only then is it removed, walking down by descriptors: a folder
//     moved out of the tree meanwhile skipped, never followed, another file system mounted
//     inside left as it is. What cannot go stays, with a warning in the log.
// The lock is held until the end, and let go on every path. The error is a French sentence, in
// which texts from the package or the caller (the version, an entry's name) are escaped.
std::expected<void, std::string> install_package(const InstallLayout& layout, std::string_view version,
                                                 std::string_view archive,
                                                 const InstallCheckpoint& checkpoint = {},
                                                 const UnpackLimits& limits = {});

// Removes every installed version of the layout, then `current`, and the launcher and the
// autostart entry when they are the program's own (regular files that start the stable path: a
// link and the user's file behind it stay), under the install tree's lock ("une opération de mise
// à jour est déjà en cours" when another installation holds it), as step 5 above removes. Refused
// while a program runs from a version folder, looked at before and again after the versions were
// moved out of reach: nothing is removed then. When a version cannot go (a folder that cannot be
// listed or removed, another file system mounted inside), the error says why, "désinstallation
// incomplète : {cause} ; ..." with every cause, and `current` and the entries stay for another
// try. The lock file and the empty `versions` folder stay. True when something was installed.
std::expected<bool, std::string> uninstall_versions(const InstallLayout& layout);

}  // namespace zorvik::app
