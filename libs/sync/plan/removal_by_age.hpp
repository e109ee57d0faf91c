#pragma once

// What the end of a pass removes by age (the quarantine's old items, the partial downloads that
// nothing wants any more) is judged by one rule: an age counted by the computer's clock, and that
// clock trusted only once it has not read earlier than the store saw for a day.

#include <cstdint>
#include <optional>
#include <string_view>

#include "sync/model/engine.hpp"

namespace zorvik::sync {

// How long the clock may read earlier than the latest time the store noted before its reading
// stands: as long as nothing is removed by age.
inline constexpr std::int64_t kClockBehindHeldMs = 24LL * 60 * 60 * 1000;

// A time in milliseconds since 1970 as the quarantine's names and the store's notes write it:
// decimal digits only; none for any other text, or one beyond 64 bits.
std::optional<std::int64_t> parse_unix_ms(std::string_view text);

// Whether a time `at_ms` is at least `min_age_ms` before `now_ms` (milliseconds since 1970), by the
// computer's clock: one exactly that old is; one dated ahead of `now_ms` never is, until it is due.
bool old_enough(std::int64_t at_ms, std::int64_t now_ms, std::int64_t min_age_ms);

// The computer's clock (the bound's test clock where set), for what the end of a pass removes by
// age; none, and nothing is removed by age, when the store cannot be read, or while the clock reads
// earlier than the latest time the store noted (it went back) for less than kClockBehindHeldMs of
// its own: a clock set right again after it ran ahead keeps removals off for a day at most, then
// its reading stands and the store's note goes back to it. What was dated by the clock that ran
// ahead stays until it is due. The store notes the clock again once it is an hour past its note.
std::optional<std::int64_t> clock_for_removals_by_age(const SyncEngine& engine);

}  // namespace zorvik::sync
