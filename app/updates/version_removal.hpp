#pragma once

// Removing versions without taking one from under a program: each moved out of reach into a
// private folder, what runs looked at again, then removed by descriptors; and what interrupted
// installations and removals left, removed where it stands.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/updates/install_tree.hpp"
#include "app/updates/running_programs.hpp"

namespace zorvik::app {

// What became of the entries of `versions` that a removal was given: the versions kept because a
// program runs from them (running_versions), and what stayed, each told by its cause; or, when
// what runs could not be looked at, why (running_files' sentence), and then nothing was removed.
// `untouched` while nothing was removed; `untold`, the programs whose mark could not be tested.
struct VersionsRemoval {
    std::vector<std::string> running;
    std::vector<std::string> left;
    std::optional<std::string> unseen;
    bool untouched = true;
    UntoldMarks untold;
};

// Whether an entry of `versions` is what an interrupted installation or removal left: a folder
// being unpacked, or one of versions set aside, both already out of reach of every path that
// starts a program.
bool is_leftover(std::string_view name);

// The points of a removal where its caller can stop it, as a kill would (a test): a version has
// been set aside, or a folder of one has been emptied.
enum class RemovalPoint { set_aside, emptied };
using RemovalCheckpoint = std::function<std::expected<void, std::string>(RemovalPoint)>;

// Removes the entries `names` of `versions` (version folders, or what interrupted installations
// and removals left), never one that a program runs from (running_files with `check`):
//  1. what runs is looked at (running_files, runs_from): a folder a program runs from is kept;
//     then `before_moving`, once the removal may go on, before anything is moved or removed;
//  2. the version folders among the others are moved, one by one, into a fresh private folder of
//     `versions` (".removing-{random}", mode 0700), out of reach of `current`, of the launcher and
//     of any path through `versions/{name}`: no program starts from them any more;
//  3. what runs is looked at again, after the check's grace for a program exec'd just before the
//     move whose mark comes late (RunningCheck::late_mark_grace): its folder goes back;
//  4. the rest is removed (remove_tree_at), then the private folder; what interrupted
//     installations and removals left, already out of reach, is removed where it stands, so that
//     what a failed removal left never goes one level deeper at the next.
// With `all_or_nothing` (an uninstallation), a version folder that a program runs from, or that
// cannot be looked at or moved, in step 1, 2 or 3, stops everything: what was moved goes back and
// nothing is removed; so does, always, a look at what runs that fails (a /proc that cannot be
// read). Then `last` (the version `current` names), when among them, goes last, and only once
// every other one went: when one could not, it goes back, whole. A folder that is a mount point,
// or that cannot be looked at, moved or removed, stays, with its cause, which names it from
// `versions`. An error of `before_moving` or of `checkpoint` stops the removal there.
std::expected<VersionsRemoval, std::string> remove_out_of_reach(
    const InstallTree& tree, const std::vector<std::string>& names, bool all_or_nothing,
    const RunningCheck& check, const RemovalCheckpoint& checkpoint = {},
    const std::optional<std::string>& last = std::nullopt,
    const std::function<std::expected<void, std::string>()>& before_moving = {});

// Removes the entries of `versions` that `doomed` names (remove_out_of_reach), but the one
// `current` leads to, and what interrupted runs left beside `current` (remove_root_leftovers).
// What cannot go stays, with a warning; an error of `checkpoint` stops there.
std::expected<void, std::string> remove_versions(const InstallTree& tree,
                                                 const std::function<bool(const std::string&)>& doomed,
                                                 const RunningCheck& check,
                                                 const RemovalCheckpoint& checkpoint = {});

// Removes what interrupted runs left beside `current` in the install folder: new links not yet
// renamed, and the install commands of uninstallations, but the one `current` leads to (how an
// interrupted uninstallation is finished). What cannot go stays.
void remove_root_leftovers(const InstallTree& tree);

// Removes the entry `name` of `versions` (a tree unpacked, or replaced), unless `current` leads to
// it.
void discard_unless_current(const InstallTree& tree, const std::string& name);

// The sentences of the programs whose mark could not be tested, told in the log.
void warn_untold(const UntoldMarks& untold);

// What an installation's clean-up could not remove stays, told in the log.
void warn_not_removed(const std::string& cause);

}  // namespace zorvik::app
