// The outline of one pass, its ownership checks, and the plan hand-off with the commit of the
// feed position.

#include "sync/pass/sync_pass.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <stdexcept>

#include "api/authorized.hpp"
#include "api/digest.hpp"
#include "api/log.hpp"
#include "sync/store/entries.hpp"
#include "sync/model/local_scan.hpp"
#include "sync/root/names.hpp"
#include "sync/pass/pass_steps.hpp"
#include "sync/plan/move_journal.hpp"
#include "sync/store/pending.hpp"
#include "sync/plan/partial_downloads.hpp"
#include "sync/plan/plan.hpp"
#include "sync/plan/quarantine_trim.hpp"
#include "sync/model/reconciler.hpp"
#include "sync/store/settings.hpp"
#include "sync/root/sync_root.hpp"
#include "sync/root/worker_pool.hpp"

namespace zorvik::sync {
namespace {

PassResult<> claim_root(SyncEngine& engine, std::string_view owner_key) {
    auto root = sync_root_dir(engine);
    if (!root) return std::unexpected(std::move(root.error().text));
    if (auto claimed = claim_root_owner(**root, owner_key); !claimed) {
        return std::unexpected(std::move(claimed.error().text));
    }
    return {};
}

// A root that holds no owner marker while the store tracks items is not the folder this store
// synchronised: most often the empty mount point of a disk that is not there, or no folder at
// all. It is neither claimed nor scanned, so that nothing tracked reads as deleted.
PassResult<> check_volume_present(SyncEngine& engine) {
    auto tracked = has_entries(*engine.store);
    if (!tracked) return std::unexpected(format_db_error(tracked.error()));
    if (!*tracked) return {};
    const auto absent = [] { return std::unexpected(std::string(kVolumeUnavailableText)); };
    auto root = sync_root_dir(engine);
    if (!root) {
        struct stat st {};
        if (::lstat(engine.root_path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return absent();
        return {};  // the claim reports why the root cannot be opened
    }
    auto marker = stat_in_root(**root, kOwnerMarkerPath);
    if (!marker && marker.error().is_not_found()) return absent();
    return {};
}

PassResult<> make_tmp_folder(SyncEngine& engine) {
    auto root = sync_root_dir(engine);
    if (!root) return std::unexpected(std::move(root.error().text));
    const std::string tmp = tmp_dir_path(engine.root_path);
    if (auto made = ensure_root_folder(**root, tmp); !made) {
        // A link is never followed: the sentence names where it stands.
        if (made.error().kind == IoErrorKind::Link) made.error() = link_in_place_of_folder(**root, tmp);
        return std::unexpected(fmt::format("tmp: {}", made.error().text));
    }
    return {};
}

// How the root's disk compares names, asked once per engine. A disk that cannot be asked
// (it refuses the probe file, for instance) counts as one that folds both kinds: spellings
// that could share a file are then refused, as they must be on such a disk.
void probe_root_names(SyncEngine& engine) {
    if (engine.name_folding) return;
    auto root = sync_root_dir(engine);
    if (!root) return;
    auto probed = probe_name_folding(**root);
    if (!probed) {
        log::get(kEngineLogTarget)
            ->warn("comparaison des noms du disque inconnue ({}) : casse et normalisation confondues",
                   probed.error().text);
        return;
    }
    engine.name_folding = *probed;
}

// An item whose place cannot be resolved yet (its parent is not known, for instance) although
// nothing stops it from existing here: it waits for a later pass.
bool is_unresolved(const FeedItems::Record& item, const RemoteInventory& inventory) {
    if (item.trashed_at()) return false;
    const RemoteItem* known = inventory.find(item.id());
    if (!known || known->rel_path) return false;
    return !is_ignored_name(item.name()) && is_valid_local_name(item.name());
}

// The base map made on the worker pool while the pass thread builds the remote inventory: it
// needs only the tracked entries, which neither step changes. It is waited for on every way out
// of the pass, as it reads the entries where the pass holds them.
class BaseMapAhead {
  public:
    explicit BaseMapAhead(const EntryTable& entries)
        : entries_(entries), job_(blocking_pool().submit([&entries] { return index_entries_by_path(entries); })) {}
    BaseMapAhead(const BaseMapAhead&) = delete;
    BaseMapAhead& operator=(const BaseMapAhead&) = delete;
    ~BaseMapAhead() {
        if (job_.valid()) job_.wait();
    }

    BaseMap take() {
        try {
            return job_.get();
        } catch (const PoolStopped&) {
            // A pool shut down (the program is ending) runs nothing: made here then.
            return index_entries_by_path(entries_);
        }
    }

  private:
    const EntryTable& entries_;
    std::future<BaseMap> job_;
};

// Everything from the feed to the committed position; the ownership checks have passed.
PassResult<ApplyStats> run_pass(SyncEngine& engine, PassState& state) {
    state.stats = ApplyStats{};
    if (auto r = read_feed_position(engine, state); !r) return std::unexpected(std::move(r.error()));
    // A first pass (no feed position, nothing tracked) enumerates the whole service and must
    // hash every local file: the walk starts now and hashes them while the feed is paged, which
    // the request pacing makes the longest step of such a pass. Nothing before the scan changes
    // the tree then: nothing tracked can be withdrawn.
    std::optional<LocalWalk> early_walk;
    if (!state.request_position) {
        auto tracked = has_entries(*engine.store);
        if (!tracked) return std::unexpected(format_db_error(tracked.error()));
        if (!*tracked) early_walk.emplace(LocalWalk::start(engine, blocking_pool(), LocalWalk::Hashing::EveryFile));
    }
    if (auto r = replay_pending_remote(engine, state); !r) return std::unexpected(std::move(r.error()));
    if (auto r = load_read_only_set(engine, state); !r) return std::unexpected(std::move(r.error()));
    if (auto r = page_through_feed(engine, state); !r) return std::unexpected(std::move(r.error()));
    if (auto r = remove_withdrawn_items(engine, state); !r) return std::unexpected(std::move(r.error()));
    if (auto r = store_read_only_set(engine, state); !r) return std::unexpected(std::move(r.error()));

    auto fast = take_fast_path(engine, state);
    if (!fast) return std::unexpected(std::move(fast.error()));
    if (*fast) return ApplyStats{};

    // The walk of the root needs nothing of what follows, and the steps up to the scan only
    // read and write the store: it runs meanwhile and sees the tree the scan would have seen.
    // Any way out before the scan stops it and waits for it.
    LocalWalk walk = early_walk ? std::move(*early_walk) : LocalWalk::start(engine);

    // Every write up to the plan's last action goes into batches of the store: a first pass
    // writes an entry for each item it adopts. What a crash leaves of them, the next pass does
    // again; the feed position is committed only once all of them are.
    StoreBatch batch(*engine.store);
    if (!batch.begun()) return std::unexpected(format_db_error(batch.begun().error()));

    if (auto r = refuse_untranslatable_names(engine, state); !r) return std::unexpected(std::move(r.error()));
    if (auto r = purge_ignored_entries(engine, state); !r) return std::unexpected(std::move(r.error()));
    // Excluded folders mark entries ignored once the inventory has named their paths: the base
    // map is then made after it.
    std::optional<BaseMapAhead> base_ahead;
    if (state.excluded.empty()) base_ahead.emplace(state.entries);
    RemoteInventory inventory = build_pass_inventory(engine, state);
    if (auto r = apply_selective_sync(engine, state, inventory); !r) return std::unexpected(std::move(r.error()));

    BaseMap base = base_ahead ? base_ahead->take() : index_entries_by_path(state.entries, &inventory);
    // From here on the inventory and the base map hold all that the pass needs of the entries.
    state.entries = EntryTable();
    auto scanned = scan_local_tree(engine, base, inventory, std::move(walk));
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    // The steps from the scan to the plan report no progress, and on a large tree they take a
    // while: a stop asked meanwhile is seen between them.
    if (auto r = check_cancelled(engine); !r) return std::unexpected(std::move(r.error()));
    // A local item is taken for a known one of another spelling only when the disk opens both
    // as the same item; a disk that keeps names byte for byte never does.
    const auto same_on_disk = [&engine](std::string_view scanned_path, std::string_view known_path) {
        auto root = sync_root_dir(engine);
        if (!root) return false;
        const auto seen = stat_in_root(**root, scanned_path);
        const auto known = stat_in_root(**root, known_path);
        return seen && known && seen->device == known->device && seen->inode == known->inode;
    };
    LocalMap local = name_folding_of(engine).any()
                         ? align_local_keys(std::move(*scanned), base, inventory, same_on_disk)
                         : std::move(*scanned);
    apply_exclusion_filters(engine, base, local, inventory);

    if (auto r = check_cancelled(engine); !r) return std::unexpected(std::move(r.error()));
    std::vector<SyncAction> plan = reconcile(base, local, inventory);
    state.partials_wanted = partials_wanted_by(plan);
    FailedIds held_back;
    {
        ReadOnlyFilter filter(state.read_only, inventory, state.stats.failed, *engine.store);
        std::erase_if(plan, [&](const SyncAction& action) { return !filter_read_only_action(filter, action); });
        held_back = std::move(filter.held_back);
    }
    if (auto r = check_cancelled(engine); !r) return std::unexpected(std::move(r.error()));
    if (auto r = mass_deletion_gate(engine, plan, base, local); !r) return std::unexpected(std::move(r.error()));
    // The plan carries all that is left to do: the views it was made from are let go, keeping
    // only the scan's hashes of the files that the plan sends.
    base = BaseMap();
    record_scan_hashes_of_uploads(engine, plan, local);
    local = LocalMap();

    if (auto r = report_progress(engine, "plan", 0, plan.size()); !r) return std::unexpected(std::move(r.error()));
    auto failed_ids = apply_plan(engine, std::move(plan), inventory, state.stats);
    if (!failed_ids) return std::unexpected(std::move(failed_ids.error()));
    failed_ids->merge(held_back);

    if (auto ended = batch.finish(); !ended) return std::unexpected(format_db_error(ended.error()));
    if (auto r = commit_pass(engine, state, inventory, *failed_ids); !r) return std::unexpected(std::move(r.error()));
    return state.stats;
}

}  // namespace

void record_scan_hashes_of_uploads(SyncEngine& engine, std::span<const SyncAction> plan, LocalMap& local) {
    ScanHashes records;
    const auto record = [&](const std::string& rel_path) {
        const auto it = local.find(rel_path);
        if (it == local.end() || it->second.is_dir || !it->second.hash) return;
        LocalItem& item = it->second;
        records.insert_or_assign(rel_path, ScanHash{item.size, item.mtime_ns, item.hash->text()});
        item.hash.reset();
    };
    for (const SyncAction& action : plan) {
        if (const auto* upload = std::get_if<UploadNew>(&action)) record(upload->rel_path);
        if (const auto* upload = std::get_if<UploadEdit>(&action)) record(upload->rel_path);
        if (const auto* conflict = std::get_if<Conflict>(&action)) record(conflict->rel_path);
    }
    engine.scan_hashes.write([&](ScanHashes& hashes) { hashes = std::move(records); });
}

std::string tmp_dir_path(std::string_view root_path) {
    return (std::filesystem::path(root_path) / ".zorvik" / "tmp").string();
}

std::string owner_key_of(std::string_view owner_identity) { return api::sha256_hex(owner_identity); }

std::expected<void, std::string> check_store_owner(SyncStore& store, std::string_view owner_key) {
    // One hold of the lock for the whole check: no other operation can slip between the
    // insertion and the comparison.
    auto owned = store.with_connection([&](sqlite3* db) -> DbResult<bool> {
        return in_transaction(db, [&](sqlite3* tx) -> DbResult<bool> {
            auto insert = Statement::prepare(tx, "INSERT OR IGNORE INTO config(key,value) VALUES ('sync_owner',?1)");
            if (!insert) return std::unexpected(insert.error());
            insert->bind(1, owner_key);
            if (auto ran = insert->run(); !ran) return std::unexpected(ran.error());
            auto select = Statement::prepare(tx, "SELECT value = ?1 FROM config WHERE key = 'sync_owner'");
            if (!select) return std::unexpected(select.error());
            select->bind(1, owner_key);
            auto row = select->step();
            if (!row) return std::unexpected(row.error());
            return *row && !select->is_null(0) && select->int64(0) != 0;
        });
    });
    if (!owned) return std::unexpected(format_db_error(owned.error()));
    if (!*owned) return std::unexpected(std::string(kStoreOwnedElsewhereText));
    return {};
}

PassResult<> commit_pass(SyncEngine& engine, const PassState& state, const RemoteInventory& inventory,
                         const FailedIds& failed_ids) {
    std::vector<PendingRemoteRow> pending;
    std::vector<std::string> applied;
    for (const FeedItems::Record& item : state.kept.records()) {
        if (failed_ids.contains(item.id()) || is_unresolved(item, inventory)) {
            pending.push_back({std::string(item.id()), serialize_sync_item(item.item())});
        } else {
            applied.emplace_back(item.id());
        }
    }
    // Stored in id order.
    std::sort(pending.begin(), pending.end(),
              [](const PendingRemoteRow& a, const PendingRemoteRow& b) { return a.remote_id < b.remote_id; });
    const std::optional<std::string_view> anchor =
        state.position_to_store ? std::optional<std::string_view>(*state.position_to_store) : std::nullopt;
    if (auto committed = commit_remote_page(*engine.store, pending, applied, anchor, id_list_json(state.excluded));
        !committed) {
        return std::unexpected(format_db_error(committed.error()));
    }
    if (auto recorded = set_config(*engine.store, "local_retry_pending", state.stats.failed > 0 ? "1" : "0");
        !recorded) {
        return std::unexpected(format_db_error(recorded.error()));
    }
    return {};
}

std::expected<ApplyStats, std::string> sync_once(SyncEngine& engine) {
    if (!engine.client) return std::unexpected(std::string("client de synchronisation absent"));
    if (!engine.store) return std::unexpected(std::string("base de synchronisation absente"));

    PassState state;
    auto identity = api::owner_identity(*engine.client);
    if (!identity) return std::unexpected(std::move(identity.error()));
    state.owner_key = owner_key_of(*identity);
    if (auto owned = check_store_owner(*engine.store, state.owner_key); !owned) {
        return std::unexpected(std::move(owned.error()));
    }
    if (auto present = check_volume_present(engine); !present) return std::unexpected(std::move(present.error()));
    if (auto claimed = claim_root(engine, state.owner_key); !claimed) return std::unexpected(std::move(claimed.error()));
    if (auto made = make_tmp_folder(engine); !made) return std::unexpected(std::move(made.error()));
    probe_root_names(engine);
    // Both outcomes of the replay (moved, or abandoned) let the pass go on.
    if (auto replayed = replay_local_move_journal(engine); !replayed) {
        return std::unexpected(std::move(replayed.error()));
    }
    auto outcome = run_pass(engine, state);
    // The root is this context's from here on: what the pass quarantined is weighed against the
    // quarantine's bound, whether the rest of the pass went well or not; once a plan was made,
    // the partial downloads that none of its actions wants go when they are old enough.
    trim_quarantine_when_due(engine);
    if (state.partials_wanted) remove_unwanted_partials_after_pass(engine, *state.partials_wanted);
    return outcome;
}

}  // namespace zorvik::sync
