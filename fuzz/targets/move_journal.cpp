// The local move journal as the store keeps it. What reads is written back as one compact text
// (seven keys per record in their order, null for what is absent) that reads as the same
// journal.

#include <nlohmann/json.hpp>

#include <string>

#include "fuzz/fuzz_target.hpp"
#include "sync/plan/move_journal.hpp"

ZORVIK_FUZZ_TARGET(move_journal) {
    using namespace zorvik::sync;
    auto journal = parse_move_journal(input);
    if (!journal) return;
    auto stored = serialize_move_journal(*journal);
    ZORVIK_FUZZ_CHECK(stored.has_value());
    auto back = parse_move_journal(*stored);
    ZORVIK_FUZZ_CHECK(back && *back == *journal);

    // Compact, with every key written in field order.
    const auto value = nlohmann::ordered_json::parse(*stored);
    ZORVIK_FUZZ_CHECK(value.dump() == *stored);
    ZORVIK_FUZZ_CHECK(value.size() == journal->size());
    for (const auto& record : value) {
        ZORVIK_FUZZ_CHECK(record.size() == 7);
        auto key = record.begin();
        for (const char* name :
             {"expected_hash", "remote_id", "from", "to", "stage", "parent_id", "updated_at"}) {
            ZORVIK_FUZZ_CHECK(key.key() == name);
            ++key;
        }
    }
}
