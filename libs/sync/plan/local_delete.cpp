/*
 * Applies the server's deletions to the local folder while keeping content that was edited here.
 * For each action the store is asked which item holds the path, then the disk item is quarantined
 * or left in place, and only after that are its rows dropped, because the change checks compare
 * the disk with those rows. A folder without local changes goes in one move; one with changes is
 * walked, so that unchanged files leave and edited ones stay along with the folders above them.
 */
#include "sync/plan/local_delete.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include <cerrno>

#include "sync/plan/quarantine.hpp"
#include "sync/root/names.hpp"
#include "sync/root/sync_root.hpp"
#include "sync/store/entries.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::sync {

namespace {

constexpr std::string_view kKeptDetail = "contenu local jamais synchronisé conservé — sera renvoyé";

std::string child_of(std::string_view parent, std::string_view name) { return fmt::format("{}/{}", parent, name); }

// Removes the emptied folder through its parent's open descriptor, never by a path that a
// link could redirect.
std::expected<void, IoError> remove_empty_folder(const SyncRoot& root, std::string_view folder_path) {
    auto parent = resolve_parent(root, folder_path);
    if (!parent) return std::unexpected(std::move(parent.error()));
    // With AT_REMOVEDIR the call refuses a folder that is not empty, so a file created after the
    // listing is not lost; the caller gets an error instead.
    if (::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR) != 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    return {};
}

// The local side of one deletion: whether content was left in place, or a failure text.
std::expected<bool, std::string> delete_local_item(PlanRun& run, const DeleteLocal& action) {
    auto root = sync_root_dir(run.engine);
    if (!root) return std::unexpected(std::move(root.error().text));
    auto found = stat_in_root(**root, action.rel_path);
    if (!found) return false;

    // The answer false means that nothing was left in place, which is also what a completed
    // quarantine amounts to.
    const auto quarantine = [&]() -> std::expected<bool, std::string> {
        if (auto moved = quarantine_if_present(run.engine, action.rel_path); !moved) {
            return std::unexpected(std::move(moved.error().text));
        }
        return false;
    };
    switch (found->kind) {
        case FileKind::Folder: {
            if (!subtree_has_local_changes(run.engine, action.rel_path, action.rel_path)) return quarantine();
            auto all_gone = remove_local_tree(run.engine, action.rel_path, action.rel_path);
            if (!all_gone) return std::unexpected(std::move(all_gone.error()));
            // The two answers are opposites: the tree walk tells whether everything went, this
            // function whether something was kept.
            return !*all_gone;
        }
        case FileKind::File:
            if (local_changed_since_entry(*run.engine.store, action.rel_path, *found)) {
                engine_log()->info("{}: modifié depuis le scan — conservé au lieu d'être supprimé", action.rel_path);
                // Keeping the file is a success, not a failure: the caller still drops its row, so
                // the file is no longer tracked under the deleted item.
                return true;
            }
            // Only the file just found unchanged goes: a save made since stays in its place.
            if (auto moved = quarantine_as_seen(run.engine, action.rel_path, *found); !moved) {
                return std::unexpected(std::move(moved.error().text));
            }
            return false;
        case FileKind::Link:
        case FileKind::Other:
            return quarantine();
    }
    return quarantine();
}

PhaseResult delete_one(PlanRun& run, const DeleteLocal& action) {
    SyncStore& store = *run.engine.store;
    auto occupant = get_entry_by_rel_path(store, action.rel_path);
    if (!occupant) return std::unexpected(format_db_error(occupant.error()));
    // Example: the action deletes item A at "x.txt", but the row for "x.txt" now names item B.
    // Quarantining the file would remove B's content, so the disk is not touched, and the action
    // is neither reported nor counted as deleted.
    if (*occupant && (*occupant)->remote_id != action.remote_id) {
        // The path now belongs to another tracked item: only this item's own row goes.
        if (auto dropped = delete_entry(store, action.remote_id); !dropped) {
            return std::unexpected(format_db_error(dropped.error()));
        }
        return {};
    }

    if (auto reported = run.report(action.rel_path); !reported) return reported;

    auto kept = delete_local_item(run, action);
    // On failure the rows stay, so the store still describes what is on disk. The phase goes on
    // with the next action.
    if (!kept) {
        engine_log()->warn("suppression {}: {}", action.rel_path, kept.error());
        run.fail(action.remote_id);
        return {};
    }
    // Comes after the disk work: without the rows, the change checks above would have nothing to
    // compare with. By now the local side is done, so a failure here leaves rows for items that
    // may already be in quarantine.
    if (auto forgotten = delete_subtree(store, action.remote_id); !forgotten) {
        engine_log()->warn("suppression (base) {}: {}", action.rel_path, format_db_error(forgotten.error()));
        run.fail(action.remote_id);
        return {};
    }
    (void)log_activity(store, "delete", action.rel_path, "down",
                       *kept ? std::optional<std::string_view>(kKeptDetail) : std::nullopt);
    ++run.stats.deleted;
    return {};
}

}  // namespace

// Tells whether a folder holds anything that must not simply go to quarantine with it.
// `folder_path` is where the disk is read, `rel_path` is the path the store's rows are looked up
// under; both grow by the same child name on the way down. Doubt counts as a change: a root or
// folder that cannot be read answers true, which sends the caller to the item-by-item walk, where
// the error is reported.
bool subtree_has_local_changes(const SyncEngine& engine, std::string_view folder_path, std::string_view rel_path) {
    auto root = sync_root_dir(engine);
    if (!root) return true;
    auto listing = list_dir_in_root(**root, folder_path);
    if (!listing) return true;
    for (const DirEntry& child : *listing) {
        if (!is_valid_utf8(child.name)) return true;
        // Ignored names do not hold the folder back; they move to quarantine with it.
        if (is_ignored_name(child.name)) continue;
        const std::string child_rel = child_of(rel_path, child.name);
        switch (child.metadata.kind) {
            case FileKind::Folder:
                if (subtree_has_local_changes(engine, child_of(folder_path, child.name), child_rel)) return true;
                break;
            case FileKind::File:
                if (local_changed_since_entry(*engine.store, child_rel, child.metadata)) return true;
                break;
            case FileKind::Link:
                return true;
            case FileKind::Other:
                break;
        }
    }
    return false;
}

// Empties a folder from the bottom up and removes it if nothing had to stay. True means the folder
// is gone, false that some content was kept, and an error stops the walk with the items moved so
// far remaining in quarantine. Example: with "A/old.txt" unchanged and "A/b/new.txt" edited,
// old.txt moves away, while new.txt, "A/b" and "A" stay.
std::expected<bool, std::string> remove_local_tree(const SyncEngine& engine, std::string_view folder_path,
                                                   std::string_view rel_path) {
    auto root = sync_root_dir(engine);
    if (!root) return std::unexpected(std::move(root.error().text));
    auto listing = list_dir_in_root(**root, folder_path);
    if (!listing) return std::unexpected(std::move(listing.error().text));

    bool all_gone = true;
    for (const DirEntry& child : *listing) {
        if (!is_valid_utf8(child.name)) {
            // Left in place, but the walk continues so that the other children are still handled.
            all_gone = false;
            continue;
        }
        const std::string child_path = child_of(folder_path, child.name);
        const std::string child_rel = child_of(rel_path, child.name);
        const auto move_away = [&]() -> std::expected<void, std::string> {
            if (auto moved = quarantine_local_copy(engine, child_path); !moved) {
                return std::unexpected(std::move(moved.error().text));
            }
            return {};
        };
        // Ignored files have to leave too, or the folder would not be empty for the final removal.
        if (is_ignored_name(child.name)) {
            if (auto moved = move_away(); !moved) return std::unexpected(std::move(moved.error()));
            continue;
        }
        switch (child.metadata.kind) {
            case FileKind::Folder: {
                auto inner = remove_local_tree(engine, child_path, child_rel);
                if (!inner) return inner;
                // One kept item deep in the tree keeps each folder above it, as the false answer
                // is passed up level by level.
                all_gone = all_gone && *inner;
                break;
            }
            case FileKind::Link:
                all_gone = false;
                break;
            case FileKind::File:
            case FileKind::Other:
                // Checked again for each file, right before its move, since it may have been saved
                // after the first check of the subtree.
                if (local_changed_since_entry(*engine.store, child_rel, child.metadata)) {
                    all_gone = false;
                } else if (auto moved = move_away(); !moved) {
                    return std::unexpected(std::move(moved.error()));
                }
                break;
        }
    }
    if (!all_gone) return false;
    if (auto removed = remove_empty_folder(**root, folder_path); !removed) {
        return std::unexpected(std::move(removed.error().text));
    }
    return true;
}

PhaseResult run_delete_local_phase(PlanRun& run, std::vector<DeleteLocal> actions) {
    prune_covered_deepest_first(actions, [](const DeleteLocal& a) -> std::string_view { return a.rel_path; });
    for (const DeleteLocal& action : actions) {
        // Only errors that must end the run come back here; a failed deletion was already logged
        // and counted by delete_one.
        if (auto done = delete_one(run, action); !done) return done;
    }
    return {};
}

}  // namespace zorvik::sync
