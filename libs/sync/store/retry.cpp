/*
 * Spaces out the retries of a failed transfer by waiting longer after each failure. The state is a
 * small JSON record in the config table under the gate's key: `record_transfer_failure` raises its
 * count and sets the next allowed time, `transfer_retry_allowed` reads it and
 * `clear_transfer_failure` removes it. A record counts only while its fingerprint equals the
 * gate's. A base delay of zero turns off both the check and the recording.
 */
#include "sync/store/retry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include "api/strict_json.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::sync {

namespace {

namespace sj = api::strict_json;

// The order is part of the contract: `parse_failure` picks the field to fill by its index here.
constexpr std::array<sj::Field, 3> kFailureFields{{
    {"fingerprint", sj::Presence::Required},
    {"attempts", sj::Presence::Required},
    {"next_try", sj::Presence::Required},
}};

// Line (from 1) and column (bytes from the line's start) of a byte offset.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, offset);
    const std::size_t newline = before.rfind('\n');
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    return {1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')), offset - line_start};
}

// A record written as an array longer than three values is refused by its length, like a
// shorter one. Answers that error when `text` is such an array and nothing else is wrong with it.
std::optional<std::string> overlong_array_error(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos || text[first] != '[') return std::nullopt;
    auto reader = sj::Reader::from_text(text);
    std::size_t length = 0;
    auto counted = reader.sequence([&length](sj::Reader& r) {
        ++length;
        return r.skip();
    });
    // Answers nothing if the array is malformed, is followed by other text or has at most three
    // values, and the caller then keeps its first error.
    if (!counted || !reader.finish() || length <= kFailureFields.size()) return std::nullopt;
    const auto [line, column] = line_and_column(text, text.find_last_not_of(" \t\n\r") + 1);
    return fmt::format("invalid length {}, expected struct Failure with {} elements at line {} column {}", length,
                       kFailureFields.size(), line, column);
}

// An overflow gives the largest value, which the caller then cuts to the longest delay. A wrapped
// product could come out as a very short one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
    return out;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        // A sum can overflow only when both numbers have the same sign, so the sign of `b` tells
        // which end was passed.
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

}  // namespace

// Uses the wall clock because `next_try` is stored and must still make sense after a restart,
// which a steady clock does not promise.
std::int64_t system_unix_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string serialize_failure(const Failure& failure) {
    std::string out = "{\"fingerprint\":";
    sj::append_json_string(out, failure.fingerprint);
    // Doubled braces are fmt's way of writing one, so the last three are a placeholder's end and
    // the closing brace of the object.
    out += fmt::format(",\"attempts\":{},\"next_try\":{}}}", failure.attempts, failure.next_try);
    return out;
}

std::expected<Failure, std::string> parse_failure(std::string_view text) {
    Failure failure;
    auto reader = sj::Reader::from_text(text);
    auto read = reader.record("Failure", kFailureFields, [&failure](sj::Reader& r, std::size_t index) {
        switch (index) {
            case 0: return sj::assign(failure.fingerprint, r.string());
            case 1: return sj::assign(failure.attempts, r.integer<std::uint32_t>());
            default: return sj::assign(failure.next_try, r.integer<std::int64_t>());
        }
    });
    if (read) read = reader.finish();
    if (!read) {
        // An array with too many values shows up as text left over after the third. Only then is
        // the input read a second time to count them.
        if (read.error().message == "trailing characters") {
            if (auto overlong = overlong_array_error(text)) return std::unexpected(std::move(*overlong));
        }
        return std::unexpected(read.error().text());
    }
    return failure;
}

std::expected<std::optional<Failure>, std::string> load_transfer_failure(const TransferRetryGate& gate) {
    auto stored = get_config(*gate.store, gate.key);
    if (!stored) return std::unexpected(format_db_error(stored.error()));
    if (!*stored) return std::optional<Failure>();
    auto failure = parse_failure(**stored);
    if (!failure) return std::unexpected(std::move(failure.error()));
    // A record with another fingerprint is treated as no failure, so counting starts again at one.
    // It stays stored until it is overwritten or cleared.
    if (failure->fingerprint != gate.fingerprint) return std::optional<Failure>();
    return std::optional<Failure>(std::move(*failure));
}

std::expected<bool, std::string> transfer_retry_allowed(const TransferRetryGate& gate, const UnixClock& now) {
    if (gate.base_delay.is_zero()) return true;
    auto failure = load_transfer_failure(gate);
    if (!failure) return std::unexpected(std::move(failure.error()));
    if (!*failure) return true;
    // Once the limit is reached the clock no longer matters: the answer stays no until the record
    // is cleared or the fingerprint changes.
    if ((*failure)->attempts >= kTransferRetryMaxAttempts) return false;
    return now() >= (*failure)->next_try;
}

std::expected<void, std::string> record_transfer_failure(const TransferRetryGate& gate, const UnixClock& now) {
    if (gate.base_delay.is_zero()) return {};
    auto failure = load_transfer_failure(gate);
    if (!failure) return std::unexpected(std::move(failure.error()));

    std::uint32_t attempts = 1;
    if (*failure) {
        const std::uint32_t previous = (*failure)->attempts;
        // Stays at the maximum instead of wrapping to 0, which would pass the attempt limit again.
        // `attempts` is thus at least 1 and the subtraction below can't wrap.
        attempts = previous == std::numeric_limits<std::uint32_t>::max() ? previous : previous + 1;
    }
    const std::uint32_t exponent = std::min(attempts - 1, kTransferRetryMaxExponent);
    // The delay doubles with each failure: a base of 30 seconds gives 30, 60, then 120 for
    // attempts 1, 2 and 3, as long as neither the exponent limit nor the longest delay cuts it.
    const std::uint64_t delay =
        std::min(saturating_mul(gate.base_delay.seconds, std::uint64_t{1} << exponent), kTransferRetryMaxDelaySeconds);
    const Failure record{gate.fingerprint, attempts, saturating_add(now(), static_cast<std::int64_t>(delay))};

    if (auto written = set_config(*gate.store, gate.key, serialize_failure(record)); !written) {
        return std::unexpected(format_db_error(written.error()));
    }
    return {};
}

// Does not look at the base delay or the fingerprint, so it also removes a record left from
// another setting or another fingerprint.
std::expected<void, std::string> clear_transfer_failure(const TransferRetryGate& gate) {
    if (auto deleted = delete_config(*gate.store, gate.key); !deleted) {
        return std::unexpected(format_db_error(deleted.error()));
    }
    return {};
}

}  // namespace zorvik::sync
