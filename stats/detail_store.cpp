// The open days' details, their journals, and their files.
#include "stats/detail_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/atomic_write.h"
#include "common/log.h"
#include "common/whole_file.h"
#include "stats/day_file.h"
#include "stats/journal.h"
#include "stats/month_totals.h"

namespace gr {
namespace {

constexpr uint8_t kTextHeld = 0x80;  // a text given by its entry in the site's list

void putV(std::string* out, uint32_t v) {
    while (v >= 0x80) {
        out->push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out->push_back(static_cast<char>(v));
}

void putText(std::string* out, std::string_view t, int held) {
    if (held >= 0) {
        out->push_back(static_cast<char>(kTextHeld + held));
        return;
    }
    out->push_back(static_cast<char>(t.size()));
    out->append(t);
}

struct Reading {
    const char* p;
    const char* end;
    bool take(void* to, size_t n) {
        if (static_cast<size_t>(end - p) < n) return false;
        memcpy(to, p, n);
        p += n;
        return true;
    }
    bool v(uint32_t* out) {
        uint64_t x = 0;
        for (int i = 0; i < 5 && p < end; i++) {
            uint8_t b = static_cast<uint8_t>(*p++);
            x |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) {
                if (x >> 32) return false;
                *out = static_cast<uint32_t>(x);
                return true;
            }
        }
        return false;
    }
    // A text, or the entry of `list` it names; `list` null only checks the
    // form.
    bool text(std::string_view* t, const TopList* list, bool* held) {
        uint8_t n = 0;
        if (!take(&n, 1)) return false;
        *held = n >= kTextHeld;
        if (*held) {
            size_t i = n - kTextHeld;
            if (i >= static_cast<size_t>(kTopSize)) return false;
            if (list) {
                if (i >= list->entries.size()) return false;
                *t = list->entries[i].name();
            }
            return true;
        }
        if (n > kDetailTextMax || end - p < n) return false;
        *t = {p, n};
        p += n;
        return true;
    }
};

// One hit of a journal record, as written by DetailStore::count.
struct JournalHit {
    DetailHit hit;
    uint32_t number = 0;
    bool grow = true;
};

// Reads the fixed part of one hit; the texts follow.
bool readHitHead(Reading* r, JournalHit* j) {
    uint32_t site = 0;
    uint8_t b[2];
    if (!r->v(&site) || !r->take(b, 2)) return false;
    if (site < static_cast<uint32_t>(kFirstSiteId) || site > static_cast<uint32_t>(kLastSiteId))
        return false;
    j->hit.site = static_cast<int>(site);
    j->hit.hour = b[0] & 31;
    j->hit.js = (b[0] >> 5) & 1;
    j->hit.visitor = b[0] >> 6;
    j->hit.screen = b[1] & 7;
    j->grow = (b[1] & 8) == 0;
    if (j->hit.hour > 23 || j->hit.visitor > kVisitorReturning || j->hit.screen >= kScreenClasses ||
        (b[1] & 0xF0))
        return false;
    j->number = 0;
    if (j->hit.visitor != kVisitorNone && (!r->take(&j->number, 4) || j->number == 0)) return false;
    return true;
}

bool goodReferrer(std::string_view t) {
    return t == kInternalReferrer || isDetailText(t);
}

// Counts the hits of one journal record, checking its form: false for a
// record that does not decode whole.
bool measureRecord(const char* data, size_t size, uint32_t* hits) {
    Reading r{data, data + size};
    uint32_t n = 0;
    if (!r.take(&n, 4) || n > size) return false;
    for (uint32_t i = 0; i < n; i++) {
        JournalHit j;
        bool held = false;
        std::string_view t;
        if (!readHitHead(&r, &j) || !r.text(&t, nullptr, &held) || (!held && !isDetailText(t)) ||
            !r.text(&t, nullptr, &held) || (!held && !goodReferrer(t)))
            return false;
    }
    if (r.p != r.end) return false;
    *hits = n;
    return true;
}

// Applies one journal record to `sites`, whole or not at all: the hits go to
// copies of the sites they touch, which replace the sites only when every
// hit decoded (a text given by its entry needs the list as the hits before
// it left it). The visitors met for the first time that day are marked met
// again (the table may have missed the marks of a block the process died
// after).
bool applyRecord(const char* data, size_t size, DaySites* sites, VisitorDays* visitors,
                 int dayIndex, uint32_t* hits) {
    Reading r{data, data + size};
    uint32_t n = 0;
    if (!r.take(&n, 4) || n > size) return false;
    std::vector<std::pair<int, SiteDetails>> copies;
    std::map<int, size_t> copyOf;
    std::vector<std::pair<int, uint32_t>> met;
    for (uint32_t i = 0; i < n; i++) {
        JournalHit j;
        if (!readHitHead(&r, &j)) return false;
        auto [it, isNew] = copyOf.try_emplace(j.hit.site, copies.size());
        if (isNew) {
            const SiteDetails* now = sites->find(j.hit.site);
            copies.emplace_back(j.hit.site, now ? *now : SiteDetails{});
        }
        SiteDetails& d = copies[it->second].second;
        // The texts are copied out: a held one points into the list the hit
        // is added to.
        char page[kDetailTextMax], referrer[kDetailTextMax];
        std::string_view t;
        bool held = false;
        if (!r.text(&t, &d.pages, &held) || (!held && !isDetailText(t))) return false;
        memcpy(page, t.data(), t.size());
        j.hit.page = {page, t.size()};
        if (!r.text(&t, &d.referrers, &held) || (!held && !goodReferrer(t))) return false;
        memcpy(referrer, t.data(), t.size());
        j.hit.referrer = {referrer, t.size()};
        addDetailHit(&d, j.hit, j.grow);
        if (j.number) met.emplace_back(j.hit.site, j.number);
    }
    if (r.p != r.end) return false;
    for (auto& [site, d] : copies) sites->put(site, std::move(d));
    if (visitors)
        for (auto [site, number] : met) visitors->meet(site, number, dayIndex);
    *hits = n;
    return true;
}

// Reads the header of the detail file at `path`: true when it is a file of
// this version of a closed day.
bool closedFileExists(const std::string& path, std::string* why) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint32_t h[8] = {};
    bool whole = pread(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
    ::close(fd);
    if (whole && h[0] == kDetailMagic && h[1] != kDetailVersion)
        *why = path + ": a detail file of version " + std::to_string(h[1]) +
               ", which this reader does not read (it writes version " +
               std::to_string(kDetailVersion) + ")";
    return whole && h[0] == kDetailMagic && h[1] == kDetailVersion && h[4] == 1;
}

}  // namespace

DetailStore::~DetailStore() {
    for (auto& [day, d] : days_)
        if (d->journal >= 0) ::close(d->journal);
}

bool DetailStore::start(const std::string& statDir, size_t visitorSlots, std::string* why,
                        int keepDays, bool details, size_t memoryShare) {
    statDir_ = statDir;
    memoryShare_ = memoryShare;
    keepDays_ = keepDays;
    enabled_ = details;
    std::string dir = daysDir(statDir);
    if (mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
        *why = "cannot mkdir " + dir + ": " + strerror(errno);
        return false;
    }
    return !enabled_ || visitors_.open(statDir + "/visitors.seen", visitorSlots, why);
}

std::string DetailStore::journalPath(int day) const {
    char name[32];
    snprintf(name, sizeof name, "/%08d.djournal", day);
    return daysDir(statDir_) + name;
}

std::string DetailStore::checkpointPath(int day) const {
    char name[32];
    snprintf(name, sizeof name, "/%08d.dcheckpoint", day);
    return daysDir(statDir_) + name;
}

DetailStore::Open* DetailStore::openDay(int day, std::string* why) {
    auto it = days_.find(day);
    if (it != days_.end()) return it->second.get();
    auto d = std::make_unique<Open>();
    d->day = day;
    d->dayIndex = dayIndexOf(day);
    d->start = dayStart(day);
    d->end = dayStart(nextDay(day));
    // A closed file that exists already (a kill between this close and the
    // day's own) is final: the day only waits to be closed again.
    std::string old;
    d->closed = closedFileExists(detailFilePath(statDir_, day), &old);
    if (!old.empty())
        message(0, 0, "day %s: the detail file is not read and will be counted anew: %s",
                dayText(day).c_str(), old.c_str());
    if (!d->closed) {
        if (!openJournal(journalPath(day), &d->journal, why)) return nullptr;
        struct stat st;
        d->journalBytes = fstat(d->journal, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
    Open* p = d.get();
    days_[day] = std::move(d);
    return p;
}

void DetailStore::count(int day, const Hit& hit, time_t now) {
    if (!enabled_) return;
    Open* d = openDay(day, &failure_);
    if (!d) {
        failed_ = true;
        return;
    }
    if (d->closed) return;
    // The site's slot and the visitor's slots are far apart in memory: they
    // are asked for first, and the site's record once its slot is known, so
    // that the waits overlap with the reduction of the addresses.
    d->sites.prefetchSlot(hit.id);
    visitors_.prefetch(hit.id, hit.visitor);
    DetailHit h;
    h.site = hit.id;
    // A hit counted into another day than its own (late, or ahead of the
    // clock) is put at the hour it was counted.
    time_t since =
        hit.hittime >= d->start && hit.hittime < d->end ? hit.hittime - d->start : now - d->start;
    h.hour = static_cast<uint8_t>(std::clamp<time_t>(since / 3600, 0, 23));
    h.screen = static_cast<uint8_t>(screenClassOf(hit.resolution));
    h.js = hit.javascript ? 1 : 0;
    char page[kDetailTextMax], host[kDetailTextMax];
    reduceAddresses(hit.url, hit.referer, page, &h.page, host, &h.referrer);
    d->sites.prefetchRecord(hit.id);
    uint64_t word = (static_cast<uint64_t>(hit.id) << 32) | hit.visitor;
    h.visitor = d->blockVisitors.count(word)
                    ? kVisitorNone
                    : visitors_.meet(hit.id, hit.visitor, d->dayIndex, false);
    if (h.visitor != kVisitorNone) d->blockVisitors.insert(word);
    bool grow = bytes() < memoryShare_;
    if (!grow && !d->shareLogged) {
        d->shareLogged = true;
        message(0, 0,
                "day %s: the details reached their share of the memory limit (%zu MiB); their "
                "top lists take no new counter from now on (sites met from now on count their "
                "page and referrer views as other)",
                dayText(day).c_str(), memoryShare_ >> 20);
    }
    int pageAt = -1, referrerAt = -1;
    d->sites.add(h, grow, &pageAt, &referrerAt);
    if (d->block.empty()) d->block.assign(4, '\0');
    putV(&d->block, static_cast<uint32_t>(h.site));
    d->block.push_back(static_cast<char>(h.hour | h.js << 5 | h.visitor << 6));
    d->block.push_back(static_cast<char>(h.screen | (grow ? 0 : 8)));
    if (h.visitor != kVisitorNone) d->block.append(reinterpret_cast<const char*>(&hit.visitor), 4);
    putText(&d->block, h.page, pageAt);
    putText(&d->block, h.referrer, referrerAt);
    d->blockHits++;
}

bool DetailStore::commit(std::string* why) {
    if (failed_) {
        *why = failure_;
        return false;
    }
    for (auto& [day, d] : days_) {
        if (d->blockHits == 0) continue;
        memcpy(d->block.data(), &d->blockHits, 4);
        if (!appendRecord(d->journal, d->block, why)) {
            *why = "detail journal of " + dayText(day) + ": " + *why;
            return false;
        }
        d->unsynced = true;
        d->journalBytes += 8 + d->block.size();
        d->journalHits += d->blockHits;
        d->block.clear();
        d->blockHits = 0;
    }
    return true;
}

void DetailStore::settle() {
    for (auto& [day, d] : days_) {
        // Two passes: the slots of all the block's visitors are asked for,
        // then marked, so that their waits overlap.
        for (uint64_t w : d->blockVisitors)
            visitors_.prefetch(static_cast<int>(w >> 32), static_cast<uint32_t>(w));
        for (uint64_t w : d->blockVisitors)
            visitors_.meet(static_cast<int>(w >> 32), static_cast<uint32_t>(w), d->dayIndex);
        d->blockVisitors.clear();
    }
}

bool DetailStore::sync(std::string* why) {
    for (auto& [day, d] : days_) {
        if (!d->unsynced) continue;
        if (fdatasync(d->journal) != 0) {
            *why = "cannot sync the detail journal of " + dayText(day) + ": " + strerror(errno);
            return false;
        }
        d->unsynced = false;
    }
    return true;
}

namespace {

// An open day's file in counting order, or a closed day's by count; the
// sites by ascending identifier, as their slots are.
bool writeDay(const std::string& path, int day, bool closed, const DaySites& sites,
              uint64_t journalBytes, uint64_t journalHits, std::string* why) {
    std::vector<const SiteDetailsRecord*> list;
    list.reserve(sites.used.size());
    for (const SiteDetailsRecord* r : sites.slots)
        if (r) list.push_back(r);
    DetailBytes b = encodeDetailBytes(day, closed, static_cast<uint32_t>(time(nullptr)), list,
                                      !closed, closed ? 0 : journalBytes, closed ? 0 : journalHits);
    FilePiece piece = {b.data.get(), b.size};
    return replaceFile(path, &piece, 1, why, 0644);
}

}  // namespace

// Writes d's open file when its details changed since the last one; the
// visitor table's pages first (once for all days, *flushed), so that a start
// from the file marks only the visitors of the journal after it again.
bool DetailStore::writeFile(Open* d, bool* flushed, std::string* why) {
    if (d->closed || d->writtenHits == static_cast<int64_t>(d->journalHits)) return true;
    if (!*flushed) visitors_.flush();
    *flushed = true;
    if (!writeDay(detailFilePath(statDir_, d->day), d->day, false, d->sites, d->journalBytes,
                  d->journalHits, why))
        return false;
    d->writtenHits = static_cast<int64_t>(d->journalHits);
    d->checkpointed = d->journalBytes;
    return true;
}

bool DetailStore::writeOpen(std::string* why) {
    bool flushed = false;
    for (auto& [day, d] : days_)
        if (!writeFile(d.get(), &flushed, why)) return false;
    return true;
}

bool DetailStore::checkpoint(int day, std::string* why) {
    auto it = days_.find(day);
    if (!enabled_ || it == days_.end()) return true;
    bool flushed = false;
    return writeFile(it->second.get(), &flushed, why);
}

size_t DetailStore::bytes() const {
    size_t n = 0;
    for (const auto& [day, d] : days_) n += d->sites.bytes;
    return n;
}

// Loads the open detail file of `d` when it fits: its details into d's
// sites, with the journal bytes and the hits it holds. False when there is
// none or it cannot be used (then logged): the whole journal is replayed.
bool DetailStore::loadCheckpoint(Open* d, long counted, uint64_t* covered, uint64_t* hits) {
    std::string path = detailFilePath(statDir_, d->day), why;
    *covered = 0;
    *hits = 0;
    if (access(path.c_str(), F_OK) != 0) return false;
    DetailFile file;
    struct stat journal;
    uint64_t journalSize = stat(journalPath(d->day).c_str(), &journal) == 0
                               ? static_cast<uint64_t>(journal.st_size)
                               : 0;
    bool read = readDetailFile(path, &file, &why);
    if (!read)
        why = "it cannot be read: " + why;
    else if (file.day != d->day)
        why = path + ": of another day";
    else if (!file.countingOrder)
        why = path + ": its lists are not in counting order";
    else if (file.journalBytes > journalSize)
        why = path + ": it holds more of the detail journal than the journal has";
    else if (file.journalHits > static_cast<uint64_t>(std::max(counted, 0L)))
        why = path + ": it holds more hits than the day counted";
    else {
        for (SiteDetailsRecord& r : file.sites) d->sites.put(r.site, std::move(r.d));
        *covered = file.journalBytes;
        *hits = file.journalHits;
        if (file.journalBytes > 0)
            message(1, 0,
                    "day %s: detail file loaded, %llu hits, the detail journal after byte %llu "
                    "follows",
                    dayText(d->day).c_str(), static_cast<unsigned long long>(*hits),
                    static_cast<unsigned long long>(*covered));
        return true;
    }
    message(0, 0, "day %s: detail file not used, the whole detail journal is replayed: %s",
            dayText(d->day).c_str(), why.c_str());
    return false;
}

bool DetailStore::replay(int day, long counted, std::string* why) {
    if (!enabled_) return true;
    Open* d = openDay(day, why);
    if (!d) return false;
    if (d->closed) return true;
    uint64_t start = 0, base = 0;
    bool loaded = loadCheckpoint(d, counted, &start, &base);
    // First the hits of each whole record after the file's part, then the
    // records that add up to the day's own count.
    std::vector<uint32_t> sizes;
    ReplayResult result;
    auto measure = [&](const char* data, size_t size) {
        uint32_t n = 0;
        if (!measureRecord(data, size, &n)) return false;
        sizes.push_back(n);
        return true;
    };
    if (!replayJournal(journalPath(day), measure, &result, why, start)) return false;
    size_t keep = 0;
    long sum = static_cast<long>(base);
    while (keep < sizes.size() && sum + sizes[keep] <= counted) sum += sizes[keep++];
    size_t applied = 0;
    uint64_t hits = base;
    auto apply = [&](const char* data, size_t size) {
        uint32_t n = 0;
        if (applied == keep || !applyRecord(data, size, &d->sites, &visitors_, d->dayIndex, &n))
            return false;
        applied++;
        hits += n;
        return true;
    };
    ReplayResult second;
    if (!replayJournal(journalPath(day), apply, &second, why, start)) return false;
    d->journalBytes = second.end;
    d->journalHits = hits;
    d->checkpointed = start;
    // Nothing after the file it loaded: the file holds these details already.
    if (loaded && applied == 0) d->writtenHits = static_cast<int64_t>(d->journalHits);
    if (applied < sizes.size() || result.cutBytes > 0)
        message(1, 0, "day %s: %zu detail records of a block not counted dropped",
                dayText(day).c_str(), sizes.size() - applied + (result.cutBytes > 0 ? 1 : 0));
    return true;
}

void DetailStore::finishRecovery() {
    std::string dir = daysDir(statDir_);
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<int> stale;
    while (struct dirent* e = readdir(d)) {
        int day = 0;
        char tail[16] = "";
        if (sscanf(e->d_name, "%8d.%15s", &day, tail) == 2 &&
            (strcmp(tail, "djournal") == 0 || strcmp(tail, "dcheckpoint") == 0) &&
            !days_.count(day))
            stale.push_back(day);
    }
    closedir(d);
    std::sort(stale.begin(), stale.end());
    stale.erase(std::unique(stale.begin(), stale.end()), stale.end());
    for (int day : stale) {
        // With details on, these are of days closed already (a kill between
        // the close's steps); with them off, of the open days too, which the
        // operator should know lose their details from here on.
        if (!enabled_ && access(journalPath(day).c_str(), F_OK) == 0)
            message(1, 0,
                    "details are off: the detail journal of %s is removed; that day's detail file "
                    "keeps what was counted with them on",
                    dayText(day).c_str());
        unlink(journalPath(day).c_str());
        unlink(checkpointPath(day).c_str());
    }
}

bool DetailStore::close(int day, const DayCounts* counts, std::string* why) {
    if (!enabled_) {
        if (counts && !addDayToMonth(statDir_, day, counts, why)) return false;
        removeOldDays(statDir_, day, keepDays_);
        return true;
    }
    auto it = days_.find(day);
    if (it == days_.end()) {
        // A day without a detail hit: only an empty closed file, so that a
        // closed day always has one. Unless one exists.
        Open* d = openDay(day, why);
        if (!d) return false;
        it = days_.find(day);
    }
    Open* d = it->second.get();
    if (!d->closed && !writeDay(detailFilePath(statDir_, day), day, true, d->sites, 0, 0, why))
        return false;
    if (counts && !addDayToMonth(statDir_, day, counts, why)) return false;
    if (d->journal >= 0) ::close(d->journal);
    for (const std::string& gone : {checkpointPath(day), journalPath(day)})
        if (unlink(gone.c_str()) != 0 && errno != ENOENT) {
            *why = "cannot unlink " + gone + ": " + strerror(errno);
            return false;
        }
    visitors_.flush();
    if (long n = visitors_.takeUnplaced(); n > 0)
        message(0, 0, "the visitor table is full: %ld visitors not placed by day %s counted new", n,
                dayText(day).c_str());
    days_.erase(it);
    removeOldDays(statDir_, day, keepDays_);
    return true;
}

const SiteDetails* DetailStore::find(int day, int site) const {
    auto it = days_.find(day);
    return it == days_.end() ? nullptr : it->second->sites.find(site);
}

namespace {

// The room a list of n entries has when grown by TopList::add: 1, 2, 4, ...
// 32, 50. The bytes are counted from it rather than from the vector's
// capacity, so that they are the same after a restart (a list read back has
// the room of its reading) and the share is reached at the same hit.
size_t roomFor(size_t n) {
    if (n == 0) return 0;
    size_t room = 1;
    while (room < n) room *= 2;
    return std::min<size_t>(room, kTopSize);
}

}  // namespace

size_t listBytes(const SiteDetails& d) {
    return (roomFor(d.pages.entries.size()) + roomFor(d.referrers.entries.size())) *
           sizeof(TopEntry);
}

SiteDetails& DaySites::at(int site) {
    if (slots.empty()) {
        slots.assign(kMaxSites, nullptr);
        bytes += kMaxSites * sizeof(SiteDetailsRecord*);
    }
    SiteDetailsRecord*& s = slots[site];
    if (!s) {
        constexpr size_t kChunk = 4096;
        if (chunks.empty() || chunkUsed == kChunk) {
            chunks.push_back(std::make_unique<SiteDetailsRecord[]>(kChunk));
            chunkUsed = 0;
            bytes += kChunk * sizeof(SiteDetailsRecord);
        }
        s = &chunks.back()[chunkUsed++];
        s->site = site;
        used.push_back(s);
    }
    return s->d;
}

const SiteDetails* DaySites::find(int site) const {
    if (slots.empty() || site < 0 || site >= kMaxSites || !slots[site]) return nullptr;
    return &slots[site]->d;
}

void DaySites::prefetchSlot(int site) const {
    if (!slots.empty() && site >= 0 && site < kMaxSites) __builtin_prefetch(&slots[site]);
}

void DaySites::prefetchRecord(int site) const {
    if (slots.empty() || site < 0 || site >= kMaxSites || !slots[site]) return;
    // A record spans four cache lines; the lists' first entries follow.
    const char* r = reinterpret_cast<const char*>(slots[site]);
    for (size_t at = 0; at < sizeof(SiteDetailsRecord); at += 64) __builtin_prefetch(r + at, 1);
    const SiteDetails& d = slots[site]->d;
    if (!d.pages.entries.empty()) __builtin_prefetch(d.pages.entries.data());
    if (!d.referrers.entries.empty()) __builtin_prefetch(d.referrers.entries.data());
}

void DaySites::add(const DetailHit& hit, bool grow, int* pageAt, int* referrerAt) {
    SiteDetails& d = at(hit.site);
    // The lists' room changes only when one of them takes a new counter.
    size_t pages = d.pages.entries.size(), referrers = d.referrers.entries.size();
    size_t before = listBytes(d);
    addDetailHit(&d, hit, grow, pageAt, referrerAt);
    if (d.pages.entries.size() != pages || d.referrers.entries.size() != referrers)
        bytes += listBytes(d) - before;
}

void DaySites::put(int site, SiteDetails&& d) {
    SiteDetails& s = at(site);
    bytes -= listBytes(s);
    s = std::move(d);
    bytes += listBytes(s);
}

}  // namespace gr
