// An open day's checkpoint as a start meets it: any bytes are parsed into
// an empty day; a refused file gives a reason, an accepted one gives a day
// whose counts agree with its sets and stay within their caps, and that
// written again and loaded again is the same day.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "stats/checkpoint.h"
#include "stats/day_file.h"
#include "stats/day_tally.h"

namespace gr::fuzz {
namespace {

constexpr int kDay = 20260101;
std::string rewritten;

// One day for the whole run (a fresh one costs 11 MB of zeroing); after
// each input the sites it touched are cleared again.
DayTally* day = nullptr;

void setUpCheckpoint() {
    quietLog();
    rewritten = scratchHome() + "/stat/again.checkpoint";
}

void clearDay(DayTally* d) {
    for (uint64_t w : d->hosts) d->counts[(w >> 32) & 0xFFFFF] = DayCounts{};
    for (uint64_t w : d->visitors) d->counts[(w >> 32) & 0xFFFFF] = DayCounts{};
    for (uint64_t w : d->pages) d->counts[pageSite(w)] = DayCounts{};
    d->hosts.clear();
    d->networks.clear();
    d->hostDay.clear();
    d->visitors.clear();
    d->pages.clear();
    d->overflowSeen.clear();
    d->overflowHits.clear();
    d->overflowed = false;
    d->full = DayTally::Full{};
    d->counted = 0;
}

void runCheckpoint(const uint8_t* data, size_t size) {
    if (!day) day = new DayTally(kDay);
    MemorySource source(reinterpret_cast<const char*>(data), size);
    uint64_t covered = 0;
    std::string why;
    bool ok = parseCheckpoint(&source, kDay, day, &covered, &why);
    if (!ok) {
        check(!why.empty(), "a refused checkpoint without a reason");
        // A refused file may have left its site entries' counts: the
        // entries are where the format puts them.
        for (size_t at = kCheckpointHeaderSize; at + 20 <= size; at += 20) {
            uint32_t site = 0;
            memcpy(&site, data + at, 4);
            if (site >= static_cast<uint32_t>(kFirstSiteId) &&
                site <= static_cast<uint32_t>(kLastSiteId))
                day->counts[site] = DayCounts{};
        }
        clearDay(day);
        return;
    }
    size_t hostWords = 0, visitorWords = 0, pageWords = 0;
    for (int s = kFirstSiteId; s <= kLastSiteId; s++) {
        const DayCounts& c = day->counts[s];
        check(c.hits >= 0 && c.hosts >= 0 && c.visitors >= 0 && c.pages >= 0, "a negative count");
        check(c.pages <= kDayMaxPages, "page count past its cap");
        check(c.hosts <= c.hits, "more hosts than hits");
        hostWords += static_cast<size_t>(c.hosts);
        visitorWords += static_cast<size_t>(c.visitors);
        pageWords += static_cast<size_t>(c.pages);
    }
    // Without the overflow tier the counts are the sets' sizes; with it the
    // sets hold at most the counts.
    if (day->overflowed)
        check(hostWords >= day->hosts.size() && visitorWords >= day->visitors.size() &&
                  pageWords >= day->pages.size(),
              "sets larger than their counts");
    else
        check(hostWords == day->hosts.size() && visitorWords == day->visitors.size() &&
                  pageWords == day->pages.size(),
              "counts that are not the sets' sizes");
    uint64_t written = 0;
    check(writeCheckpoint(rewritten, *day, covered, &written, &why), "an accepted day not written");
    DayTally* again = new DayTally(kDay);
    uint64_t coveredAgain = 0;
    bool missing = false;
    check(readCheckpoint(rewritten, kDay, again, &coveredAgain, &missing, &why),
          "a written checkpoint not read back");
    check(coveredAgain == covered && again->counted == day->counted &&
              again->hosts.size() == day->hosts.size() &&
              again->visitors.size() == day->visitors.size() &&
              again->pages.size() == day->pages.size(),
          "a checkpoint written again is another day");
    for (uint64_t w : day->hosts) {
        int s = static_cast<int>((w >> 32) & 0xFFFFF);
        check(memcmp(&again->counts[s], &day->counts[s], sizeof(DayCounts)) == 0,
              "a site's counts changed through a second checkpoint");
        check(again->hosts.count(w) == 1, "a host word lost");
    }
    delete again;
    clearDay(day);
}

}  // namespace
}  // namespace gr::fuzz

GR_FUZZ_TARGET(checkpoint, gr::fuzz::setUpCheckpoint, gr::fuzz::runCheckpoint)
