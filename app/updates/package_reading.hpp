#pragma once

// Reading an update package: a tar archive (gzip, xz or zstd) of an installed tree. Each entry
// is judged on its name, kind and link target; the whole is surveyed against the limits before
// anything is written, then unpacked into an empty folder without following a link.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::app {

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

// Unpacks `archive` into the empty folder open as `top` (the first step of an installation,
// without the checks before it and of the program): every entry through package_entry_path, every
// parent folder walked without following a link, nothing created over what an earlier entry made;
// a sparse file at its full size, a block of data past an entry's size refused before it is
// written; files and folders synced.
std::expected<void, std::string> unpack_package(int top, std::string_view archive);

}  // namespace zorvik::app
