// Monthly totals: a day is added once, 24 months are kept, and the day and
// detail files past the days kept are removed while journals stay.
#include "stats/month_totals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/support/time_zone.h"

namespace gr {
namespace {

using testing::ScratchDir;

// Runs the month totals and the removal of old files against real files in a scratch directory.
// The first test adds days out of order and twice, then damages the file; the second walks through
// 26 months to see which files remain; the third checks which names in the days directory survive.
// Each builds its own directory, so the tests share no state.
TEST(MonthTotals, ADayIsAddedOnce) {
    ScratchDir dir;
    std::vector<DayCounts> day(kMaxSites, DayCounts{});
    // The order is hits, hosts, pages, visitors; the month keeps no pages.
    day[4] = {10, 3, 2, 5};
    day[9] = {1, 1, 1, 0};
    std::string why;
    ASSERT_TRUE(addDayToMonth(dir.path(), 20261230, day.data(), &why)) << why;
    ASSERT_TRUE(addDayToMonth(dir.path(), 20261230, day.data(), &why)) << why;  // redone
    ASSERT_TRUE(addDayToMonth(dir.path(), 20261229, day.data(), &why)) << why;  // earlier: no
    day[4] = {2, 2, 1, 1};
    ASSERT_TRUE(addDayToMonth(dir.path(), 20261231, day.data(), &why)) << why;
    MonthCounts c;
    ASSERT_TRUE(readMonthSite(dir.path(), 202612, 4, &c, &why)) << why;
    // 10 + 2 hits: the repeated day and the earlier one added nothing.
    EXPECT_EQ(c.hits, 12);
    EXPECT_EQ(c.hosts, 5);
    EXPECT_EQ(c.visitors, 6);
    ASSERT_TRUE(readMonthSite(dir.path(), 202612, 9, &c, &why)) << why;
    // Site 9 was left as it was for the second day, so its one hit counts twice.
    EXPECT_EQ(c.hits, 2);
    // The highest site with hits is 9, so the file has 10 entries and 500 lies past them.
    ASSERT_TRUE(readMonthSite(dir.path(), 202612, 500, &c, &why)) << why;
    EXPECT_EQ(c.hits, 0);
    ASSERT_TRUE(readMonthSite(dir.path(), 202611, 4, &c, &why)) << why;  // no file
    EXPECT_EQ(c.hits, 0);
    // 8 bytes cut: refused.
    std::string path = monthFilePath(dir.path(), 202612);
    ASSERT_EQ(truncate(path.c_str(), 32 + 12 * 10 - 8), 0);
    EXPECT_FALSE(readMonthSite(dir.path(), 202612, 4, &c, &why));
    // This day is already in the file, yet the call fails: the header is checked against the size
    // before `through` is looked at.
    EXPECT_FALSE(addDayToMonth(dir.path(), 20261231, day.data(), &why));
}

TEST(MonthTotals, TwentyFourMonthsAreKept) {
    ScratchDir dir;
    std::vector<DayCounts> day(kMaxSites, DayCounts{});
    day[1] = {1, 1, 1, 1};
    std::string why;
    int month = 202501;
    // i runs from 0 to 25, so the months are 202501 to 202702.
    for (int i = 0; i < 26; i++, month = shiftMonth(month, 1))
        ASSERT_TRUE(addDayToMonth(dir.path(), month * 100 + 15, day.data(), &why)) << why;
    EXPECT_EQ(shiftMonth(202501, 25), 202702);
    EXPECT_EQ(shiftMonth(202601, -1), 202512);
    // With 202702 as the newest, the oldest month kept is 23 before it, 202503.
    EXPECT_NE(access(monthFilePath(dir.path(), 202502).c_str(), F_OK), 0);
    EXPECT_EQ(access(monthFilePath(dir.path(), 202503).c_str(), F_OK), 0);
    EXPECT_EQ(access(monthFilePath(dir.path(), 202702).c_str(), F_OK), 0);
}

TEST(MonthTotals, OldDayFilesGoJournalsStay) {
    ScratchDir dir;
    std::string days = dir.path() + "/days";
    ASSERT_EQ(mkdir(days.c_str(), 0750), 0);
    // The same date appears with all three endings, so only the ending decides that the journal
    // stays.
    for (const char* name : {"20260929.day", "20260929.details", "20260929.journal", "20260930.day",
                             "20260930.details", "20261229.day"})
        std::ofstream(days + "/" + name) << "x";
    // 20261229 less 90 days is 20260930: that day stays, the one before goes.
    removeOldDays(dir.path(), 20261229, 90);
    EXPECT_NE(access((days + "/20260929.day").c_str(), F_OK), 0);
    EXPECT_NE(access((days + "/20260929.details").c_str(), F_OK), 0);
    for (const char* name :
         {"20260929.journal", "20260930.day", "20260930.details", "20261229.day"})
        EXPECT_EQ(access((days + "/" + name).c_str(), F_OK), 0) << name;
}

}  // namespace
}  // namespace gr
