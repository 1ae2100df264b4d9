// rating-stats with real processes on a private queue: hits put by hitq give
// the exact day counts for a table of cases, the totals file and the shared
// counters agree with the day files, last_visitor follows the queue's
// header, an unwritable directory stops the reader before it takes a block,
// and a reader killed again and again neither loses more than the block it
// held nor counts a block twice.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hits/hit_record.h"
#include "hits/queue.h"
#include "hits/queue_files.h"
#include "hits/ring.h"
#include "hits/site_counters.h"
#include "registry/site_registry.h"
#include "stats/day_details.h"
#include "stats/day_file.h"
#include "stats/totals_file.h"
#include "tests/support/hit_processes.h"
#include "tests/support/hits_test.h"
#include "tests/support/time_zone.h"

namespace gr {
namespace {

std::string hex(long v) {
    char text[32];
    snprintf(text, sizeof text, "0x%lX", v);
    return text;
}

// Starts GR_BIN_DIR/rating-stats on the queue of `s` with `args` and the
// extra environment `env`, output and log appended to `log`.
pid_t startStats(const HitsSettings& s, const std::vector<std::string>& args,
                 const std::string& log, const std::map<std::string, std::string>& env = {}) {
    std::string home = s.statDir.substr(0, s.statDir.rfind('/'));
    const char* bin = getenv("GR_BIN_DIR");
    std::string path = std::string(bin ? bin : ".") + "/rating-stats";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    setenv("RATING_HOME", home.c_str(), 1);
    setenv("HITS_SEM_KEY", hex(s.semKey).c_str(), 1);
    setenv("HITS_QUEUE_KEY", hex(s.queueKey).c_str(), 1);
    setenv("HITS_COUNTERS_KEY", hex(s.countersKey).c_str(), 1);
    setenv("HITS_QUEUE_BYTES", hex(s.queueBytes).c_str(), 1);
    setenv("HITS_IPC_MODE", "0660", 1);
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = open("/dev/null", O_RDONLY);
    if (fd < 0 || null < 0) _exit(120);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    alarm(0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(121);
}

class StatsReaderTest : public testing::HitsTest {
  protected:
    void SetUp() override {
        HitsTest::SetUp();
        config().queueBytes = 56 + 8 * 1024 * 1024;
        apply();
    }
    void TearDown() override {
        if (queue_) freeQueue(queue_);
        queue_ = nullptr;
        freeHits();
        HitsTest::TearDown();
    }
    std::string file(const std::string& name) { return stat("../" + name); }
    std::string readerLog() { return testing::slurp(file("stats.log")); }

    // Puts the lines with hitq; true when every line went in.
    bool put(const std::string& lines) {
        std::ofstream(file("in.txt"), std::ios::trunc) << lines;
        return testing::runHitq(config(), {"put"}, file("hitq.out"), file("hitq.log"),
                                file("in.txt")) == 0;
    }
    int once(time_t now, const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> args = {"--once"};
        if (now) args.insert(args.end(), {"--now", std::to_string(now)});
        return testing::waitChild(startStats(config(), args, file("stats.log"), env), 60);
    }
    DayCounts counts(int day, int site, uint32_t* closed = nullptr) {
        DayFile f;
        std::string why;
        DayCounts c{-1, -1, -1, -1};
        if (!openDayFile(dayFilePath(config().statDir, day), &f, &why)) return c;
        if (!readDaySite(f, site, &c, &why)) c = {-2, -2, -2, -2};
        if (closed) *closed = f.header.closed;
        closeDayFile(&f);
        return c;
    }

    Queue* queue_ = nullptr;

  private:
    // Days are the server's local days; the cases are written in UTC.
    testing::ScopedTimeZone utc_{"UTC0"};
};

std::string line(int id, const std::string& ip, uint32_t visitor, time_t t,
                 const std::string& url) {
    return std::to_string(id) + "\t" + ip + "\t0\t" + std::to_string(visitor) + "\t" +
           std::to_string(t) + "\t" + (url.empty() ? "-" : url) + "\t-\t0\t0\t0\t0\t0\t0\t0\n";
}

constexpr int kD1 = 20260310, kD2 = 20260311;
constexpr int kHour = 3600, kMinute = 60;

// Hits at a time relative to midnight of kD1, each line `times` times.
struct Put {
    int id;
    std::string ip;
    uint32_t visitor;
    int at;  // seconds after kD1's midnight
    std::string url;
    int times = 1;
};
struct Step {
    int now;  // the reader's clock, seconds after kD1's midnight
    std::vector<Put> hits;
};
struct Want {
    int day;
    int site;
    DayCounts counts;
    int closed;  // the day file's closed flag
};
struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Want> want;
    std::vector<std::string> logged;  // texts the reader's log must hold
    std::map<std::string, std::string> env;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<Put> distinctUrls(int id, int n) {
    std::vector<Put> v;
    for (int i = 0; i < n; i++)
        v.push_back({id, "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), 0,
                     10 * kHour, "http://p/" + std::to_string(i)});
    return v;
}

const Case kCases[] = {
    {"two days",
     {{12 * kHour,
       {{5, "10.0.0.1", 7, 11 * kHour, "http://a/1", 2},
        {6, "10.0.0.2", 8, 11 * kHour, "http://b/"}}},
      {36 * kHour, {{5, "10.0.0.1", 7, 35 * kHour, "http://a/1"}}}},
     {{kD1, 5, {2, 1, 1, 1}, 1},
      {kD1, 6, {1, 1, 1, 1}, 1},
      {kD2, 5, {1, 1, 1, 1}, 0},
      {kD2, 6, {0, 0, 0, 0}, 0}},
     {"day 2026-03-10 closed: 3 hits counted"},
     {}},
    {"after midnight within the grace time",
     {{12 * kHour, {{5, "10.0.0.1", 0, 11 * kHour, "", 1}}},
      {24 * kHour + 5 * kMinute,
       {{5, "10.0.0.2", 0, 24 * kHour - 60, ""}, {5, "10.0.0.3", 0, 24 * kHour + 60, ""}}},
      {24 * kHour + 11 * kMinute, {}}},
     {{kD1, 5, {2, 2, 0, 0}, 1}, {kD2, 5, {1, 1, 0, 0}, 0}},
     {"0 for a closed day counted today"},
     {}},
    {"after midnight beyond the grace time",
     {{12 * kHour, {{5, "10.0.0.1", 0, 11 * kHour, ""}}},
      {24 * kHour + 15 * kMinute,
       {{5, "10.0.0.2", 0, 24 * kHour - 60, ""}, {5, "10.0.0.1", 0, 24 * kHour - 30, ""}}}},
     {{kD1, 5, {1, 1, 0, 0}, 1}, {kD2, 5, {2, 2, 0, 0}, 0}},
     {"2 for a closed day counted today"},
     {}},
    {"a longer grace time",
     {{24 * kHour + 15 * kMinute, {{5, "10.0.0.2", 0, 24 * kHour - 60, ""}}}},
     {{kD1, 5, {1, 1, 0, 0}, 0}},
     {},
     {{"STATS_GRACE_MINUTES", "30"}}},
    {"repeated hosts across restarts",
     {{12 * kHour,
       {{5, "10.0.0.1", 3, 11 * kHour, "http://a/", 4},
        {5, "10.0.0.2", 3, 11 * kHour, "http://a/", 2}}},
      {13 * kHour,
       {{5, "10.0.0.1", 3, 12 * kHour, "http://a/", 3},
        {5, "10.0.0.3", 4, 12 * kHour, "http://b/"}}}},
     {{kD1, 5, {10, 3, 2, 2}, 0}},
     {},
     {}},
    {"urls beyond 4095",
     {{12 * kHour, distinctUrls(9, 4200)}, {13 * kHour, distinctUrls(9, 10)}},
     {{kD1, 9, {4210, 4200, 4095, 0}, 0}},
     {},
     {}},
    {"visitor 0",
     {{12 * kHour,
       {{5, "10.0.0.1", 0, 11 * kHour, "", 3},
        {5, "10.0.0.2", 12, 11 * kHour, ""},
        {5, "10.0.0.3", 12, 11 * kHour, ""}}}},
     {{kD1, 5, {5, 3, 0, 1}, 0}},
     {},
     {}},
    {"bad identifiers",
     {{12 * kHour,
       {{0, "10.0.0.1", 1, 11 * kHour, ""},
        {700000, "10.0.0.1", 1, 11 * kHour, ""},
        {-3, "10.0.0.1", 1, 11 * kHour, ""},
        {699999, "10.0.0.1", 1, 11 * kHour, ""},
        {1, "10.0.0.1", 1, 11 * kHour, ""}}}},
     {{kD1, 699999, {1, 1, 0, 1}, 0}, {kD1, 1, {1, 1, 0, 1}, 0}, {kD1, 0, {0, 0, 0, 0}, 0}},
     {"3 bad identifier"},
     {}},
    {"the per-address cap",
     {{12 * kHour,
       {{5, "10.0.0.1", 1, 11 * kHour, "", 5},
        {5, "10.0.0.2", 1, 11 * kHour, ""},
        {6, "10.0.0.1", 1, 11 * kHour, ""}}},
      {13 * kHour, {{5, "10.0.0.1", 2, 12 * kHour, "", 2}}},
      {36 * kHour, {{5, "10.0.0.1", 1, 35 * kHour, "", 4}}}},
     {{kD1, 5, {4, 2, 0, 1}, 1}, {kD1, 6, {1, 1, 0, 1}, 1}, {kD2, 5, {3, 1, 0, 1}, 0}},
     {"5 counted; dropped: 2 over the address cap", "0 counted; dropped: 2 over the address cap",
      "3 counted; dropped: 1 over the address cap"},
     {{"STATS_ADDRESS_CAP", "3"}}},
};

class DayCountCases : public StatsReaderTest, public ::testing::WithParamInterface<Case> {};

TEST_P(DayCountCases, GiveTheExactCounts) {
    const Case& c = GetParam();
    time_t base = dayStart(kD1);
    ASSERT_EQ(dayOf(base), kD1);
    std::map<int, int64_t> total;  // expected all-time hits per site
    for (const Step& step : c.steps) {
        std::string lines;
        for (const Put& p : step.hits)
            for (int i = 0; i < p.times; i++)
                lines += line(p.id, p.ip, p.visitor, base + p.at, p.url);
        if (!lines.empty()) {
            ASSERT_TRUE(put(lines)) << testing::slurp(file("hitq.log"));
        }
        ASSERT_EQ(once(base + step.now, c.env), 0) << readerLog();
    }
    for (const Want& w : c.want) {
        uint32_t closed = 9;
        DayCounts got = counts(w.day, w.site, &closed);
        SCOPED_TRACE(std::string(c.name) + ": day " + std::to_string(w.day) + " site " +
                     std::to_string(w.site));
        EXPECT_EQ(got.hits, w.counts.hits);
        EXPECT_EQ(got.hosts, w.counts.hosts);
        EXPECT_EQ(got.pages, w.counts.pages);
        EXPECT_EQ(got.visitors, w.counts.visitors);
        EXPECT_EQ(closed, static_cast<uint32_t>(w.closed));
    }
    std::string log = readerLog();
    for (const std::string& text : c.logged)
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;

    // The totals file holds the closed days; with the open ones the shared
    // counters hold the sum of every day, and today's counts.
    std::vector<int64_t> totals;
    int through = -1;
    std::string why;
    ASSERT_TRUE(readTotals(totalsPath(config().statDir), &totals, &through, &why)) << why;
    ASSERT_EQ(attachHits(), 1);
    int today = dayOf(base + c.steps.back().now);
    for (const Want& w : c.want) {
        if (w.site < kFirstSiteId || w.site > kLastSiteId) continue;
        int64_t closedSum = 0, all = 0;
        for (int d : {kD1, kD2}) {
            uint32_t closed = 0;
            DayCounts dc = counts(d, w.site, &closed);
            if (dc.hits < 0) continue;
            all += dc.hits;
            if (closed) closedSum += dc.hits;
        }
        EXPECT_EQ(totals[w.site], closedSum) << c.name << " site " << w.site;
        SiteHits* h = getHits(w.site);
        ASSERT_NE(h, nullptr);
        DayCounts t = counts(today, w.site);
        EXPECT_EQ(h->totalHits, all) << c.name << " site " << w.site;
        EXPECT_EQ(h->todayHits, t.hits < 0 ? 0 : t.hits) << c.name << " site " << w.site;
        EXPECT_EQ(h->todayHosts, t.hosts < 0 ? 0 : t.hosts) << c.name << " site " << w.site;
    }
    EXPECT_EQ(getHits(2)->totalHits, -1) << "a site never counted keeps -1";
}

INSTANTIATE_TEST_SUITE_P(Table, DayCountCases, ::testing::ValuesIn(kCases), [](const auto& param) {
    std::string n = param.param.name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

TEST_F(StatsReaderTest, LastVisitorFollowsTheHeader) {
    RW_01 = 0;
    queue_ = createQueue();
    ASSERT_NE(queue_, nullptr);
    QueueInfo* info = reinterpret_cast<QueueInfo*>(queue_->shared);
    for (uint32_t v : {123456u, 4000000000u, 77u}) {
        info->last_visitor = v;
        ASSERT_EQ(once(0), 0) << readerLog();
        std::string bytes = testing::slurp(stat("last_visitor"));
        ASSERT_EQ(bytes.size(), 4u);
        uint32_t got = 0;
        memcpy(&got, bytes.data(), 4);
        EXPECT_EQ(got, v);
    }
}

TEST_F(StatsReaderTest, UnwritableDirectoryStopsBeforeTakingABlock) {
    time_t base = dayStart(kD1);
    ASSERT_TRUE(put(line(5, "10.0.0.1", 1, base + kHour, "")));
    // A plain file where the days directory belongs: no account, not even
    // root, can make a file in it.
    std::ofstream(stat("days")) << "x";
    EXPECT_EQ(once(base + 2 * kHour), 1);
    EXPECT_NE(readerLog().find("rating-stats stops: "), std::string::npos) << readerLog();
    RW_01 = 0;
    queue_ = createQueue();
    ASSERT_NE(queue_, nullptr);
    EXPECT_EQ(reinterpret_cast<QueueInfo*>(queue_->shared)->count, 1) << "the block stays queued";
    unlink(stat("days").c_str());
    freeQueue(queue_);
    queue_ = nullptr;
    EXPECT_EQ(once(base + 2 * kHour), 0) << readerLog();
    EXPECT_EQ(counts(kD1, 5).hits, 1);
}

TEST_F(StatsReaderTest, RunningReaderKeepsTheCountersCurrentAndStopsOnTerm) {
    pid_t reader = startStats(config(), {}, file("stats.log"));
    time_t now = time(nullptr);
    int today = dayOf(now);
    ASSERT_TRUE(put(line(42, "10.0.0.1", 1, now, "http://a/") + line(42, "10.0.0.2", 2, now, "")));
    // Within a second of the block, give or take the scheduler; the reader
    // makes the counters segment as it starts.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until && attachHits() != 1) usleep(20000);
    SiteHits* h = getHits(42);
    ASSERT_NE(h, nullptr);
    while (std::chrono::steady_clock::now() < until && h->todayHits != 2) usleep(20000);
    EXPECT_EQ(h->todayHits, 2);
    EXPECT_EQ(h->todayHosts, 2);
    EXPECT_EQ(h->totalHits, 2);
    kill(reader, SIGTERM);
    EXPECT_EQ(testing::waitChild(reader, 10), 0) << readerLog();
    EXPECT_NE(readerLog().find("stopped on signal 15"), std::string::npos);
    if (dayOf(time(nullptr)) != today) GTEST_SKIP() << "the day changed during the run";
    EXPECT_EQ(counts(today, 42).hits, 2);
}

// A daemon that stops leaves a checkpoint of the open day; the next start
// loads it and replays only the journal after it, with the same counts and
// sets; a damaged checkpoint is passed over for the whole journal.
TEST_F(StatsReaderTest, RestartLoadsTheCheckpointAndReplaysOnlyTheRestOfTheJournal) {
    const std::map<std::string, std::string> details = {{"STATS_DETAILS", "1"}};
    pid_t reader = startStats(config(), {}, file("stats.log"), details);
    time_t now = time(nullptr);
    int today = dayOf(now);
    ASSERT_TRUE(put(line(51, "10.0.0.1", 1, now, "http://a/1") +
                    line(51, "10.0.0.2", 2, now, "http://a/2") +
                    line(51, "240.1.2.3", 3, now, "http://a/1")));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until && attachHits() != 1) usleep(20000);
    SiteHits* h = getHits(51);
    ASSERT_NE(h, nullptr);
    while (std::chrono::steady_clock::now() < until && h->todayHits != 3) usleep(20000);
    ASSERT_EQ(h->todayHits, 3);
    kill(reader, SIGTERM);
    ASSERT_EQ(testing::waitChild(reader, 10), 0) << readerLog();
    std::string checkpoint = stat("days/" + std::to_string(today) + ".checkpoint");
    ASSERT_TRUE(std::filesystem::exists(checkpoint)) << readerLog();
    // The open detail file is the details' checkpoint: it holds all 3 hits.
    DetailFile open;
    std::string readWhy;
    ASSERT_TRUE(readDetailFile(detailFilePath(config().statDir, today), &open, &readWhy))
        << readWhy;
    EXPECT_FALSE(open.closed);
    EXPECT_EQ(open.journalHits, 3u);
    EXPECT_GT(open.journalBytes, 0u);

    // Two more hits: a known host and visitor, and a new one of each.
    ASSERT_TRUE(put(line(51, "10.0.0.1", 1, now, "http://a/1") +
                    line(51, "10.0.0.3", 4, now, "http://a/3")));
    ASSERT_EQ(once(0, details), 0) << readerLog();
    EXPECT_NE(readerLog().find("checkpoint loaded, 3 hits"), std::string::npos) << readerLog();
    EXPECT_NE(readerLog().find("0 journal records replayed, 3 hits"), std::string::npos)
        << readerLog();
    EXPECT_NE(readerLog().find("detail file loaded, 3 hits"), std::string::npos) << readerLog();
    if (dayOf(time(nullptr)) != today) GTEST_SKIP() << "the day changed during the run";
    DayCounts want = {5, 4, 3, 4};
    DayCounts got = counts(today, 51);
    EXPECT_EQ(got.hits, want.hits);
    EXPECT_EQ(got.hosts, want.hosts);
    EXPECT_EQ(got.pages, want.pages);
    EXPECT_EQ(got.visitors, want.visitors);
    // The details: the checkpoint's three hits and the journal's two.
    auto detailsOf51 = [&] {
        SiteDetails d;
        bool found = false, closed = false;
        std::string why;
        EXPECT_TRUE(
            readDetailSite(detailFilePath(config().statDir, today), 51, &d, &found, &closed, &why))
            << why;
        return d;
    };
    SiteDetails d = detailsOf51();
    EXPECT_EQ(d.hits, 5u);
    EXPECT_EQ(d.newVisitors, 4u);
    ASSERT_EQ(d.pages.sorted().size(), 3u);
    EXPECT_EQ(d.pages.sorted()[0].name(), "/1");
    EXPECT_EQ(d.pages.sorted()[0].count, 3u);

    // A flipped byte: the checkpoint is not used, the journal gives the same.
    std::string bytes = testing::slurp(checkpoint);
    ASSERT_GT(bytes.size(), 100u);
    bytes[bytes.size() - 10] ^= 1;
    std::ofstream(checkpoint, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(once(0, details), 0) << readerLog();
    EXPECT_NE(readerLog().find("checkpoint not used, the whole journal is replayed"),
              std::string::npos)
        << readerLog();
    got = counts(today, 51);
    EXPECT_EQ(got.hits, want.hits);
    EXPECT_EQ(got.hosts, want.hosts);
    EXPECT_EQ(got.pages, want.pages);
    EXPECT_EQ(got.visitors, want.visitors);
    // The details' checkpoint (three hits of five) still fits the day.
    d = detailsOf51();
    EXPECT_EQ(d.hits, 5u);
    EXPECT_EQ(d.newVisitors, 4u);

    // A reader with details off says that it drops the open day's detail
    // journal; the detail file keeps what was counted with them on.
    ASSERT_EQ(once(0), 0) << readerLog();
    EXPECT_NE(readerLog().find("details are off: the detail journal of"), std::string::npos)
        << readerLog();
    EXPECT_FALSE(std::filesystem::exists(stat("days/" + std::to_string(today) + ".djournal")));
    EXPECT_EQ(detailsOf51().hits, 5u);
}

// The registry written by its own library decides which pages count: the
// registered host and its subdomains, whatever the port; another host, a
// hit without a page address and an unregistered identifier are dropped,
// each counted in the minute's line.
TEST_F(StatsReaderTest, OnlyPagesOfTheRegisteredSiteCount) {
    std::filesystem::create_directories(file("conf"));
    Registry reg;
    reg.nextId = 8;
    reg.sites = {{5, 10, true, 20260301, "https://www.member.example/", "", "M"},
                 {6, 10, true, 20260301, "http://192.0.2.7/", "", "IP"}};
    std::string why;
    ASSERT_TRUE(writeRegistry(file("conf/sites"), reg, &why)) << why;
    time_t at = dayStart(kD1) + 11 * kHour;
    const std::string lines =
        line(5, "10.0.0.1", 1, at, "https://member.example/a") +
        line(5, "10.0.0.1", 1, at, "https://member.example/a") +
        line(5, "10.0.0.2", 2, at, "http://Sub.Member.Example:8080/b") +
        line(5, "10.0.0.3", 3, at, "https://evil.example/member.example") +
        line(5, "10.0.0.4", 4, at, "https://evilmember.example/") +
        line(5, "10.0.0.5", 5, at, "") +  // no page address
        line(6, "10.0.0.1", 1, at, "http://192.0.2.7:8080/x") +
        line(6, "10.0.0.2", 2, at, "http://192.0.2.70/") +      // another address
        line(7, "10.0.0.1", 1, at, "https://member.example/");  // given, then removed
    ASSERT_TRUE(put(lines)) << testing::slurp(file("hitq.log"));
    ASSERT_EQ(once(dayStart(kD1) + 12 * kHour), 0) << readerLog();
    DayCounts c = counts(kD1, 5);
    EXPECT_EQ(c.hits, 3);
    EXPECT_EQ(c.hosts, 2);
    EXPECT_EQ(c.pages, 2);
    EXPECT_EQ(c.visitors, 2);
    EXPECT_EQ(counts(kD1, 6).hits, 1);
    EXPECT_EQ(counts(kD1, 7).hits, 0);
    std::string log = readerLog();
    EXPECT_NE(log.find("conf/sites read: 2 sites, page addresses are checked"), std::string::npos)
        << log;
    EXPECT_NE(log.find("9 hits in 1 blocks, 4 counted; dropped: 0 over the address cap, 0 bad "
                       "identifier, 3 from another site's page, 1 without a page address, 1 of "
                       "an unregistered site"),
              std::string::npos)
        << log;

    // A registry that cannot be read stops the reader before it takes a
    // block; the hits wait in the queue.
    std::ofstream(file("conf/sites"), std::ios::trunc) << "rating-sites 1\nbroken\n";
    ASSERT_TRUE(put(line(5, "10.0.0.9", 9, at, "https://member.example/"))) << "";
    EXPECT_EQ(once(dayStart(kD1) + 12 * kHour), 1);
    EXPECT_NE(readerLog().find("rating-stats stops: site registry:"), std::string::npos)
        << readerLog();
    ASSERT_EQ(unlink(file("conf/sites").c_str()), 0);
    ASSERT_EQ(once(dayStart(kD1) + 12 * kHour), 0) << readerLog();
    EXPECT_EQ(counts(kD1, 5).hits, 4) << "without a registry every hit counts";
}

// A running reader reads the registry again within a second of an edit:
// the same hit counts before a site moves to another host and not after,
// and every hit counts again once the registry is gone.
TEST_F(StatsReaderTest, RunningReaderFollowsRegistryEdits) {
    std::filesystem::create_directories(file("conf"));
    Registry reg;
    reg.nextId = 43;
    reg.sites = {{42, 10, true, 20260301, "http://old.example/", "", "T"}};
    std::string why;
    ASSERT_TRUE(writeRegistry(file("conf/sites"), reg, &why)) << why;
    pid_t reader = startStats(config(), {}, file("stats.log"));
    int today = dayOf(time(nullptr));
    // Waits until the log holds `text` `n` times, at most 10 seconds.
    auto waitLog = [&](const std::string& text, int n) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            std::string log = readerLog();
            int seen = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
                seen++;
            if (seen >= n) return true;
            usleep(20000);
        }
        return false;
    };
    auto hitsNow = [&](int want) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        SiteHits* h = nullptr;
        while (std::chrono::steady_clock::now() < until) {
            if (!h && attachHits() == 1) h = getHits(42);
            if (h && h->todayHits == want) return want;
            usleep(20000);
        }
        return h ? h->todayHits : -9;
    };
    const std::string oldPage = "http://old.example/", newPage = "https://www.new.example/";
    ASSERT_TRUE(waitLog("page addresses are checked", 1)) << readerLog();
    ASSERT_TRUE(put(line(42, "10.0.0.1", 1, time(nullptr), oldPage) +
                    line(42, "10.0.0.2", 2, time(nullptr), newPage)));
    EXPECT_EQ(hitsNow(1), 1);

    reg.sites[0].url = "https://new.example/";
    ASSERT_TRUE(writeRegistry(file("conf/sites"), reg, &why)) << why;
    ASSERT_TRUE(waitLog("page addresses are checked", 2)) << readerLog();
    ASSERT_TRUE(put(line(42, "10.0.0.1", 1, time(nullptr), oldPage) +
                    line(42, "10.0.0.2", 2, time(nullptr), newPage)));
    EXPECT_EQ(hitsNow(2), 2);

    ASSERT_EQ(unlink(file("conf/sites").c_str()), 0);
    ASSERT_TRUE(waitLog("every hit counts", 1)) << readerLog();
    ASSERT_TRUE(put(line(42, "10.0.0.3", 3, time(nullptr), "http://elsewhere.example/")));
    EXPECT_EQ(hitsNow(3), 3);

    kill(reader, SIGTERM);
    EXPECT_EQ(testing::waitChild(reader, 10), 0) << readerLog();
    EXPECT_NE(readerLog().find("2 from another site's page"), std::string::npos) << readerLog();
    if (dayOf(time(nullptr)) != today) GTEST_SKIP() << "the day changed during the run";
    EXPECT_EQ(counts(today, 42).hits, 3);
}

TEST_F(StatsReaderTest, ShowPrintsADayFile) {
    time_t base = dayStart(kD1);
    ASSERT_TRUE(put(line(5, "10.0.0.1", 1, base + kHour, "http://a/") +
                    line(5, "10.0.0.2", 0, base + kHour, "") +
                    line(77, "10.0.0.1", 3, base + kHour, "http://c/")));
    ASSERT_EQ(once(base + 2 * kHour), 0) << readerLog();
    auto show = [&](const std::vector<std::string>& args) {
        unlink(file("show.out").c_str());
        int status = testing::waitChild(startStats(config(), args, file("show.out")), 30);
        std::string text = testing::slurp(file("show.out"));
        // The header line ends in the time of writing, which varies.
        size_t cut = text.find(" written ");
        size_t eol = text.find('\n');
        if (cut != std::string::npos && eol != std::string::npos) text.erase(cut, eol - cut);
        return std::to_string(status) + ":" + text;
    };
    EXPECT_EQ(show({"show", "--day", "2026-03-10"}),
              "0:day 2026-03-10 open sites 78\nid\thits\thosts\tpages\tvisitors\n"
              "5\t2\t2\t1\t1\n77\t1\t1\t1\t1\n");
    EXPECT_EQ(show({"show", "--day", "2026-03-10", "--site", "6"}),
              "0:day 2026-03-10 open sites 78\nid\thits\thosts\tpages\tvisitors\n6\t0\t0\t0\t0\n");
    EXPECT_EQ(show({"show", "--day", "2026-03-11"}).substr(0, 2), "1:");
    EXPECT_EQ(show({"show", "--day", "2026-02-30"}).substr(0, 2), "2:");
}

// The kill test's hits: site s gets kBlocks blocks of kBlockHits hits, one
// block per hand-over. Half of a block's addresses, three quarters of its
// visitors' numbers and most of its pages are shared by all blocks of the
// site, the rest are the block's own: the distinct counts then tell how
// many blocks were counted, and a set that did not survive a restart shows
// as a host, visitor or page counted twice.
constexpr int kBlockHits = 2000;

struct KillHit {
    uint32_t ip;
    uint32_t visitor;
    std::string url;
};

KillHit killHit(int site, int block, int j) {
    KillHit k;
    bool shared = j < kBlockHits / 2;
    k.ip = shared ? (0x0A000000u | (site << 12) | j)
                  : (0xC0000000u | (site << 16) | (block << 11) | j);
    k.visitor = j % 4 == 0 ? 0
                : shared   ? 1000000u + site * 4096 + j
                           : 3000000000u + site * 65536 + block * 2048 + j;
    k.url = j % 50 == 0 ? "/b" + std::to_string(block) + "/" + std::to_string(j)
                        : "/p" + std::to_string(j % 100);
    return k;
}

// What the first `blocks` blocks of a site count, by plain sets.
DayCounts killExpected(int site, int blocks) {
    std::set<uint32_t> hosts, visitors;
    std::set<std::string> pages;
    for (int b = 0; b < blocks; b++)
        for (int j = 0; j < kBlockHits; j++) {
            KillHit k = killHit(site, b, j);
            hosts.insert(k.ip);
            if (k.visitor) visitors.insert(k.visitor);
            pages.insert(k.url);
        }
    return {blocks * kBlockHits, static_cast<int>(hosts.size()), static_cast<int>(pages.size()),
            static_cast<int>(visitors.size())};
}

TEST_F(StatsReaderTest, KilledReaderLosesAtMostTheBlockItHeld) {
    // 100,000 hits in the test command; GR_STATS_KILL_HITS=1000000 for the full run.
    long want = 100000;
    if (const char* n = getenv("GR_STATS_KILL_HITS")) want = std::max(atol(n), 20L * kBlockHits);
    const int starts = 20;
    int kills = 0;
    int blocksPerSite = 10;
    int sites = static_cast<int>(want / (kBlockHits * blocksPerSite));
    if (sites < 1) sites = 1;
    const int firstSite = 1000;
    int totalBlocks = sites * blocksPerSite;
    int day = dayOf(time(nullptr));
    time_t t0 = time(nullptr);

    // The writer spreads its blocks over about two seconds, so that the kills
    // find the reader at work as well as starting and replaying.
    int pauseMicros = std::max(0, 2000000 / totalBlocks);
    pid_t writer = spawn(0, [&] {
        Queue* q = createQueue();
        if (!q) return 2;
        for (int b = 0; b < blocksPerSite; b++)
            for (int s = 0; s < sites; s++) {
                for (int j = 0; j < kBlockHits; j++) {
                    KillHit k = killHit(firstSite + s, b, j);
                    Hit h{};
                    h.id = firstSite + s;
                    h.host = makeHost(static_cast<int>(k.ip), 0);
                    h.visitor = k.visitor;
                    h.hittime = time(nullptr);
                    h.url = k.url.c_str();
                    if (!putHit(q, &h)) return 3;
                }
                if (!flushHits(q)) return 3;
                usleep(pauseMicros);
            }
        return 0;
    });

    std::mt19937 random(static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> delay(5, 150);
    bool lastStopClean = false;
    for (int k = 0; k < starts; k++) {
        pid_t reader = startStats(config(), {}, file("stats.log"), {{"STATS_DETAILS", "1"}});
        usleep(delay(random) * 1000);
        // Every fifth reader is stopped instead: it leaves the checkpoints
        // of the day and of its details, so the kills after it start from
        // them and replay only the journals' tails.
        // A stop that comes before the reader has set up its signals ends
        // it as a kill would, before it took anything: counted as a kill.
        bool stop = k % 5 == 4;
        kill(reader, stop ? SIGTERM : SIGKILL);
        const int status = testing::waitChild(reader, 30);
        if (stop) {
            EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << status;
            lastStopClean = status == 0;
            kills += status == 0 ? 0 : 1;
        } else {
            EXPECT_EQ(status, 128 + SIGKILL);
            kills++;
        }
    }
    ASSERT_EQ(finish(writer, 60), 0);
    ASSERT_EQ(once(0, {{"STATS_DETAILS", "1"}}), 0) << readerLog();
    // The last reader was stopped: this run started from its checkpoints,
    // and no start found a checkpoint that did not fit its journal.
    if (lastStopClean) {
        EXPECT_NE(readerLog().find("detail file loaded"), std::string::npos);
    }
    EXPECT_EQ(readerLog().find("checkpoint not used"), std::string::npos) << readerLog();
    EXPECT_EQ(readerLog().find("detail file not used"), std::string::npos) << readerLog();
    if (dayOf(time(nullptr)) != day || dayOf(t0) != day)
        GTEST_SKIP() << "the day changed during the run";

    std::vector<int64_t> totals;
    int through = 0;
    std::string why;
    // The details agree with the counts: the same blocks, each of its
    // visitors new once (a lost block marked none of them as met).
    DetailFile details;
    ASSERT_TRUE(readDetailFile(detailFilePath(config().statDir, day), &details, &why)) << why;
    std::map<int, SiteDetails> detailOf;
    for (const SiteDetailsRecord& r : details.sites) detailOf[r.site] = r.d;
    ASSERT_TRUE(readTotals(totalsPath(config().statDir), &totals, &through, &why)) << why;
    ASSERT_EQ(attachHits(), 1);
    long lost = 0, counted = 0;
    for (int s = firstSite; s < firstSite + sites; s++) {
        DayCounts got = counts(day, s);
        SCOPED_TRACE("site " + std::to_string(s));
        ASSERT_GE(got.hits, 0);
        // Only whole blocks: a block is journalled whole or not at all.
        ASSERT_EQ(got.hits % kBlockHits, 0);
        int blocks = got.hits / kBlockHits;
        ASSERT_LE(blocks, blocksPerSite) << "a block counted twice";
        DayCounts exp = killExpected(s, blocks);
        EXPECT_EQ(got.hosts, exp.hosts);
        EXPECT_EQ(got.visitors, exp.visitors);
        EXPECT_EQ(got.pages, exp.pages);
        const SiteDetails& d = detailOf[s];
        EXPECT_EQ(d.hits, static_cast<uint32_t>(got.hits));
        EXPECT_EQ(d.pages.offered, d.hits);
        EXPECT_EQ(d.jsOff, d.hits);
        EXPECT_EQ(d.direct, d.hits);
        EXPECT_EQ(d.screens[kScreenUnknown], d.hits);
        uint32_t hours = 0;
        for (uint32_t n : d.hours) hours += n;
        EXPECT_EQ(hours, d.hits);
        EXPECT_EQ(d.newVisitors, static_cast<uint32_t>(got.visitors));
        EXPECT_EQ(d.returning, 0u);
        SiteHits* h = getHits(s);
        EXPECT_EQ(h->totalHits, got.hits);
        EXPECT_EQ(h->todayHits, got.hits);
        EXPECT_EQ(h->todayHosts, got.hosts);
        EXPECT_EQ(totals[s], 0) << "nothing closed yet";
        lost += blocksPerSite - blocks;
        counted += got.hits;
    }
    printf(
        "kill test: %d blocks of %d hits, %d kills and %d stops, %ld blocks lost, %ld hits "
        "counted\n",
        totalBlocks, kBlockHits, kills, starts - kills, lost, counted);
    EXPECT_LE(lost, kills);

    // A start that replays the journals writes the same detail file, but
    // for its time of writing (bytes 20 to 23).
    std::string path = detailFilePath(config().statDir, day);
    std::string before = testing::slurp(path);
    ASSERT_EQ(once(0, {{"STATS_DETAILS", "1"}}), 0) << readerLog();
    std::string after = testing::slurp(path);
    ASSERT_EQ(before.size(), after.size());
    EXPECT_TRUE(before.substr(0, 20) == after.substr(0, 20) &&
                before.substr(24) == after.substr(24));
}

}  // namespace
}  // namespace gr
