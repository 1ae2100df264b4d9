// Paging, block offsets and failures of the ranking file reader, and the
// change count of the period stamps.
#include "rating/category_rating.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rating/rating_writer.h"
#include "rating/request_state.h"
#include "tests/support/rating_home.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

using testing::RatingHome;
using testing::slurp;

// Identifier of rank position `pos` in block k: tells block and position apart.
int32_t idAt(int k, int pos) {
    return k * 100000 + pos + 1;
}

// Writes category `id` with n sites, block k holding totals (1000 + k, 2000 + k).
void writeCategory(const RatingHome& h, int id, int n) {
    std::vector<std::vector<int32_t>> lists(12);
    RatingBlock blocks[12];
    for (int k = 0; k < 12; ++k) {
        for (int p = 0; p < n; ++p) lists[k].push_back(idAt(k, p));
        blocks[k] = {1000 + k, 2000 + k, lists[k].data()};
    }
    ASSERT_EQ(writeCategoryRating(h.rating("category-" + std::to_string(id)).c_str(), n, blocks),
              1);
}

void request(int cat, int period, int sortOrder, int pageNo) {
    category_id = cat;
    rating_id = period;
    sort_id = sortOrder;
    ipage = pageNo;
}

TEST(CategoryFile, WriterFollowsTheLayout) {
    RatingHome h;
    writeCategory(h, 3, 10);
    std::string bytes = slurp(h.rating("category-3"));
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), categoryFileBytes(10));
    auto word = [&](size_t at) {
        int32_t v;
        memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    EXPECT_EQ(word(0), 10);
    // Week/Hits is block 4: (1 + 1 * 3) * (10 * 4 + 8) + 4 = 196.
    EXPECT_EQ(categoryBlockOffset(10, 1, 1), 196);
    EXPECT_EQ(word(196), 1004);
    EXPECT_EQ(word(200), 2004);
    EXPECT_EQ(word(204), idAt(4, 0));
}

struct PagingCase {
    int n;
    int period, sortOrder, asked;
    int pageAfter, pages, onPage, firstPos;
};

class Paging : public ::testing::TestWithParam<PagingCase> {};

TEST_P(Paging, ReadsTheRequestedSlice) {
    const PagingCase& c = GetParam();
    RatingHome h;
    writeCategory(h, 7, c.n);
    request(7, c.period, c.sortOrder, c.asked);
    ASSERT_EQ(readCategoryInfo(), 1) << h.log();
    int k = c.period * 3 + c.sortOrder;
    EXPECT_EQ(nOfSites, c.n);
    EXPECT_EQ(totalHits, 1000 + k);
    EXPECT_EQ(totalHosts, 2000 + k);
    EXPECT_EQ(ipage, c.pageAfter);
    EXPECT_EQ(nOfPages, c.pages);
    ASSERT_EQ(nOfSitesOnPage, c.onPage);
    for (int i = 0; i < c.onPage; ++i) ASSERT_EQ(ids[i], idAt(k, c.firstPos + i)) << i;
}

INSTANTIATE_TEST_SUITE_P(CategoryFile, Paging,
                         ::testing::Values(PagingCase{0, 0, 0, 3, 1, 1, 0, 0},
                                           PagingCase{1, 3, 2, 1, 1, 1, 1, 0},
                                           PagingCase{150, 0, 1, 1, 1, 1, 150, 0},
                                           PagingCase{150, 0, 1, 2, 1, 1, 150, 0},
                                           PagingCase{151, 2, 0, 2, 2, 2, 1, 150},
                                           PagingCase{300, 1, 2, 5, 2, 2, 150, 150},
                                           PagingCase{10, 1, 1, 1, 1, 1, 10, 0},
                                           PagingCase{1000, 3, 1, 4, 4, 7, 150, 450},
                                           PagingCase{1000, 3, 1, 7, 7, 7, 100, 900}));

TEST(CategoryFile, LongerFileIsAccepted) {
    RatingHome h;
    writeCategory(h, 2, 5);
    std::string bytes = slurp(h.rating("category-2")) + std::string(100, '\x7f');
    ASSERT_EQ(publishFile(h.rating("category-2").c_str(), bytes.data(), bytes.size()), 1);
    request(2, 3, 2, 1);
    ASSERT_EQ(readCategoryInfo(), 1);
    EXPECT_EQ(nOfSitesOnPage, 5);
    EXPECT_EQ(ids[4], idAt(11, 4));
}

TEST(CategoryFile, MissingFileIsLoggedWithTheSystemError) {
    RatingHome h;
    request(42, 0, 0, 1);
    EXPECT_EQ(readCategoryInfo(), 0);
    EXPECT_NE(h.log().find("cannot open " + h.rating("category-42") + ": No such file"),
              std::string::npos)
        << h.log();
}

// Each case damages a file of 151 sites and asks for page 2 of Average/ABC,
// whose one identifier is the last four bytes of the file, or for page 1 of
// Today/Hosts, which lies well inside it.
struct DamageCase {
    const char* what;
    int64_t keep;     // bytes kept of the good file, -1: all
    int32_t countAs;  // N written over the first word, 0: unchanged
    bool lastBlock = true;
};

class Damaged : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Damaged, IsCannotRead) {
    const DamageCase& c = GetParam();
    RatingHome h;
    writeCategory(h, 9, 151);
    std::string bytes = slurp(h.rating("category-9"));
    if (c.keep >= 0) bytes.resize(c.keep);
    if (c.countAs) memcpy(bytes.data(), &c.countAs, 4);
    ASSERT_EQ(publishFile(h.rating("category-9").c_str(), bytes.data(), bytes.size()), 1);
    if (c.lastBlock)
        request(9, 3, 2, 2);
    else
        request(9, 0, 0, 1);
    h.clearLog();
    EXPECT_EQ(readCategoryInfo(), 0) << c.what;
    std::string line = "cannot read " + h.rating("category-9") + "\n";
    EXPECT_NE(h.log().find(line), std::string::npos) << c.what << ": " << h.log();
}

INSTANTIATE_TEST_SUITE_P(
    CategoryFile, Damaged,
    ::testing::Values(DamageCase{"empty file", 0, 0}, DamageCase{"N cut short", 3, 0},
                      DamageCase{"cut inside the requested slice", categoryFileBytes(151) - 2, 0},
                      DamageCase{"N larger than the blocks", -1, 152},
                      DamageCase{"N larger than the blocks, first page", -1, 152, false},
                      DamageCase{"negative N", -1, -1},
                      DamageCase{"negative N, first page", -1, -1, false},
                      DamageCase{"N whose size overflows 32 bits", -1, 0x7fffffff}));

// A ranking file stays open between requests while nothing in its
// directory changes; every way of replacing it is read by the next request.
TEST(CategoryFile, ReplacedFilesAreReadByTheNextRequest) {
    RatingHome h;
    writeCategory(h, 4, 200);
    request(4, 0, 0, 1);
    ASSERT_EQ(readCategoryInfo(), 1);
    ASSERT_EQ(nOfSites, 200);
    ASSERT_EQ(readCategoryInfo(), 1);  // from the kept file
    EXPECT_EQ(ids[0], idAt(0, 0));

    writeCategory(h, 4, 300);  // written aside and renamed over
    request(4, 0, 0, 2);
    ASSERT_EQ(readCategoryInfo(), 1);
    EXPECT_EQ(nOfSites, 300);
    EXPECT_EQ(ids[0], idAt(0, 150));

    // Rewritten in place, shorter.
    std::string bytes = slurp(h.rating("category-4"));
    int32_t n = 10;
    memcpy(bytes.data(), &n, 4);
    int fd = open(h.rating("category-4").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), 4 + 12 * (8 + 4 * 10)), 4 + 12 * (8 + 4 * 10));
    close(fd);
    request(4, 0, 0, 1);
    ASSERT_EQ(readCategoryInfo(), 1);
    EXPECT_EQ(nOfSites, 10);

    ASSERT_EQ(unlink(h.rating("category-4").c_str()), 0);
    h.clearLog();
    EXPECT_EQ(readCategoryInfo(), 0);
    EXPECT_NE(h.log().find("cannot open " + h.rating("category-4")), std::string::npos);
}

// A directory swapped in through a link above it sends the watch nothing;
// its files are still read within about a second.
TEST(CategoryFile, ReplacementsTheWatchCannotSeeAreReadWithinASecond) {
    RatingHome h;
    const std::string dir = h.home() + "/stat/rating", a = dir + "-a", b = dir + "-b";
    ASSERT_EQ(rename(dir.c_str(), a.c_str()), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);  // for writeCategory, then swapped for the link
    writeCategory(h, 5, 200);
    ASSERT_EQ(rename(h.rating("category-5").c_str(), (a + "/category-5").c_str()), 0);
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    ASSERT_EQ(symlink(a.c_str(), dir.c_str()), 0);
    request(5, 0, 0, 1);
    ASSERT_EQ(readCategoryInfo(), 1);
    ASSERT_EQ(nOfSites, 200);

    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    ASSERT_EQ(unlink(dir.c_str()), 0);
    ASSERT_EQ(symlink(b.c_str(), dir.c_str()), 0);
    writeCategory(h, 5, 300);  // into b, through the new link
    ASSERT_EQ(unlink(dir.c_str()), 0);
    ASSERT_EQ(symlink(a.c_str(), dir.c_str()), 0);
    // The watch is on a; put b in place with one rename, which a never sees.
    const std::string link = dir + ".link";
    ASSERT_EQ(symlink(b.c_str(), link.c_str()), 0);
    ASSERT_EQ(rename(link.c_str(), dir.c_str()), 0);

    auto start = std::chrono::steady_clock::now();
    int seen = 200;
    while (seen == 200 && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
        ASSERT_EQ(readCategoryInfo(), 1);
        seen = nOfSites;
        if (seen == 200) usleep(20000);
    }
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(seen, 300);
    EXPECT_LT(waited, 1.5);
}

class Stamps : public ::testing::Test {
  protected:
    void SetUp() override {
        for (time_t& t : ratingTime) t = 0;
    }
    RatingHome h;
    std::string dir = h.home() + "/stat/rating";
};

TEST_F(Stamps, CountChangesSinceTheLastCall) {
    ASSERT_EQ(writeStamps(dir.c_str(), 1000000), 1);
    EXPECT_EQ(getTimes(), 4);  // the first call counts every existing stamp
    EXPECT_EQ(ratingTime[2], 1000000);
    EXPECT_EQ(getTimes(), 0);
    ASSERT_EQ(writeStamp(dir.c_str(), 1, 1000500), 1);
    ASSERT_EQ(writeStamp(dir.c_str(), 3, 999000), 1);  // backwards counts too
    EXPECT_EQ(getTimes(), 2);
    EXPECT_EQ(ratingTime[1], 1000500);
    EXPECT_EQ(ratingTime[3], 999000);
    EXPECT_EQ(getTimes(), 0);
}

TEST_F(Stamps, RemovedStampDoesNotCountAndIsLoggedEachTime) {
    ASSERT_EQ(writeStamps(dir.c_str(), 1000000), 1);
    ASSERT_EQ(getTimes(), 4);
    ASSERT_EQ(unlink(h.rating("hits-Month").c_str()), 0);
    h.clearLog();
    EXPECT_EQ(getTimes(), 0);
    EXPECT_EQ(getTimes(), 0);
    EXPECT_EQ(ratingTime[2], 1000000);
    std::string line = "cannot stat '" + h.rating("hits-Month") + "'";
    std::string log = h.log();
    size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(line, first + 1), std::string::npos) << log;
}

// After a quiet request the check may rest on a watch of the directory;
// every way the rating builder or an operator replaces stamps must still be
// counted by the next call.
TEST_F(Stamps, EveryWayOfReplacingStampsIsCountedByTheNextCall) {
    ASSERT_EQ(writeStamps(dir.c_str(), 1000000), 1);
    ASSERT_EQ(getTimes(), 4);
    ASSERT_EQ(getTimes(), 0);

    // A time set on the file in place.
    struct timespec times[2] = {{1000100, 0}, {1000100, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, h.rating("hits-Week").c_str(), times, 0), 0);
    EXPECT_EQ(getTimes(), 1);
    EXPECT_EQ(getTimes(), 0);

    // A new file renamed over the stamp.
    ASSERT_EQ(writeStamp(dir.c_str(), 0, 1000200), 1);
    EXPECT_EQ(getTimes(), 1);
    EXPECT_EQ(getTimes(), 0);

    // The whole directory moved away and a new one put in its place.
    ASSERT_EQ(rename(dir.c_str(), (dir + ".old").c_str()), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(writeStamps(dir.c_str(), 1000300), 1);
    EXPECT_EQ(getTimes(), 4);
    EXPECT_EQ(getTimes(), 0);
    // The old directory no longer counts.
    ASSERT_EQ(writeStamp((dir + ".old").c_str(), 2, 1000400), 1);
    EXPECT_EQ(getTimes(), 0);

    // Removed and written again.
    ASSERT_EQ(unlink(h.rating("hits-Average").c_str()), 0);
    EXPECT_EQ(getTimes(), 0);
    ASSERT_EQ(writeStamp(dir.c_str(), 3, 1000500), 1);
    EXPECT_EQ(getTimes(), 1);
    EXPECT_EQ(ratingTime[3], 1000500);
}

// A directory swapped in through a link above it sends the watch nothing;
// such a change is still counted within about a second.
TEST_F(Stamps, ChangesTheWatchCannotSeeAreCountedWithinASecond) {
    const std::string a = dir + "-a", b = dir + "-b", link = dir + ".link";
    ASSERT_EQ(rename(dir.c_str(), a.c_str()), 0);
    ASSERT_EQ(symlink(a.c_str(), dir.c_str()), 0);
    ASSERT_EQ(writeStamps(a.c_str(), 1000000), 1);
    ASSERT_EQ(getTimes(), 4);
    ASSERT_EQ(getTimes(), 0);

    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    ASSERT_EQ(writeStamps(b.c_str(), 2000000), 1);
    ASSERT_EQ(symlink(b.c_str(), link.c_str()), 0);
    ASSERT_EQ(rename(link.c_str(), dir.c_str()), 0);
    auto start = std::chrono::steady_clock::now();
    int counted = 0;
    while (counted == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
        counted = getTimes();
        if (counted == 0) usleep(20000);
    }
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(counted, 4);
    EXPECT_LT(waited, 1.5);
    EXPECT_EQ(ratingTime[0], 2000000);
}

}  // namespace
}  // namespace gr
