// The scale of a site's day chart, and the numbers its points and table
// carry.
#include "stats/stat_chart.h"

#include <gtest/gtest.h>

#include <string>

#include "common/koi8.h"
#include "render/wording.h"

namespace gr {
namespace {

TEST(DayChart, ScaleIsRoundAndCoversTheTop) {
    const int cases[][2] = {{0, 10},     {10, 10},     {11, 20},
                            {20, 20},    {21, 50},     {51, 100},
                            {999, 1000}, {1001, 2000}, {0x7fffffff, 0x7fffffff}};
    for (const auto& c : cases) EXPECT_EQ(chartScale(c[0]), c[1]) << c[0];
}

TEST(DayChart, PointsAndRowsCarryTheirDaysAndValues) {
    // Two days: a large count (grouped in the title, scale 2,000,000) and a
    // negative one from a damaged entry (written as it is, drawn as zero).
    SiteDay days[2];
    days[0] = {20270102, 1234567, 40, 3, 0};
    days[1] = {20270103, 5, -1, 0, 0};
    char chart[kChartSize];
    drawDayChart(days, 2, chart, sizeof chart);
    const std::string svg = chart;
    for (const std::string& part :
         {std::string("points=\"60,99 620,210\"/>"),
          std::string("<circle cx=\"60\" cy=\"99\" r=\"3\" fill=\"#1a3f8a\" "
                      "data-day=\"2027-01-02\" data-value=\"1234567\"><title>2 ") +
              short_month(0) + ": " + "визитов"_koi + " 1,234,567</title></circle>",
          std::string("<circle cx=\"620\" cy=\"210\" r=\"3\" fill=\"#cc5533\" "
                      "data-day=\"2027-01-03\" data-value=\"-1\"><title>3 ") +
              short_month(0) + ": " + "посетителей"_koi + " -1</title></circle>"})
        EXPECT_NE(svg.find(part), std::string::npos) << part << "\nin\n" << svg;

    char table[kDayTableSize];
    writeDayTable(days, 2, table, sizeof table);
    const std::string rows = table;
    for (const std::string& part :
         {std::string("<tr class=\"alt\"><td>3 ") + month(0) +
              " 2027</td><td class=n>5</td><td class=n>-1</td><td class=n>0</td></tr>\n",
          std::string("<tr><td>2 ") + month(0) +
              " 2027</td><td class=n>1,234,567</td><td class=n>40</td><td class=n>3</td></tr>\n"})
        EXPECT_NE(rows.find(part), std::string::npos) << part << "\nin\n" << rows;
}

}  // namespace
}  // namespace gr
