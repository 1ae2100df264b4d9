// The reader's details of open days: the journal replay keeps the blocks the
// day's own journal counted, gives the same details, and a closed file is
// final.
#include "stats/detail_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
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

// 60 distinct pages of one site in descending order of name, one hit each
// and one block each, from `first` down: past the 50th the lists evict, and
// which of the equal smallest counters a new page takes depends on the
// counters' order in memory.
void countPages(DetailStore* s, int first, int n) {
    std::string why;
    time_t now = dayStart(kDay) + 20 * 3600;
    for (int i = first; i > first - n; i--) {
        std::string url = "http://e.org/p" + std::to_string(i);
        std::string from = "http://r" + std::to_string(i) + ".example/";
        s->count(kDay, hitOf(7, static_cast<uint32_t>(i), url.c_str(), from.c_str(), i % 24), now);
        ASSERT_TRUE(s->commit(&why)) << why;
        s->settle();
    }
}

std::string openFileBody(const ScratchDir& dir) {
    std::string f = testing::slurp(detailFilePath(dir.path(), kDay));
    return f.size() < 24 ? f : f.substr(0, 20) + f.substr(24);  // without the time of writing
}

// A start from the open detail file (the details' checkpoint) reads only the
// journal after it and goes on counting exactly as the store it was taken
// from; a file that does not fit the day's count, or is damaged, is passed
// over for the whole journal.
TEST(DetailStore, CheckpointRestartsWhereItWasTaken) {
    testing::ScopedTimeZone utc("UTC0");
    ScratchDir dir;
    std::string why;
    std::string journal = dir.path() + "/days/" + std::to_string(kDay) + ".djournal";
    std::string reference;
    {
        // The reference: 60 pages, a checkpoint, 30 more, counted straight.
        ScratchDir straight;
        DetailStore s;
        ASSERT_TRUE(s.start(straight.path(), 1024, &why)) << why;
        countPages(&s, 99, 60);
        countPages(&s, 39, 30);
        ASSERT_TRUE(s.writeOpen(&why)) << why;
        reference = openFileBody(straight);
    }
    size_t covered = 0;
    {
        DetailStore s;
        ASSERT_TRUE(s.start(dir.path(), 1024, &why)) << why;
        countPages(&s, 99, 60);
        ASSERT_TRUE(s.checkpoint(kDay, &why)) << why;
        covered = testing::slurp(journal).size();
        DetailFile f;
        ASSERT_TRUE(readDetailFile(detailFilePath(dir.path(), kDay), &f, &why)) << why;
        EXPECT_EQ(f.journalBytes, covered);
        EXPECT_EQ(f.journalHits, 60u);
        // 30 more, in the journal only: the process dies before the file's
        // next write.
        countPages(&s, 39, 30);
    }
    // The journal the checkpoint covers is damaged at its first record: a
    // start that read it would stop there and keep nothing.
    std::string bytes = testing::slurp(journal);
    ASSERT_GT(covered, 20u);
    bytes[12] ^= 1;
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << bytes;
    {
        // The 30 pages after the checkpoint start with evictions: the
        // counters must come back in their counting order.
        DetailStore s;
        ASSERT_TRUE(s.start(dir.path(), 1024, &why)) << why;
        ASSERT_TRUE(s.replay(kDay, 90, &why)) << why;
        ASSERT_NE(s.find(kDay, 7), nullptr);
        EXPECT_EQ(s.find(kDay, 7)->hits, 90u);
        EXPECT_EQ(s.find(kDay, 7)->newVisitors, 90u);
        ASSERT_TRUE(s.writeOpen(&why)) << why;
        EXPECT_EQ(openFileBody(dir), reference);
    }
    // Repaired, and a day's count below what the checkpoint holds (its own
    // journal lost blocks the details kept): the whole journal is replayed
    // and cut at the count, as without a checkpoint.
    bytes[12] ^= 1;
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << bytes;
    {
        DetailStore s;
        ASSERT_TRUE(s.start(dir.path(), 1024, &why)) << why;
        ASSERT_TRUE(s.replay(kDay, 45, &why)) << why;
        ASSERT_NE(s.find(kDay, 7), nullptr);
        EXPECT_EQ(s.find(kDay, 7)->hits, 45u);
        EXPECT_EQ(s.find(kDay, 7)->pages.offered, 45u);
    }
    // A damaged file is passed over too: here one that holds 45 hits, its
    // site's record cut short.
    std::string cp = detailFilePath(dir.path(), kDay);
    {
        DetailStore s;
        ASSERT_TRUE(s.start(dir.path(), 1024, &why)) << why;
        ASSERT_TRUE(s.replay(kDay, 45, &why)) << why;
        ASSERT_TRUE(s.writeOpen(&why)) << why;
    }
    std::string cpBytes = testing::slurp(cp);
    ASSERT_GT(cpBytes.size(), 100u);
    std::ofstream(cp, std::ios::binary | std::ios::trunc) << cpBytes.substr(0, cpBytes.size() - 3);
    {
        DetailStore s;
        ASSERT_TRUE(s.start(dir.path(), 1024, &why)) << why;
        ASSERT_TRUE(s.replay(kDay, 45, &why)) << why;
        ASSERT_NE(s.find(kDay, 7), nullptr);
        EXPECT_EQ(s.find(kDay, 7)->hits, 45u);
        // Closing writes the closed file and removes the journal.
        ASSERT_TRUE(s.close(kDay, nullptr, &why)) << why;
        DetailFile f;
        ASSERT_TRUE(readDetailFile(cp, &f, &why)) << why;
        EXPECT_TRUE(f.closed);
        EXPECT_EQ(f.sites[0].d.hits, 45u);
        EXPECT_FALSE(std::filesystem::exists(journal));
    }
}

// A start from a checkpoint taken right after the detail file was written,
// with nothing after it, leaves the file as it is; a block after it makes
// the next write replace the file.
TEST(DetailStore, UnchangedDetailsAreNotWrittenAgain) {
    testing::ScopedTimeZone utc("UTC0");
    ScratchDir dir;
    std::string why;
    std::string path = detailFilePath(dir.path(), kDay);
    struct stat first {};
    {
        DetailStore s;
        ASSERT_TRUE(s.start(dir.path(), 1024, &why)) << why;
        countPages(&s, 99, 10);
        ASSERT_TRUE(s.writeOpen(&why)) << why;
        ASSERT_TRUE(s.checkpoint(kDay, &why)) << why;
        ASSERT_EQ(::stat(path.c_str(), &first), 0);
        ASSERT_GT(first.st_size, 0);
    }
    {
        DetailStore s;
        ASSERT_TRUE(s.start(dir.path(), 1024, &why)) << why;
        ASSERT_TRUE(s.replay(kDay, 10, &why)) << why;
        ASSERT_TRUE(s.writeOpen(&why)) << why;
        struct stat now {};
        ASSERT_EQ(::stat(path.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, first.st_ino) << "an unchanged detail file was replaced";
        countPages(&s, 89, 1);
        ASSERT_TRUE(s.writeOpen(&why)) << why;
        ASSERT_EQ(::stat(path.c_str(), &now), 0);
        EXPECT_NE(now.st_ino, first.st_ino) << "a changed detail file was not written";
        DetailFile f;
        ASSERT_TRUE(readDetailFile(path, &f, &why)) << why;
        ASSERT_EQ(f.sites.size(), 1u);
        EXPECT_EQ(f.sites[0].d.hits, 11u);
    }
}

}  // namespace
}  // namespace gr

namespace gr {
namespace {

// Past their memory share the lists take no new counter: a list keeps the
// counters it holds (Space-Saving over fewer), a site met from then on
// counts its views as "other"; the journal records the choice, so a replay
// under another share gives the same details.
TEST(DetailStore, PastItsShareTheListsTakeNoNewCounter) {
    testing::ScopedTimeZone utc("UTC0");
    ScratchDir dir;
    std::string why;
    // The slots, one chunk of records and the room of 3 entries.
    const size_t share = kMaxSites * sizeof(SiteDetailsRecord*) + 4096 * sizeof(SiteDetailsRecord) +
                         3 * sizeof(TopEntry);
    time_t now = dayStart(kDay) + 20 * 3600;
    std::string body;
    {
        DetailStore s;
        ASSERT_TRUE(s.start(dir.path(), 1024, &why, 90, true, share)) << why;
        // Room for 1, then 2, then 4 pages: the third passes the share.
        for (const char* url : {"http://e.org/a", "http://e.org/b", "http://e.org/c"})
            s.count(kDay, hitOf(5, 1, url, nullptr, 1), now);
        EXPECT_GT(s.bytes(), share);
        s.count(kDay, hitOf(5, 2, "http://e.org/d", nullptr, 2), now);
        s.count(kDay, hitOf(6, 3, "http://f.org/x", "http://g.org/", 3), now);
        ASSERT_TRUE(s.commit(&why)) << why;
        s.settle();
        EXPECT_EQ(s.bytes(), share + sizeof(TopEntry)) << "the details grew past their share";
        const SiteDetails* five = s.find(kDay, 5);
        ASSERT_NE(five, nullptr);
        EXPECT_EQ(five->pages.entries.size(), 3u);
        EXPECT_EQ(five->pages.offered, 4u);
        std::vector<TopEntry> top = five->pages.sorted();
        EXPECT_EQ(top[0].name(), "/d");  // took a counter of 1: count 2, error 1
        EXPECT_EQ(top[0].count, 2u);
        EXPECT_EQ(top[0].error, 1u);
        const SiteDetails* six = s.find(kDay, 6);
        ASSERT_NE(six, nullptr);
        EXPECT_EQ(six->hits, 1u);
        EXPECT_EQ(six->hours[3], 1u);
        EXPECT_EQ(six->newVisitors, 1u);
        EXPECT_TRUE(six->pages.entries.empty());
        EXPECT_EQ(six->pages.offered, 1u);
        EXPECT_TRUE(six->referrers.entries.empty());
        ASSERT_TRUE(s.writeOpen(&why)) << why;
        body = openFileBody(dir);
    }
    // The whole journal replayed without a share: the same details.
    std::filesystem::remove(detailFilePath(dir.path(), kDay));
    DetailStore s;
    ASSERT_TRUE(s.start(dir.path(), 1024, &why)) << why;
    ASSERT_TRUE(s.replay(kDay, 5, &why)) << why;
    ASSERT_TRUE(s.writeOpen(&why)) << why;
    EXPECT_EQ(openFileBody(dir), body);
}

// A hit of a page and a referrer the site's lists hold, of a visitor met
// already that block, costs 5 bytes of journal: the site, the two bytes of
// hour, screen, script and class, and each text by its entry.
TEST(DetailStore, HeldTextsAreJournalledByTheirEntry) {
    testing::ScopedTimeZone utc("UTC0");
    ScratchDir dir;
    std::string why;
    std::string journal = dir.path() + "/days/" + std::to_string(kDay) + ".djournal";
    time_t now = dayStart(kDay) + 20 * 3600;
    DetailStore s;
    ASSERT_TRUE(s.start(dir.path(), 1024, &why)) << why;
    Hit h = hitOf(7, 1, "http://e.org/a-page-of-some-length", "http://r.example/", 1);
    s.count(kDay, h, now);
    ASSERT_TRUE(s.commit(&why)) << why;
    s.settle();
    size_t first = testing::slurp(journal).size();
    for (int i = 0; i < 100; i++) s.count(kDay, h, now);
    ASSERT_TRUE(s.commit(&why)) << why;
    s.settle();
    EXPECT_EQ(testing::slurp(journal).size() - first, 8u + 4 + 100 * 5);
    ASSERT_TRUE(s.writeOpen(&why)) << why;
    std::string body = openFileBody(dir);
    // And they come back as those texts.
    std::filesystem::remove(detailFilePath(dir.path(), kDay));
    DetailStore again;
    ASSERT_TRUE(again.start(dir.path(), 1024, &why)) << why;
    ASSERT_TRUE(again.replay(kDay, 101, &why)) << why;
    ASSERT_NE(again.find(kDay, 7), nullptr);
    EXPECT_EQ(again.find(kDay, 7)->pages.sorted()[0].count, 101u);
    ASSERT_TRUE(again.writeOpen(&why)) << why;
    EXPECT_EQ(openFileBody(dir), body);
}

}  // namespace
}  // namespace gr
