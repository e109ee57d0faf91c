#pragma once

// The per-space stores: their file names (owner of the spaces, then the space), the cache of
// opened stores in `AppState::context_stores`, the one-time copy of a store of the older
// single-store layout, and the checkpoint of every opened store before exit or an update.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/contexts.hpp"
#include "sync/store/store.hpp"

namespace zorvik::app {

struct AppState;

// Configuration keys of the application store read here.
inline constexpr std::string_view kContextOwnerKey = "context_owner";
inline constexpr std::string_view kLegacyContextOwnerKey = "legacy_context_owner";

inline constexpr std::string_view kNoOwnerText = "compte non initialisé";

// True when every character is "-", an ASCII digit or an ASCII letter (the empty text counts).
bool is_slug_text(std::string_view text);

// "personal" for the personal space, otherwise "t-" and the lowercase hexadecimal SHA-256 of
// the slug's UTF-8 text.
std::string context_key(const std::optional<std::string>& slug);

// The key of the same space in the single-store layout: "personal", or "t-" and the slug itself
// when it is slug text; none for any other slug.
std::optional<std::string> legacy_context_key(const std::optional<std::string>& slug);

// "{owner}-{context key}": the cache key and the middle of the store's file name.
std::string store_key(std::string_view owner, const std::optional<std::string>& slug);

// "sync-{key}.db" in the application data folder.
std::filesystem::path store_file(const std::filesystem::path& data_dir, std::string_view key);

// The space's store, from the cache or opened now (and created, or copied once from the
// single-store layout, when needed); otherwise a French or store error text.
std::expected<sync::StorePtr, std::string> open_context_store(AppState& state, const SyncContext& context);

// Told of each store whose checkpoint failed (a connection still reading or writing it, say):
// the store's file name and the failure's text.
using CheckpointFailure = std::function<void(std::string_view store, std::string_view error)>;

// Checkpoints the write-ahead log of every cached store, then of the application store. A
// failure does not stop the others: each one goes to `failed`, and the first one's text is
// answered.
std::expected<void, std::string> checkpoint_all_stores(AppState& state, const CheckpointFailure& failed = {});

}  // namespace zorvik::app
