// The open days' details, their journals, and their files.
#include "stats/detail_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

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

void putText(std::string* out, std::string_view t) {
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
    bool text(std::string_view* t) {
        uint8_t n = 0;
        if (!take(&n, 1) || n > kDetailTextMax || end - p < n) return false;
        *t = {p, n};
        p += n;
        return true;
    }
};

// Reads one journal record into its hits; `apply` null only counts them.
// With `visitors`, the hits that met a visitor for the first time that day
// mark it met again (the table may have missed the marks of a block the
// process died after). False for a record that does not decode whole.
bool readRecord(const char* data, size_t size, DaySites* apply, uint32_t* hits,
                VisitorDays* visitors = nullptr, int dayIndex = 0) {
    Reading r{data, data + size};
    uint32_t n = 0;
    if (!r.take(&n, 4) || n > size) return false;
    std::vector<DetailHit> all;
    std::vector<uint32_t> numbers;
    all.reserve(n);
    for (uint32_t i = 0; i < n; i++) {
        DetailHit h;
        uint32_t site = 0, number = 0;
        uint8_t b[4];
        if (!r.take(&site, 4) || !r.take(b, 4) || !r.take(&number, 4) || !r.text(&h.page) ||
            !r.text(&h.referrer))
            return false;
        if (site < static_cast<uint32_t>(kFirstSiteId) ||
            site > static_cast<uint32_t>(kLastSiteId) || b[0] > 23 || b[1] >= kScreenClasses ||
            b[2] > 1 || b[3] > kVisitorReturning)
            return false;
        h.site = static_cast<int>(site);
        h.hour = b[0];
        h.screen = b[1];
        h.js = b[2];
        h.visitor = b[3];
        if ((h.visitor == kVisitorNone) != (number == 0)) return false;
        all.push_back(h);
        numbers.push_back(number);
    }
    if (r.p != r.end) return false;
    *hits = n;
    if (apply)
        for (const DetailHit& h : all) addDetailHit(&apply->at(h.site), h);
    if (visitors)
        for (size_t i = 0; i < all.size(); i++)
            if (numbers[i]) visitors->meet(all[i].site, numbers[i], dayIndex);
    return true;
}

}  // namespace

DetailStore::~DetailStore() {
    for (auto& [day, d] : days_)
        if (d->journal >= 0) ::close(d->journal);
}

bool DetailStore::start(const std::string& statDir, size_t visitorSlots, std::string* why,
                        int keepDays, bool details) {
    statDir_ = statDir;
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
    DetailFile existing;
    std::string ignored;
    d->closed =
        readDetailFile(detailFilePath(statDir_, day), &existing, &ignored) && existing.closed;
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
    DetailHit h;
    h.site = hit.id;
    // A hit counted into another day than its own (late, or ahead of the
    // clock) is put at the hour it was counted.
    time_t since =
        hit.hittime >= d->start && hit.hittime < d->end ? hit.hittime - d->start : now - d->start;
    h.hour = static_cast<uint8_t>(std::clamp<time_t>(since / 3600, 0, 23));
    h.screen = static_cast<uint8_t>(screenClassOf(hit.resolution));
    h.js = hit.javascript ? 1 : 0;
    uint64_t word = (static_cast<uint64_t>(hit.id) << 32) | hit.visitor;
    h.visitor = d->blockVisitors.count(word)
                    ? kVisitorNone
                    : visitors_.meet(hit.id, hit.visitor, d->dayIndex, false);
    if (h.visitor != kVisitorNone) d->blockVisitors.insert(word);
    char page[kDetailTextMax], host[kDetailTextMax];
    reduceAddresses(hit.url, hit.referer, page, &h.page, host, &h.referrer);
    addDetailHit(&d->sites.at(h.site), h);
    if (d->block.empty()) d->block.assign(4, '\0');
    uint32_t site = static_cast<uint32_t>(h.site);
    d->block.append(reinterpret_cast<const char*>(&site), 4);
    d->block.push_back(static_cast<char>(h.hour));
    d->block.push_back(static_cast<char>(h.screen));
    d->block.push_back(static_cast<char>(h.js));
    d->block.push_back(static_cast<char>(h.visitor));
    uint32_t number = h.visitor == kVisitorNone ? 0 : hit.visitor;
    d->block.append(reinterpret_cast<const char*>(&number), 4);
    putText(&d->block, h.page);
    putText(&d->block, h.referrer);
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

std::string encodeOpen(int day, bool closed, const DaySites& sites, bool countingOrder = false) {
    std::vector<const SiteDetailsRecord*> list(sites.used.begin(), sites.used.end());
    std::sort(list.begin(), list.end(), [](const SiteDetailsRecord* x, const SiteDetailsRecord* y) {
        return x->site < y->site;
    });
    return encodeDetails(day, closed, countingOrder ? 0 : static_cast<uint32_t>(time(nullptr)),
                         list, countingOrder);
}

constexpr char kCheckpointMagic[8] = {'G', 'R', 'D', 'C', 'H', 'E', 'K', '1'};
constexpr size_t kCheckpointHead = 32;

// The CRC-32 of `size` bytes after `crc`, in pieces that zlib's length
// type holds (a day of full lists passes 4 GiB).
uint32_t crcOf(uint32_t crc, const char* data, size_t size) {
    while (size > 0) {
        uInt piece = size > (1u << 30) ? (1u << 30) : static_cast<uInt>(size);
        crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(data), piece));
        data += piece;
        size -= piece;
    }
    return crc;
}

uint32_t crcStart() {
    return static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
}

}  // namespace

bool DetailStore::writeOpen(std::string* why) {
    for (auto& [day, d] : days_) {
        if (d->closed || d->writtenHits == static_cast<int64_t>(d->journalHits)) continue;
        if (!writeDetailFile(detailFilePath(statDir_, day), encodeOpen(day, false, d->sites), why))
            return false;
        d->writtenHits = static_cast<int64_t>(d->journalHits);
    }
    return true;
}

bool DetailStore::checkpoint(int day, std::string* why) {
    auto it = days_.find(day);
    if (!enabled_ || it == days_.end()) return true;
    Open* d = it->second.get();
    if (d->closed || d->journalBytes == d->checkpointed) return true;
    // The visitors of the blocks it covers are marked on disk first: a start
    // from it marks only those of the journal after it again.
    visitors_.flush();
    std::string body = encodeOpen(day, false, d->sites, true);
    std::string head(kCheckpointHead, '\0');
    int32_t dayWord = day;
    uint32_t flags = d->writtenHits == static_cast<int64_t>(d->journalHits) ? 1 : 0;
    memcpy(&head[0], kCheckpointMagic, 8);
    memcpy(&head[8], &dayWord, 4);
    memcpy(&head[12], &flags, 4);
    memcpy(&head[16], &d->journalBytes, 8);
    memcpy(&head[24], &d->journalHits, 8);
    uint32_t crc = crcOf(crcOf(crcStart(), head.data(), head.size()), body.data(), body.size());
    FilePiece pieces[3] = {{head.data(), head.size()}, {body.data(), body.size()}, {&crc, 4}};
    if (!replaceFile(checkpointPath(day), pieces, 3, why, 0600, true)) return false;
    d->checkpointed = d->journalBytes;
    return true;
}

// Loads the detail checkpoint of `d` when it fits: its details into d's
// sites, with the journal bytes and the hits it covers. False when there is
// none or it cannot be used (then logged): the whole journal is replayed.
bool DetailStore::loadCheckpoint(Open* d, long counted, uint64_t* covered, uint64_t* hits,
                                 bool* fileCurrent) {
    *fileCurrent = false;
    std::string path = checkpointPath(d->day), bytes, why;
    bool missing = false;
    constexpr size_t kLargest =
        kCheckpointHead + 4 + kDetailHeaderSize +
        size_t{kMaxSites} * (12 + kDetailSiteFixed + 2 * kTopSize * (9 + kDetailTextMax));
    if (!readWholeFile(path, kLargest, &bytes, &why, &missing)) {
        if (missing) return false;
    } else {
        DetailFile file;
        int32_t day = 0;
        uint32_t crc = 0;
        struct stat journal;
        uint64_t journalSize = stat(journalPath(d->day).c_str(), &journal) == 0
                                   ? static_cast<uint64_t>(journal.st_size)
                                   : 0;
        uint32_t flags = 0;
        if (bytes.size() >= kCheckpointHead + 4) {
            memcpy(&day, &bytes[8], 4);
            memcpy(&flags, &bytes[12], 4);
            memcpy(covered, &bytes[16], 8);
            memcpy(hits, &bytes[24], 8);
            memcpy(&crc, &bytes[bytes.size() - 4], 4);
        }
        std::string_view body(bytes);
        if (bytes.size() < kCheckpointHead + 4 || memcmp(bytes.data(), kCheckpointMagic, 8) != 0)
            why = "not a detail checkpoint";
        else if (crc != crcOf(crcStart(), bytes.data(), bytes.size() - 4))
            why = "its CRC does not match";
        else if (day != d->day)
            why = "of another day";
        else if (*covered > journalSize)
            why = "it covers more of the detail journal than it holds";
        else if (*hits > static_cast<uint64_t>(std::max(counted, 0L)))
            why = "it holds more hits than the day counted";
        else if (!decodeDetails(body.substr(kCheckpointHead, bytes.size() - kCheckpointHead - 4),
                                &file, &why))
            why = "its details: " + why;
        else if (file.day != d->day)
            why = "its details are of another day";
        else {
            for (SiteDetailsRecord& r : file.sites) d->sites.at(r.site) = std::move(r.d);
            *fileCurrent = (flags & 1) != 0;
            message(1, 0,
                    "day %s: detail checkpoint loaded, %llu hits, the detail journal after byte "
                    "%llu follows",
                    dayText(d->day).c_str(), static_cast<unsigned long long>(*hits),
                    static_cast<unsigned long long>(*covered));
            return true;
        }
        why = path + ": " + why;
    }
    message(0, 0, "day %s: detail checkpoint not used, the whole detail journal is replayed: %s",
            dayText(d->day).c_str(), why.c_str());
    *covered = 0;
    *hits = 0;
    return false;
}

bool DetailStore::replay(int day, long counted, std::string* why) {
    if (!enabled_) return true;
    Open* d = openDay(day, why);
    if (!d) return false;
    if (d->closed) return true;
    uint64_t start = 0, base = 0;
    bool fileCurrent = false;
    loadCheckpoint(d, counted, &start, &base, &fileCurrent);
    // First the hits of each whole record after the checkpoint, then the
    // records that add up to the day's own count.
    std::vector<uint32_t> sizes;
    ReplayResult result;
    auto measure = [&](const char* data, size_t size) {
        uint32_t n = 0;
        if (!readRecord(data, size, nullptr, &n)) return false;
        sizes.push_back(n);
        return true;
    };
    if (!replayJournal(journalPath(day), measure, &result, why, start)) return false;
    size_t keep = 0;
    long sum = static_cast<long>(base);
    while (keep < sizes.size() && sum + sizes[keep] <= counted) sum += sizes[keep++];
    size_t applied = 0;
    auto apply = [&](const char* data, size_t size) {
        uint32_t n = 0;
        if (applied == keep || !readRecord(data, size, &d->sites, &n, &visitors_, d->dayIndex))
            return false;
        applied++;
        return true;
    };
    ReplayResult second;
    if (!replayJournal(journalPath(day), apply, &second, why, start)) return false;
    d->journalBytes = second.end;
    d->journalHits = static_cast<uint64_t>(sum);
    d->checkpointed = start;
    // Nothing after a checkpoint taken just after the file was written: the
    // file holds these details already.
    if (fileCurrent && keep == 0 && access(detailFilePath(statDir_, day).c_str(), F_OK) == 0)
        d->writtenHits = static_cast<int64_t>(d->journalHits);
    if (keep < sizes.size() || result.cutBytes > 0)
        message(1, 0, "day %s: %zu detail records of a block not counted dropped",
                dayText(day).c_str(), sizes.size() - keep + (result.cutBytes > 0 ? 1 : 0));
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
    if (!d->closed &&
        !writeDetailFile(detailFilePath(statDir_, day), encodeOpen(day, true, d->sites), why))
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

SiteDetails& DaySites::at(int site) {
    if (slots.empty()) slots.resize(kMaxSites);
    std::unique_ptr<SiteDetailsRecord>& s = slots[site];
    if (!s) {
        s = std::make_unique<SiteDetailsRecord>();
        s->site = site;
        used.push_back(s.get());
    }
    return s->d;
}

const SiteDetails* DaySites::find(int site) const {
    if (slots.empty() || site < 0 || site >= kMaxSites || !slots[site]) return nullptr;
    return &slots[site]->d;
}

}  // namespace gr
