// The counter's code tables: screens, colour depths, browsers and systems.
#include "counter/codes.h"

#include <gtest/gtest.h>

namespace gr {
namespace {

TEST(CounterCodes, ScreenAndDepthTables) {
    EXPECT_EQ(resolutionCode(""), 0);
    EXPECT_EQ(resolutionCode("1920x1080"), 14);
    EXPECT_EQ(resolutionCode("1234x567"), 1);
    EXPECT_EQ(resolutionCode("garbage"), 1);
    EXPECT_EQ(depthCode(""), 0);
    EXPECT_EQ(depthCode("24"), 7);
    EXPECT_EQ(depthCode("7"), 1);
    EXPECT_STREQ(resolutionName(resolutionCode("390x844")), "390x844");
    EXPECT_EQ(browserCode("NoSuchBrowser"), 0);
    EXPECT_EQ(osCode("Windows"), 1);
}

}  // namespace
}  // namespace gr
