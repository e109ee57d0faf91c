#include "api/form.hpp"

#include <gtest/gtest.h>

namespace zorvik::api {
namespace {

TEST(Form, EncodesInOrderWithPlusForSpaces) {
    EXPECT_EQ(form_encode({{"scope", "openid profile email"}, {"redirect_uri", "http://127.0.0.1:5/callback"},
                           {"x", "é~*-._"}}),
              "scope=openid+profile+email&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&x=%C3%A9%7E*-._");
}

TEST(Form, DecodesPiecesKeysWithoutValuesAndBadEscapes) {
    const FormPairs expected = {{"a", "1 2"}, {"flag", ""}, {"b", "x=y"}, {"c", "%zz%4"}, {"d", "/"}};
    EXPECT_EQ(form_decode("a=1+2&flag&&b=x=y&c=%zz%4&d=%2f"), expected);
    EXPECT_TRUE(form_decode("").empty());
}

}  // namespace
}  // namespace zorvik::api
