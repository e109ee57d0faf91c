#pragma once

// How an installation points `current` at the version it installed: over whatever stands there
// (a folder set out of reach), and another build of the current version put in that version's
// place so that `current` never leads to nothing, with an exchange or, on NFS, by moves.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/updates/install_steps.hpp"
#include "app/updates/install_tree.hpp"

namespace zorvik::app {

// `current` pointed at `target` (point_current_at) where what stands there is no link (a folder, a
// file), which goes into the folder open as `folder` (shown in the log as `folder_name`) as
// `aside`: in one exchange with the new link where the file system has one. Where it has none
// (NFS), a file is linked there first and the new link renamed over it, in one step too; a folder
// is moved there, then the link put in its place, the one moment without `current`. Both folders
// synced. The error is the errno; what stood at `current` then stands there again as far as it
// can: a folder that cannot go back stays at `aside`, which the log names.
std::expected<void, int> point_current_setting_aside(const InstallTree& tree, int folder,
                                                     std::string_view folder_name, const std::string& aside,
                                                     const std::string& target);

// Step 4 of install_package: `current` pointed at `target` (point_current_at), whatever stands there. A
// folder there (a copy of a version, as a restore that does not keep links leaves one), which a link cannot
// be renamed over, goes out of reach into `versions` under a name of its own, as a tree being unpacked
// (".partial-{random}"), which the clean-up of step 5 removes unless a program runs from it
// (point_current_setting_aside). The error is the errno.
std::expected<void, int> switch_current(const InstallTree& tree, const std::string& target);

// The name of a tree of version `version` beside the versions while another build of it takes its
// place (replace_current_version): a tree being unpacked (kPartialPrefix, a fresh name) that says
// which version it is a build of, ".partial-{random}-{version}", so that a run after an interrupted
// replacement, where `current` may lead to it, can tell (replaced_version); without the version
// where the name would be too long for a folder.
std::string replacement_name(std::string_view version);

// The version that a tree named by replacement_name is a build of; none for any other name.
std::optional<std::string> replaced_version(std::string_view name);

// Step 2 of install_package for another build of the version `current` leads to, `name`: the unpacked folder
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
    const InstallCheckpoint& stop_at);

}  // namespace zorvik::app
