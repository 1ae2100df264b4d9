// The day file's byte layout, its checks on damaged files, and the local-time
// day arithmetic.
#include "stats/day_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/support/time_zone.h"

namespace gr {
namespace {

using testing::ScratchDir;
using testing::slurp;

void putFile(const std::string& path, const std::string& bytes) {
    // Opening truncates the file, so one name can serve several cases, and the temporary stream
    // closes at the end of the statement, before the file is read back.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Built by shifts, so the expected bytes do not depend on the host's byte order: 0x01020304 gives
// 04 03 02 01.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

TEST(DayFile, BytesFollowTheLayout) {
    ScratchDir dir;
    std::vector<DayCounts> counts(5, DayCounts{});
    counts[1] = {7, 3, 2, 1};
    // Four different bytes in hits would reveal a swapped order, and site 2, left empty between
    // two sites with hits, must keep its place.
    counts[3] = {0x01020304, 5, 4095, 0};
    std::string why;
    ASSERT_TRUE(writeDayFile(dir.file("d"), 20261230, true, counts.data(), 5, &why)) << why;
    std::string bytes = slurp(dir.file("d"));
    // Site 4 has no hits: the entries stop after site 3.
    ASSERT_EQ(bytes.size(), 32u + 4 * 16u);
    EXPECT_EQ(bytes.substr(0, 4), "RDAY");
    EXPECT_EQ(bytes.substr(4, 4), le32(1));
    EXPECT_EQ(bytes.substr(8, 4), le32(20261230));
    EXPECT_EQ(bytes.substr(12, 4), le32(4));
    EXPECT_EQ(bytes.substr(16, 4), le32(1));
    // The writer's zone offset at the day's midnight, and the flag that it is there.
    EXPECT_EQ(bytes.substr(24, 8), le32(static_cast<uint32_t>(zoneOffsetOf(20261230))) + le32(1));
    // Entry i starts at 32 + 16 * i: site 0 at 32, site 1 at 48 and site 3 at 80.
    EXPECT_EQ(bytes.substr(32, 16), std::string(16, '\0'));
    EXPECT_EQ(bytes.substr(48, 16), le32(7) + le32(3) + le32(2) + le32(1));
    EXPECT_EQ(bytes.substr(80, 16), le32(0x01020304) + le32(5) + le32(4095) + le32(0));
    // The temporary name must be gone once the write has succeeded.
    EXPECT_FALSE(access(dir.file("d.tmp").c_str(), F_OK) == 0);
}

TEST(DayFile, OneSiteIsReadAndSitesPastTheEntriesAreZero) {
    ScratchDir dir;
    std::vector<DayCounts> counts(kMaxSites, DayCounts{});
    // A hit at the last identifier keeps the writer from cutting any entry, so this file has its
    // full 700,000.
    counts[699999] = {9, 8, 7, 6};
    counts[12] = {1, 1, 1, 0};
    std::string why;
    ASSERT_TRUE(writeDayFile(dir.file("d"), 20260101, false, counts.data(), kMaxSites, &why));
    DayFile f;
    ASSERT_TRUE(openDayFile(dir.file("d"), &f, &why)) << why;
    EXPECT_EQ(f.header.day, 20260101);
    EXPECT_EQ(f.header.closed, 0u);
    DayCounts c;
    ASSERT_TRUE(readDaySite(f, 699999, &c, &why));
    EXPECT_EQ(c.hits, 9);
    EXPECT_EQ(c.visitors, 6);
    // `c` still holds the 9 hits of site 699999, so a zero here shows that the call clears its
    // output even when it reads nothing.
    ASSERT_TRUE(readDaySite(f, 700000, &c, &why));
    EXPECT_EQ(c.hits, 0);
    ASSERT_TRUE(readDaySite(f, -1, &c, &why));
    EXPECT_EQ(c.hits, 0);
    std::vector<DayCounts> all;
    ASSERT_TRUE(readDayAll(f, &all, &why));
    ASSERT_EQ(all.size(), static_cast<size_t>(kMaxSites));
    EXPECT_EQ(all[12].hosts, 1);
    EXPECT_EQ(all[699999].pages, 7);
    closeDayFile(&f);

    // A small file: readDayAll still gives every site.
    ASSERT_TRUE(writeDayFile(dir.file("s"), 20260101, true, counts.data(), 13, &why));
    ASSERT_TRUE(openDayFile(dir.file("s"), &f, &why));
    EXPECT_EQ(f.header.sites, 13);
    ASSERT_TRUE(readDayAll(f, &all, &why));
    EXPECT_EQ(all.size(), static_cast<size_t>(kMaxSites));
    EXPECT_EQ(all[12].hits, 1);
    // `all` held 9 hits here from the larger file, so this also checks that readDayAll resets a
    // vector that is used again.
    EXPECT_EQ(all[699999].hits, 0);
    closeDayFile(&f);
}

TEST(DayFile, DamagedFilesAreRefused) {
    ScratchDir dir;
    std::string good;
    {
        // Every site has a hit, so nothing is cut and the good file is 32 + 3 * 16 = 80 bytes.
        std::vector<DayCounts> counts(3, DayCounts{1, 1, 1, 1});
        std::string why;
        ASSERT_TRUE(writeDayFile(dir.file("g"), 20260315, true, counts.data(), 3, &why));
        good = slurp(dir.file("g"));
    }
    // Each case damages one thing in a good file, so the checks before the one aimed at still
    // pass. `reason` is a piece of the message expected from that check, which shows that the file
    // was not refused for something else.
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"empty", "", "shorter"},
        {"header cut", good.substr(0, 20), "shorter"},
        {"entry cut", good.substr(0, good.size() - 1), "size"},
        {"longer", good + "x", "size"},
        {"magic", "XDAY" + good.substr(4), "magic"},
        {"version", good.substr(0, 4) + le32(2) + good.substr(8), "version"},
        {"day", good.substr(0, 8) + le32(20260230) + good.substr(12), "no date"},
        {"sites", good.substr(0, 12) + le32(700001) + good.substr(16), "out of range"},
        {"negative", good.substr(0, 12) + le32(0xFFFFFFFF) + good.substr(16), "out of range"},
    };
    for (const Case& c : cases) {
        putFile(dir.file("bad"), c.bytes);
        DayFile f;
        std::string why;
        EXPECT_FALSE(openDayFile(dir.file("bad"), &f, &why)) << c.name;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
        // A refused file must leave no descriptor for the caller to close.
        EXPECT_EQ(f.fd, -1) << c.name;
    }
    DayFile f;
    std::string why;
    EXPECT_FALSE(openDayFile(dir.file("missing"), &f, &why));
    EXPECT_EQ(why, "cannot open " + dir.file("missing") + ": No such file or directory");
}

// Days in a zone with a change of the clock's offset: the day that loses an
// hour is 23 hours long, and every day still starts at its local midnight.
TEST(DayFile, DaysFollowTheLocalClock) {
    // In this notation CET-1 means one hour east of UTC. Summer time runs from the last Sunday of
    // March to the last Sunday of October, in 2026 from 29 March to 25 October.
    testing::ScopedTimeZone central("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(nextDay(20261231), 20270101);
    EXPECT_EQ(previousDay(20240301), 20240229);
    EXPECT_EQ(nextDay(20260329), 20260330);
    // Midnight on the 29th is at UTC+1 and the next one at UTC+2, so 23 hours lie between them; in
    // October the step goes the other way and gives 25.
    EXPECT_EQ(dayStart(20260330) - dayStart(20260329), 23 * 3600);
    EXPECT_EQ(dayStart(20261026) - dayStart(20261025), 25 * 3600);
    time_t midnight = dayStart(20260329);
    // dayOf must agree with dayStart on the boundary: midnight belongs to the day it starts, the
    // second before it to the previous day.
    EXPECT_EQ(dayOf(midnight), 20260329);
    EXPECT_EQ(dayOf(midnight - 1), 20260328);
    // mktime alone would turn 30 February into 2 March; dayStart has to refuse it.
    EXPECT_EQ(dayStart(20260230), -1);
    EXPECT_EQ(dayFilePath("/h/stat", 20260105), "/h/stat/days/20260105.day");
}

}  // namespace
}  // namespace gr
