// The scan's compact content hash: whatever text it is made from, it reads back and compares as
// that text, through copies and moves.

#include "sync/model/local_item.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace zorvik::sync {
namespace {

const std::string kLower = "73ab66a033c267e00b7429bb256f6deb2734ebc4cd4ff5b564a8c9f9b2c8a719";
const std::string kUpper = "73AB66A033C267E00B7429BB256F6DEB2734EBC4CD4FF5B564A8C9F9B2C8A719";

TEST(HashText, EveryTextReadsBackAndComparesAsItself) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"SHA-256 in lowercase hex", kLower},
        {"the same digits in upper case", kUpper},
        {"one digit short", kLower.substr(1)},
        {"one digit more", kLower + "0"},
        {"64 characters, one not hex", kLower.substr(0, 63) + "g"},
        {"a short text", "h-lien"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HashText hash(c.text);
        EXPECT_EQ(hash.text(), c.text);
        EXPECT_EQ(hash, c.text);
        EXPECT_EQ(hash, HashText(c.text));
        const HashText copy = hash;
        EXPECT_EQ(copy, hash);
        HashText assigned("autre");
        assigned = copy;
        EXPECT_EQ(assigned.text(), c.text);
        HashText moved = std::move(assigned);
        EXPECT_EQ(moved.text(), c.text);
        for (const Case& other : cases) {
            if (&other == &c) continue;
            EXPECT_FALSE(hash == other.text) << other.name;
            EXPECT_FALSE(hash == HashText(other.text)) << other.name;
        }
    }
}

TEST(HashText, AnItemsHashComparesWithTheStoresText) {
    LocalItem item{5, 100, false, kLower};
    EXPECT_EQ(item.hash, kLower);
    EXPECT_NE(item.hash, kUpper);
    const std::optional<std::string_view> stored = kLower;
    EXPECT_TRUE(item.hash && *item.hash == *stored);
    LocalItem other = item;
    EXPECT_EQ(other, item);
    other.hash = kLower.substr(0, 63) + "0";
    EXPECT_NE(other, item);
}

}  // namespace
}  // namespace zorvik::sync
