// Remote state that outlives a pass: the pending remote changes replayed at its start and the
// read-only items, with the filter that keeps a pass from changing them on the server.

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "api/log.hpp"
#include "sync/pass/pass_steps.hpp"
#include "sync/store/pending.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::sync {
namespace {

// Carries remote state from one pass to the next through the store. In run_pass, pending rows are
// first merged into state.merged and the saved read-only ids loaded, then the feed is paged and
// the ids are saved again. Once a plan exists, a ReadOnlyFilter built from those ids and the
// inventory judges each action. Ids of the moves it drops join the failed ids that commit_pass
// keeps pending.
DbResult<> delete_pending_row(SyncStore& store, std::string_view remote_id) {
    return store.with_connection([&](sqlite3* db) -> DbResult<> {
        auto stmt = Statement::prepare(db, "DELETE FROM pending_remote WHERE remote_id = ?1");
        if (!stmt) return std::unexpected(stmt.error());
        stmt->bind(1, remote_id);
        return stmt->run();
    });
}

// The path is a view into the judged action, so it must not outlive that action.
struct DroppedAction {
    bool dropped = false;
    std::string_view path;
};

// New items have no remote id yet, so they are judged by the place they would take; edits and
// removals are judged by their own id.
DroppedAction judge(const ReadOnlyFilter& filter, const SyncAction& action) {
    const auto read_only_id = [&](const std::string& id) { return filter.read_only.contains(id); };
    return std::visit(
        [&](const auto& a) -> DroppedAction {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, MkdirRemote> || std::is_same_v<A, UploadNew>) {
                return {filter.lies_under_read_only(a.rel_path), a.rel_path};
            } else if constexpr (std::is_same_v<A, UploadEdit> || std::is_same_v<A, TrashRemote>) {
                return {read_only_id(a.remote_id), a.rel_path};
            } else if constexpr (std::is_same_v<A, MoveRemote>) {
                // Either reason is enough: the item itself is read-only, or its destination lies
                // under a read-only folder.
                return {read_only_id(a.remote_id) || filter.lies_under_read_only(a.to_rel), a.to_rel};
            } else {
                return {false, {}};
            }
        },
        action);
}

}  // namespace

PassResult<> replay_pending_remote(SyncEngine& engine, PassState& state) {
    auto rows = list_pending_remote(*engine.store);
    if (!rows) return std::unexpected(format_db_error(rows.error()));
    for (PendingRemoteRow& row : *rows) {
        auto item = read_sync_item(row.item_json);
        if (!item) {
            log::get(kEngineLogTarget)->warn("pending_remote {} illisible ({}) — abandonné", row.remote_id, item.error());
            // A row that can never be read would otherwise be reported on every pass.
            (void)delete_pending_row(*engine.store, row.remote_id);
            continue;
        }
        // The row stays in the store after the merge; here only unreadable rows are deleted.
        state.merged.put(*item);
    }
    return {};
}

PassResult<> load_read_only_set(SyncEngine& engine, PassState& state) {
    auto stored = get_config(*engine.store, "read_only_ids");
    if (!stored) return std::unexpected(format_db_error(stored.error()));
    state.read_only.clear();
    if (*stored) {
        // Parsing is all or nothing, so malformed text leaves the set empty rather than half
        // filled.
        if (auto ids = parse_id_list(**stored)) state.read_only.insert(ids->begin(), ids->end());
    }
    return {};
}

PassResult<> store_read_only_set(SyncEngine& engine, const PassState& state) {
    const std::vector<std::string> ids(state.read_only.begin(), state.read_only.end());
    if (auto stored = set_config(*engine.store, "read_only_ids", id_list_json(ids)); !stored) {
        return std::unexpected(format_db_error(stored.error()));
    }
    // Published only after the store accepted the list, so a failed write leaves the engine's
    // shared copy as it was.
    engine.read_only_ids.write([&](std::set<std::string>& published) { published = state.read_only; });
    return {};
}

ReadOnlyFilter::ReadOnlyFilter(const std::set<std::string>& read_only_ids, const RemoteInventory& inventory,
                               std::uint64_t& failed_counter, SyncStore& context_store)
    : read_only(read_only_ids), failed(failed_counter), store(context_store) {
    for (const std::string& id : read_only) {
        const RemoteItem* item = inventory.find(id);
        // An id with no known path still blocks by id, but protects nothing by path.
        if (item && item->rel_path) read_only_paths_.add(*item->rel_path);
    }
}

bool ReadOnlyFilter::lies_under_read_only(std::string_view rel_path) const {
    return read_only_paths_.strictly_covers(rel_path);
}

bool filter_read_only_action(ReadOnlyFilter& filter, const SyncAction& action) {
    const DroppedAction verdict = judge(filter, action);
    if (!verdict.dropped) return true;
    filter.failed += 1;
    // Without this, commit_pass would list the remote item as applied although its move was never
    // sent.
    if (const auto* move = std::get_if<MoveRemote>(&action)) filter.held_back.insert(move->remote_id);
    (void)log_activity_dedup(filter.store, "blocked", verdict.path, "up", kReadOnlyBlockedDetail);
    return false;
}

}  // namespace zorvik::sync
