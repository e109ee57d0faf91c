// The text pool: texts never move and all stay readable, once its blocks are huge-page sized,
// through moves of the pool and once another pool's blocks are taken over.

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

TEST(TextPool, APoolMovedFromStoresInBlocksOfItsOwn) {
    TextPool pool;
    const std::string_view first = pool.store("premier");
    TextPool moved = std::move(pool);
    // Both go on storing: neither may write where the other's texts are.
    const std::string_view from_old = pool.store("ancien");
    const std::string_view from_new = moved.store("nouveau");
    EXPECT_EQ(first, "premier");
    EXPECT_EQ(from_old, "ancien");
    EXPECT_EQ(from_new, "nouveau");
    pool = TextPool();
    EXPECT_EQ(from_new, "nouveau");
    EXPECT_EQ(first, "premier");
}

TEST(TextPool, TextsOfAnAdoptedPoolLiveAsLongAsTheAdopter) {
    TextPool pool;
    const std::string_view own = pool.store("propre");
    std::vector<std::string_view> adopted;
    {
        TextPool other;
        for (int i = 0; i < 1000; ++i) adopted.push_back(other.store("adopté-" + std::to_string(i)));
        pool.adopt(std::move(other));
        // The pool adopted from is empty and stores apart.
        EXPECT_EQ(other.capacity_bytes(), 0u);
        EXPECT_EQ(other.store("à part"), "à part");
    }
    const std::string_view after = pool.store("après");
    EXPECT_EQ(own, "propre");
    EXPECT_EQ(after, "après");
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(adopted[static_cast<std::size_t>(i)], "adopté-" + std::to_string(i));
}

}  // namespace
}  // namespace zorvik::sync
