#include "api/http.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvik::api {
namespace {

using LineKind = HeaderLine::Kind;

TEST(ReadHeaderLine, TellsStatusEndFieldAndOtherLinesApart) {
    struct Case {
        std::string line;
        HeaderLine expected;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n", {LineKind::Status, 200, {}}},
        {"HTTP/2 302\r\n", {LineKind::Status, 302, {}}},
        {"HTTP/1.1 100 Continue\n", {LineKind::Status, 100, {}}},
        // Only three digits make a status: a longer run is no code at all (and no overflow).
        {"HTTP/1.1 2000 OK\r\n", {LineKind::Status, 0, {}}},
        {"HTTP/1.1 99999999999999999999 OK\r\n", {LineKind::Status, 0, {}}},
        {"HTTP/1.1 20\r\n", {LineKind::Status, 0, {}}},
        {"HTTP/1.1\r\n", {LineKind::Status, 0, {}}},
        {"\r\n", {LineKind::End, 0, {}}},
        {"\n", {LineKind::End, 0, {}}},
        {"Content-Range: bytes 0-1/2\r\n", {LineKind::Field, 0, {"Content-Range", "bytes 0-1/2"}}},
        {"location: \t https://example.com/a \t\r\n",
         {LineKind::Field, 0, {"location", "https://example.com/a"}}},
        {"X-Empty:\r\n", {LineKind::Field, 0, {"X-Empty", ""}}},
        {"Time: 12:30\r\n", {LineKind::Field, 0, {"Time", "12:30"}}},
        {"no colon here\r\n", {LineKind::Other, 0, {}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_header_line(c.line), c.expected) << c.line;
    }
}

}  // namespace
}  // namespace zorvik::api
