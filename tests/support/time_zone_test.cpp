// The time-zone guard: inside it the C library's local time follows the
// zone it set, and afterwards both TZ and the local time are as before,
// whether TZ was set or unset, also when guards nest.
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace gr::testing {
namespace {

// The local hour at the epoch.
int localHourAtEpoch() {
    const time_t epoch = 0;
    struct tm t = {};
    localtime_r(&epoch, &t);
    return t.tm_hour;
}

TEST(ScopedTimeZone, LocalTimeFollowsItAndComesBackAfterwards) {
    const char* start = getenv("TZ");
    const std::string startZone = start ? start : "";
    const bool hadStart = start != nullptr;
    const char* const before[] = {"UTC0", nullptr, "MSK-3"};
    for (const char* zone : before) {
        SCOPED_TRACE(zone ? zone : "(unset)");
        if (zone)
            setenv("TZ", zone, 1);
        else
            unsetenv("TZ");
        tzset();
        const int hour = localHourAtEpoch();
        {
            ScopedTimeZone outer("EST5");
            EXPECT_EQ(localHourAtEpoch(), 19);
            {
                ScopedTimeZone inner("JST-9");
                EXPECT_EQ(localHourAtEpoch(), 9);
            }
            EXPECT_STREQ(getenv("TZ"), "EST5");
            EXPECT_EQ(localHourAtEpoch(), 19);
        }
        const char* after = getenv("TZ");
        EXPECT_EQ(after != nullptr, zone != nullptr);
        if (zone && after) {
            EXPECT_STREQ(after, zone);
        }
        EXPECT_EQ(localHourAtEpoch(), hour);
    }
    if (hadStart)
        setenv("TZ", startZone.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace gr::testing
