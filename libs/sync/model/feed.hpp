#pragma once

// Records of the drive service's change feed, their strict JSON readers and the compact JSON text
// kept for items that are replayed in a later pass.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::sync {

enum class ItemType : std::uint8_t { File, Folder };

// "file" or "folder": the feed's texts, also those of the `item_type` column of tracked entries.
std::string_view item_type_text(ItemType type);

// One remote file or folder of the change feed.
struct SyncItem {
    std::string id;
    ItemType type = ItemType::File;
    std::string name;
    std::optional<std::string> mime_type;
    std::optional<std::int64_t> size_bytes;
    std::optional<std::string> content_hash;
    std::optional<std::string> parent_id;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> trashed_at;  // present: the item is in the server's trash
    std::optional<std::string> role;

    bool operator==(const SyncItem&) const = default;
};

// One page of the change feed.
struct SyncPage {
    std::optional<std::uint8_t> protocol;
    bool full_snapshot = false;
    std::vector<SyncItem> items;
    std::optional<std::string> next_cursor;
    std::string sync_anchor;

    bool operator==(const SyncPage&) const = default;
};

// Reads a page, items included, from the parsed reply. Any fault in the page or in one item fails
// the whole page; the error text carries no position.
std::expected<SyncPage, std::string> read_sync_page(const nlohmann::json& value);

// Reads one item from JSON text (the stored `item_json`). A field given twice is refused; error
// texts end with " at line {} column {}".
std::expected<SyncItem, std::string> read_sync_item(std::string_view json_text);

// Compact JSON text of an item: all eleven keys in declared order, absent values as null.
std::string serialize_sync_item(const SyncItem& item);

}  // namespace zorvik::sync
