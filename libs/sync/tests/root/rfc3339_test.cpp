// RFC 3339 text: the fewest fraction digits written, any offset read, other forms refused.

#include "sync/root/rfc3339.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace zorvik::sync {
namespace {

TEST(Rfc3339, WritesAsFewFractionDigitsAsNeeded) {
    using namespace std::chrono;
    const auto base = sys_days{2025y / 3 / 7} + 9h + 5min + 4s;
    // Digits come in groups of three, so 120ms is written as .120 and not .12, 1500us needs six
    // digits and 7ns all nine. Zero writes no point at all.
    const std::pair<nanoseconds, const char*> cases[] = {
        {0ns, "2025-03-07T09:05:04+00:00"},
        {120ms, "2025-03-07T09:05:04.120+00:00"},
        {1500us, "2025-03-07T09:05:04.001500+00:00"},
        {7ns, "2025-03-07T09:05:04.000000007+00:00"},
    };
    for (auto [fraction, text] : cases) {
        EXPECT_EQ(rfc3339_utc(base + fraction), text);
        EXPECT_EQ(parse_rfc3339(text), base + fraction) << text;
    }
}

TEST(Rfc3339, ReadsAnyOffsetAndRefusesOtherForms) {
    using namespace std::chrono;
    const auto utc = sys_days{2025y / 3 / 7} + 9h;
    // All four name 09:00 UTC: 11:30 less 02:30, and 04:00 plus 05:00. Lower-case t and z and a
    // space as separator are read too.
    for (const char* text : {"2025-03-07T09:00:00Z", "2025-03-07t09:00:00z", "2025-03-07 11:30:00+02:30",
                             "2025-03-07T04:00:00.000-05:00"}) {
        EXPECT_EQ(parse_rfc3339(text), utc) << text;
    }
    // Refused here, among others: no offset, 30 February, hour 24, a point without digits, an
    // offset without its colon, a trailing space.
    for (const char* text :
         {"", "2025-03-07", "2025-03-07T09:00:00", "2025-02-30T09:00:00Z", "2025-03-07T24:00:00Z",
          "2025-03-07T09:00:00.Z", "2025-03-07T09:00:00+0200", "2025-03-07T09:00:00Z ", "demain"}) {
        EXPECT_EQ(parse_rfc3339(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace zorvik::sync
