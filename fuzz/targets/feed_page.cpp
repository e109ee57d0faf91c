// A page of the change feed as the server sends it: the reply text read as the client reads any
// JSON reply, then the page and its items read and checked as a pass reads them. Every item of a
// readable page is written as the text kept for a later pass, and that text reads back as the
// same item; each item object, written out and read by the text reader, gives the same item as
// the page reader (a second path through the same fields).

#include <nlohmann/json.hpp>

#include <string>

#include "api/json_text.hpp"
#include "fuzz/fuzz_target.hpp"
#include "sync/model/feed.hpp"
#include "sync/pass/pass_steps.hpp"

ZORVIK_FUZZ_TARGET(feed_page) {
    using namespace zorvik::sync;
    auto reply = zorvik::api::parse_json_text(input);
    if (!reply) return;

    auto page = read_sync_page(*reply);
    auto checked = read_checked_page(*reply);
    if (!page) {
        ZORVIK_FUZZ_CHECK(!checked);
        ZORVIK_FUZZ_CHECK(checked.error() == "page /sync/ invalide: " + page.error());
        ZORVIK_FUZZ_CHECK(!zorvik::fuzz::ends_with_position(page.error()));
        return;
    }
    if (checked) {
        ZORVIK_FUZZ_CHECK(*checked == *page);
        ZORVIK_FUZZ_CHECK(page->protocol == 2);
        for (const SyncItem& item : checked->items) {
            ZORVIK_FUZZ_CHECK(is_uuid_text(item.id));
            ZORVIK_FUZZ_CHECK(!item.parent_id || is_uuid_text(*item.parent_id));
            ZORVIK_FUZZ_CHECK(item.role == "owner" || item.role == "editor" || item.role == "reader");
        }
    }

    for (const SyncItem& item : page->items) {
        const std::string stored = serialize_sync_item(item);
        auto back = read_sync_item(stored);
        ZORVIK_FUZZ_CHECK(back && *back == item);
        ZORVIK_FUZZ_CHECK(serialize_sync_item(*back) == stored);
    }

    // The items as the reply holds them, each read again from its own text.
    const nlohmann::json* items = nullptr;
    if (reply->is_object()) {
        if (auto found = reply->find("items"); found != reply->end()) items = &*found;
    } else if (reply->is_array() && reply->size() >= 3) {
        items = &(*reply)[2];
    }
    ZORVIK_FUZZ_CHECK(items != nullptr && items->is_array() && items->size() == page->items.size());
    for (std::size_t i = 0; i < items->size(); ++i) {
        auto again = read_sync_item((*items)[i].dump());
        ZORVIK_FUZZ_CHECK(again && *again == page->items[i]);
    }
}
