#include "api/form.hpp"

#include <gtest/gtest.h>

namespace zorvik::api {
namespace {

TEST(FormEncoding, KeepsOnlyTheUnreservedBytes) {
    EXPECT_EQ(form_urlencode("AZaz09*-._"), "AZaz09*-._");
    EXPECT_EQ(form_urlencode("a b+c&d=e/f?g#h%i~j"), "a+b%2Bc%26d%3De%2Ff%3Fg%23h%25i%7Ej");
    EXPECT_EQ(form_urlencode("été\n"), "%C3%A9t%C3%A9%0A");
    EXPECT_EQ(form_urlencode(std::string_view("\0\xff", 2)), "%00%FF");
}

TEST(FormEncoding, JoinsPairsInTheOrderGiven) {
    EXPECT_EQ(
        form_urlencode(
            {{"grant_type", "refresh_token"}, {"client_id", "zorvik desktop"}, {"refresh_token", "a=b&c"}}),
        "grant_type=refresh_token&client_id=zorvik+desktop&refresh_token=a%3Db%26c");
    EXPECT_EQ(form_urlencode({{"vide", ""}}), "vide=");
    EXPECT_EQ(form_urlencode({}), "");
}

TEST(Form, DecodesPiecesKeysWithoutValuesAndBadEscapes) {
    const FormPairs expected = {{"a", "1 2"}, {"flag", ""}, {"b", "x=y"}, {"c", "%zz%4"}, {"d", "/"}};
    EXPECT_EQ(form_decode("a=1+2&flag&&b=x=y&c=%zz%4&d=%2f"), expected);
    EXPECT_TRUE(form_decode("").empty());
}

}  // namespace
}  // namespace zorvik::api
