/*
 * Keeps one failure record per gate key in the configuration store, as JSON text, and decides from
 * it whether a transfer may be tried again. record_transfer_failure loads the record, counts one
 * more attempt and stores a next try time that lies further away after each failure, up to a cap.
 * transfer_retry_allowed loads the same record and compares it with the attempt limit and the
 * clock, and clear_transfer_failure deletes it. A record with another fingerprint than the gate's
 * counts as absent. A zero base delay turns checking and recording off, but not clearing.
 */
#include "sync/retry.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "sync/json_reader.hpp"
#include "sync/settings.hpp"

namespace zorvik::sync {

namespace {

constexpr const char* kFailureExpectation = "struct Failure with 3 elements";

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // The cast matters where char is signed: the byte 0xC3 would be negative there,
                // hence below 0x20, and would be escaped.
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// The caller has already seen the opening brace. The fields may come in any order and unknown ones
// are skipped, but a repeated known field is an error.
JsonResult<Failure> read_failure_object(JsonReader& r) {
    r.bump();  // '{'
    std::optional<std::string> fingerprint;
    std::optional<std::uint32_t> attempts;
    std::optional<std::int64_t> next_try;
    // Cleared after a comma, so that a brace right after one is a trailing comma, while "{}" goes
    // on to the missing field errors.
    bool first = true;
    for (;;) {
        char c = r.peek_after_space();
        if (c == '\0') return std::unexpected(r.error("EOF while parsing an object"));
        if (c == '}') {
            if (!first) return std::unexpected(r.peek_error("trailing comma"));
            break;
        }
        if (c != '"') return std::unexpected(r.peek_error("key must be a string"));
        auto key = r.read_string();
        if (!key) return std::unexpected(key.error());
        c = r.peek_after_space();
        if (c == '\0') return std::unexpected(r.error("EOF while parsing an object"));
        if (c != ':') return std::unexpected(r.peek_error("expected `:`"));
        r.bump();

        auto duplicate = [&] { return std::unexpected(r.peek_error(fmt::format("duplicate field `{}`", *key))); };
        if (*key == "fingerprint") {
            if (fingerprint) return duplicate();
            auto v = r.expect_string("a string");
            if (!v) return std::unexpected(v.error());
            fingerprint = std::move(*v);
        } else if (*key == "attempts") {
            if (attempts) return duplicate();
            auto v = r.expect_u32();
            if (!v) return std::unexpected(v.error());
            attempts = *v;
        } else if (*key == "next_try") {
            if (next_try) return duplicate();
            auto v = r.expect_i64();
            if (!v) return std::unexpected(v.error());
            next_try = *v;
        } else if (auto skipped = r.skip_value(); !skipped) {
            return std::unexpected(skipped.error());
        }

        c = r.peek_after_space();
        if (c == ',') {
            r.bump();
            first = false;
            continue;
        }
        // Leaves the loop without consuming the brace, as the checks below rely on it being the
        // next character.
        if (c == '}') break;
        if (c == '\0') return std::unexpected(r.error("EOF while parsing an object"));
        return std::unexpected(r.peek_error("expected `,` or `}`"));
    }
    // The closing brace is still unread: missing fields are reported at it.
    if (!fingerprint) return std::unexpected(r.peek_error("missing field `fingerprint`"));
    if (!attempts) return std::unexpected(r.peek_error("missing field `attempts`"));
    if (!next_try) return std::unexpected(r.peek_error("missing field `next_try`"));
    r.bump();
    return Failure{std::move(*fingerprint), *attempts, *next_try};
}

// The array form gives the fields by position: fingerprint, attempts, next_try.
JsonResult<Failure> read_failure_array(JsonReader& r) {
    r.bump();  // '['
    Failure f;
    // Both the position of the next element and the sign that a closing bracket here follows a
    // comma. With "[]" it is still 0, so that text fails on its length instead.
    std::size_t count = 0;
    for (;;) {
        char c = r.peek_after_space();
        if (c == '\0') return std::unexpected(r.error("EOF while parsing a list"));
        if (c == ']') {
            if (count != 0) return std::unexpected(r.peek_error("trailing comma"));
            break;
        }
        switch (count) {
            case 0: {
                auto v = r.expect_string("a string");
                if (!v) return std::unexpected(v.error());
                f.fingerprint = std::move(*v);
                break;
            }
            case 1: {
                auto v = r.expect_u32();
                if (!v) return std::unexpected(v.error());
                f.attempts = *v;
                break;
            }
            case 2: {
                auto v = r.expect_i64();
                if (!v) return std::unexpected(v.error());
                f.next_try = *v;
                break;
            }
            default:
                // Extra elements are read and counted, so that the error gives the full length:
                // four elements answer "invalid length 4".
                if (auto skipped = r.skip_value(); !skipped) return std::unexpected(skipped.error());
        }
        ++count;
        c = r.peek_after_space();
        if (c == ',') {
            r.bump();
            continue;
        }
        if (c == ']') break;
        if (c == '\0') return std::unexpected(r.error("EOF while parsing a list"));
        return std::unexpected(r.peek_error("expected `,` or `]`"));
    }
    r.bump();
    if (count != 3) {
        return std::unexpected(r.error(fmt::format("invalid length {}, expected {}", count, kFailureExpectation)));
    }
    return f;
}

// Accepts both forms of the record and picks one by the first character after any space.
JsonResult<Failure> read_failure(std::string_view text) {
    JsonReader r(text);
    JsonResult<Failure> f;
    const char c = r.peek_after_space();
    if (c == '{') {
        f = read_failure_object(r);
    } else if (c == '[') {
        f = read_failure_array(r);
    } else {
        auto found = r.describe_unexpected();
        if (!found) return std::unexpected(found.error());
        return std::unexpected(r.error(fmt::format("invalid type: {}, expected struct Failure", *found)));
    }
    if (!f) return f;
    // A complete record followed by more text is refused as a whole.
    if (auto end = r.expect_end(); !end) return std::unexpected(end.error());
    return f;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
    return out;
}

// A sum can overflow only when both operands have the same sign, so the sign of b tells which
// limit was passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

}  // namespace

// Wall clock time rather than a steady clock, because next_try is stored and must keep its meaning
// after a restart.
std::int64_t system_unix_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string serialize_failure(const Failure& failure) {
    std::string out = "{\"fingerprint\":";
    append_json_string(out, failure.fingerprint);
    // In the format string "}}" stands for one brace, so the text ends as in
    // {"fingerprint":"ab","attempts":2,"next_try":100}.
    out += fmt::format(",\"attempts\":{},\"next_try\":{}}}", failure.attempts, failure.next_try);
    return out;
}

std::expected<Failure, std::string> parse_failure(std::string_view text) {
    auto f = read_failure(text);
    if (!f) return std::unexpected(f.error().text());
    return std::move(*f);
}

// Three outcomes: an error text, an empty optional when no record applies to this gate, or the
// record.
std::expected<std::optional<Failure>, std::string> load_transfer_failure(const TransferRetryGate& gate) {
    auto stored = get_config(*gate.store, gate.key);
    if (!stored) return std::unexpected(format_db_error(stored.error()));
    if (!*stored) return std::optional<Failure>();
    // Text that cannot be parsed is an error, not an absent record: checking and recording both
    // fail on it while it stays stored. Clearing does not read it.
    auto failure = parse_failure(**stored);
    if (!failure) return std::unexpected(std::move(failure.error()));
    if (failure->fingerprint != gate.fingerprint) return std::optional<Failure>();
    return std::optional<Failure>(std::move(*failure));
}

std::expected<bool, std::string> transfer_retry_allowed(const TransferRetryGate& gate, const UnixClock& now) {
    if (gate.base_delay.is_zero()) return true;
    auto failure = load_transfer_failure(gate);
    if (!failure) return std::unexpected(std::move(failure.error()));
    if (!*failure) return true;
    // Tested before the clock: once the limit is reached, waiting no longer helps, and only
    // clearing the record or a new fingerprint allows another try.
    if ((*failure)->attempts >= kTransferRetryMaxAttempts) return false;
    // The second equal to next_try is already allowed.
    return now() >= (*failure)->next_try;
}

std::expected<void, std::string> record_transfer_failure(const TransferRetryGate& gate, const UnixClock& now) {
    if (gate.base_delay.is_zero()) return {};
    auto failure = load_transfer_failure(gate);
    if (!failure) return std::unexpected(std::move(failure.error()));

    // Stays 1 when there is no record or it has another fingerprint. The count then starts again
    // and the old record is overwritten.
    std::uint32_t attempts = 1;
    if (*failure) {
        const std::uint32_t previous = (*failure)->attempts;
        // Stays at the maximum instead of wrapping to 0, which would make attempts - 1 below wrap
        // as well.
        attempts = previous == std::numeric_limits<std::uint32_t>::max() ? previous : previous + 1;
    }
    // The first failure gives exponent 0, hence the plain base delay. The upper bound keeps the
    // shift below from growing with the count.
    const std::uint32_t exponent = std::min(attempts - 1, kTransferRetryMaxExponent);
    // With a base of 30 seconds, the third failure gives 30 * 4 = 120 seconds, unless one of the
    // two limits is lower. A product too large for 64 bits saturates and is then cut to the
    // maximum delay, never wrapped to a short one.
    const std::uint64_t delay =
        std::min(saturating_mul(gate.base_delay.seconds, std::uint64_t{1} << exponent), kTransferRetryMaxDelaySeconds);
    const Failure record{gate.fingerprint, attempts, saturating_add(now(), static_cast<std::int64_t>(delay))};

    if (auto written = set_config(*gate.store, gate.key, serialize_failure(record)); !written) {
        return std::unexpected(format_db_error(written.error()));
    }
    return {};
}

// Deletes by key alone, whatever fingerprint the record has and even when the base delay is zero.
std::expected<void, std::string> clear_transfer_failure(const TransferRetryGate& gate) {
    if (auto deleted = delete_config(*gate.store, gate.key); !deleted) {
        return std::unexpected(format_db_error(deleted.error()));
    }
    return {};
}

}  // namespace zorvik::sync
