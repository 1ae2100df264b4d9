// The day numbering of 2000 to 2009 and the week ends.
#include "common/dates.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/time_zone.h"

namespace gr {
namespace {

// Checks the day numbering in both directions, on chosen dates and then over the whole range, and
// the week ends in a fixed time zone. dayOf fills in just the year and the day of the year, which
// are the two fields getDay reads.
struct tm dayOf(int year, int yday) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_yday = yday;
    return t;
}

// 2004 starts at 366 + 3 * 365 = 1461, as 2000 is a leap year. Years outside the range give 0, the
// same number as 1 January 2000.
TEST(GetDay, CountsFromTheFirstOf2000) {
    struct Case {
        int year, yday;
        int expected;
    } cases[] = {{2000, 0, 0},      {2000, 365, 365}, {2001, 0, 366}, {2004, 0, 1461},
                 {2009, 364, 3652}, {1999, 10, 0},    {2010, 0, 0}};
    for (const Case& c : cases) {
        struct tm t = dayOf(c.year, c.yday);
        EXPECT_EQ(getDay(&t), c.expected) << c.year << "/" << c.yday;
    }
}

TEST(GetDate, TurnsDayNumbersBackIntoDates) {
    struct Case {
        int day, year, mon, mday;
    } cases[] = {{0, 2000, 0, 1},   {59, 2000, 1, 29},      {365, 2000, 11, 31},
                 {366, 2001, 0, 1}, {366 + 59, 2001, 2, 1}, {3652, 2009, 11, 31}};
    for (const Case& c : cases) {
        struct tm* t = getDate(static_cast<uint16_t>(c.day));
        EXPECT_EQ(t->tm_year + 1900, c.year) << c.day;
        EXPECT_EQ(t->tm_mon, c.mon) << c.day;
        EXPECT_EQ(t->tm_mday, c.mday) << c.day;
        EXPECT_EQ(t->tm_hour, 0);
    }
    // Round trip over the whole range.
    for (int day = 0; day <= 3652; ++day) {
        struct tm* t = getDate(static_cast<uint16_t>(day));
        // The record is static and the next getDate overwrites it.
        struct tm copy = *t;
        ASSERT_EQ(getDay(&copy), day);
    }
}

// Week 53 runs past the year: day 370 less the 334 days before December leaves 36, which is capped
// at 31, and mktime turns 32 December into 1 January 2004.
TEST(GetTimeByWeek, SeventhDayOfTheWeekAtLocalMidnight) {
    testing::ScopedTimeZone moscow("MSK-3");
    struct Case {
        int week, year, mon, mday;
    } cases[] = {{1, 2003, 0, 7}, {52, 2003, 11, 30}, {53, 2004, 0, 1}};
    for (const Case& c : cases) {
        time_t t = getTimeByWeek(2003, static_cast<uint16_t>(c.week));
        struct tm local;
        localtime_r(&t, &local);
        EXPECT_EQ(local.tm_year + 1900, c.year) << c.week;
        EXPECT_EQ(local.tm_mon, c.mon) << c.week;
        EXPECT_EQ(local.tm_mday, c.mday) << c.week;
        EXPECT_EQ(local.tm_hour, 0);
        EXPECT_EQ(local.tm_min, 0);
    }
}

}  // namespace
}  // namespace gr
