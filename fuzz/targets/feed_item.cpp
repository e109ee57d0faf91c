// The text of a feed item kept in the store for a later pass. Whatever reads is written back as
// one canonical text that reads as the same item, and an error names a position in the text.

#include <string>

#include "fuzz/fuzz_target.hpp"
#include "sync/model/feed.hpp"

ZORVIK_FUZZ_TARGET(feed_item) {
    using namespace zorvik::sync;
    auto item = read_sync_item(input);
    if (!item) {
        ZORVIK_FUZZ_CHECK(zorvik::fuzz::ends_with_position(item.error()));
        return;
    }
    const std::string stored = serialize_sync_item(*item);
    ZORVIK_FUZZ_CHECK(stored.starts_with("{\"id\":") && stored.ends_with("}"));
    auto back = read_sync_item(stored);
    ZORVIK_FUZZ_CHECK(back && *back == *item);
    ZORVIK_FUZZ_CHECK(serialize_sync_item(*back) == stored);
}
