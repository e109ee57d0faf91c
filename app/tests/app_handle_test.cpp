#include "app/app_handle.hpp"

#include <gtest/gtest.h>

namespace zorvik::app {
namespace {

// Only a scheme that nothing handles is tried here: a real address would start a browser.
TEST(DefaultHandler, AnAddressNothingHandlesIsAnErrorWithGiosText) {
    auto opened = open_with_default_handler("zorvik-essai-sans-gestionnaire:rien");
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().empty());
}

}  // namespace
}  // namespace zorvik::app
