// The scale of a site's day chart.
#include "stats/stat_chart.h"

#include <gtest/gtest.h>

namespace gr {
namespace {

TEST(DayChart, ScaleIsRoundAndCoversTheTop) {
    const int cases[][2] = {{0, 10},     {10, 10},     {11, 20},
                            {20, 20},    {21, 50},     {51, 100},
                            {999, 1000}, {1001, 2000}, {0x7fffffff, 0x7fffffff}};
    for (const auto& c : cases) EXPECT_EQ(chartScale(c[0]), c[1]) << c[0];
}

}  // namespace
}  // namespace gr
