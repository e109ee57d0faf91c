#pragma once

// One synchronisation pass of one space: ownership checks, interrupted local moves, the change
// feed, the remote, stored and local views, the plan and its execution, and the commit of the
// feed position.

#include <expected>
#include <string>
#include <string_view>

#include "sync/model/engine.hpp"
#include "sync/store/store.hpp"

namespace zorvik::sync {

inline constexpr const char* kStoreOwnedElsewhereText =
    "cette base de synchronisation appartient à un autre compte ou espace Zorvik";

// Runs one pass over the engine's space. Answers the pass counters, or the failure text (which
// may start with a control marker: "RECOVERY_REQUIRED: ", "SYNC_CANCELLED", "SYNC_RESET_REQUIRED: ").
// The feed position moves forward only when the pass succeeds.
std::expected<ApplyStats, std::string> sync_once(SyncEngine& engine);

// The folder of partial downloads and upload staging: `root_path`/.zorvik/tmp.
std::string tmp_dir_path(std::string_view root_path);

// The owner key of an owner identity text: its SHA-256 as 64 lowercase hexadecimal digits.
std::string owner_key_of(std::string_view owner_identity);

// Records `owner_key` under `sync_owner` when the store has none yet, and checks that the stored
// key is this one, in one transaction under one hold of the store's lock. A store error answers
// its display text; another owner answers `kStoreOwnedElsewhereText`.
std::expected<void, std::string> check_store_owner(SyncStore& store, std::string_view owner_key);

}  // namespace zorvik::sync
