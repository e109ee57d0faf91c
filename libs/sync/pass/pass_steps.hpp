#pragma once

// The steps of one synchronisation pass and the working state they share. `sync_once` runs them
// in order; each answers a failure text that ends the pass unchanged.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/client.hpp"
#include "sync/model/actions.hpp"
#include "sync/model/engine.hpp"
#include "sync/model/entry_table.hpp"
#include "sync/model/feed.hpp"
#include "sync/model/feed_items.hpp"
#include "sync/model/inventory.hpp"
#include "sync/model/local_item.hpp"
#include "sync/pass/folder_index.hpp"
#include "sync/plan/plan.hpp"
#include "sync/store/entries.hpp"

namespace zorvik::sync {

template <class T = void>
using PassResult = std::expected<T, std::string>;

// Log target of the pass.
inline constexpr const char* kEngineLogTarget = "zorvik_sync::engine";

// Failure texts of the change feed.
inline constexpr const char* kFeedExpiredText = "SYNC_RESET_REQUIRED: curseur de synchronisation expiré";
inline constexpr const char* kProtocolTooOldText =
    "Ce serveur doit être mis à jour pour prendre en charge la synchronisation sécurisée v2.";
inline constexpr const char* kBadFileIdText = "identifiant de fichier serveur invalide";
inline constexpr const char* kBadFolderIdText = "identifiant de dossier serveur invalide";
inline constexpr const char* kBadRoleText = "droits de synchronisation absents ou invalides";
inline constexpr const char* kInconsistentPagesText = "inventaire de synchronisation incohérent entre deux pages";
inline constexpr const char* kCursorLoopText = "boucle de curseurs de synchronisation refusée";

// Activity details written by the pass.
inline constexpr const char* kReadOnlyBlockedDetail =
    "accès en lecture seule ; modification locale conservée, aucun envoi effectué";
inline constexpr const char* kAccessRemovedDetail =
    "élément retiré de l’inventaire ; copie locale conservée dans .zorvik/trash";
inline constexpr const char* kUntranslatableNameDetail = "nom intranslatable sur cet appareil — non synchronisé";
inline constexpr const char* kCollisionDetail = "collision de casse/normalisation — non synchronisé";

// What one pass keeps while it runs; nothing of it outlives the pass.
struct PassState {
    std::string owner_key;
    // The stored position sent as `modified_since`; none for a complete enumeration.
    std::optional<std::string> request_position;
    // The position committed at the end of the pass.
    std::optional<std::string> position_to_store;
    std::string first_page_position;
    // With it the replayed pending items are dropped: the merged items are then exactly the
    // items of the pages.
    bool full_snapshot = false;
    // Replayed pending items, then the feed's items, by remote id; emptied once `kept` is made.
    FeedItems merged;
    std::set<std::string> read_only;
    // `selective_sync_excluded` as read at the start of the pass.
    std::vector<std::string> excluded;
    // The merged items that were not refused for their name.
    FeedItems kept;
    // The tracked entries taking part after the purge of ignored names.
    EntryTable entries;
    ApplyStats stats;
    // Once the plan is made: the file keys of the remote files its actions download, whose
    // partial downloads the end of the pass keeps (partials_wanted_by).
    std::optional<std::set<std::string>> partials_wanted;
};

// --- Change feed -------------------------------------------------------------------------

// True for a UUID in one of its textual forms: 32 hexadecimal digits, the hyphenated 8-4-4-4-12
// form, that form between braces, or after "urn:uuid:"; digits of either case.
bool is_uuid_text(std::string_view text);

// Reads a feed reply as a page and checks the protocol and every item (id, parent id, role), in
// page order; the first fault is the failure and nothing of the page is used.
PassResult<SyncPage> read_checked_page(const nlohmann::json& reply);

// One feed request through the client, with its reply read and checked. An expired position or
// cursor (410) answers `kFeedExpiredText`; other API errors their display text.
PassResult<SyncPage> fetch_sync_page(const api::ApiClient& client, std::optional<std::string_view> request_position,
                                     std::optional<std::string_view> cursor);

// Reads the stored position and the selective-sync lists; a re-included folder makes the request
// position none so that the feed enumerates everything.
PassResult<> read_feed_position(SyncEngine& engine, PassState& state);

// Pages through the feed to its last page, merging the items and following their roles.
// An expired position deletes `sync_anchor` before the pass ends.
PassResult<> page_through_feed(SyncEngine& engine, PassState& state);

// The fast path: true when the pass may end here (position stored, nothing else written).
PassResult<bool> take_fast_path(SyncEngine& engine, PassState& state);

// --- Pending remote changes and read-only items -------------------------------------------

// Puts every readable `pending_remote` row into the merged items; unreadable rows are logged
// and deleted.
PassResult<> replay_pending_remote(SyncEngine& engine, PassState& state);

// The stored read-only set (`read_only_ids`); anything but a JSON array of texts is empty.
PassResult<> load_read_only_set(SyncEngine& engine, PassState& state);

// Stores the pass's read-only set and hands a copy to the engine.
PassResult<> store_read_only_set(SyncEngine& engine, const PassState& state);

// What the read-only filter needs of the pass.
class ReadOnlyFilter {
  public:
    ReadOnlyFilter(const std::set<std::string>& read_only, const RemoteInventory& inventory, std::uint64_t& failed,
                   SyncStore& store);

    // Whether a path lies strictly under an item the account may only read.
    bool lies_under_read_only(std::string_view rel_path) const;

    const std::set<std::string>& read_only;
    std::uint64_t& failed;
    SyncStore& store;
    // The items of the dropped moves, whose remote changes the pass keeps for the next one.
    FailedIds held_back;

  private:
    FolderIndex read_only_paths_;
};

// Whether a planned action is kept. An action that would change a read-only item on the server
// is dropped: counted in `failed` and journalled as "blocked". A dropped move also holds its
// item back, as a failed one does: the service may have moved or renamed the item too, and the
// entry would otherwise keep a place the service no longer has.
bool filter_read_only_action(ReadOnlyFilter& filter, const SyncAction& action);

// --- Selective sync, refusals and access removal -----------------------------------------

// `selective_sync_excluded`; absent, unreadable or malformed gives the empty list.
std::vector<std::string> read_selective_sync_excluded(SyncStore& store);

// The list of texts in a JSON array of texts; nothing for anything else.
std::optional<std::vector<std::string>> parse_id_list(std::string_view text);
// Compact JSON array of texts.
std::string id_list_json(std::span<const std::string> ids);

// The resolved paths of the excluded folder ids in the inventory, in list order; ids without a
// resolved path are skipped.
std::vector<std::string> excluded_folder_paths(std::span<const std::string> ids, const RemoteInventory& inventory);

// True when the path equals one of the folder paths or starts with it followed by "/". For
// a few questions; many questions go through a FolderIndex of the folder paths.
bool is_at_or_under(std::string_view rel_path, std::span<const std::string> folder_paths);

// Deletes the entry's row when some segment of its path is an ignored name: answers false then.
bool forget_entry_if_ignored(SyncEngine& engine, const EntryRecord& entry);

// After a full snapshot: tracked items that the feed no longer lists go to quarantine and lose
// their rows; the pending remote changes are dropped.
PassResult<> remove_withdrawn_items(SyncEngine& engine, PassState& state);

// Refuses the items whose name cannot exist here (kept pending for a later pass) and moves the
// others into `state.kept`; `state.merged` is left empty.
PassResult<> refuse_untranslatable_names(SyncEngine& engine, PassState& state);

// Loads the tracked entries into `state.entries`, dropping those whose path holds an ignored name.
PassResult<> purge_ignored_entries(SyncEngine& engine, PassState& state);

// The remote inventory of the pass, with colliding names refused and reported.
RemoteInventory build_pass_inventory(SyncEngine& engine, PassState& state);

// Marks the excluded folders' tracked rows "ignored", in the store and in `state.entries`.
PassResult<> apply_selective_sync(SyncEngine& engine, PassState& state, const RemoteInventory& inventory);

// The second application, after the scan: drops everything at or under an excluded folder from
// the three views.
void apply_exclusion_filters(SyncEngine& engine, BaseMap& base, LocalMap& local, RemoteInventory& inventory);

// --- Local scan, reconciliation and the deletion gate --------------------------------------

// Whether the disk shows a scanned path and a known spelling of it as one item, as a file
// system that ignores letter case or Unicode form does.
using SameItemOnDisk = std::function<bool(std::string_view scanned, std::string_view known)>;

// Puts local items under the known spelling of their path when the scanned one differs only in
// letter case or Unicode form, the known one is not also present and, when `same_on_disk` is
// given, the disk opens both spellings as the same item: on a disk that tells them apart, the
// other spelling is another name (a rename made here), not the known item seen another way.
// The scanned map is answered as it is when no key changes.
LocalMap align_local_keys(LocalMap scanned, const BaseMap& base, const RemoteInventory& inventory,
                          const SameItemOnDisk& same_on_disk = {});

// The positions in the base map, ascending, of every tracked entry at or under (by whole path
// segments) a TrashRemote path of the plan: the deletion plan. A walk over both in byte order,
// so the cost grows with the number of entries and deletions, never with their product.
std::vector<std::uint32_t> deletion_plan_positions(const BaseMap& base, std::span<const SyncAction> plan);

// The stored form of a deletion plan: the compact JSON array of the texts
// "{remote_id}:{remote_updated_at}" of its entries, in base-map order.
std::string deletion_plan_json(const BaseMap& base, std::span<const std::uint32_t> positions);

// Whether `text` is byte for byte the stored form of the deletion plan, found without writing
// that form out.
bool deletion_plan_json_equals(const BaseMap& base, std::span<const std::uint32_t> positions, std::string_view text);

// The size in bytes of the deletion plan's stored form, found without writing it out.
std::size_t deletion_plan_json_size(const BaseMap& base, std::span<const std::uint32_t> positions);

// Whether the setting `key` holds byte for byte the stored form of the deletion plan: a stored
// value of another size differs without being read, one of the same size is read in place and
// compared up to its first difference. An absent key differs; a value that is not text fails.
DbResult<bool> stored_deletion_plan_equals(SyncStore& store, std::string_view key, const BaseMap& base,
                                           std::span<const std::uint32_t> positions);

// The deletion plan's texts "{remote_id}:{remote_updated_at}", in base-map order.
std::vector<std::string> deletion_plan_keys(const BaseMap& base, std::span<const SyncAction> plan);

// Whether the gate stops a plan with `n` deletions, `m` local items and `t` tracked entries.
bool deletion_gate_closed(std::size_t n, std::size_t m, std::size_t t);

// Hands the scan's hashes of the files that the plan sends (an upload or a conflict at that
// path) to the upload step, in the engine's `scan_hashes`, with the size and time the scan saw;
// they replace the records of an earlier pass. Only those are looked up: keeping one per
// hashed file would hold every hash of a first pass twice. The hashes are moved out of `local`.
void record_scan_hashes_of_uploads(SyncEngine& engine, std::span<const SyncAction> plan, LocalMap& local);

// The mass-deletion gate over the plan: a closed gate goes on only with the user's confirmation
// of exactly this deletion plan; otherwise the plan is stored for confirmation and the pass stops.
PassResult<> mass_deletion_gate(SyncEngine& engine, std::span<const SyncAction> plan, const BaseMap& base,
                                const LocalMap& local);

// --- Commit --------------------------------------------------------------------------------

// Divides the kept items between the items to offer again (failed or unresolved) and the settled
// ones, commits them with the feed position and the applied exclusion in one transaction, then
// records whether failures are left to retry.
PassResult<> commit_pass(SyncEngine& engine, const PassState& state, const RemoteInventory& inventory,
                         const FailedIds& failed_ids);

}  // namespace zorvik::sync
