#include "api/callback_server.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorvik::api {
namespace {

TEST(ParseRequestLine, TakesMethodAndOriginFormTarget) {
    struct Case {
        std::string head;
        std::optional<RequestLine> expected;
    };
    const Case cases[] = {
        {"GET /callback?state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         RequestLine{"GET", "/callback?state=s"}},
        {"POST / HTTP/1.0\r\n\r\n", RequestLine{"POST", "/"}},
        {"GET http://127.0.0.1/callback HTTP/1.1\r\n\r\n", std::nullopt},
        {"GET  /callback HTTP/1.1\r\n\r\n", std::nullopt},
        {" /callback HTTP/1.1\r\n\r\n", std::nullopt},
        {"GET /callback FTP/1.1\r\n\r\n", std::nullopt},
        {"GET /callback\r\n\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_request_line(c.head), c.expected) << c.head;
    }
}

TEST(ReadCallbackTarget, DecodesTheQueryOfTheCallbackPathOnly) {
    using Kind = CallbackTarget::Kind;
    struct Case {
        std::string target;
        CallbackTarget expected;
    };
    const Case cases[] = {
        {"/callback?state=S&code=C", {Kind::Callback, "S", std::nullopt, "C"}},
        {"/callback", {Kind::Callback, std::nullopt, std::nullopt, std::nullopt}},
        {"/callback?state=S&code=C&state=T", {Kind::Callback, "T", std::nullopt, "C"}},
        {"/callback?state=S&error=access_denied&code=C", {Kind::Callback, "S", "access_denied", "C"}},
        {"/callback?code=a+b%2Fc&state", {Kind::Callback, "", std::nullopt, "a b/c"}},
        {"/callback?code=%zz&code", {Kind::Callback, std::nullopt, std::nullopt, ""}},
        {"/callback#state=S", {Kind::Callback, std::nullopt, std::nullopt, std::nullopt}},
        {"/callback/", {Kind::OtherPath, std::nullopt, std::nullopt, std::nullopt}},
        {"/favicon.ico", {Kind::OtherPath, std::nullopt, std::nullopt, std::nullopt}},
        {"/%63allback", {Kind::OtherPath, std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_callback_target(c.target), c.expected) << c.target;
    }
}

}  // namespace
}  // namespace zorvik::api
