// RFC 3339 text (see rfc3339.hpp).

#include "sync/root/rfc3339.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace zorvik::sync {

namespace {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// Exactly `count` digits, with no sign or space. The bounds test comes first, so a caller may pass
// a position near or past the end; `out` is untouched on failure.
bool parse_digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
    if (pos + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    out = value;
    return true;
}

}  // namespace

std::string rfc3339_utc(Instant instant) {
    using namespace std::chrono;
    // Rounds towards the past, not towards zero, so the time of day is never negative: 1 ns before
    // 1970 gives 1969-12-31 and 23:59:59.999999999.
    const auto day = floor<days>(instant);
    const year_month_day ymd{day};
    const hh_mm_ss<nanoseconds> time{instant - day};
    const auto nanos = time.subseconds().count();
    std::string fraction;
    if (nanos != 0) {
        // The coarsest unit that loses nothing wins: 500'000'000 gives ".500", while 1'500'000 is
        // no whole number of milliseconds and gives ".001500".
        if (nanos % 1'000'000 == 0) {
            fraction = fmt::format(".{:03}", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            fraction = fmt::format(".{:06}", nanos / 1'000);
        } else {
            fraction = fmt::format(".{:09}", nanos);
        }
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count(), fraction);
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The length test stands before the first indexing: with 19 characters, each fixed position up
    // to the seconds exists.
    if (!parse_digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !parse_digits(text, 5, 2, mo) ||
        text[7] != '-' || !parse_digits(text, 8, 2, d) ||
        (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !parse_digits(text, 11, 2, h) ||
        text[13] != ':' || !parse_digits(text, 14, 2, mi) || text[16] != ':' ||
        !parse_digits(text, 17, 2, s)) {
        return std::nullopt;
    }
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() refuses days the month does not have, such as 30 February. Second 60 passes in any
    // minute.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        // The first digit weighs 100 ms: ".25" adds 200'000'000 and 50'000'000. After nine digits
        // the scale is 0, so further digits are read but add nothing.
        std::int64_t scale = 100'000'000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            nanos += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    // The offset is required: a text ending after its seconds or fraction is refused.
    if (pos >= text.size()) return std::nullopt;
    std::int64_t offset_seconds = 0;
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        int oh = 0, om = 0;
        if (!parse_digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !parse_digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
        offset_seconds = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    // A leap second counts as the last second of its minute.
    const Instant local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{std::min(s, 59)} +
                          nanoseconds{s == 60 ? 999'999'999 : nanos};
    // The offset is how far local time runs ahead of UTC, hence the subtraction: 12:00:00+02:00 is
    // 10:00:00 UTC.
    return local - seconds{offset_seconds};
}

}  // namespace zorvik::sync
