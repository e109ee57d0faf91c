#pragma once

// The per-file retry gate in front of every planned transfer: the record key of an action (its
// kind and path) and the fingerprint of the state it failed in (the whole action, the local
// file's size and time, the whole remote item). A record counts only while the fingerprint is
// the same, so a change on either side lets the transfer run again at once.

#include <expected>
#include <string>
#include <string_view>

#include "sync/model/actions.hpp"
#include "sync/model/engine.hpp"
#include "sync/model/inventory.hpp"
#include "sync/store/retry.hpp"

namespace zorvik::sync {

// "down", "up" or "conflict" for the gated kinds (DownloadNew, DownloadEdit, UploadNew,
// UploadEdit, Conflict); empty for the others.
std::string_view transfer_kind_text(const SyncAction& action);

// "transfer_retry:" + SHA-256 hex of "{kind}:{rel_path}".
std::string transfer_retry_key(std::string_view kind, std::string_view rel_path);

// The gate of one transfer, download or conflict action; the sync root's error text when the
// root is not open. Called only with the gated kinds.
std::expected<TransferRetryGate, std::string> transfer_retry_gate(const SyncEngine& engine, const SyncAction& action,
                                                                  const RemoteInventory& remote);

}  // namespace zorvik::sync
