// The counting rules of a day, the journal record of a block's effect, and
// the journal's framing: a replayed journal rebuilds the same counts and
// sets, a torn tail is cut, a malformed record changes nothing.
#include "stats/day_tally.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/atomic_write.h"
#include "stats/checkpoint.h"
#include "stats/journal.h"
#include "stats/totals_file.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

struct In {
    int site;
    uint32_t ip;
    uint32_t visitor;
    std::string url;
};

struct RuleCase {
    const char* name;
    int cap;
    std::vector<In> hits;
    int site;
    DayCounts want;
    int overCap;  // hits refused by any cap
    int hostDayCap = 50000;
};

// Hits of one site n times from one address, to distinct pages.
std::vector<In> repeated(int site, uint32_t ip, int n) {
    std::vector<In> v;
    for (int i = 0; i < n; i++) v.push_back({site, ip, 0, "/p" + std::to_string(i)});
    return v;
}

// `n` hits from each of `hosts` addresses base, base + 1, ... to `site`.
std::vector<In> fromHosts(int site, uint32_t base, int hosts, int n) {
    std::vector<In> v;
    for (int h = 0; h < hosts; h++)
        for (In& one : repeated(site, base + static_cast<uint32_t>(h), n)) v.push_back(one);
    return v;
}

// `n` hits from one address to each site of `sites` in turn.
std::vector<In> acrossSites(std::initializer_list<int> sites, uint32_t ip, int n) {
    std::vector<In> v;
    for (int site : sites)
        for (In& one : repeated(site, ip, n)) v.push_back(one);
    return v;
}

std::vector<In> manyPages(int site, int n) {
    std::vector<In> v;
    for (int i = 0; i < n; i++)
        v.push_back({site, static_cast<uint32_t>(i % 7), 1, "/u" + std::to_string(i)});
    return v;
}

const RuleCase kRules[] = {
    {"one hit", 1000, {{5, 1, 9, "/a"}}, 5, {1, 1, 1, 1}, 0},
    // Eight /56s of one IPv6 /48 (folded: the same top 24 bits) share the
    // per-site cap: 1,000 hits, from the first four of them.
    {"IPv6 /48 shares the cap",
     1000,
     fromHosts(5, 0xF0ABC000u, 8, 300),
     5,
     {1000, 4, 300, 0},
     1400},
    {"IPv4 neighbours are not grouped",
     1000,
     fromHosts(5, 0x0A000000u, 8, 300),
     5,
     {2400, 8, 300, 0},
     0},
    {"host day cap across sites", 1000, acrossSites({5, 6, 9}, 7, 50), 6, {50, 1, 50, 0}, 50, 100},
    {"host day cap: nothing more anywhere",
     1000,
     acrossSites({5, 6, 9}, 7, 50),
     9,
     {0, 0, 0, 0},
     50,
     100},
    {"repeated host",
     1000,
     {{5, 1, 9, "/a"}, {5, 1, 9, "/a"}, {5, 2, 9, "/a"}},
     5,
     {3, 2, 1, 1},
     0},
    {"same address other site is another host",
     1000,
     {{5, 1, 0, ""}, {6, 1, 0, ""}},
     6,
     {1, 1, 0, 0},
     0},
    {"visitor 0 is no visitor",
     1000,
     {{5, 1, 0, "/a"}, {5, 2, 0, "/b"}, {5, 3, 4, "/b"}},
     5,
     {3, 3, 2, 1},
     0},
    {"distinct visitors", 1000, {{5, 1, 4, ""}, {5, 1, 5, ""}, {5, 1, 4, ""}}, 5, {3, 1, 0, 2}, 0},
    {"no url is no page", 1000, {{5, 1, 1, ""}, {5, 1, 1, ""}}, 5, {2, 1, 0, 1}, 0},
    {"pages stop at 4095", 1000, manyPages(9, 5000), 9, {5000, 7, 4095, 1}, 0},
    {"address cap", 5, repeated(5, 1, 8), 5, {5, 1, 5, 0}, 3},
    {"cap is per address",
     2,
     {{5, 1, 0, ""}, {5, 1, 0, ""}, {5, 1, 0, ""}, {5, 2, 0, ""}},
     5,
     {3, 2, 0, 0},
     1},
    {"cap is per site", 1, {{5, 1, 0, ""}, {6, 1, 0, ""}, {5, 1, 0, ""}}, 6, {1, 1, 0, 0}, 1},
    {"cap up to 4095", 4095, repeated(5, 1, 4100), 5, {4095, 1, 4095, 0}, 5},
};

class CountingRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(CountingRules, GiveTheExpectedCounts) {
    const RuleCase& c = GetParam();
    DayTally day(20260310);
    DayEffect effect;
    int overCap = 0;
    for (const In& h : c.hits)
        if (!isCounted(countHit(&day, CountCaps{c.cap, c.hostDayCap}, h.site, h.ip, h.visitor,
                                h.url.c_str(), &effect)))
            overCap++;
    const DayCounts& got = day.counts[c.site];
    EXPECT_EQ(got.hits, c.want.hits);
    EXPECT_EQ(got.hosts, c.want.hosts);
    EXPECT_EQ(got.pages, c.want.pages);
    EXPECT_EQ(got.visitors, c.want.visitors);
    EXPECT_EQ(overCap, c.overCap);

    // The block's journal record rebuilds the same day from nothing.
    std::string record;
    encodeEffect(day, &effect, &record);
    DayTally again(20260310);
    std::vector<int64_t> totals(kMaxSites, 0);
    std::string why;
    ASSERT_TRUE(applyRecord(&again, record.data(), record.size(), &totals, &why)) << why;
    for (int s : {5, 6, 9}) {
        EXPECT_EQ(again.counts[s].hits, day.counts[s].hits) << s;
        EXPECT_EQ(again.counts[s].hosts, day.counts[s].hosts) << s;
        EXPECT_EQ(again.counts[s].pages, day.counts[s].pages) << s;
        EXPECT_EQ(again.counts[s].visitors, day.counts[s].visitors) << s;
        EXPECT_EQ(totals[s], day.counts[s].hits) << s;
    }
    // And the rebuilt sets go on as the first would: the cap still holds and
    // known hosts, visitors and pages are not counted again.
    DayEffect more, more2;
    for (const In& h : c.hits) {
        HitVerdict a = countHit(&day, CountCaps{c.cap, c.hostDayCap}, h.site, h.ip, h.visitor,
                                h.url.c_str(), &more);
        HitVerdict b = countHit(&again, CountCaps{c.cap, c.hostDayCap}, h.site, h.ip, h.visitor,
                                h.url.c_str(), &more2);
        EXPECT_EQ(a, b);
    }
    EXPECT_EQ(again.counts[c.site].hosts, day.counts[c.site].hosts);
    EXPECT_EQ(again.counts[c.site].visitors, day.counts[c.site].visitors);
    EXPECT_EQ(again.counts[c.site].pages, day.counts[c.site].pages);
    EXPECT_EQ(again.counts[c.site].hits, day.counts[c.site].hits);
}

INSTANTIATE_TEST_SUITE_P(Table, CountingRules, ::testing::ValuesIn(kRules), [](const auto& param) {
    std::string n = param.param.name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

TEST(PageKey, IsStableAndCarriesItsSite) {
    // The journal of an earlier process is replayed by a later one: the word
    // of a page must not depend on the process.
    EXPECT_EQ(pageKey(5, "http://a.example/"), pageKey(5, "http://a.example/"));
    EXPECT_NE(pageKey(5, "http://a.example/"), pageKey(6, "http://a.example/"));
    EXPECT_NE(pageKey(5, "http://a.example/"), pageKey(5, "http://a.example/x"));
    EXPECT_EQ(pageSite(pageKey(699999, "x")), 699999);
    EXPECT_EQ(pageKey(1, "abc"), 0x0000100000000000ull | (pageKey(1, "abc") & ((1ull << 44) - 1)));
}

TEST(Record, MalformedRecordsChangeNothing) {
    DayTally day(20260310);
    DayEffect effect;
    countHit(&day, CountCaps{}, 7, 1, 2, "/a", &effect);
    countHit(&day, CountCaps{}, 8, 1, 2, "/a", &effect);
    std::string good;
    encodeEffect(day, &effect, &good);
    std::string badSite = good;
    uint32_t zero = 0;
    memcpy(&badSite[4], &zero, 4);  // first site entry: site 0
    const std::string cases[] = {good.substr(0, good.size() - 1), good + "x", badSite,
                                 std::string("\xFF\xFF\xFF\xFF", 4), ""};
    for (const std::string& rec : cases) {
        DayTally fresh(20260310);
        std::vector<int64_t> totals(kMaxSites, 0);
        std::string why;
        EXPECT_FALSE(applyRecord(&fresh, rec.data(), rec.size(), &totals, &why)) << rec.size();
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(fresh.counts[7].hits, 0);
        EXPECT_EQ(fresh.counts[8].hits, 0);
        EXPECT_EQ(totals[7], 0);
        EXPECT_TRUE(fresh.hosts.empty());
        EXPECT_TRUE(fresh.visitors.empty());
    }
}

TEST(Journal, TornTailIsCutAndAppendsFollowTheLastWholeRecord) {
    testing::ScratchDir dir;
    std::string path = dir.file("j"), why;
    int fd = -1;
    ASSERT_TRUE(openJournal(path, &fd, &why)) << why;
    ASSERT_TRUE(appendRecord(fd, "first", &why));
    ASSERT_TRUE(appendRecord(fd, "second", &why));
    ASSERT_TRUE(appendRecord(fd, "third record", &why));
    close(fd);
    std::string whole = testing::slurp(path);
    ASSERT_EQ(whole.size(), 3 * 8u + 5 + 6 + 12);

    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> want;
        long cut;
    } cases[] = {
        {"whole", whole, {"first", "second", "third record"}, 0},
        {"cut in the last payload", whole.substr(0, whole.size() - 3), {"first", "second"}, 17},
        {"cut in the last frame", whole.substr(0, 13 + 14 + 5), {"first", "second"}, 5},
        {"damaged byte in the second",
         whole.substr(0, 23) + "X" + whole.substr(24),
         {"first"},
         14 + 20},
        {"empty", "", {}, 0},
    };
    for (const Case& c : cases) {
        {
            int w = open(path.c_str(), O_WRONLY | O_TRUNC);
            ASSERT_EQ(write(w, c.bytes.data(), c.bytes.size()),
                      static_cast<ssize_t>(c.bytes.size()));
            close(w);
        }
        std::vector<std::string> got;
        ReplayResult r;
        ASSERT_TRUE(replayJournal(
            path,
            [&](const char* p, size_t n) {
                got.emplace_back(p, n);
                return true;
            },
            &r, &why))
            << c.name;
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(r.cutBytes, c.cut) << c.name;
        // After the cut a new record follows the last whole one.
        ASSERT_TRUE(openJournal(path, &fd, &why)) << why;
        ASSERT_TRUE(appendRecord(fd, "next", &why));
        close(fd);
        got.clear();
        ASSERT_TRUE(replayJournal(
            path,
            [&](const char* p, size_t n) {
                got.emplace_back(p, n);
                return true;
            },
            &r, &why));
        std::vector<std::string> want = c.want;
        want.push_back("next");
        EXPECT_EQ(got, want) << c.name;
    }
    ReplayResult r;
    EXPECT_TRUE(replayJournal(
        dir.file("missing"), [](const char*, size_t) { return true; }, &r, &why));
    EXPECT_EQ(r.records, 0);
}

// The statistics directory is writable by the queue's group: a link or a
// second name in a journal's or a replaced file's place must never lead the
// reader to append to, cut or overwrite another file.
TEST(Journal, LinkOrSecondNameInItsPlaceIsRefused) {
    testing::ScratchDir dir;
    std::string victim = dir.file("victim"), path = dir.file("j"), why;
    std::ofstream(victim) << "precious";
    struct Case {
        const char* what;
        int (*make)(const char* victim, const char* path);
    } cases[] = {
        {"symbolic link", [](const char* v, const char* p) { return symlink(v, p); }},
        {"hard link", [](const char* v, const char* p) { return link(v, p); }},
        {"fifo", [](const char*, const char* p) { return mkfifo(p, 0600); }},
    };
    for (const Case& c : cases) {
        unlink(path.c_str());
        ASSERT_EQ(c.make(victim.c_str(), path.c_str()), 0) << c.what;
        int fd = 0;
        EXPECT_FALSE(openJournal(path, &fd, &why)) << c.what;
        EXPECT_EQ(fd, -1) << c.what;
        ReplayResult r;
        EXPECT_FALSE(replayJournal(
            path, [](const char*, size_t) { return true; }, &r, &why))
            << c.what;
        EXPECT_EQ(testing::slurp(victim), "precious") << c.what;
    }
    // A replaced file: a link under its temporary name is replaced, not followed.
    std::string target = dir.file("last_visitor");
    ASSERT_EQ(symlink(victim.c_str(), (target + ".tmp").c_str()), 0);
    FilePiece piece{"1234", 4};
    ASSERT_TRUE(replaceFile(target, &piece, 1, &why)) << why;
    EXPECT_EQ(testing::slurp(victim), "precious");
    EXPECT_EQ(testing::slurp(target), "1234");
}

TEST(TotalsFile, RoundTripsAndSaturates) {
    testing::ScratchDir dir;
    std::string path = totalsPath(dir.path()), why;
    std::vector<int64_t> totals;
    int through = -1;
    ASSERT_TRUE(readTotals(path, &totals, &through, &why)) << "a missing file is all zero";
    EXPECT_EQ(through, 0);
    ASSERT_EQ(totals.size(), static_cast<size_t>(kMaxSites));
    totals[1] = 17;
    totals[699999] = int64_t{1} << 40;
    totals[500] = kTotalMax;
    ASSERT_TRUE(writeTotals(path, totals, 20260310, &why)) << why;
    std::vector<int64_t> back;
    ASSERT_TRUE(readTotals(path, &back, &through, &why)) << why;
    EXPECT_EQ(through, 20260310);
    EXPECT_EQ(back[1], 17);
    EXPECT_EQ(back[699999], kTotalMax);
    EXPECT_EQ(back[500], kTotalMax);
    EXPECT_EQ(back[2], 0);
    // A cut file is refused rather than read as zeros.
    std::string bytes = testing::slurp(path);
    ASSERT_EQ(bytes.size(), 16u + 4u * kMaxSites);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 4);
    EXPECT_FALSE(readTotals(path, &back, &through, &why));
    EXPECT_NE(why.find("not a whole totals file"), std::string::npos);
}

// A failed system call is reported in one wording by every file of the
// reader: "cannot <call> <path>: <error>". A path below a regular file fails
// with ENOTDIR, for root as for anyone.
TEST(StatsFiles, FailedCallsNameTheCallTheFileAndTheError) {
    testing::ScratchDir dir;
    std::ofstream(dir.file("plain")) << "x";
    const std::string below = dir.file("plain") + "/f";
    std::vector<int64_t> totals(kMaxSites, 0);
    int through = 0, fd = 0;
    DayFile day;
    ReplayResult replayed;
    struct Case {
        const char* what;
        std::function<bool(std::string*)> call;
        std::string reason;
    } cases[] = {
        {"day file", [&](std::string* why) { return openDayFile(below, &day, why); },
         "cannot open " + below},
        {"journal", [&](std::string* why) { return openJournal(below, &fd, why); },
         "cannot open " + below},
        {"totals read", [&](std::string* why) { return readTotals(below, &totals, &through, why); },
         "cannot open " + below},
        {"totals write", [&](std::string* why) { return writeTotals(below, totals, 1, why); },
         "cannot open " + below + ".tmp"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(c.call(&why)) << c.what;
        EXPECT_EQ(why, c.reason + ": Not a directory") << c.what;
    }
}

}  // namespace
}  // namespace gr

namespace gr {
namespace {

// Past the memory ceiling the sets stop growing and the overflow tier
// counts what is new: the counts stay within 0.5 % of the truth (a fixed
// seed, so the figures are the same at every run), known pairs are not
// counted again, the caps hold, and a replay of the journal record and a
// checkpoint give the same day.
TEST(MemoryCeiling, TheOverflowTierCountsCloseToTheTruthAndKeepsTheCaps) {
    DayTally day(20260310);
    day.memoryLimit = 0;
    day.memoryLimit = day.bytes() + (size_t{1} << 20);  // about 1 MiB of exact sets
    DayEffect effect;
    std::mt19937 rng(5);
    const int kPairs = 400000;
    for (int i = 0; i < kPairs; i++) {
        int site = 1 + static_cast<int>(rng() % 5000);
        uint32_t ip = 0x0A000000u + static_cast<uint32_t>(i);
        std::string url = "/p" + std::to_string(i);
        ASSERT_EQ(countHit(&day, CountCaps{}, site, ip, static_cast<uint32_t>(i + 1), url.c_str(),
                           &effect),
                  HitVerdict::kCounted);
    }
    ASSERT_TRUE(day.overflowed);
    EXPECT_LE(day.bytes(), day.memoryLimit);
    long hosts = 0, visitors = 0, pages = 0;
    for (const DayCounts& c : day.counts) {
        hosts += c.hosts;
        visitors += c.visitors;
        pages += c.pages;
    }
    EXPECT_LT(day.hosts.size() + day.visitors.size() + day.pages.size(), 3u * kPairs / 2);
    for (long counted : {hosts, visitors, pages}) {
        EXPECT_LE(counted, kPairs);
        EXPECT_GE(counted, kPairs - kPairs / 200) << "more than 0.5 % short";
    }
    // A pair of the tier seen again adds a hit and nothing else; its host
    // is capped like one of the exact set.
    const int site = 7;
    const uint32_t late = 0x0B000001u;
    for (int k = 0; k < 1200; k++)
        (void)countHit(&day, CountCaps{}, site, late, 99999999, "/late", &effect);
    EXPECT_EQ(day.hosts.count(hostKey(site, late)), 0u);  // it went to the tier
    DayTally rebuilt(20260310);
    rebuilt.memoryLimit = day.memoryLimit;
    std::string record, why;
    encodeEffect(day, &effect, &record);
    std::vector<int64_t> totals(kMaxSites, 0);
    ASSERT_TRUE(applyRecord(&rebuilt, record.data(), record.size(), &totals, &why)) << why;
    long again[3] = {0, 0, 0}, first[3] = {0, 0, 0};
    for (int s = kFirstSiteId; s <= kLastSiteId; s++) {
        first[0] += day.counts[s].hosts, again[0] += rebuilt.counts[s].hosts;
        first[1] += day.counts[s].visitors, again[1] += rebuilt.counts[s].visitors;
        first[2] += day.counts[s].pages, again[2] += rebuilt.counts[s].pages;
        ASSERT_EQ(rebuilt.counts[s].hits, day.counts[s].hits) << s;
    }
    for (int k = 0; k < 3; k++) EXPECT_NEAR(again[k], first[k], first[k] / 1000.0) << k;
    EXPECT_EQ(day.counts[site].hits - rebuilt.counts[site].hits, 0);
    // The cap of the late host: 1,000 counted of its 1,200, in both days.
    for (DayTally* d : {&day, &rebuilt})
        EXPECT_EQ(countHit(d, CountCaps{}, site, late, 1, "/late", &effect), HitVerdict::kOverCap);

    // A ceiling raised later (the day before closed) puts no word of the
    // tier in the exact sets: the same pairs again count no new host,
    // visitor or page.
    day.memoryLimit = SIZE_MAX;
    std::mt19937 again5(5);
    long beforeSum = 0, afterSum = 0;
    for (const DayCounts& c : day.counts) beforeSum += c.hosts + c.visitors + c.pages;
    for (int i = 0; i < 20000; i++) {
        int s = 1 + static_cast<int>(again5() % 5000);
        std::string url = "/p" + std::to_string(i);
        (void)countHit(&day, CountCaps{}, s, 0x0A000000u + static_cast<uint32_t>(i),
                       static_cast<uint32_t>(i + 1), url.c_str(), &effect);
    }
    for (const DayCounts& c : day.counts) afterSum += c.hosts + c.visitors + c.pages;
    EXPECT_EQ(afterSum, beforeSum);

    // The checkpoint carries the tier: the loaded day has the same counts,
    // knows the tier's pairs and keeps its caps.
    testing::ScratchDir dir;
    uint64_t size = 0, covered = 0;
    bool missing = false;
    ASSERT_TRUE(writeCheckpoint(dir.file("c"), day, 7, &size, &why)) << why;
    DayTally loaded(20260310);
    ASSERT_TRUE(readCheckpoint(dir.file("c"), 20260310, &loaded, &covered, &missing, &why)) << why;
    EXPECT_TRUE(loaded.overflowed);
    loaded.memoryLimit = day.memoryLimit;
    for (int s = kFirstSiteId; s <= kLastSiteId; s++)
        ASSERT_EQ(memcmp(&loaded.counts[s], &day.counts[s], sizeof(DayCounts)), 0) << s;
    EXPECT_EQ(countHit(&loaded, CountCaps{}, site, late, 1, "/late", &effect),
              HitVerdict::kOverCap);
    // A visitor of the tier is known to the loaded day too.
    EXPECT_EQ(countHit(&loaded, CountCaps{}, site, 0x0D000001u, 99999999, "", &effect),
              HitVerdict::kCounted);
    EXPECT_EQ(loaded.counts[site].visitors, day.counts[site].visitors);
}

}  // namespace
}  // namespace gr
