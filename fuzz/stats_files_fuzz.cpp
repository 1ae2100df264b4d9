// The statistics reader's files as the programs that read them meet them.
// The first byte picks the file, the rest is its content:
//   even: a day file, opened and read whole and site by site; every entry
//         read alone must equal the same entry of the whole read, and sites
//         past the file's entries read as zero;
//   odd:  a day's journal, replayed into an empty day the way the reader
//         does on start; every record it applies must leave the page counts
//         within their cap, and the replay must cut the file after the last
//         record it applied, so that a second replay applies the same.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "stats/day_file.h"
#include "stats/day_tally.h"
#include "stats/journal.h"

namespace gr::fuzz {
namespace {

std::string dayPath, journalPath;

void setUpStatsFiles() {
    quietLog();
    std::string home = scratchHome();
    dayPath = home + "/stat/20260101.day";
    journalPath = home + "/stat/20260101.journal";
}

void runDayFile(const uint8_t* data, size_t size) {
    writeInput(dayPath, data, size);
    DayFile f;
    std::string why;
    if (!openDayFile(dayPath, &f, &why)) {
        check(!why.empty() && f.fd == -1, "a refused day file without a reason");
        return;
    }
    check(f.header.sites >= 0 && f.header.sites <= kMaxSites, "site count out of range");
    check(size == static_cast<size_t>(kDayHeaderSize) +
                      static_cast<size_t>(f.header.sites) * kDayEntrySize,
          "accepted a day file of the wrong size");
    std::vector<DayCounts> all;
    check(readDayAll(f, &all, &why), "whole read of an accepted day file failed");
    check(all.size() == static_cast<size_t>(kMaxSites), "whole read not of every site");
    for (int id :
         {0, 1, f.header.sites / 2, f.header.sites - 1, f.header.sites, kMaxSites - 1, kMaxSites}) {
        DayCounts one;
        check(readDaySite(f, id, &one, &why), "site read of an accepted day file failed");
        bool inside = id >= 0 && id < f.header.sites;
        DayCounts want = inside ? all[id] : DayCounts{};
        check(one.hits == want.hits && one.hosts == want.hosts && one.pages == want.pages &&
                  one.visitors == want.visitors,
              "a site read alone differs from the whole read");
    }
    closeDayFile(&f);
}

// One day and one totals table for the whole run: making them afresh would
// cost 11 MB of zeroing an input. After each replay the sites it touched are
// cleared again.
DayTally* day = nullptr;
std::vector<int64_t>* totals = nullptr;

struct Replayed {
    long records = 0;
    long hits = 0;
    size_t words = 0;
};

Replayed replayOnce() {
    if (!day) {
        day = new DayTally(20260101);
        totals = new std::vector<int64_t>(kMaxSites, 0);
    }
    std::vector<int> touched;
    std::string bad, why;
    ReplayResult result;
    auto apply = [&](const char* p, size_t n) {
        if (!applyRecord(day, p, n, totals, &bad)) return false;
        // An applied record is well formed: its site list can be read as is.
        uint32_t count = 0;
        memcpy(&count, p, 4);
        for (uint32_t i = 0; i < count; i++) {
            uint32_t site = 0;
            memcpy(&site, p + 4 + 8 * i, 4);
            touched.push_back(static_cast<int>(site));
        }
        return true;
    };
    check(replayJournal(journalPath, apply, &result, &why), "replay of a readable journal failed");
    for (uint64_t w : day->hosts) touched.push_back(static_cast<int>((w >> 32) & 0xFFFFF));
    for (uint64_t w : day->visitors) touched.push_back(static_cast<int>((w >> 32) & 0xFFFFF));
    for (uint64_t w : day->pages) touched.push_back(pageSite(w));
    Replayed r;
    r.records = result.records;
    r.words = day->hosts.size() + day->visitors.size() + day->pages.size();
    for (int s : touched) {
        check(s >= kFirstSiteId && s <= kLastSiteId, "a site outside the range was applied");
        DayCounts& c = day->counts[s];
        check(c.pages >= 0 && c.pages <= kDayMaxPages, "page count past its cap");
        check(c.hits >= 0 && c.hosts >= 0 && c.visitors >= 0, "a negative count");
        r.hits += c.hits;
        c = DayCounts{};
        (*totals)[s] = 0;
    }
    day->hosts.clear();
    day->networks.clear();
    day->hostDay.clear();
    day->visitors.clear();
    day->pages.clear();
    day->counted = 0;
    return r;
}

void runJournal(const uint8_t* data, size_t size) {
    writeInput(journalPath, data, size);
    Replayed first = replayOnce();
    check(access(journalPath.c_str(), F_OK) == 0, "the replay removed the journal");
    Replayed second = replayOnce();
    check(
        first.records == second.records && first.hits == second.hits && first.words == second.words,
        "a second replay of the cut journal differs");
}

void runStatsFiles(const uint8_t* data, size_t size) {
    if (size == 0) return;
    if (data[0] % 2 == 0)
        runDayFile(data + 1, size - 1);
    else
        runJournal(data + 1, size - 1);
}

}  // namespace
}  // namespace gr::fuzz

GR_FUZZ_TARGET(stats_files, gr::fuzz::setUpStatsFiles, gr::fuzz::runStatsFiles)
