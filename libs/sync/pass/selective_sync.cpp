// Which remote items and tracked entries take part in a pass: access removal after a complete
// enumeration, names that cannot exist here, ignored names, colliding names and the folders
// that the user excluded.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/log.hpp"
#include "sync/model/collisions.hpp"
#include "sync/root/names.hpp"
#include "sync/pass/pass_steps.hpp"
#include "sync/plan/quarantine.hpp"
#include "sync/store/pending.hpp"
#include "sync/store/settings.hpp"
#include "sync/root/sync_root.hpp"

namespace zorvik::sync {
namespace {

// Decides which items a pass works on, narrowing them step by step. After a complete enumeration,
// entries that were not listed have their local copy quarantined and are forgotten. Then names
// this system cannot hold leave the merged items, entries with ignored names leave the table, and
// the inventory is built from what remains. Folder exclusions are applied twice: to the entries
// before the base map is made, and to the base, local and remote views just before they are
// reconciled. The order matters, because each step reads the PassState fields that the previous
// one filled.
std::size_t depth_of(std::string_view rel_path) {
    return static_cast<std::size_t>(std::count(rel_path.begin(), rel_path.end(), '/'));
}

// The sync root's path joined with the non-empty segments of a relative path.
std::string local_path_of(std::string_view root_path, std::string_view rel_path) {
    std::filesystem::path path(root_path);
    std::size_t start = 0;
    while (start <= rel_path.size()) {
        const std::size_t end = std::min(rel_path.find('/', start), rel_path.size());
        // Empty segments are skipped, so "a//b" gives root/a/b, and a leading slash cannot make
        // the appended part absolute and replace the root.
        if (end > start) path /= std::string(rel_path.substr(start, end - start));
        start = end + 1;
    }
    return path.string();
}

std::string access_removal_failure(std::string_view text) {
    return fmt::format("conservation après retrait d’accès: {}", text);
}

}  // namespace

// Gives nullopt for text that is not a JSON array of strings, and an empty vector for "[]", so
// callers can tell malformed from empty.
std::optional<std::vector<std::string>> parse_id_list(std::string_view text) {
    // With the last argument false, a syntax error gives a discarded value instead of an
    // exception.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_array()) return std::nullopt;
    std::vector<std::string> ids;
    ids.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string()) return std::nullopt;
        ids.push_back(element.get<std::string>());
    }
    return ids;
}

std::string id_list_json(std::span<const std::string> ids) {
    // A deletion plan may hold a million texts: those made of printable ASCII without quote or
    // backslash, nearly all of them, are written as they are, which is what the JSON writer
    // makes of them; any other goes through the writer.
    std::size_t length = 2;
    // Each id needs two quotes and a comma, plus the two brackets: "a" and "bc" reserve 2 + 4 + 5
    // = 11 for the 10 characters of ["a","bc"]. Escapes may exceed this, and the string then
    // grows.
    for (const std::string& id : ids) length += id.size() + 3;
    std::string out;
    out.reserve(length);
    out.push_back('[');
    for (const std::string& id : ids) {
        // Only the bracket is there before the first id. Even an empty id adds two quotes, so the
        // size test stays right after it.
        if (out.size() > 1) out.push_back(',');
        const bool plain = std::all_of(id.begin(), id.end(), [](char c) {
            return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
        });
        if (plain) {
            out.push_back('"');
            out.append(id);
            out.push_back('"');
        } else {
            // Ids come from the server: a text that is not UTF-8 is written with replacement
            // characters rather than making the dump throw.
            out.append(nlohmann::json(id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
    }
    out.push_back(']');
    return out;
}

// A failed read, a missing setting and malformed text all give an empty list, which callers treat
// as no exclusion.
std::vector<std::string> read_selective_sync_excluded(SyncStore& store) {
    auto stored = get_config(store, "selective_sync_excluded");
    if (!stored || !*stored) return {};
    return parse_id_list(**stored).value_or(std::vector<std::string>{});
}

// Ids that the inventory lacks or has no path for are skipped, so the result can be shorter than
// the input and does not line up with it by index.
std::vector<std::string> excluded_folder_paths(std::span<const std::string> ids, const RemoteInventory& inventory) {
    std::vector<std::string> paths;
    for (const std::string& id : ids) {
        const RemoteItem* item = inventory.find(id);
        if (item && item->rel_path) paths.emplace_back(*item->rel_path);
    }
    return paths;
}

bool is_at_or_under(std::string_view rel_path, std::span<const std::string> folder_paths) {
    for (const std::string& folder : folder_paths) {
        if (rel_path == folder) return true;
        // The slash check keeps siblings apart: folder "a/b" covers "a/b/c" but not "a/bc". The
        // size comparison comes first so that the index stays in range.
        if (rel_path.size() > folder.size() && rel_path.starts_with(folder) && rel_path[folder.size()] == '/') {
            return true;
        }
    }
    return false;
}

// True means keep the entry. Every segment is tested, not just the last, so an ignored folder name
// also drops whatever lies below it.
bool forget_entry_if_ignored(SyncEngine& engine, const EntryRecord& entry) {
    std::string_view rest = entry.rel_path;
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (is_ignored_name(segment)) {
            (void)delete_entry(*engine.store, entry.remote_id);
            return false;
        }
        // For "docs/x" the first round tests "docs" and the second "x", where no slash is left and
        // the entry is kept.
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

PassResult<> remove_withdrawn_items(SyncEngine& engine, PassState& state) {
    // Absence proves something only after a complete enumeration; an incremental feed does not
    // list items that did not change.
    if (!state.full_snapshot) return {};
    auto loaded = load_all_entries(*engine.store);
    if (!loaded) return std::unexpected(format_db_error(loaded.error()));

    // The merged items of a complete enumeration are those the pages listed.
    std::vector<TrackedEntry> gone;
    for (TrackedEntry& entry : *loaded) {
        if (!state.merged.contains(entry.remote_id)) gone.push_back(std::move(entry));
    }
    // Fewest separators first: a folder is quarantined whole before anything under it is met.
    std::stable_sort(gone.begin(), gone.end(), [](const TrackedEntry& a, const TrackedEntry& b) {
        return depth_of(a.rel_path) < depth_of(b.rel_path);
    });

    for (const TrackedEntry& entry : gone) {
        if (entry.item_type == "folder") {
            const std::string paths[] = {entry.rel_path};
            if (auto marked = mark_subtree_ignored(*engine.store, paths); !marked) {
                return std::unexpected(format_db_error(marked.error()));
            }
        }
        auto root = sync_root_dir(engine);
        if (!root) return std::unexpected(access_removal_failure(root.error().text));
        const std::string local_path = local_path_of(engine.root_path, entry.rel_path);
        auto found = stat_in_root(**root, local_path);
        if (found) {
            // The local copy is set aside before the entry is deleted, so a failure here leaves
            // the item still tracked.
            if (auto kept = quarantine_local_copy(engine, local_path); !kept) {
                return std::unexpected(access_removal_failure(kept.error().text));
            }
        } else if (!found.error().is_not_found()) {
            return std::unexpected(access_removal_failure(found.error().text));
        }
        if (auto deleted = delete_entry(*engine.store, entry.remote_id); !deleted) {
            return std::unexpected(format_db_error(deleted.error()));
        }
        if (auto logged = log_activity(*engine.store, "access_removed", entry.rel_path, "down", kAccessRemovedDetail);
            !logged) {
            return std::unexpected(format_db_error(logged.error()));
        }
    }
    // The rows were already merged into state.merged at the start of the pass, and commit_pass
    // writes back those that still cannot be applied.
    if (auto cleared = delete_pending_remote(*engine.store); !cleared) {
        return std::unexpected(format_db_error(cleared.error()));
    }
    return {};
}

PassResult<> refuse_untranslatable_names(SyncEngine& engine, PassState& state) {
    // The merged items become the kept ones, moved rather than copied (a first pass holds the
    // whole service), less those refused.
    state.kept = std::move(state.merged);
    const auto refused = [](const FeedItems::Record& item) {
        // Trashed items are not refused, as nothing has to be created here for them, and ignored
        // names are not reported as errors.
        return !item.trashed_at() && !is_ignored_name(item.name()) && !is_valid_local_name(item.name());
    };
    // These pointers refer to records inside state.kept, so they must be used up before the
    // erase_if below.
    std::vector<const FeedItems::Record*> refusals;
    for (const FeedItems::Record& item : state.kept.records()) {
        if (refused(item)) refusals.push_back(&item);
    }
    // Reported in id order.
    std::sort(refusals.begin(), refusals.end(),
              [](const FeedItems::Record* a, const FeedItems::Record* b) { return a->id() < b->id(); });
    for (const FeedItems::Record* item : refusals) {
        (void)log_activity_dedup(*engine.store, "error", item->name(), "down", kUntranslatableNameDetail);
        state.stats.failed += 1;
        // commit_pass builds its pending rows from state.kept, which loses this item below, so its
        // row is written here for a later pass to replay.
        if (auto kept = upsert_pending_remote(*engine.store, item->id(), serialize_sync_item(item->item())); !kept) {
            return std::unexpected(format_db_error(kept.error()));
        }
    }
    state.kept.erase_if(refused);
    return {};
}

PassResult<> purge_ignored_entries(SyncEngine& engine, PassState& state) {
    auto loaded = load_entry_table(*engine.store);
    if (!loaded) return std::unexpected(format_db_error(loaded.error()));
    // Filtered where they were loaded: a second table of every entry would double the largest
    // thing a pass holds.
    loaded->erase_if([&](const EntryRecord& entry) { return !forget_entry_if_ignored(engine, entry); });
    state.entries = std::move(*loaded);
    return {};
}

// Must run after the refusals and the purge, since it combines state.entries with state.kept. Each
// collision counts as a failure, which makes commit_pass record that a retry is pending.
RemoteInventory build_pass_inventory(SyncEngine& engine, PassState& state) {
    RemoteInventory inventory = build_remote_inventory(state.entries, state.kept);
    const std::vector<CollidingItem> refused = detect_name_collisions(inventory, state.entries.records(), name_folding_of(engine));
    for (const CollidingItem& item : refused) {
        log::get(kEngineLogTarget)
            ->warn("collision de casse/normalisation: {} ({}) non synchronisé", item.rel_path, item.remote_id);
        (void)log_activity_dedup(*engine.store, "error", item.rel_path, "down", kCollisionDetail);
        state.stats.failed += 1;
    }
    return inventory;
}

PassResult<> apply_selective_sync(SyncEngine& engine, PassState& state, const RemoteInventory& inventory) {
    const std::vector<std::string> paths = excluded_folder_paths(state.excluded, inventory);
    if (auto marked = mark_subtree_ignored(*engine.store, paths); !marked) {
        return std::unexpected(format_db_error(marked.error()));
    }
    if (paths.empty()) return {};
    const FolderIndex excluded(paths);
    // The table was loaded before the store was marked, so the same mark is set in memory; the
    // base map is made from these entries afterwards.
    for (EntryRecord& entry : state.entries) {
        if (excluded.covers(entry.rel_path)) entry.set_ignored();
    }
    return {};
}

// Reads the setting from the store again instead of using state.excluded, so a folder excluded
// while the pass was running is also left out. The three views are filtered by the same paths: an
// item missing from only some of them would look created or deleted to the reconciler.
void apply_exclusion_filters(SyncEngine& engine, BaseMap& base, LocalMap& local, RemoteInventory& inventory) {
    const std::vector<std::string> ids = read_selective_sync_excluded(*engine.store);
    if (ids.empty()) return;
    const std::vector<std::string> paths = excluded_folder_paths(ids, inventory);
    if (paths.empty()) return;
    const FolderIndex excluded(paths);

    BaseMap::Builder kept_base;
    kept_base.reserve(base.size());
    for (const BaseEntry& entry : base) {
        if (!excluded.covers(entry.rel_path)) kept_base.add(entry);
    }
    base = std::move(kept_base).build();

    erase_if(local, [&](const LocalMap::value_type& item) { return excluded.covers(item.first); });

    RemoteInventory::Builder kept_remote;
    kept_remote.reserve(inventory.size());
    for (const RemoteEntry& entry : inventory) {
        // An item without a resolved path cannot be matched against a folder, so it stays in the
        // inventory.
        if (entry.item.rel_path && excluded.covers(*entry.item.rel_path)) continue;
        kept_remote.add(entry.id, entry.item);
    }
    inventory = std::move(kept_remote).build();
}

}  // namespace zorvik::sync
