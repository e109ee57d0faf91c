// Version texts and their precedence: the order in which updates are offered.

#include "app/updates/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik::app {
namespace {

// Callers pass only texts that parse_semver accepts: EXPECT_TRUE records a failure without
// returning, so the comparison is reached either way.
std::strong_ordering order(const std::string& a, const std::string& b) {
    const auto va = parse_semver(a);
    const auto vb = parse_semver(b);
    EXPECT_TRUE(va) << a;
    EXPECT_TRUE(vb) << b;
    return compare_precedence(*va, *vb);
}

TEST(SemVer, PrecedenceFollowsTheStandardOrder) {
    // Each version is lower than the next one.
    const std::vector<std::string> ascending = {
        "0.1.0-alpha",
        "0.1.0-alpha.1",
        "0.1.0-alpha.beta",
        "0.1.0-beta",
        "0.1.0-beta.2",
        "0.1.0-beta.5",
        "0.1.0-beta.6",
        "0.1.0-beta.11",
        "0.1.0-rc.1",
        "0.1.0",
        "0.1.1",
        "0.2.0",
        "0.10.0",
        "1.0.0-0",
        "1.0.0",
        "18446744073709551615.0.0",
    };
    // Only neighbours are compared, 15 pairs for the 16 versions, so a new entry must go in at its
    // exact rank. For instance beta.6 stands before beta.11, which a comparison as text would
    // reverse.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_EQ(order(ascending[i], ascending[i + 1]), std::strong_ordering::less)
            << ascending[i] << " < " << ascending[i + 1];
        // The swapped pair catches a comparison that answers less whatever it is given.
        EXPECT_EQ(order(ascending[i + 1], ascending[i]), std::strong_ordering::greater)
            << ascending[i + 1] << " > " << ascending[i];
    }
    // Numeric pre-release identifiers compare by value however long, and before letters.
    EXPECT_EQ(order("1.0.0-99999999999999999999", "1.0.0-100000000000000000000"), std::strong_ordering::less);
    EXPECT_EQ(order("1.0.0-999", "1.0.0-a"), std::strong_ordering::less);
    // Build metadata never changes the order.
    EXPECT_EQ(order("0.1.0-beta.6+build.7", "0.1.0-beta.6+other"), std::strong_ordering::equal);
}

TEST(SemVer, PartsAreRead) {
    const auto v = parse_semver("0.1.0-beta.5+exp.sha.5114f85");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 0u);
    EXPECT_EQ(v->minor, 1u);
    EXPECT_EQ(v->patch, 0u);
    // The pre-release is split at its dots and a numeric identifier stays text, while the build
    // metadata below keeps its dots in one string.
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"beta", "5"}));
    EXPECT_EQ(v->build, "exp.sha.5114f85");
}

TEST(SemVer, TextsThatAreNotVersionsAreRefused) {
    // 18446744073709551616 is one more than the largest major accepted in the ascending list, so
    // it must be refused rather than wrap to 0.
    for (const char* text : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0-beta..1",
                             "1.0.0-01", "1.0.0+", "1.0.0+a..b", "v1.0.0", "1.0.0 ", "1.0.0-bêta",
                             "1.0.0-a/b", "../1.0.0", "18446744073709551616.0.0", "-1.0.0", "1.0.0-a_b"}) {
        // The quotes make the empty text and the trailing space of "1.0.0 " visible in a failure
        // message.
        EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace zorvik::app
