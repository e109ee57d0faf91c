/*
 * Checks that sync_feed_path adds an optional position and cursor to a fixed address, the position
 * first.
 */
#include "api/sync_feed.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace zorvik::api {
namespace {

TEST(SyncFeedPath, PositionAndCursorAreFormEncoded) {
    struct Case {
        std::optional<std::string_view> position;
        std::optional<std::string_view> cursor;
        std::string path;
    };
    // A space becomes "+", so a real plus must turn into "%2B": "a b+c" gives "a+b%2Bc". A nullopt
    // leaves its parameter out.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "/api/v1/drive/sync/?protocol=2&limit=500"},
        {"a b+c", std::nullopt, "/api/v1/drive/sync/?protocol=2&limit=500&modified_since=a+b%2Bc"},
        {std::nullopt, "c/1=&", "/api/v1/drive/sync/?protocol=2&limit=500&cursor=c%2F1%3D%26"},
        {"2026-01-02T03:04:05Z", "x*-._y",
         "/api/v1/drive/sync/?protocol=2&limit=500&modified_since=2026-01-02T03%3A04%3A05Z&cursor=x*-._y"},
    };
    for (const Case& c : cases) EXPECT_EQ(sync_feed_path(c.position, c.cursor), c.path);
}

}  // namespace
}  // namespace zorvik::api
