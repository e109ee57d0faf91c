// The age rule and the clock of what the end of a pass removes by age (see removal_by_age.hpp).

#include "sync/plan/removal_by_age.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "sync/plan/plan.hpp"
#include "sync/plan/quarantine.hpp"
#include "sync/store/settings.hpp"

namespace zorvik::sync {

namespace {

// The store's note of the latest time the computer's clock read at the end of a pass, in
// milliseconds since 1970, noted again once the clock has gone an hour past it.
constexpr std::string_view kClockSeenKey = "quarantine_clock_seen_at";
constexpr std::int64_t kClockNoteEveryMs = 60LL * 60 * 1000;
// The first time the clock read earlier than that note, while it still does.
constexpr std::string_view kClockBehindKey = "quarantine_clock_behind_since";

std::optional<std::int64_t> stored_ms(const DbResult<std::optional<std::string>>& value) {
    return value && *value ? parse_unix_ms(**value) : std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parse_unix_ms(std::string_view text) {
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return ms;
}

bool old_enough(std::int64_t at_ms, std::int64_t now_ms, std::int64_t min_age_ms) {
    return at_ms <= now_ms && now_ms - at_ms >= min_age_ms;
}

std::optional<std::int64_t> clock_for_removals_by_age(const SyncEngine& engine) {
    const std::int64_t now = engine.quarantine_bound.now_ms.value_or(unix_millis_now());
    if (!engine.store) return now;
    SyncStore& store = *engine.store;
    const auto seen = get_config(store, kClockSeenKey);
    if (!seen) return std::nullopt;
    const auto seen_ms = stored_ms(seen);
    const auto behind = get_config(store, kClockBehindKey);
    if (!behind) return std::nullopt;
    const auto behind_ms = stored_ms(behind);
    if (seen_ms && now < *seen_ms) {
        // Behind since an earlier reading of this clock: held for a day of it, then trusted.
        if (behind_ms && *behind_ms <= now && now - *behind_ms >= kClockBehindHeldMs) {
            engine_log()->info(
                "horloge en arrière de l’heure déjà vue depuis un jour ({} < {} ms) : son heure "
                "est reprise",
                now, *seen_ms);
            (void)set_config(store, kClockSeenKey, std::to_string(now));
            (void)delete_config(store, kClockBehindKey);
            return now;
        }
        if (!behind_ms || *behind_ms > now) (void)set_config(store, kClockBehindKey, std::to_string(now));
        engine_log()->debug(
            "horloge en arrière de l’heure déjà vue ({} < {} ms) : rien n’est retiré par l’âge", now,
            *seen_ms);
        return std::nullopt;
    }
    if (*behind) (void)delete_config(store, kClockBehindKey);
    if (!seen_ms || now - *seen_ms >= kClockNoteEveryMs)
        (void)set_config(store, kClockSeenKey, std::to_string(now));
    return now;
}

}  // namespace zorvik::sync
