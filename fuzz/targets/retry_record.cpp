// A transfer's back-off record as the store keeps it. What reads is written back as one compact
// text (keys in their order, no white space outside strings) that reads as the same record; an
// error names a position in the text.

#include <string>

#include "fuzz/fuzz_target.hpp"
#include "sync/store/retry.hpp"

ZORVIK_FUZZ_TARGET(retry_record) {
    using namespace zorvik::sync;
    auto record = parse_failure(input);
    if (!record) {
        ZORVIK_FUZZ_CHECK(zorvik::fuzz::ends_with_position(record.error()));
        return;
    }
    const std::string stored = serialize_failure(*record);
    ZORVIK_FUZZ_CHECK(stored.starts_with("{\"fingerprint\":\""));
    ZORVIK_FUZZ_CHECK(stored.find(",\"attempts\":") != std::string::npos);
    auto back = parse_failure(stored);
    ZORVIK_FUZZ_CHECK(back && *back == *record);
    ZORVIK_FUZZ_CHECK(serialize_failure(*back) == stored);
}
