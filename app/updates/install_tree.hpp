#pragma once

// The install tree as an installation or an uninstallation sees it: its folder and its `versions`
// folder opened once, by descriptor, the tree's lock, the fresh names its operations give, and
// `current`: where it leads, its text, and the rename of a new link over it.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sync/root/io.hpp"
#include "sync/root/tree_walk.hpp"

namespace zorvik::app {

// The install tree as every installation, removal and look-up sees it: its folder opened once (a
// link there, or on the way to it, is followed here and nowhere else), and its `versions`
// folder opened from that descriptor, never through a link. Everything after goes through these
// descriptors, so the folders are those opened, whatever the path names later; a version folder
// is told by the identity of `versions`.
struct InstallTree {
    sync::FileHandle root;
    sync::FileHandle lock;      // the tree's lock, held, for an installation or a removal
    sync::FileHandle versions;  // none when there is none and `create` was false
    struct stat versions_id {};
    sync::MountPlace mount;  // of `versions`: removals never leave it
};

// What the tree is opened for: a look-up, or an installation or an uninstallation, which hold its
// lock and whose sentences name them.
enum class TreeUse { look_up, installation, uninstallation };

// With `create`, the folders are made when missing; without, none when there is no install
// folder. For an installation or an uninstallation (`use`), the tree's lock is taken before
// `versions` is looked at, and the opening fails at once with "une opération de mise à jour est
// déjà en cours" when another one holds it. The error is the sentence of what it was opened for,
// in French where `versions` is no folder.
std::expected<std::optional<InstallTree>, std::string> open_install_tree(const std::filesystem::path& root,
                                                                         bool create,
                                                                         TreeUse use = TreeUse::look_up);

// A fresh name beside `prefix`: the prefix and twelve hexadecimal digits (or, where the system has
// no randomness to give, the process's number).
std::string unique_name(std::string_view prefix);

// The version folder that `current` leads to, told by the identity (device and inode) of the
// folder it resolves to, whatever the link's text says ("versions/V/", "versions/V/.", an
// absolute path to the same folder); none when it leads to no folder of `versions`. That folder
// may be one an interrupted replacement of the current version left it on, under a name no version
// has (replace_current_version). The error is the errno of a `versions` that cannot be listed.
std::expected<std::optional<std::string>, int> current_version(int root, int versions);

// Whether the entry `name` of the folder open as `dir` (by default the install folder, open as
// `root`) is the folder that `current` leads to.
bool current_leads_to(int root, const std::string& name, int dir = -1);

// The text of the link `current`; none when it is no link (or there is none). The error is
// ENAMETOOLONG for a text that fills a path's whole length, which may have been cut (a file system
// may hold a longer one; no link with it can be made again).
std::expected<std::optional<std::string>, int> current_text(int root);

// Points `current` at `target` (the link's text) by renaming a new link over it, synced; the
// error is the errno.
std::expected<void, int> point_current_at(const InstallTree& tree, const std::string& target);

}  // namespace zorvik::app
