// Change-feed paging: the stored position, the page requests and their checks, and the fast path.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "api/log.hpp"
#include "api/sync_feed.hpp"
#include "sync/pass/pass_steps.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::sync {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An empty text passes, so the length has to be checked first, as `is_uuid_text` does with its
// test for 32.
bool all_hex(std::string_view text) {
    for (char c : text) {
        if (!is_hex(c)) return false;
    }
    return true;
}

// Indexes 8, 13, 18 and 23 must hold a hyphen and the other 32 a hexadecimal digit. The version
// and variant digits are not looked at.
bool is_hyphenated_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

// A missing parent id is accepted, but one that is present must be a UUID, so an empty text fails.
// A missing role fails too, which lets `page_through_feed` treat whatever is not "reader" as
// writable.
PassResult<> check_item(const SyncItem& item) {
    if (!is_uuid_text(item.id)) return std::unexpected(std::string(kBadFileIdText));
    if (item.parent_id && !is_uuid_text(*item.parent_id)) return std::unexpected(std::string(kBadFolderIdText));
    if (!item.role || (*item.role != "owner" && *item.role != "editor" && *item.role != "reader")) {
        return std::unexpected(std::string(kBadRoleText));
    }
    return {};
}

}  // namespace

bool is_uuid_text(std::string_view text) {
    if (text.size() == 32) return all_hex(text);
    // 38 is the hyphenated form's 36 characters plus two braces; `substr(1, 36)` takes what lies
    // between them.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        return is_hyphenated_uuid(text.substr(1, 36));
    }
    constexpr std::string_view kUrnPrefix = "urn:uuid:";
    // The prefix matches in lower case only: "URN:UUID:" falls through to the last check and fails
    // there on its length.
    if (text.starts_with(kUrnPrefix)) return is_hyphenated_uuid(text.substr(kUrnPrefix.size()));
    return is_hyphenated_uuid(text);
}

PassResult<SyncPage> read_checked_page(const nlohmann::json& reply) {
    auto page = read_sync_page(reply);
    if (!page) return std::unexpected(fmt::format("page /sync/ invalide: {}", page.error()));
    // Compared as an optional, so a page that gives no protocol is refused just like one that
    // gives another number.
    if (page->protocol != std::optional<std::uint8_t>(2)) return std::unexpected(std::string(kProtocolTooOldText));
    for (const SyncItem& item : page->items) {
        if (auto checked = check_item(item); !checked) return std::unexpected(std::move(checked.error()));
    }
    return std::move(*page);
}

PassResult<SyncPage> fetch_sync_page(const api::ApiClient& client, std::optional<std::string_view> request_position,
                                     std::optional<std::string_view> cursor) {
    auto reply = api::fetch_sync_feed(client, request_position, cursor);
    if (!reply) {
        // The text answered here starts with "SYNC_RESET_REQUIRED:", the prefix by which
        // `page_through_feed` knows that the stored position must go. Changing one means changing
        // the other.
        if (reply.error().kind == api::ApiError::Kind::Refused && reply.error().status == 410) {
            return std::unexpected(std::string(kFeedExpiredText));
        }
        return std::unexpected(reply.error().display());
    }
    return read_checked_page(*reply);
}

PassResult<> read_feed_position(SyncEngine& engine, PassState& state) {
    auto anchor = get_config(*engine.store, "sync_anchor");
    if (!anchor) return std::unexpected(format_db_error(anchor.error()));

    state.excluded = read_selective_sync_excluded(*engine.store);
    std::vector<std::string> applied;
    // A list that cannot be read or parsed counts as empty: no folder then looks re-included and
    // the stored position is kept.
    if (auto stored = get_config(*engine.store, "selective_sync_excluded_applied"); stored && *stored) {
        applied = parse_id_list(**stored).value_or(std::vector<std::string>{});
    }
    // Holds views into `state.excluded`, which must stay unchanged while the set is in use.
    const std::set<std::string_view> current(state.excluded.begin(), state.excluded.end());
    bool reincluded = false;
    // Only ids that left the list matter. With A and B applied and A current, B is re-included and
    // everything is enumerated; with A applied and A and B current, the position stays.
    for (const std::string& id : applied) {
        if (!current.contains(id)) {
            reincluded = true;
            break;
        }
    }
    if (reincluded) {
        log::get(kEngineLogTarget)->info("dossier ré-inclus dans la sync sélective — énumération complète");
        state.request_position.reset();
    } else {
        state.request_position = std::move(*anchor);
    }
    // The starting value, kept when the feed's pages bring no position of their own.
    state.position_to_store = state.request_position;
    return {};
}

PassResult<> page_through_feed(SyncEngine& engine, PassState& state) {
    if (!engine.client) return std::unexpected(std::string("client de synchronisation absent"));
    std::optional<std::string> cursor;
    std::unordered_set<std::string> cursors_seen;
    // A view into `state.request_position`, sent again with every page; the loop therefore writes
    // new positions to `position_to_store` only.
    const std::optional<std::string_view> position =
        state.request_position ? std::optional<std::string_view>(*state.request_position) : std::nullopt;

    for (;;) {
        const bool first_page = !cursor.has_value();
        auto page = fetch_sync_page(*engine.client, position,
                                    cursor ? std::optional<std::string_view>(*cursor) : std::nullopt);
        if (!page) {
            std::string failure = std::move(page.error());
            // If the deletion fails, the store's error replaces the feed's text, since the expired
            // position may still be there.
            if (failure.starts_with("SYNC_RESET_REQUIRED:")) {
                // The next pass must enumerate everything again.
                if (auto deleted = delete_config(*engine.store, "sync_anchor"); !deleted) {
                    failure = format_db_error(deleted.error());
                }
            }
            return std::unexpected(std::move(failure));
        }

        // The first page settles the snapshot flag and the position. Each later page must repeat
        // both, or pages of different inventories would be merged into one.
        if (first_page) {
            state.full_snapshot = page->full_snapshot;
            state.first_page_position = page->sync_anchor;
            if (page->full_snapshot) {
                // A complete enumeration supersedes the replayed changes and the known roles.
                state.merged.clear();
                state.read_only.clear();
            }
        } else if (page->full_snapshot != state.full_snapshot || page->sync_anchor != state.first_page_position) {
            return std::unexpected(std::string(kInconsistentPagesText));
        }

        if (!page->sync_anchor.empty()) state.position_to_store = page->sync_anchor;

        for (const SyncItem& item : page->items) {
            // The erase matters for an item that was read-only in the stored set and now comes
            // with "editor" or "owner".
            if (item.role == "reader") {
                state.read_only.insert(item.id);
            } else {
                state.read_only.erase(item.id);
            }
            state.merged.put(item);
        }

        if (!page->next_cursor) return {};
        // A cursor seen before would page forever: after cursors A and B, a second A ends the
        // pass. The set takes a copy, so the move below is still allowed.
        if (!cursors_seen.insert(*page->next_cursor).second) return std::unexpected(std::string(kCursorLoopText));
        cursor = std::move(page->next_cursor);
    }
}

PassResult<bool> take_fast_path(SyncEngine& engine, PassState& state) {
    // Replayed pending items count as merged too, so they rule out the fast path even when the
    // feed brought nothing new.
    if (engine.scan_requested || state.full_snapshot || !state.merged.empty()) return false;
    auto retry = get_config(*engine.store, "local_retry_pending");
    if (!retry) return std::unexpected(format_db_error(retry.error()));
    // Only the exact text "1" holds the pass back; an absent key or another value does not.
    if (*retry == std::optional<std::string>("1")) return false;
    // Without a position, the stored one is left untouched rather than cleared.
    if (state.position_to_store) {
        if (auto stored = set_config(*engine.store, "sync_anchor", *state.position_to_store); !stored) {
            return std::unexpected(format_db_error(stored.error()));
        }
    }
    return true;
}

}  // namespace zorvik::sync
