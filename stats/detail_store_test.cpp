// The reader's details of open days: the journal replay keeps the blocks the
// day's own journal counted, gives the same details, and a closed file is
// final.
#include "stats/detail_store.h"

#include <gtest/gtest.h>

#include <string>

#include "common/calendar_days.h"
#include "stats/journal.h"
#include "tests/support/scratch.h"
#include "tests/support/time_zone.h"

namespace gr {
namespace {

using testing::ScratchDir;

constexpr int kDay = 20261230;

Hit hitOf(int site, uint32_t visitor, const char* url, const char* referer, int hour) {
    Hit h{};
    h.id = site;
    h.visitor = visitor;
    h.url = url;
    h.referer = referer;
    h.hittime = dayStart(kDay) + hour * 3600 + 5;
    h.resolution = 14;  // 1920x1080
    h.javascript = 1;
    return h;
}

// Three blocks: 2 hits, 1 hit, 3 hits.
void countBlocks(DetailStore* s) {
    std::string why;
    time_t now = dayStart(kDay) + 20 * 3600;
    s->count(kDay, hitOf(5, 1, "http://e.org/a", "https://www.google.com/", 1), now);
    s->count(kDay, hitOf(5, 1, "http://e.org/b", "http://e.org/a", 1), now);
    ASSERT_TRUE(s->commit(&why)) << why;
    s->settle();
    s->count(kDay, hitOf(5, 2, "http://e.org/a", nullptr, 2), now);
    ASSERT_TRUE(s->commit(&why)) << why;
    s->settle();
    for (int i = 0; i < 3; i++) s->count(kDay, hitOf(6, 3, "http://f.org/", nullptr, 3), now);
    ASSERT_TRUE(s->commit(&why)) << why;
    // No settle: the process dies before the day's own journal has the block.
}

TEST(DetailStore, ReplayKeepsTheCountedBlocks) {
    testing::ScopedTimeZone utc("UTC0");
    ScratchDir dir;
    std::string why;
    {
        DetailStore s;
        ASSERT_TRUE(s.start(dir.path(), 1024, &why)) << why;
        countBlocks(&s);
        const SiteDetails* d = s.find(kDay, 5);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->hits, 3u);
        EXPECT_EQ(d->newVisitors, 2u);
        EXPECT_EQ(d->hours[1], 2u);
        EXPECT_EQ(d->engines[0], 1u);
        EXPECT_EQ(d->internal, 1u);
        EXPECT_EQ(d->direct, 1u);
        EXPECT_EQ(d->screens[kScreenHuge], 3u);
        EXPECT_EQ(d->jsOn, 3u);
        ASSERT_TRUE(s.writeOpen(&why)) << why;
    }
    std::string written;
    {
        // The day's own journal counted the first two blocks: 3 hits.
        DetailStore s;
        ASSERT_TRUE(s.start(dir.path(), 1024, &why)) << why;
        ASSERT_TRUE(s.replay(kDay, 3, &why)) << why;
        EXPECT_EQ(s.find(kDay, 6), nullptr) << "the uncounted block was kept";
        ASSERT_NE(s.find(kDay, 5), nullptr);
        EXPECT_EQ(s.find(kDay, 5)->hits, 3u);
        ASSERT_TRUE(s.writeOpen(&why)) << why;
        written = testing::slurp(detailFilePath(dir.path(), kDay));
        // Visitor 3 of the dropped block was never marked: new on its next hit.
        time_t now = dayStart(kDay) + 20 * 3600;
        s.count(kDay, hitOf(6, 3, "http://f.org/", nullptr, 4), now);
        EXPECT_EQ(s.find(kDay, 6)->newVisitors, 1u);
    }
    {
        // The journal was cut after the kept records: the same again.
        DetailStore s;
        ASSERT_TRUE(s.start(dir.path(), 1024, &why)) << why;
        ASSERT_TRUE(s.replay(kDay, 1000, &why)) << why;
        EXPECT_EQ(s.find(kDay, 6), nullptr);
        ASSERT_TRUE(s.writeOpen(&why)) << why;
        std::string again = testing::slurp(detailFilePath(dir.path(), kDay));
        EXPECT_EQ(again.substr(0, 20) + again.substr(24),
                  written.substr(0, 20) + written.substr(24));
        // Closing writes the closed file and removes the journal.
        ASSERT_TRUE(s.close(kDay, nullptr, &why)) << why;
        DetailFile f;
        ASSERT_TRUE(readDetailFile(detailFilePath(dir.path(), kDay), &f, &why)) << why;
        EXPECT_TRUE(f.closed);
        ASSERT_EQ(f.sites.size(), 1u);
        EXPECT_EQ(f.sites[0].d.pages.sorted()[0].name(), "/a");
    }
    {
        // A closed file is final: a replay (the day's own close not done
        // yet) and a second close leave it as it is.
        std::string closed = testing::slurp(detailFilePath(dir.path(), kDay));
        DetailStore s;
        ASSERT_TRUE(s.start(dir.path(), 1024, &why)) << why;
        ASSERT_TRUE(s.replay(kDay, 3, &why)) << why;
        s.count(kDay, hitOf(5, 9, "http://e.org/z", nullptr, 5), dayStart(kDay));
        ASSERT_TRUE(s.commit(&why)) << why;
        ASSERT_TRUE(s.writeOpen(&why)) << why;
        ASSERT_TRUE(s.close(kDay, nullptr, &why)) << why;
        EXPECT_EQ(testing::slurp(detailFilePath(dir.path(), kDay)), closed);
    }
}

}  // namespace
}  // namespace gr
