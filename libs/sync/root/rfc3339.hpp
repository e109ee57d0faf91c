#pragma once

// Instants as RFC 3339 text: the upload sessions' expiry, the last successful pass and the
// diagnostic report's date.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::sync {

// RFC 3339 in UTC with the offset "+00:00" and 0, 3, 6 or 9 digits of fraction, as few as the
// instant needs.
std::string rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> instant);
// Reads RFC 3339 with any offset ('T', 't' or a space between date and time; 'Z' or 'z' for UTC).
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_rfc3339(std::string_view text);

}  // namespace zorvik::sync
