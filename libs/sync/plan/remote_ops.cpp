#include "sync/plan/remote_ops.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <functional>
#include <optional>
#include <type_traits>

#include "api/drive_ops.hpp"
#include "sync/root/random_id.hpp"
#include "sync/store/entries.hpp"
#include "sync/store/settings.hpp"
#include "sync/model/rel_path.hpp"

namespace zorvik::sync {

namespace {

// The engine's client; without one the space is signed out.
std::expected<const api::ApiClient*, std::string> client_of(const SyncEngine& engine) {
    if (!engine.client) return std::unexpected(api::ApiError::session_expired().display());
    return &*engine.client;
}

template <class T>
std::expected<T, std::string> api_text(std::expected<T, api::ApiError> result) {
    if (!result) return std::unexpected(result.error().display());
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

std::expected<void, std::string> create_remote_folder(PlanRun& run, const MkdirRemote& action) {
    const std::string_view name = name_of(action.rel_path);
    auto parent = parent_remote_id(run.engine, action.rel_path);
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto client = client_of(run.engine);
    if (!client) return std::unexpected(std::move(client.error()));
    auto created = api_text(api::create_folder(**client, name, *parent));
    if (!created) return std::unexpected(std::move(created.error()));

    TrackedEntry row;
    row.remote_id = std::move(created->id);
    row.item_type = "folder";
    row.parent_remote_id = std::move(*parent);
    row.name = std::string(name);
    row.rel_path = action.rel_path;
    row.remote_updated_at = std::move(created->updated_at);
    row.status = "synced";
    if (auto written = upsert_entry(*run.engine.store, row); !written) {
        return std::unexpected(format_db_error(written.error()));
    }
    (void)log_activity(*run.engine.store, "mkdir", action.rel_path, "up", std::nullopt);
    return {};
}

// Where the item stands on the service at this pass (the pass's listing), or `known` when the
// listing has no live path for it.
std::string_view path_on_service(const PlanRun& run, const std::string& remote_id, std::string_view known) {
    const RemoteItem* item = run.remote.find(remote_id);
    return item != nullptr && !item->deleted && item->rel_path ? std::string_view(*item->rel_path) : known;
}

std::expected<void, std::string> move_remote_item(PlanRun& run, const MoveRemote& action) {
    auto found = get_entry_by_remote_id(*run.engine.store, action.remote_id);
    if (!found) return std::unexpected(format_db_error(found.error()));
    if (!*found) return std::unexpected(std::string("entrée inconnue"));
    TrackedEntry entry = std::move(**found);

    // The requests go from where the item stands on the service now, which the service may have
    // moved or renamed since the last pass while it was moved here as well: the name or folder
    // kept here can then still differ from the service's one.
    const std::string_view on_service = path_on_service(run, action.remote_id, action.from_rel);
    const std::string_view new_name = name_of(action.to_rel);
    const bool rename = name_of(on_service) != new_name;
    const bool move = parent_of(on_service) != parent_of(action.to_rel);
    const bool new_folder = move || parent_of(action.from_rel) != parent_of(action.to_rel);
    std::optional<std::string> new_parent;
    if (new_folder) {
        auto parent = parent_remote_id(run.engine, action.to_rel);
        if (!parent) return std::unexpected(std::move(parent.error()));
        new_parent = std::move(*parent);
    }
    const bool folder = entry.item_type == "folder";
    if (rename || move) {
        auto client = client_of(run.engine);
        if (!client) return std::unexpected(std::move(client.error()));
        const auto send_rename = [&](std::string_view name) {
            return folder ? api::rename_folder(**client, action.remote_id, name)
                          : api::rename_file(**client, action.remote_id, name);
        };
        const auto send_move = [&] {
            return folder ? api::move_folder(**client, action.remote_id, new_parent)
                          : api::move_file(**client, action.remote_id, new_parent);
        };
        const auto name_taken = [](const api::ApiError& error) {
            return error.kind == api::ApiError::Kind::Refused && error.status == 409;
        };
        if (rename) {
            auto renamed = send_rename(new_name);
            if (!renamed && !(move && name_taken(renamed.error()))) return std::unexpected(renamed.error().display());
            if (!renamed) {
                // The new name is taken in the old folder by another item: the item moves under
                // its old name first. When the old name is taken in the new folder as well, it
                // goes through a name of its own that no other item holds.
                auto moved = send_move();
                if (!moved && name_taken(moved.error())) {
                    const std::string passing = fmt::format("{} ({})", new_name, random_uuid_hex());
                    if (auto r = api_text(send_rename(passing)); !r) return r;
                    moved = send_move();
                }
                if (!moved) return std::unexpected(moved.error().display());
                if (auto again = api_text(send_rename(new_name)); !again) return again;
            } else if (move) {
                if (auto moved = api_text(send_move()); !moved) return moved;
            }
        } else if (move) {
            if (auto moved = api_text(send_move()); !moved) return moved;
        }
    }

    entry.name = std::string(new_name);
    entry.rel_path = action.to_rel;
    if (new_folder) entry.parent_remote_id = std::move(new_parent);
    if (auto renamed = rename_subtree(*run.engine.store, action.from_rel, action.to_rel, entry); !renamed) {
        return std::unexpected(format_db_error(renamed.error()));
    }
    (void)log_activity(*run.engine.store, "move", action.to_rel, "up", action.from_rel);
    return {};
}

std::expected<void, std::string> trash_remote_item(PlanRun& run, const TrashRemote& action) {
    // The entry tells a folder from a file. It may be gone already (a folder trashed earlier in
    // this phase, without a place in the service's listing, drops every entry below it, among
    // them a subfolder trashed on its own). The service's listing then tells; without either
    // the item is taken for a file.
    const auto found = get_entry_by_remote_id(*run.engine.store, action.remote_id);
    bool folder = found && *found && (*found)->item_type == "folder";
    if (!(found && *found)) {
        const RemoteItem* item = run.remote.find(action.remote_id);
        folder = item != nullptr && item->is_dir;
    }
    auto client = client_of(run.engine);
    if (!client) return std::unexpected(std::move(client.error()));
    auto trashed = folder ? api::trash_folder(**client, action.remote_id) : api::trash_file(**client, action.remote_id);
    if (!trashed) {
        const api::ApiError& error = trashed.error();
        const bool already_gone =
            error.kind == api::ApiError::Kind::Refused && (error.status == 404 || error.status == 410);
        if (!already_gone) return std::unexpected(error.display());
    }
    // The trash takes along what lies in the folder on the service. An item that the service
    // moved out of it keeps its entry (and so does what lies below it), whatever path and parent
    // the store still gives it: it is handled on its own, by this pass or a later one.
    const RemoteItem* item = run.remote.find(action.remote_id);
    const std::optional<std::string_view> folder_path =
        folder && item != nullptr && !item->deleted ? item->rel_path : std::nullopt;
    const auto moved_out = [&run, &folder_path](std::string_view id) {
        const RemoteItem* below = run.remote.find(id);
        if (below == nullptr || below->deleted || !below->rel_path) return false;
        const std::string_view path = *below->rel_path;
        return !(path.size() > folder_path->size() && path[folder_path->size()] == '/' &&
                 path.starts_with(*folder_path));
    };
    (void)delete_subtree(*run.engine.store, action.remote_id,
                         folder_path ? std::function<bool(std::string_view)>(moved_out) : nullptr);
    (void)log_activity(*run.engine.store, "trash", action.rel_path, "up", std::nullopt);
    return {};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> parent_remote_id(const SyncEngine& engine,
                                                                        std::string_view rel_path) {
    const std::size_t slash = rel_path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view parent = rel_path.substr(0, slash);
    auto entry = get_entry_by_rel_path(*engine.store, parent);
    if (!entry) return std::unexpected(format_db_error(entry.error()));
    if (!*entry) return std::unexpected(fmt::format("dossier parent inconnu: {}", parent));
    return std::move((*entry)->remote_id);
}

PhaseResult run_mkdir_remote_phase(PlanRun& run, std::vector<MkdirRemote> actions) {
    sort_shallowest_first(actions, [](const MkdirRemote& a) -> std::string_view { return a.rel_path; });
    for (const MkdirRemote& action : actions) {
        if (auto reported = run.report(action.rel_path); !reported) return reported;
        if (auto done = create_remote_folder(run, action); !done) {
            engine_log()->warn("mkdir distant {}: {}", action.rel_path, done.error());
            ++run.stats.failed;
            continue;
        }
        ++run.stats.folders_created;
    }
    return {};
}

PhaseResult run_move_remote_phase(PlanRun& run, const std::vector<MoveRemote>& actions) {
    for (const MoveRemote& action : actions) {
        if (auto reported = run.report(action.to_rel); !reported) return reported;
        if (auto done = move_remote_item(run, action); !done) {
            engine_log()->warn("move distant {} → {}: {}", action.from_rel, action.to_rel, done.error());
            // The service may have moved or renamed the item too: its change is read again by
            // the next pass, instead of the entry standing for a place the service no longer has.
            run.fail(action.remote_id);
            continue;
        }
        ++run.stats.moved;
    }
    return {};
}

PhaseResult run_trash_remote_phase(PlanRun& run, std::vector<TrashRemote> actions) {
    // A folder's trash covers what lies in it on the service: an item that the service moved
    // out of a folder deleted here keeps its own trash, whatever its path was when tracked.
    prune_covered_deepest_first(
        actions, [&run](const TrashRemote& a) { return path_on_service(run, a.remote_id, a.rel_path); });
    for (const TrashRemote& action : actions) {
        if (auto reported = run.report(action.rel_path); !reported) return reported;
        if (auto done = trash_remote_item(run, action); !done) {
            engine_log()->warn("corbeille {}: {}", action.rel_path, done.error());
            // The entry stays where the store last saw the item, which the service may have
            // moved since: its change is read again by the next pass, which then trashes it
            // from where it stands there, and no folder's trash takes the entry along.
            run.fail(action.remote_id);
            continue;
        }
        ++run.stats.deleted;
    }
    return {};
}

PhaseResult run_forget_entry_phase(PlanRun& run, const std::vector<ForgetEntry>& actions) {
    for (const ForgetEntry& action : actions) {
        if (!delete_entry(*run.engine.store, action.remote_id)) run.failed_ids.insert(action.remote_id);
    }
    return {};
}

}  // namespace zorvik::sync
