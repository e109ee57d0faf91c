/*
 * Reads change-feed pages and single items from JSON into plain structs, and writes an item back
 * as JSON text. Both readers share `read_item`, and each record is driven by a field table whose
 * positions select the case that stores the value. The writer uses the same keys and type names as
 * the item table, so a stored item can be read again in a later pass. Reader failures come out as
 * text.
 */
#include "sync/model/feed.hpp"

#include "api/strict_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

namespace zorvik::sync {
namespace {

namespace sj = api::strict_json;
using sj::Field;
using sj::Presence;

// The position is the meaning: `read_item` takes 0 as a file and 1 as a folder, and
// `item_type_text` indexes the same array, so swapping the names would have to change both.
constexpr std::array<std::string_view, 2> item_type_names{"file", "folder"};

// A field's position is the index `read_item` switches on: "size_bytes" is the fifth entry, thus
// case 4. Inserting or moving a field means renumbering the cases. "role" is handled by `default`,
// so a field appended after it without a case of its own would overwrite the role.
constexpr std::array<Field, 11> item_fields{{
    {"id", Presence::Required},
    {"type", Presence::Required},
    {"name", Presence::Required},
    {"mime_type", Presence::Optional},
    {"size_bytes", Presence::Optional},
    {"content_hash", Presence::Optional},
    {"parent_id", Presence::Optional},
    {"created_at", Presence::Required},
    {"updated_at", Presence::Required},
    {"trashed_at", Presence::Optional},
    {"role", Presence::Optional},
}};

// Positions match the cases of `read_page` in the same way, with "sync_anchor" under `default`. A
// field that is not read leaves the member as `SyncPage` initialises it, such as false for
// `full_snapshot`.
constexpr std::array<Field, 5> page_fields{{
    {"protocol", Presence::Defaulted},
    {"full_snapshot", Presence::Defaulted},
    {"items", Presence::Required},
    {"next_cursor", Presence::Optional},
    {"sync_anchor", Presence::Required},
}};

// Values go straight into `item` as they are read, so a failure can leave it half filled; the
// callers here then drop it.
sj::Result<void> read_item(sj::Reader& reader, SyncItem& item) {
    return reader.record("SyncItem", item_fields, [&item](sj::Reader& r, std::size_t index) -> sj::Result<void> {
        switch (index) {
            case 0: return sj::assign(item.id, r.string());
            case 1: {
                auto variant = r.unit_variant(item_type_names);
                if (!variant) return std::unexpected(std::move(variant.error()));
                item.type = *variant == 0 ? ItemType::File : ItemType::Folder;
                return {};
            }
            case 2: return sj::assign(item.name, r.string());
            case 3: return sj::assign(item.mime_type, r.optional_string());
            case 4: return sj::assign(item.size_bytes, r.optional_integer<std::int64_t>());
            case 5: return sj::assign(item.content_hash, r.optional_string());
            case 6: return sj::assign(item.parent_id, r.optional_string());
            case 7: return sj::assign(item.created_at, r.string());
            case 8: return sj::assign(item.updated_at, r.string());
            case 9: return sj::assign(item.trashed_at, r.optional_string());
            default: return sj::assign(item.role, r.optional_string());
        }
    });
}

sj::Result<void> read_page(sj::Reader& reader, SyncPage& page) {
    return reader.record("SyncPage", page_fields, [&page](sj::Reader& r, std::size_t index) -> sj::Result<void> {
        switch (index) {
            case 0: return sj::assign(page.protocol, r.optional_integer<std::uint8_t>());
            case 1: return sj::assign(page.full_snapshot, r.boolean());
            case 2:
                // Starts from nothing, so that the page holds the elements of this array alone.
                page.items.clear();
                return r.sequence([&page](sj::Reader& element) {
                    // A fresh item per element, so an optional field missing from one element
                    // can't keep the value of the element before.
                    SyncItem item;
                    auto read = read_item(element, item);
                    if (read) page.items.push_back(std::move(item));
                    // Returning the element's result passes its failure on to `sequence`; the
                    // faulty item itself was not added.
                    return read;
                });
            case 3: return sj::assign(page.next_cursor, r.optional_string());
            default: return sj::assign(page.sync_anchor, r.string());
        }
    });
}

// Keeps absent and empty apart: an absent value becomes null, while a present empty string is
// written as a JSON string.
void append_optional_string(std::string& out, const std::optional<std::string>& value) {
    if (value) {
        sj::append_json_string(out, *value);
    } else {
        out += "null";
    }
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run.
std::string_view item_type_text(ItemType type) {
    return item_type_names[type == ItemType::File ? 0 : 1];
}

// Works on a value that is already parsed, so no text can follow the page and `finish` is not
// called, unlike in `read_sync_item`.
std::expected<SyncPage, std::string> read_sync_page(const nlohmann::json& value) {
    sj::Reader reader = sj::Reader::from_value(value);
    SyncPage page;
    if (auto read = read_page(reader, page); !read) return std::unexpected(read.error().text());
    return page;
}

std::expected<SyncItem, std::string> read_sync_item(std::string_view json_text) {
    sj::Reader reader = sj::Reader::from_text(json_text);
    SyncItem item;
    if (auto read = read_item(reader, item); !read) return std::unexpected(read.error().text());
    // The record ends at its closing brace; this step deals with what comes after it in the text.
    if (auto end = reader.finish(); !end) return std::unexpected(end.error().text());
    return item;
}

// The key literals carry their own commas and colons, so every key must be written, even for an
// absent value, and "id" must stay first. Variable texts go through `append_json_string`, which
// names with quotes or line breaks need.
std::string serialize_sync_item(const SyncItem& item) {
    std::string out;
    // Only a first guess at the length; the string grows if the other texts need more.
    out.reserve(256 + item.name.size());
    out += "{\"id\":";
    sj::append_json_string(out, item.id);
    out += ",\"type\":";
    sj::append_json_string(out, item_type_text(item.type));
    out += ",\"name\":";
    sj::append_json_string(out, item.name);
    out += ",\"mime_type\":";
    append_optional_string(out, item.mime_type);
    out += ",\"size_bytes\":";
    // A size of 0 is written as 0, and null is kept for an unknown size.
    out += item.size_bytes ? fmt::format("{}", *item.size_bytes) : std::string("null");
    out += ",\"content_hash\":";
    append_optional_string(out, item.content_hash);
    out += ",\"parent_id\":";
    append_optional_string(out, item.parent_id);
    out += ",\"created_at\":";
    sj::append_json_string(out, item.created_at);
    out += ",\"updated_at\":";
    sj::append_json_string(out, item.updated_at);
    out += ",\"trashed_at\":";
    append_optional_string(out, item.trashed_at);
    out += ",\"role\":";
    append_optional_string(out, item.role);
    out += '}';
    return out;
}

}  // namespace zorvik::sync
