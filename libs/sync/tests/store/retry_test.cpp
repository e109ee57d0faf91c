/*
 * Checks the gate that spaces out repeated transfer attempts, and the JSON record it keeps under
 * one settings key. A test asks whether an attempt is allowed, records a failure, moves a fake
 * clock and asks again, reading the stored text in between. The record ties a fingerprint to a
 * count of failures and the earliest time of the next try, so both the count and the clock can
 * close the gate. The last tests take the record's writer and reader on their own and fix the
 * accepted forms and error texts.
 */
#include "sync/store/retry.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "store_fixture.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::sync {
namespace {

constexpr std::int64_t kNowSeconds = 1'700'000'000;
using Allowed = std::expected<bool, std::string>;
// Answers are compared as whole expected values, so an error matches neither of the two and cannot
// pass for a closed gate.
const Allowed kOpen{true};
const Allowed kClosed{false};

constexpr const char* kKey = "transfer_retry:download:docs/a.txt";

// Supplies gates that share one key and differ in base delay or fingerprint, together with a clock
// that the tests move by hand.
class RetryGate : public fixtures::StoreFixture {
protected:
    TransferRetryGate gate(RetryDelay base, std::string fingerprint = "fp-1") {
        return TransferRetryGate{kKey, std::move(fingerprint), base, store_};
    }

    UnixClock clock() {
        // The lambda reads now_ at each call, so a clock follows later changes to the member. It
        // holds a pointer to the fixture and must not outlive it.
        return [this] { return now_; };
    }

    // Returns the raw text and not a parsed record, so tests can also see unreadable values and
    // the exact format written.
    std::optional<std::string> stored() { return get_config(store(), kKey).value(); }

    // A failed ASSERT leaves only this helper, not the calling test, which then goes on with the
    // old record.
    void store_record(const std::string& json) { ASSERT_TRUE(set_config(store(), kKey, json)); }

    std::int64_t now_ = kNowSeconds;
};

// Spelled out by hand instead of calling serialize_failure, so a change of the stored format is
// noticed. The fingerprint is not escaped and must not contain quotes, backslashes or control
// characters.
std::string retry_record_text(std::string_view fingerprint, std::uint64_t attempts, std::int64_t next_try) {
    return "{\"fingerprint\":\"" + std::string(fingerprint) + "\",\"attempts\":" + std::to_string(attempts) +
           ",\"next_try\":" + std::to_string(next_try) + "}";
}

// A base delay and the waits in seconds expected from successive failures. A list shorter than
// twenty stops before the gate closes for good.
struct DelayCase {
    const char* name;
    RetryDelay base;
    std::vector<std::int64_t> delays;  // delay written by the 1st, 2nd, … failure
};

TEST_F(RetryGate, SuccessiveFailuresDoubleTheDelayUpToTheCapAndCloseAfterTheTwentieth) {
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 3;
    // The wait is the whole seconds of the base, doubled for each earlier failure and capped at
    // 3600. From 30 the seventh is 30 * 64 = 1920, and the eighth would be 3840, so it becomes
    // 3600. With a third of the 64-bit range as base, the third failure multiplies by 4 and passes
    // that range, yet has to give the cap. Half a second counts as zero wait, but its failures are
    // still counted, and the twentieth closes the gate.
    const std::vector<DelayCase> cases = {
        {"one second",
         {1, 0},
         {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 3600, 3600, 3600, 3600, 3600, 3600, 3600, 3600}},
        {"thirty seconds", {30, 0}, {30, 60, 120, 240, 480, 960, 1920, 3600, 3600, 3600}},
        {"sub-second part ignored", {7, 999'999'999}, {7, 14, 28, 56, 112, 224, 448, 896, 1792, 3584, 3600}},
        {"half a second: active but no wait", {0, 500'000'000}, std::vector<std::int64_t>(20, 0)},
        {"longer than the cap", {5000, 0}, {3600, 3600, 3600}},
        {"product overflows", {huge, 0}, {3600, 3600, 3600, 3600}},
        {"largest base", {std::numeric_limits<std::uint64_t>::max(), 0}, {3600, 3600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the next case would go on from the previous count, as the key and
        // fingerprint are the same.
        ASSERT_TRUE(delete_config(store(), kKey));
        const auto g = gate(c.base);
        for (std::size_t i = 0; i < c.delays.size(); ++i) {
            // Steps of 10,000 seconds exceed the longest wait of 3600, so the previous wait is
            // over when each round begins.
            now_ = kNowSeconds + static_cast<std::int64_t>(i) * 10'000;
            // Each attempt is made once the previous wait is over.
            ASSERT_EQ(transfer_retry_allowed(g, clock()), kOpen) << "attempt " << i;
            ASSERT_TRUE(record_transfer_failure(g, clock()));
            EXPECT_EQ(stored(), retry_record_text("fp-1", i + 1, now_ + c.delays[i])) << "failure " << i + 1;
            // A wait of zero has no closed period to probe.
            if (c.delays[i] > 0) {
                EXPECT_EQ(transfer_retry_allowed(g, clock()), kClosed);
                // Moves to the last second of the wait, one before next_try, where the gate still
                // has to be closed.
                now_ += c.delays[i] - 1;
                EXPECT_EQ(transfer_retry_allowed(g, clock()), kClosed);
            }
            // Exactly at next_try the time no longer blocks, so the bound is inclusive. After the
            // twentieth failure the count keeps the gate closed all the same.
            now_ = kNowSeconds + static_cast<std::int64_t>(i) * 10'000 + c.delays[i];
            const bool closed = i + 1 >= kTransferRetryMaxAttempts;
            EXPECT_EQ(transfer_retry_allowed(g, clock()), (closed ? kClosed : kOpen))
                << "after failure " << i + 1;
        }
    }
}

TEST_F(RetryGate, TwentiethFailureClosesTheGateWhateverTheTime) {
    const auto g = gate({10, 0});
    // With 19 failures and a next_try one second in the past, this is the last state that still
    // lets an attempt through.
    store_record(retry_record_text("fp-1", 19, kNowSeconds - 1));
    EXPECT_EQ(transfer_retry_allowed(g, clock()), kOpen);
    ASSERT_TRUE(record_transfer_failure(g, clock()));
    // Doubling 10 nineteen times goes far beyond the cap, so the wait written is 3600.
    EXPECT_EQ(stored(), retry_record_text("fp-1", 20, kNowSeconds + 3600));
    // Probes during the last wait, exactly at its end and long after it, to show that the limit on
    // attempts does not expire.
    for (std::int64_t t : {kNowSeconds, kNowSeconds + 3600, kNowSeconds + 1'000'000'000}) {
        now_ = t;
        EXPECT_EQ(transfer_retry_allowed(g, clock()), kClosed) << t;
    }
    // Only a new fingerprint or clearing opens it again.
    EXPECT_EQ(transfer_retry_allowed(gate({10, 0}, "fp-2"), clock()), kOpen);
    ASSERT_TRUE(clear_transfer_failure(g));
    EXPECT_EQ(transfer_retry_allowed(g, clock()), kOpen);
}

// A missing record is a success holding an empty optional, not an error. The first failure then
// writes attempts 1 and the undoubled base: 1,700,000,000 + 45.
TEST_F(RetryGate, NoRecordAllowsAndTheFirstFailureStartsAtOne) {
    const auto g = gate({45, 0});
    auto loaded = load_transfer_failure(g);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
    EXPECT_EQ(transfer_retry_allowed(g, clock()), kOpen);
    ASSERT_TRUE(record_transfer_failure(g, clock()));
    EXPECT_EQ(load_transfer_failure(g).value(), std::optional<Failure>(Failure{"fp-1", 1, kNowSeconds + 45}));
}

TEST_F(RetryGate, ZeroBaseDelaySwitchesTheGateOffButClearStillDeletes) {
    const auto g = gate({0, 0});
    // This record would close the gate twice over, by its 20 attempts and by its next_try, so an
    // open answer proves that the record is ignored.
    store_record(retry_record_text("fp-1", 20, kNowSeconds + 3600));
    EXPECT_EQ(transfer_retry_allowed(g, clock()), kOpen);
    // Reports success without writing: the stored text stays the same, with no twenty-first
    // attempt.
    ASSERT_TRUE(record_transfer_failure(g, clock()));
    EXPECT_EQ(stored(), retry_record_text("fp-1", 20, kNowSeconds + 3600));
    // Not even an unreadable record is looked at.
    store_record("garbage");
    EXPECT_EQ(transfer_retry_allowed(g, clock()), kOpen);
    ASSERT_TRUE(clear_transfer_failure(g));
    EXPECT_FALSE(stored().has_value());
    ASSERT_TRUE(clear_transfer_failure(g));  // absent key: still fine
}

TEST_F(RetryGate, RecordOfAnotherFingerprintCountsAsAbsentUntilOverwritten) {
    store_record(retry_record_text("old-state", 20, kNowSeconds + 3600));
    const auto g = gate({60, 0}, "new-state");
    // Loading hides a record with a foreign fingerprint but does not delete it; the row stays
    // until the next failure overwrites it.
    EXPECT_EQ(load_transfer_failure(g).value(), std::optional<Failure>());
    EXPECT_EQ(stored(), retry_record_text("old-state", 20, kNowSeconds + 3600));  // left untouched
    EXPECT_EQ(transfer_retry_allowed(g, clock()), kOpen);
    // The count starts again at 1 and the wait at the plain 60 seconds; nothing of the old 20
    // attempts carries over.
    ASSERT_TRUE(record_transfer_failure(g, clock()));
    EXPECT_EQ(stored(), retry_record_text("new-state", 1, kNowSeconds + 60));
}

TEST_F(RetryGate, AttemptsHoldAtTheLargestCountInsteadOfWrapping) {
    // The largest unsigned 32-bit count. One more would wrap to 0, which would open a gate that
    // had been closed for good, and the doubling for so high a count still has to end at the cap.
    store_record(retry_record_text("fp-1", 4'294'967'295u, kNowSeconds));
    ASSERT_TRUE(record_transfer_failure(gate({1, 0}), clock()));
    EXPECT_EQ(stored(), retry_record_text("fp-1", 4'294'967'295u, kNowSeconds + 3600));
}

TEST_F(RetryGate, NextTryFarInTheFutureKeepsTheGateClosedUntilThen) {
    // The stored time is taken as it stands, even though 50,000 seconds is far more than the 3600
    // the gate would write itself.
    const std::int64_t later = kNowSeconds + 50'000;  // e.g. written before the clock was set back
    store_record(retry_record_text("fp-1", 2, later));
    const auto g = gate({1, 0});
    now_ = later - 1;
    EXPECT_EQ(transfer_retry_allowed(g, clock()), kClosed);
    now_ = later;
    EXPECT_EQ(transfer_retry_allowed(g, clock()), kOpen);
}

// A damaged record is an error for loading, asking and recording alike; it is not treated as
// absent, which would quietly reset the count.
TEST_F(RetryGate, UnreadableRecordFailsWithTheReadersMessageUntilDeleted) {
    // Positions point at the character where reading stopped: the closing brace in "{}", and the
    // second letter of "not json", where the word departs from null. Empty text stops at column 0.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{}", "missing field `fingerprint` at line 1 column 2"},
        {"not json", "expected ident at line 1 column 2"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    const auto g = gate({5, 0});
    for (const auto& [value, message] : cases) {
        store_record(value);
        EXPECT_EQ(load_transfer_failure(g), (std::expected<std::optional<Failure>, std::string>(std::unexpected(message))));
        EXPECT_EQ(transfer_retry_allowed(g, clock()), (std::expected<bool, std::string>(std::unexpected(message))));
        EXPECT_EQ(record_transfer_failure(g, clock()), (std::expected<void, std::string>(std::unexpected(message))));
        EXPECT_EQ(stored(), std::optional<std::string>(value)) << "nothing written after an error";
    }
    // Clearing does not read the record, so it works on a damaged one and is the way back to an
    // open gate.
    ASSERT_TRUE(clear_transfer_failure(g));
    EXPECT_EQ(transfer_retry_allowed(g, clock()), kOpen);
}

// The gate's functions report plain strings, so a store error arrives as its display text.
// Clearing fails here too, as it needs the store even though it needs no readable record.
TEST_F(RetryGate, StoreErrorsComeBackAsTheirDisplayText) {
    const auto g = gate({5, 0});
    store().poison();
    const std::string locked = "db verrouillée";
    EXPECT_EQ(load_transfer_failure(g).error(), locked);
    EXPECT_EQ(transfer_retry_allowed(g, clock()).error(), locked);
    EXPECT_EQ(record_transfer_failure(g, clock()).error(), locked);
    EXPECT_EQ(clear_transfer_failure(g).error(), locked);
}

TEST(FailureJson, WrittenFormIsCompactInFieldOrderWithStandardEscapes) {
    const std::vector<std::pair<Failure, std::string>> cases = {
        {{"fp", 1, 1'700'000'060}, R"({"fingerprint":"fp","attempts":1,"next_try":1700000060})"},
        {{"", 4'294'967'295u, -5}, R"({"fingerprint":"","attempts":4294967295,"next_try":-5})"},
        {{"a\"b\\c\nd\te\x01/é", 3, 0}, R"({"fingerprint":"a\"b\\c\nd\te\u0001/é","attempts":3,"next_try":0})"},
    };
    for (const auto& [failure, text] : cases) {
        EXPECT_EQ(serialize_failure(failure), text);
        EXPECT_EQ(parse_failure(text), (std::expected<Failure, std::string>(failure))) << text;
    }
}

TEST(FailureJson, ReaderAcceptsEveryStandardForm) {
    const Failure expected{"fp", 7, -42};
    const std::vector<std::string> accepted = {
        R"({"next_try":-42,"attempts":7,"fingerprint":"fp"})",
        " \t\r\n{ \"fingerprint\" : \"fp\" , \"attempts\" : 7 , \"next_try\" : -42 } \n",
        R"({"extra":{"nested":[1,2.5e3,null,true,"x"]},"fingerprint":"fp","attempts":7,"next_try":-42,"z":false})",
        R"(["fp",7,-42])",
        R"({"fingerprint":"\u0066\u0070","attempts":7,"next_try":-42})",
    };
    for (const auto& text : accepted) {
        EXPECT_EQ(parse_failure(text), (std::expected<Failure, std::string>(expected))) << text;
    }
    EXPECT_EQ(parse_failure(R"({"fingerprint":"\ud83d\ude00","attempts":0,"next_try":9223372036854775807})"),
              (std::expected<Failure, std::string>(Failure{"😀", 0, std::numeric_limits<std::int64_t>::max()})));
    EXPECT_EQ(parse_failure(R"(["x",1,-9223372036854775808])"),
              (std::expected<Failure, std::string>(Failure{"x", 1, std::numeric_limits<std::int64_t>::min()})));
}

TEST(FailureJson, ReaderRefusalsNameTheFaultAndItsPosition) {
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"fingerprint":"fp","attempts":1})", "missing field `next_try` at line 1 column 33"},
        {R"({"fingerprint":"fp","attempts":1,"attempts":2,"next_try":0})", "duplicate field `attempts`"},
        {R"({"fingerprint":1,"attempts":1,"next_try":0})", "invalid type: integer `1`, expected a string"},
        {R"({"fingerprint":"fp","attempts":"1","next_try":0})", "invalid type: string \"1\", expected u32"},
        {R"({"fingerprint":"fp","attempts":-1,"next_try":0})", "invalid value: integer `-1`, expected u32"},
        {R"({"fingerprint":"fp","attempts":4294967296,"next_try":0})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"fingerprint":"fp","attempts":1.5,"next_try":0})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"fingerprint":"fp","attempts":1,"next_try":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"fingerprint":"fp","attempts":1,"next_try":null})", "invalid type: null, expected i64"},
        {R"(["fp",1])", "invalid length 2, expected struct Failure with 3 elements at line 1 column 8"},
        {R"(["fp",1,2,3])", "invalid length 4, expected struct Failure with 3 elements at line 1 column 12"},
        {"[]", "invalid length 0, expected struct Failure with 3 elements at line 1 column 2"},
        {"42", "invalid type: integer `42`, expected struct Failure at line 1 column 2"},
        {R"({"fingerprint":"fp","attempts":1,"next_try":0}x)", "trailing characters at line 1 column 47"},
        {R"({"fingerprint":"fp","attempts":1,"next_try":0)", "EOF while parsing an object at line 1 column 45"},
        {"{\"fingerprint\":\"fp\n\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"{\"fingerprint\":\"fp\",\n\"attempts\":x}", "expected value at line 2 column 12"},
        {R"({"fingerprint":"fp",})", "trailing comma"},
        {"\xEF\xBB\xBF[\"fp\",1,2]", "expected value at line 1 column 1"},
    };
    for (const auto& [text, message] : refused) {
        auto parsed = parse_failure(text);
        ASSERT_FALSE(parsed) << text;
        // Some entries leave out the position, so only the start is compared here; the next check
        // makes sure that a position is given at all.
        EXPECT_TRUE(parsed.error().starts_with(message)) << text << " -> " << parsed.error();
        EXPECT_NE(parsed.error().find(" at line "), std::string::npos) << parsed.error();
    }
}

}  // namespace
}  // namespace zorvik::sync
