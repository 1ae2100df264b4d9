// The sums of several counting hosts' day files: added per site and day, and
// refused when the hosts' days began in different time zones.
#include "builder/period_counts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "stats/day_file.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

constexpr int32_t kToday = 20261230, kYesterday = 20261229;

// Sets TZ for one scope and puts the previous one back.
class ZoneScope {
  public:
    explicit ZoneScope(const char* zone) {
        if (const char* old = getenv("TZ")) old_ = old, had_ = true;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    std::string old_;
    bool had_ = false;
};

class HostDays : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* host : {"a", "b"}) {
            dirs_.push_back(dir_.file(host));
            mkdir(dirs_.back().c_str(), 0755);
            mkdir(daysDir(dirs_.back()).c_str(), 0755);
        }
        for (int32_t id : {1, 2, 3})
            registry_.sites.push_back(RegisteredSite{id, 10, true, 20261101, "", "", ""});
    }
    void write(int host, int32_t day, std::vector<DayCounts> counts) {
        std::string why;
        ASSERT_TRUE(writeDayFile(dayFilePath(dirs_[host], day), day, false, counts.data(),
                                 static_cast<int>(counts.size()), &why))
            << why;
    }
    testing::ScratchDir dir_;
    std::vector<std::string> dirs_;
    Registry registry_;
};

TEST_F(HostDays, SitesAndDaysOfSeveralHostsAddUp) {
    ZoneScope zone("UTC0");
    // Site 1 failed over from host a to host b today: entries on both.
    write(0, kToday, {{}, {5, 2, 1, 0}, {}, {4, 4, 3, 0}});
    write(1, kToday, {{}, {7, 3, 2, 0}, {9, 1, 1, 0}});
    write(1, kYesterday, {{}, {10, 10, 1, 0}});
    std::vector<PeriodCounts> sums;
    std::string why;
    ASSERT_TRUE(sumPeriods(dirs_, kToday, registry_, &sums, &why)) << why;
    ASSERT_EQ(sums.size(), 3u);
    EXPECT_EQ(sums[0].hits[0], 12);  // hits add up exactly
    EXPECT_EQ(sums[0].hosts[0], 5);  // a visitor of both hosts counts twice
    EXPECT_EQ(sums[0].pages, 3);
    EXPECT_EQ(sums[0].hits[1], 22);  // yesterday, from host b only
    EXPECT_EQ(sums[1].hits[0], 9);
    EXPECT_EQ(sums[2].hits[0], 4);

    // One directory alone gives that host's counts only.
    ASSERT_TRUE(sumPeriods({dirs_[0]}, kToday, registry_, &sums, &why)) << why;
    EXPECT_EQ(sums[0].hits[0], 5);
    EXPECT_EQ(sums[1].hits[0], 0);
}

TEST_F(HostDays, DayFilesOfTwoTimeZonesAreRefused) {
    {
        ZoneScope zone("UTC0");
        write(0, kToday, {{}, {5, 2, 1, 0}});
    }
    {
        ZoneScope zone("MSK-3");  // a POSIX zone: no zone database needed
        write(1, kToday, {{}, {7, 3, 2, 0}});
    }
    ZoneScope zone("UTC0");
    std::vector<PeriodCounts> sums;
    std::string why;
    EXPECT_FALSE(sumPeriods(dirs_, kToday, registry_, &sums, &why));
    EXPECT_NE(why.find("disagree on the time zone"), std::string::npos) << why;
    EXPECT_NE(why.find("UTC+00:00"), std::string::npos) << why;
    EXPECT_NE(why.find("UTC+03:00"), std::string::npos) << why;
}

TEST(DayFileZone, HeaderRecordsTheWritersOffsetAtMidnight) {
    testing::ScratchDir dir;
    mkdir(daysDir(dir.path()).c_str(), 0755);
    ZoneScope zone("MSK-3");  // a POSIX zone: no zone database needed
    DayCounts one{1, 1, 1, 0};
    std::string why;
    const std::string path = dayFilePath(dir.path(), kToday);
    ASSERT_TRUE(writeDayFile(path, kToday, true, &one, 1, &why)) << why;
    DayFile file;
    ASSERT_TRUE(openDayFile(path, &file, &why)) << why;
    EXPECT_EQ(file.header.zone, 3 * 3600);
    EXPECT_EQ(file.header.flags, kDayZoneKnown);
    closeDayFile(&file);
}

}  // namespace
}  // namespace gr
