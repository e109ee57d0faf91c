#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sync/store/store.hpp"

namespace zorvik::sync {

// Per-item back-off of failed transfers, kept as JSON under a "transfer_retry:" key of the
// context store's settings.

inline constexpr std::string_view kTransferRetryPrefix = "transfer_retry:";
// After this many failures in a row for one fingerprint the gate stays closed.
inline constexpr std::uint32_t kTransferRetryMaxAttempts = 20;
// The delay doubles at most this many times.
inline constexpr std::uint32_t kTransferRetryMaxExponent = 16;
inline constexpr std::uint64_t kTransferRetryMaxDelaySeconds = 3600;

// A duration as whole seconds and nanoseconds.
struct RetryDelay {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;

    bool is_zero() const { return seconds == 0 && nanos == 0; }
    bool operator==(const RetryDelay&) const = default;
};

// What file transfers hand to the operations below for one action.
struct TransferRetryGate {
    std::string key;          // begins with "transfer_retry:"
    std::string fingerprint;  // the item's present state; a record counts only for the same one
    RetryDelay base_delay;    // zero switches the back-off off
    StorePtr store;
};

// The stored record.
struct Failure {
    std::string fingerprint;
    std::uint32_t attempts = 0;
    std::int64_t next_try = 0;  // Unix seconds before which no new attempt is made

    bool operator==(const Failure&) const = default;
};

// "Now" in whole Unix seconds (UTC); tests replace it.
using UnixClock = std::function<std::int64_t()>;
std::int64_t system_unix_seconds();

// Compact JSON: {"fingerprint":…,"attempts":…,"next_try":…} in that order, no white space.
std::string serialize_failure(const Failure& failure);
// Reads a stored record: an object (keys in any order, other keys ignored) or an array of the
// three values. Errors read "{message} at line {line} column {column}".
std::expected<Failure, std::string> parse_failure(std::string_view text);

// The stored record when its fingerprint is the gate's, else nothing. Errors are display texts.
std::expected<std::optional<Failure>, std::string> load_transfer_failure(const TransferRetryGate& gate);
// Whether the transfer may be attempted now.
std::expected<bool, std::string> transfer_retry_allowed(const TransferRetryGate& gate,
                                                        const UnixClock& now = system_unix_seconds);
// Records one more failure and the time before which the transfer waits.
std::expected<void, std::string> record_transfer_failure(const TransferRetryGate& gate,
                                                         const UnixClock& now = system_unix_seconds);
// Deletes the record (also when the back-off is off).
std::expected<void, std::string> clear_transfer_failure(const TransferRetryGate& gate);

}  // namespace zorvik::sync
