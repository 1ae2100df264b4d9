// Calendar days: the one text form read strictly, real dates only, and the
// local day of a time.
#include "common/calendar_days.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace gr {
namespace {

TEST(ParseDay, ReadsOnlyTheTenByteFormOfARealDate) {
    struct Case {
        std::string text;
        int32_t day;  // 0: refused
    } cases[] = {
        {"2026-12-30", 20261230},
        {"2024-02-29", 20240229},  // a leap year
        {"2000-02-29", 20000229},  // divisible by 400: leap
        {"1970-01-01", 19700101},
        {"9999-12-31", 99991231},
        {"2023-02-29", 0},  // not a leap year
        {"2100-02-29", 0},  // divisible by 100 only: not a leap year
        {"2026-02-30", 0},
        {"2026-04-31", 0},
        {"2026-13-01", 0},
        {"2026-00-10", 0},
        {"2026-01-00", 0},
        {"1969-12-31", 0},  // before the clock's start
        {"2026-1-01", 0},
        {"20261230", 0},
        {"2026/12/30", 0},
        {"+026-12-30", 0},
        {" 026-12-30", 0},
        {"2026-12-3 ", 0},
        {"2026-12-30x", 0},
        {"2026-1a-30", 0},
        {"", 0},
        {std::string("2026-12-30", 9) + '\0', 0},
    };
    for (const Case& c : cases) {
        int32_t day = -1;
        EXPECT_EQ(parseDay(c.text, &day), c.day != 0) << c.text;
        EXPECT_EQ(day, c.day ? c.day : -1) << c.text << ": a refusal leaves the day alone";
    }
}

TEST(DayText, WritesWhatParseDayReads) {
    for (int32_t day : {20260105, 19700101, 20240229, 99991231}) {
        int32_t back = 0;
        ASSERT_TRUE(parseDay(dayText(day), &back)) << dayText(day);
        EXPECT_EQ(back, day);
    }
    EXPECT_EQ(dayText(20260105), "2026-01-05");
}

TEST(IsCalendarDay, AcceptsTheDaysOfTheMonthsOnly) {
    struct Case {
        int32_t day;
        bool real;
    } cases[] = {{20260131, true}, {20260132, false}, {20260228, true}, {20260229, false},
                 {20280229, true}, {20261131, false}, {20261231, true}, {20261301, false},
                 {19700101, true}, {19691231, false}, {0, false},       {100000101, false}};
    for (const Case& c : cases) EXPECT_EQ(isCalendarDay(c.day), c.real) << c.day;
}

// The local day follows the zone: the same moment is one day in UTC and the
// next three hours east of it.
TEST(DayOf, IsTheDayOfTheLocalZone) {
    const char* old = getenv("TZ");
    const std::string saved = old ? old : "";
    struct Case {
        const char* zone;
        time_t t;
        int32_t day;
    } cases[] = {{"UTC0", 0, 19700101},          {"UTC0", 86399, 19700101},
                 {"UTC0", 86400, 19700102},      {"MSK-3", 21 * 3600 - 1, 19700101},
                 {"MSK-3", 21 * 3600, 19700102}, {"UTC0", 1798588800, 20261230}};
    for (const Case& c : cases) {
        setenv("TZ", c.zone, 1);
        tzset();
        EXPECT_EQ(dayOf(c.t), c.day) << c.zone << " " << c.t;
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace gr
