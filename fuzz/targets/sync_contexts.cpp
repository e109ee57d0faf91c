// The list of spaces as the application store keeps it. What reads is written back as one text
// (four keys per space in their order, null for the personal space's slug) that reads as the
// same list in the same order; an error names a position in the text.

#include <string>

#include "app/contexts.hpp"
#include "fuzz/fuzz_target.hpp"

ZORVIK_FUZZ_TARGET(sync_contexts) {
    using namespace zorvik::app;
    auto contexts = parse_sync_contexts(input);
    if (!contexts) {
        ZORVIK_FUZZ_CHECK(zorvik::fuzz::ends_with_position(contexts.error()));
        return;
    }
    const std::string stored = sync_contexts_json(*contexts);
    auto back = parse_sync_contexts(stored);
    ZORVIK_FUZZ_CHECK(back && *back == *contexts);
    ZORVIK_FUZZ_CHECK(sync_contexts_json(*back) == stored);
}
