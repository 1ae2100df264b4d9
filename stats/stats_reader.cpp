// The statistics reader's loop: the open days with their journals, the
// periodic writes (each second the journals' sync and the shared counters,
// each minute the day files, last_visitor and the log line), the change of
// day, and the recovery on start from the totals file and the journals.
#include "stats/stats_reader.h"

#include <absl/container/flat_hash_set.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "common/atomic_write.h"
#include "common/clock.h"
#include "common/lock_file.h"
#include "common/log.h"
#include "common/metrics.h"
#include "common/stop_signals.h"
#include "common/whole_file.h"
#include "hits/hit_record.h"
#include "hits/queue.h"
#include "hits/queue_figures.h"
#include "hits/queue_files.h"
#include "hits/ring.h"
#include "hits/site_counters.h"
#include "stats/checkpoint.h"
#include "stats/day_file.h"
#include "stats/day_tally.h"
#include "stats/detail_store.h"
#include "stats/journal.h"
#include "stats/page_address.h"
#include "stats/site_addresses.h"
#include "stats/totals_file.h"

namespace gr {
namespace {

// One open day: its counts and sets, its journal, and what the block under
// way did to it.
struct OpenDay {
    explicit OpenDay(int day) : tally(day) {}
    DayTally tally;
    time_t closesAt = 0;  // the next midnight plus the grace time
    int journal = -1;     // descriptor, appending
    bool unsynced = false;
    DayEffect effect;                      // the current block's hits on this day
    uint64_t journalBytes = 0;             // the journal's length
    uint64_t checkpointed = 0;             // journal bytes the last checkpoint covers
    uint64_t checkpointSize = 0;           // and that checkpoint's size
    absl::flat_hash_set<uint32_t> logged;  // hosts past the day cap, logged once
    bool overflowLogged = false;           // the line of the memory ceiling was written
};

// A checkpoint is written once the journal after the last one has grown by
// a quarter of that checkpoint's size, and at least by this much: so its
// cost is a share of the hits it covers, and a start replays at most a
// quarter of a big day's journal (or 8 MiB, about half a million hits).
constexpr uint64_t kCheckpointGrowth = 8u << 20;

// What the log line of a minute reports; zeroed after each line.
struct MinuteCounts {
    long taken = 0, blocks = 0, counted = 0;
    long late = 0, ahead = 0, overCap = 0, badId = 0, damaged = 0;
    long overNetworkCap = 0, overHostDayCap = 0;  // the caps of an IPv6 /48 and of a host's day
    long foreign = 0, noAddress = 0, unregistered = 0;  // the registry's check

    void add(const MinuteCounts& o) {
        taken += o.taken, blocks += o.blocks, counted += o.counted;
        late += o.late, ahead += o.ahead, overCap += o.overCap, badId += o.badId;
        damaged += o.damaged, foreign += o.foreign, noAddress += o.noAddress;
        unregistered += o.unregistered;
        overNetworkCap += o.overNetworkCap, overHostDayCap += o.overHostDayCap;
    }
};

struct Reader {
    ReaderOptions opt;
    CountCaps caps;
    std::map<int, std::unique_ptr<OpenDay>> days;
    std::vector<int64_t> totals;        // all-time hits, closed days and open ones
    std::vector<int64_t> closedTotals;  // as in the totals file
    int throughDay = 0;
    int today = 0;
    int yesterday = 0;             // the day before today
    time_t yesterdayClosesAt = 0;  // and the end of its grace time
    std::vector<uint8_t> dirty;    // sites whose shared counters are behind
    std::vector<int32_t> dirtyList;
    Queue* queue = nullptr;
    bool inBlock = false;
    uint32_t lastVisitorWritten = 0;
    bool lastVisitorKnown = false;
    MinuteCounts minute;
    MinuteCounts before;     // the counts of the minutes already logged, for the metrics
    MetricsFile metrics;     // rating-stats.prom, when RATING_METRICS_DIR is set
    time_t lastHitTime = 0;  // the time of the last hit taken
    long takenAtLastWrite = 0;
    double lastWriteAt = 0;                   // monotonic time of the last metrics write
    std::string record;                       // encoding buffer of journal records
    SiteAddresses addresses;                  // the registered hosts, when a registry exists
    std::unique_ptr<RegistryWatch> registry;  // null without a registry path
    DetailStore details;                      // pages, referrers, hours, screens, visitors
    size_t detailShare = SIZE_MAX;            // the details' bytes, out of the memory limit

    time_t now() const { return opt.fixedNow ? opt.fixedNow : time(nullptr); }

    // The day of a hit's time. Converting each time to local time would ask
    // the C library, which looks at the zone file each time, several system
    // calls a hit: the bounds of the last two days met are kept instead.
    struct DaySpan {
        time_t from = 1, to = 0;  // [from, to): empty at first
        int day = 0;
    } spans[2];
    int dayOfHit(time_t t) {
        for (const DaySpan& s : spans)
            if (t >= s.from && t < s.to) return s.day;
        int day = dayOf(t);
        spans[1] = spans[0];
        spans[0] = {dayStart(day), dayStart(nextDay(day)), day};
        return day;
    }
    std::string journalPath(int day) const {
        char name[32];
        snprintf(name, sizeof name, "/%08d.journal", day);
        return daysDir(opt.statDir) + name;
    }
    std::string checkpointPath(int day) const {
        char name[32];
        snprintf(name, sizeof name, "/%08d.checkpoint", day);
        return daysDir(opt.statDir) + name;
    }
};

[[noreturn]] void fatal(const std::string& why) {
    message(0, 0, "rating-stats stops: %s", why.c_str());
    exit(1);
}

time_t closingTime(int day, int graceSeconds) {
    return dayStart(nextDay(day)) + graceSeconds;
}

void markDirty(Reader* r, int site) {
    if (r->dirty[site]) return;
    r->dirty[site] = 1;
    r->dirtyList.push_back(site);
}

// Shares the memory ceiling among the open days: the newest may hold what
// the others do not; the others keep what they hold (their sets stop
// growing, and a late hit new to them goes to their overflow tier).
void shareMemory(Reader* r) {
    if (r->opt.memoryLimit == SIZE_MAX || r->days.empty()) return;
    auto newest = std::prev(r->days.end());
    size_t others = 0;
    for (auto it = r->days.begin(); it != newest; ++it) {
        DayTally& t = it->second->tally;
        t.memoryLimit = 0;          // under a ceiling its tier's reserve counts in bytes()
        t.memoryLimit = t.bytes();  // and it keeps what it holds
        others += t.memoryLimit;
    }
    newest->second->tally.memoryLimit =
        r->opt.memoryLimit > others ? r->opt.memoryLimit - others : 0;
}

// Logs, once a day, that a day's sets reached the memory ceiling.
void noteCeiling(OpenDay* d) {
    if (!d->tally.overflowed || d->overflowLogged) return;
    d->overflowLogged = true;
    message(0, 0,
            "day %s: the sets reached the memory limit (%zu MiB); pairs new to them are counted "
            "in the overflow tier of fixed size from now on",
            dayText(d->tally.day).c_str(), d->tally.memoryLimit >> 20);
}

OpenDay* openDay(Reader* r, int day) {
    auto it = r->days.find(day);
    if (it != r->days.end()) return it->second.get();
    auto d = std::make_unique<OpenDay>(day);
    d->closesAt = closingTime(day, r->opt.graceSeconds);
    std::string why;
    if (!openJournal(r->journalPath(day), &d->journal, &why)) fatal(why);
    OpenDay* p = d.get();
    r->days[day] = std::move(d);
    shareMemory(r);
    return p;
}

// Writes one shared counter record from the reader's counts.
void writeCounters(Reader* r, int site) {
    SiteHits* h = getHits(site);
    if (!h) return;
    h->totalHits = static_cast<int32_t>(std::min<int64_t>(r->totals[site], kTotalMax));
    const OpenDay* t = r->days.count(r->today) ? r->days[r->today].get() : nullptr;
    h->todayHits = t ? t->tally.counts[site].hits : 0;
    h->todayHosts = t ? t->tally.counts[site].hosts : 0;
}

// Every site that has hits gets its counters written; the others keep what
// they hold (-1 on a new segment: never counted), except that a today left
// over from an earlier day is cleared.
void writeAllCounters(Reader* r) {
    for (int site = kFirstSiteId; site <= kLastSiteId; site++) {
        if (r->totals[site] > 0) {
            writeCounters(r, site);
        } else if (SiteHits* h = getHits(site); h && h->todayHits > 0) {
            h->todayHits = 0;
            h->todayHosts = 0;
        }
    }
    for (int32_t s : r->dirtyList) r->dirty[s] = 0;
    r->dirtyList.clear();
}

void flushCounters(Reader* r) {
    for (int32_t s : r->dirtyList) {
        writeCounters(r, s);
        r->dirty[s] = 0;
    }
    r->dirtyList.clear();
}

void syncJournals(Reader* r) {
    for (auto& [day, d] : r->days) {
        if (!d->unsynced) continue;
        if (fdatasync(d->journal) != 0)
            fatal(std::string("cannot sync the journal of ") + dayText(day) + ": " +
                  strerror(errno));
        d->unsynced = false;
    }
    if (std::string why; !r->details.sync(&why)) fatal(why);
}

void writeDay(Reader* r, const OpenDay& d, bool closed) {
    std::string why;
    if (!writeDayFile(dayFilePath(r->opt.statDir, d.tally.day), d.tally.day, closed,
                      d.tally.counts.data(), kMaxSites, &why))
        fatal(why);
}

void writeLastVisitor(Reader* r) {
    if (!r->queue) return;
    const QueueInfo* info = reinterpret_cast<const QueueInfo*>(r->queue->shared);
    uint32_t visitor = __atomic_load_n(&info->last_visitor, __ATOMIC_RELAXED);
    if (r->lastVisitorKnown && visitor == r->lastVisitorWritten) return;
    FilePiece piece = {&visitor, 4};
    std::string why;
    if (!replaceFile(r->opt.statDir + "/last_visitor", &piece, 1, &why)) fatal(why);
    r->lastVisitorWritten = visitor;
    r->lastVisitorKnown = true;
}

// Closes a day whose time is over: its final day file, then its hits into
// the totals file, then its journal goes. Each step is redone on the next
// start when the process dies before the next one: a closed day file that
// exists is not written again, and a journal of a day the totals file has
// counted in is deleted unread.
void closeDay(Reader* r, int day) {
    OpenDay* d = r->days[day].get();
    syncJournals(r);
    std::string path = dayFilePath(r->opt.statDir, day), why;
    DayFile existing;
    bool alreadyClosed = openDayFile(path, &existing, &why) && existing.header.closed == 1;
    closeDayFile(&existing);
    if (!r->details.close(day, d->tally.counts.data(), &why)) fatal(why);
    if (!alreadyClosed) writeDay(r, *d, true);
    for (int site = kFirstSiteId; site <= kLastSiteId; site++)
        r->closedTotals[site] += d->tally.counts[site].hits;
    if (day > r->throughDay) r->throughDay = day;
    if (!writeTotals(totalsPath(r->opt.statDir), r->closedTotals, r->throughDay, &why)) fatal(why);
    close(d->journal);
    for (const std::string& gone : {r->checkpointPath(day), r->journalPath(day)})
        if (unlink(gone.c_str()) != 0 && errno != ENOENT)
            fatal("cannot unlink " + gone + ": " + strerror(errno));
    message(1, 0, "day %s closed: %ld hits counted", dayText(day).c_str(), d->tally.counted);
    d->tally.release();
    r->days.erase(day);
    shareMemory(r);
}

// Opens today, closes the days whose time is over, and turns the shared
// counters to the new day when today has changed.
void rollDays(Reader* r) {
    time_t t = r->now();
    int day = dayOf(t);
    bool changed = day != r->today;
    if (changed) {
        openDay(r, day);
        r->today = day;
        r->yesterday = previousDay(day);
        r->yesterdayClosesAt = closingTime(r->yesterday, r->opt.graceSeconds);
    }
    std::vector<int> over;
    for (auto& [d, open] : r->days)
        if (d != r->today && open->closesAt <= t) over.push_back(d);
    for (int d : over) closeDay(r, d);
    if (changed) writeAllCounters(r);
}

void writeOpenDays(Reader* r) {
    for (auto& [day, d] : r->days) writeDay(r, *d, false);
    if (std::string why; !r->details.writeOpen(&why)) fatal(why);
}

void logMinute(Reader* r) {
    MinuteCounts& m = r->minute;
    const char* mode = "unknown";
    if (r->queue)
        mode = __atomic_load_n(&reinterpret_cast<const QueueInfo*>(r->queue->shared)->isfile,
                               __ATOMIC_RELAXED) == 0
                   ? "memory"
                   : "files";
    message(1, 0,
            "stats: %ld hits in %ld blocks, %ld counted; dropped: %ld over the address cap, %ld "
            "bad identifier, %ld from another site's page, %ld without a page address, %ld of an "
            "unregistered site, %ld damaged, %ld over an IPv6 /48's cap, %ld over the host day "
            "cap; %ld for a closed day counted today, %ld for a later day counted today; queue in "
            "%s mode",
            m.taken, m.blocks, m.counted, m.overCap, m.badId, m.foreign, m.noAddress,
            m.unregistered, m.damaged, m.overNetworkCap, m.overHostDayCap, m.late, m.ahead, mode);
    r->before.add(m);
    m = MinuteCounts{};
}

// Journals what the finished block did to each day, in day order. A failed
// append stops the reader before it takes another block.
void commitBlock(Reader* r) {
    r->inBlock = false;
    if (std::string why; !r->details.commit(&why)) fatal(why);
    for (auto& [day, d] : r->days) {
        if (d->effect.empty()) continue;
        noteCeiling(d.get());
        encodeEffect(d->tally, &d->effect, &r->record);
        std::string why;
        if (!appendRecord(d->journal, r->record, &why))
            fatal("journal of " + dayText(day) + ": " + why);
        d->journalBytes += 8 + r->record.size();
        d->unsynced = true;
        d->effect.clear();
    }
    r->details.settle();
}

// The one line of a host past the day cap, at its first hit refused: from
// now on nothing of it counts that day, on any site. A carrier's NAT and a
// cheater both get here; the operator tells them apart by the address and
// raises the cap.
void logHostAtCap(OpenDay* d, uint32_t ip) {
    if (!d->logged.insert(ip).second) return;
    message(1, 0,
            "host %u.%u.%u.%u%s reached the day cap on %s: %u hits counted across all sites; "
            "nothing more of it counts that day",
            ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF,
            isIpv6Host(ip) ? " (an IPv6 /56)" : "", dayText(d->tally.day).c_str(),
            hostDayHits(d->tally, ip));
}

void countOne(Reader* r, const Hit& hit) {
    MinuteCounts& m = r->minute;
    m.taken++;
    if (hit.id < kFirstSiteId || hit.id > kLastSiteId) {
        m.badId++;
        return;
    }
    switch (r->addresses.judge(hit.id, hit.url)) {
        case AddressVerdict::kBelongs:
            break;
        case AddressVerdict::kForeign:
            m.foreign++;
            return;
        case AddressVerdict::kNoAddress:
            m.noAddress++;
            return;
        case AddressVerdict::kUnregistered:
            m.unregistered++;
            return;
    }
    int day = r->dayOfHit(hit.hittime);
    OpenDay* target = nullptr;
    auto it = r->days.find(day);
    time_t t = r->now();
    if (it != r->days.end() && day <= r->today && t < it->second->closesAt) {
        target = it->second.get();
    } else if (it == r->days.end() && day == r->yesterday && day > r->throughDay &&
               t < r->yesterdayClosesAt) {
        // The first hit of yesterday within its grace time after a start
        // today: the day is still open, only nothing had opened it here.
        target = openDay(r, day);
    } else {
        if (day < r->today)
            m.late++;
        else if (day > r->today)
            m.ahead++;
        target = r->days[r->today].get();
    }
    uint32_t ip = static_cast<uint32_t>(hostIp(hit.host));
    HitVerdict v = countHit(&target->tally, r->caps, hit.id, ip, hit.visitor, pageAddress(hit.url),
                            &target->effect);
    switch (v) {
        case HitVerdict::kCounted:
            break;
        case HitVerdict::kOverCap:
            m.overCap++;
            return;
        case HitVerdict::kOverNetworkCap:
            m.overNetworkCap++;
            return;
        case HitVerdict::kOverHostDayCap:
            m.overHostDayCap++;
            logHostAtCap(target, ip);
            return;
    }
    m.counted++;
    r->details.count(target->tally.day, hit, t);
    r->totals[hit.id]++;
    markDirty(r, hit.id);
}

// Loads the checkpoint of an open day just made, when there is one that fits
// its journal: the day's counts and sets, its hits into the totals, and the
// journal position to replay from. A checkpoint that cannot be used is
// logged and the whole journal is replayed instead.
void loadCheckpoint(Reader* r, OpenDay* open) {
    int day = open->tally.day;
    std::string path = r->checkpointPath(day), why;
    struct stat journal;
    uint64_t journalSize = stat(r->journalPath(day).c_str(), &journal) == 0
                               ? static_cast<uint64_t>(journal.st_size)
                               : 0;
    uint64_t covered = 0;
    bool missing = false;
    if (readCheckpoint(path, day, &open->tally, &covered, &missing, &why)) {
        if (covered <= journalSize) {
            for (int site = kFirstSiteId; site <= kLastSiteId; site++)
                r->totals[site] += open->tally.counts[site].hits;
            open->checkpointed = covered;
            struct stat st;
            open->checkpointSize =
                stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
            message(1, 0,
                    "day %s: checkpoint loaded, %ld hits, the journal after byte %llu follows",
                    dayText(day).c_str(), open->tally.counted,
                    static_cast<unsigned long long>(covered));
            return;
        }
        why = path + " covers more of the journal than it holds";
    }
    if (missing) return;
    message(0, 0, "day %s: checkpoint not used, the whole journal is replayed: %s",
            dayText(day).c_str(), why.c_str());
    open->tally.release();
    open->tally = DayTally(day);
    shareMemory(r);
}

// Writes the checkpoint of every open day whose journal has grown enough
// since its last one (or by anything at all when `always`).
void checkpointDays(Reader* r, bool always) {
    bool synced = false;
    for (auto& [day, d] : r->days) {
        uint64_t grown = d->journalBytes - d->checkpointed;
        if (grown == 0) continue;
        if (!always && grown < std::max(kCheckpointGrowth, d->checkpointSize / 4)) continue;
        if (!synced) syncJournals(r);  // the checkpoint never covers more than the disk holds
        synced = true;
        std::string why;
        uint64_t size = 0;
        if (!writeCheckpoint(r->checkpointPath(day), d->tally, d->journalBytes, &size, &why)) {
            // The journal still holds everything: only the next start is slower.
            message(0, 0, "day %s: no checkpoint written: %s", dayText(day).c_str(), why.c_str());
            continue;
        }
        d->checkpointed = d->journalBytes;
        d->checkpointSize = size;
        // The details' open state at the same moment, so that their journal
        // is not replayed whole at a start either.
        if (!r->details.checkpoint(day, &why))
            message(0, 0, "day %s: no detail checkpoint written: %s", dayText(day).c_str(),
                    why.c_str());
    }
}

// Rebuilds the open days from the totals file, the checkpoints and the
// journals.
void recover(Reader* r) {
    std::string dir = daysDir(r->opt.statDir), why;
    if (mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST)
        fatal("cannot mkdir " + dir + ": " + strerror(errno));
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fatal(dir + " is not a directory");
    if (!r->details.start(r->opt.statDir, r->opt.visitorSlots, &why, r->opt.keepDays,
                          r->opt.details, r->detailShare))
        fatal(why);
    if (!readTotals(totalsPath(r->opt.statDir), &r->closedTotals, &r->throughDay, &why)) fatal(why);
    r->totals = r->closedTotals;
    std::vector<int> found;
    DIR* d = opendir(dir.c_str());
    if (!d) fatal("cannot opendir " + dir + ": " + strerror(errno));
    while (struct dirent* e = readdir(d)) {
        int day = 0;
        char tail[16] = "";
        if (sscanf(e->d_name, "%8d.%15s", &day, tail) == 2 && strcmp(tail, "journal") == 0 &&
            dayStart(day) != -1)
            found.push_back(day);
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    for (int day : found) {
        if (day <= r->throughDay) {
            // Counted into the totals already: the process died before it
            // deleted the journal of a day it had closed.
            unlink(r->checkpointPath(day).c_str());
            unlink(r->journalPath(day).c_str());
            continue;
        }
        OpenDay* open = openDay(r, day);
        loadCheckpoint(r, open);
        ReplayResult result;
        std::string bad;
        auto apply = [&](const char* data, size_t size) {
            return applyRecord(&open->tally, data, size, &r->totals, &bad);
        };
        if (!replayJournal(r->journalPath(day), apply, &result, &why, open->checkpointed))
            fatal(why);
        open->journalBytes = result.end;
        message(1, 0, "day %s: %ld journal records replayed, %ld hits", dayText(day).c_str(),
                result.records, open->tally.counted);
        if (result.cutBytes > 0)
            message(0, 0, "day %s: %ld bytes cut from the end of its journal%s%s",
                    dayText(day).c_str(), result.cutBytes, bad.empty() ? "" : ": ", bad.c_str());
        if (!r->details.replay(day, open->tally.counted, &why)) fatal(why);
    }
    r->details.finishRecovery();
}

// Reads the site registry again when its file changed. At start a registry
// that cannot be read stops the reader: counting without the check would
// count hits that can never be taken back, while the queue keeps them until
// the registry is mended. Later the last registry read stays in force.
void pollRegistry(Reader* r, bool atStart) {
    if (!r->registry) return;
    bool changed = false;
    std::string why;
    if (!r->registry->poll(&r->addresses, &changed, &why)) {
        if (atStart) fatal("site registry: " + why);
        message(0, 0, "site registry not read, the last one read stays in force: %s", why.c_str());
        return;
    }
    if (!changed && !atStart) return;
    if (r->addresses.active())
        message(1, 0, "site registry %s read: %d sites, page addresses are checked",
                r->registry->path().c_str(), r->addresses.sites());
    else
        message(1, 0, "no site registry %s: every hit counts", r->registry->path().c_str());
}

// The reader's figures and the queue's, every kMetricsSeconds. The lag is
// how far behind the hits' own time the reader is while the queue holds
// more for it; with the queue empty it is 0.
void writeReaderMetrics(Reader* r) {
    const double now = monotonicSeconds();
    if (!metricsDue(r->metrics, now)) return;
    MinuteCounts all = r->before;
    all.add(r->minute);
    const QueueFigures q = readQueueFigures(r->queue);
    MetricsText t;
    t.counter("rating_reader_hits_taken_total", "Hits taken from the queue.",
              static_cast<double>(all.taken));
    t.counter("rating_reader_hits_counted_total", "Hits counted into a day.",
              static_cast<double>(all.counted));
    const double seconds = now - r->lastWriteAt;
    t.gauge("rating_reader_hits_per_second", "Hits taken a second since the last write.",
            r->lastWriteAt > 0 && seconds > 0
                ? static_cast<double>(all.taken - r->takenAtLastWrite) / seconds
                : 0);
    const bool behind = q.blocks > 0 || q.fileMode;
    t.gauge("rating_reader_lag_seconds",
            "Age of the last hit taken while the queue holds more, else 0.",
            behind && r->lastHitTime > 0 ? static_cast<double>(r->now() - r->lastHitTime) : 0);
    t.family("rating_reader_rejected_total", "counter", "Hits not counted, by rule.");
    const std::pair<const char*, long> rules[] = {
        {"over_address_cap", all.overCap},
        {"bad_identifier", all.badId},
        {"foreign_page", all.foreign},
        {"no_page_address", all.noAddress},
        {"unregistered", all.unregistered},
        {"damaged_block", all.damaged},
        {"over_network_cap", all.overNetworkCap},
        {"over_host_day_cap", all.overHostDayCap},
    };
    for (const auto& [rule, n] : rules)
        t.sample("rating_reader_rejected_total", static_cast<double>(n), {{"rule", rule}});
    t.counter("rating_reader_moved_to_today_total",
              "Hits of a closed or a later day counted today.",
              static_cast<double>(all.late + all.ahead));
    t.gauge("rating_reader_open_day", "Today's day as YYYYMMDD.", r->today);
    t.gauge("rating_reader_open_journals",
            "Days open (each with its journal): today, and yesterday in its grace time.",
            static_cast<double>(r->days.size()));
    t.family("rating_reader_set_entries", "gauge", "Entries of the open days' sets.");
    size_t hosts = 0, visitors = 0, pages = 0;
    for (const auto& [day, d] : r->days) {
        hosts += d->tally.hosts.size();
        visitors += d->tally.visitors.size();
        pages += d->tally.pages.size();
    }
    t.sample("rating_reader_set_entries", static_cast<double>(hosts), {{"set", "hosts"}});
    t.sample("rating_reader_set_entries", static_cast<double>(visitors), {{"set", "visitors"}});
    t.sample("rating_reader_set_entries", static_cast<double>(pages), {{"set", "pages"}});
    addQueueFigures(q, &t);
    writeMetricsOrLog(&r->metrics, t, now);
    r->takenAtLastWrite = all.taken;
    r->lastWriteAt = now;
}

void writeEverything(Reader* r) {
    syncJournals(r);
    flushCounters(r);
    writeOpenDays(r);
    writeLastVisitor(r);
}

// Takes the statistics directory's lock for this process and writes its
// process id into the lock file. False when it cannot: the line saying why
// (another reader's id) is logged.
bool lockStatistics(const std::string& statDir, LockFile* lock) {
    std::string path = statDir + "/reader.lock", why;
    bool busy = false;
    if (!lock->tryLock(path, 0640, &busy, &why)) {
        if (!busy) return message(0, 0, "rating-stats not started: %s", why.c_str()), false;
        std::string holder;
        if (!readWholeFile(path, 64, &holder, &why) || holder.empty()) holder = "unknown\n";
        holder.erase(holder.find_last_not_of("\n") + 1);
        message(0, 0,
                "rating-stats not started: another reader (process %s) holds %s; only one reader "
                "may count a statistics directory",
                holder.c_str(), path.c_str());
        return false;
    }
    int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    std::string pid = std::to_string(getpid()) + "\n";
    bool written = fd >= 0 && ftruncate(fd, 0) == 0 &&
                   write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    if (fd >= 0) close(fd);
    if (!written)
        message(0, 0, "cannot write the process id into %s: %s", path.c_str(), strerror(errno));
    return true;
}

}  // namespace

int runReader(const ReaderOptions& options) {
    LockFile lock;
    if (!lockStatistics(options.statDir, &lock)) return 1;
    Reader r;
    r.opt = options;
    r.caps.perSite = options.addressCap;
    r.caps.perHostDay = options.hostDayCap;
    if (options.memoryLimit != SIZE_MAX && options.memoryLimit < kMaxSites * sizeof(DayCounts) * 4)
        fatal("the memory limit is too small to hold two days' counts");
    // With details, a share of the limit is theirs and the sets keep the rest.
    if (options.details && options.memoryLimit != SIZE_MAX) {
        r.detailShare = detailShareOf(options.memoryLimit);
        r.opt.memoryLimit -= r.detailShare;
    }
    r.dirty.assign(kMaxSites, 0);
    // Without SA_RESTART (installStopSignals' rule) the timed wait for a
    // hit ends at once when one of them comes.
    if (!installStopSignals({SIGTERM, SIGINT, SIGHUP})) return 1;
    openMetrics(&r.metrics, "rating-stats", false);
    if (!options.registryPath.empty())
        r.registry = std::make_unique<RegistryWatch>(options.registryPath);
    pollRegistry(&r, true);
    recover(&r);
    rollDays(&r);
    writeOpenDays(&r);
    if (!createHits()) fatal("the shared counters cannot be attached");
    writeAllCounters(&r);
    RW_01 = 1;
    r.queue = createQueue();
    if (!r.queue) fatal("the hit queue cannot be reached");
    writeLastVisitor(&r);

    time_t t = r.now();
    time_t nextSecond = t + 1, nextMinute = t + 60;
    // A stop request is seen between blocks: the block under way is finished
    // first, so that its hits are journalled whole.
    while (r.inBlock || !stopSignalReceived()) {
        if (!r.inBlock) {
            t = r.now();
            if (t >= nextSecond) {
                syncJournals(&r);
                flushCounters(&r);
                rollDays(&r);
                pollRegistry(&r, false);
                writeReaderMetrics(&r);
                nextSecond = t + 1;
            }
            if (t >= nextMinute) {
                // The files first: a checkpoint taken after them says so,
                // and a start from it need not write them again.
                writeOpenDays(&r);
                checkpointDays(&r, false);
                writeLastVisitor(&r);
                logMinute(&r);
                nextMinute = t + 60;
            }
        }
        bool timedOut = false;
        Hit* hit = getHitWithin(r.queue, options.once ? 0 : 200, &timedOut);
        if (hit) {
            if (!r.inBlock) {
                r.inBlock = true;
                r.minute.blocks++;
            }
            r.lastHitTime = hit->hittime;
            countOne(&r, *hit);
            if (!hitsPending()) commitBlock(&r);
            continue;
        }
        if (r.inBlock) {
            // The rest of the block was damaged and dropped by getHit.
            r.minute.damaged++;
            commitBlock(&r);
        }
        if (timedOut && options.once) break;
    }
    rollDays(&r);
    writeEverything(&r);
    // A daemon that stops leaves a checkpoint of all it counted, so that its
    // next start replays nothing; --once only when its hits made the journal
    // grow enough, so that a run costs about what its own hits cost.
    checkpointDays(&r, !options.once);
    logMinute(&r);
    r.metrics.nextWrite = 0;  // the last figures, whatever the time
    writeReaderMetrics(&r);
    if (stopSignalReceived())
        message(1, 0, "rating-stats stopped on signal %d", stopSignalReceived());
    freeQueue(r.queue);
    for (auto& [day, d] : r.days) close(d->journal);
    return 0;
}

}  // namespace gr
