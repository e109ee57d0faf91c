// The reply checks of a ranged download: the Content-Range grammar and what a 206 must announce.

#include "api/download.hpp"

#include <gtest/gtest.h>

namespace zorvik::api {
namespace {

TEST(ContentRange, ReadsTheThreeNumbers) {
    EXPECT_EQ(parse_content_range("bytes 4-9/10"), (ContentRange{4, 9, 10}));
    EXPECT_EQ(parse_content_range("bytes +4-+9/+10"), (ContentRange{4, 9, 10}));
    EXPECT_EQ(parse_content_range("bytes 0-18446744073709551614/18446744073709551615"),
              (ContentRange{0, 18446744073709551614ull, 18446744073709551615ull}));
}

TEST(ContentRange, AnythingElseIsInvalid) {
    for (const char* text : {"", "bytes */10", "bytes 0-9/*", "Bytes 0-9/10", "bytes  0-9/10", "bytes 0 - 9/10",
                             "bytes 0-9 /10", "bytes 0-9", "bytes 09/10", "bytes -9/10", "bytes 0-/10", "bytes +-9/10",
                             "bytes 0-9/18446744073709551616", "bytes 5-4/10", "bytes 0-10/10", "bytes 0-9/10\x01",
                             "bytes 0-9/1\xC3\xA9" "0", "octets 0-9/10"}) {
        EXPECT_EQ(parse_content_range(std::string_view(text)), std::unexpected(invalid_content_range())) << text;
    }
    EXPECT_EQ(parse_content_range(std::nullopt), std::unexpected(invalid_content_range()));
}

TEST(PartialReply, MustContinueAtTheOffsetAndRunToTheEnd) {
    const auto incoherent = std::unexpected(ApiError::protocol("Content-Range incohérent"));
    EXPECT_TRUE(check_partial_reply("bytes 4-9/10", 6, 4, 10));
    EXPECT_TRUE(check_partial_reply("bytes 4-9/10", std::nullopt, 4, 10));
    EXPECT_EQ(check_partial_reply("bytes 3-9/10", 7, 4, 10), incoherent);   // another start
    EXPECT_EQ(check_partial_reply("bytes 4-8/10", 5, 4, 10), incoherent);   // stops short
    EXPECT_EQ(check_partial_reply("bytes 4-10/11", 7, 4, 10), incoherent);  // another file size
    EXPECT_EQ(check_partial_reply("bytes 4-9/10", 5, 4, 10),
              std::unexpected(ApiError::protocol("Content-Length ne correspond pas au range")));
    EXPECT_EQ(check_partial_reply("bytes */10", 0, 4, 10), std::unexpected(invalid_content_range()));
}

TEST(DownloadRequest, PathAndRange) {
    EXPECT_EQ(download_path("f-1"), "/api/v1/drive/files/f-1/stream/");
    // An id stays one segment of the path.
    EXPECT_EQ(download_path("../x?y"), "/api/v1/drive/files/%2E%2E%2Fx%3Fy/stream/");
    EXPECT_EQ(range_header(4096), "bytes=4096-");
}

}  // namespace
}  // namespace zorvik::api
