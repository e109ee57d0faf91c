// The text pool once its blocks are huge-page sized: texts never move and all stay readable.

#include "sync/model/text_pool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik::sync {
namespace {

TEST(TextPool, KeepsEveryTextAcrossHugePageBlocksAndLargeTexts) {
    TextPool pool;
    std::vector<std::string_view> stored;
    std::vector<std::string> expected;
    std::size_t total = 0;
    for (std::size_t i = 0; total < 4 * kHugePageSize; ++i) {
        // Now and then a text larger than a quarter of any block, which gets a block of its own.
        std::string text = i % 5000 == 4999 ? std::string(kHugePageSize + i % 7, static_cast<char>('a' + i % 26))
                                            : "dossier/" + std::to_string(i) + "/fichier.txt";
        total += text.size();
        stored.push_back(pool.store(text));
        expected.push_back(std::move(text));
    }
    EXPECT_GE(pool.capacity_bytes(), total);
    TextPool moved = std::move(pool);
    for (std::size_t i = 0; i < stored.size(); ++i) ASSERT_EQ(stored[i], expected[i]) << i;
}

}  // namespace
}  // namespace zorvik::sync
