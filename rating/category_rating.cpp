// Readers of the per-category ranking files and of the period stamp files,
// in the generation the process holds (rating/generation.h): opened relative
// to its directory, so every file read belongs to that one build. A ranking
// file is read for every request: an open and a size check against its own
// N (both kept while the generation is held, or while nothing changes in a
// plain stat/rating), and
// reads of the two totals and of one page of identifiers, however large the
// category. The reads are positioned reads of exactly the bytes wanted: a
// buffered stream would read 4 KiB twice and seek in between for the dozen
// bytes and one page of identifiers a page needs.
#include "rating/category_rating.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "common/dir_watch.h"
#include "common/files.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/settings.h"
#include "rating/generation.h"
#include "rating/request_state.h"

namespace gr {

// The files are little-endian and read into host integers as they are.
static_assert(std::endian::native == std::endian::little);

namespace {

// Makes sure the scratch buffer for file names exists; start-up normally
// allocates it, tools and tests may not have.
bool haveTemp() {
    if (!temp) temp = static_cast<char*>(GR_MALLOC(kTempSize));
    return temp != nullptr;
}

// The size of the open file, or -1 when it cannot be examined.
int64_t openFileSize(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    return st.st_size;
}

// Reads exactly `size` bytes at `offset` of the open file. A negative offset
// or a file that ends before them is a failure.
bool readAt(int fd, void* to, size_t size, int64_t offset) {
    if (offset < 0) return false;
    return pread(fd, to, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// Reads the first `size` bytes of the file just opened, in as many reads as
// it takes. A plain read rather than a positioned one, so that a file that
// cannot seek (a pipe) is waited for as with any read, and then fails the
// size check.
bool readStart(int fd, void* to, size_t size) {
    auto* bytes = static_cast<char*>(to);
    size_t got = 0;
    while (got < size) {
        ssize_t r = read(fd, bytes + got, size - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Reads N from the open ranking file and checks that the file is long
// enough for it. A file shorter than its N was cut short or is being
// rewritten; trusting N would make the paging point past the data.
bool readCount(int fd, int* n) {
    int32_t value = 0;
    if (!readStart(fd, &value, sizeof value)) return false;
    if (value < 0 || openFileSize(fd) < categoryFileBytes(value)) return false;
    *n = value;
    return true;
}

// The ranking files of recent requests, kept open with their N (its size
// check passed) while a watch of stat/rating vouches that nothing there
// changed: a request then reads its page with one positioned read, still
// from the file as it is. Any event in the directory, or a second gone by,
// closes them all, so a file replaced or rewritten is opened afresh by the
// next request that reads it.
struct OpenRanking {
    int id = 0;
    int fd = -1;
    int n = 0;
};
constexpr int kOpenRankings = 64;
OpenRanking openRankings[kOpenRankings];
DirectoryWatch rankingWatch;

void closeRanking(OpenRanking& r) {
    if (r.fd >= 0 && close(r.fd) != 0) message(0, 1, "cannot close category file");
    r.fd = -1;
}

// The generation the kept files were opened in; 0: a plain directory.
uint64_t keptSerial = 0;

// Closes every kept file unless they belong to the generation `g` holds
// (whose files never change) or, for a plain directory `dir`, the watch
// vouches for them.
void checkOpenRankings(const RatingGeneration& g, const char* dir) {
    const uint64_t serial = g.isGeneration() ? g.serial() : 0;
    if (serial != 0 && serial == keptSerial) return;
    if (serial == 0 && keptSerial == 0 && rankingWatch.quiet(dir)) return;
    for (OpenRanking& r : openRankings) closeRanking(r);
    keptSerial = serial;
    if (serial != 0) return;
    rankingWatch.arm(dir);
    rankingWatch.checked(true);
}

// Whether files may be kept open between requests.
bool keeping() {
    return keptSerial != 0 || rankingWatch.active();
}

// Opens `name` of the rating: relative to the held generation's directory,
// or by name in a plain stat/rating (rewritten in place, so always the
// directory as it is now). Leaves the full path in temp.
int openRatingFile(const RatingGeneration& g, const char* name) {
    if (g.isGeneration()) {
        snprintf(temp, kTempSize, "%s/%s", g.path().c_str(), name);
        return openat(g.dirFd(), name, O_RDONLY | O_CLOEXEC);
    }
    snprintf(temp, kTempSize, "%s/stat/rating/%s", settings().home.c_str(), name);
    return open(temp, O_RDONLY | O_CLOEXEC);
}

// The stamp directory's watch, and the times its last full check left:
// times changed elsewhere since then also call for a full check.
DirectoryWatch stampWatch;
time_t stampTimesChecked[kPeriods];

}  // namespace

int readCategoryInfo() {
    FIX_POSITION();
    if (!haveTemp()) return 0;
    const RatingGeneration& g = heldGeneration();
    snprintf(temp, kTempSize, "%s", g.isGeneration() ? g.path().c_str() : ratingLinkPath().c_str());
    checkOpenRankings(g, temp);
    char name[32];
    snprintf(name, sizeof name, "category-%d", category_id);

    OpenRanking& kept = openRankings[static_cast<uint32_t>(category_id) % kOpenRankings];
    int fd;
    int n = 0;
    if (kept.fd >= 0 && kept.id == category_id) {
        fd = kept.fd;
        n = kept.n;
    } else {
        fd = openRatingFile(g, name);
        if (fd < 0) return message(0, 1, "cannot open %s", temp);
        if (!readCount(fd, &n)) {
            close(fd);
            return message(0, 0, "cannot read %s", temp);
        }
        if (keeping()) {
            closeRanking(kept);
            kept = OpenRanking{category_id, fd, n};
        }
    }
    // A file that cannot be read as it should is not kept.
    auto release = [&] {
        if (kept.fd == fd)
            closeRanking(kept);
        else
            close(fd);
    };
    nOfSites = n;

    FIX_POSITION();
    nOfPages = (n - 1) / per_page + 1;
    if (ipage > nOfPages) ipage = nOfPages;
    nOfSitesOnPage = std::min(per_page, n - per_page * (ipage - 1));
    if (!ids) {
        ids = static_cast<int*>(GR_MALLOC(sizeof(int) * 2 * per_page));
        if (!ids) {
            release();
            return 0;
        }
    }

    // The two totals, then the page's identifiers further on; on the first
    // page they follow the totals, and one read takes both.
    FIX_POSITION();
    int32_t totals[2];
    int64_t at = categoryBlockOffset(n, rating_id, sort_id);
    int64_t idsAt =
        at + static_cast<int64_t>(sizeof totals) +
        static_cast<int64_t>(ipage - 1) * per_page * static_cast<int64_t>(sizeof(int32_t));
    size_t idsSize = nOfSitesOnPage > 0 ? sizeof(int32_t) * static_cast<size_t>(nOfSitesOnPage) : 0;
    bool whole;
    if (ipage == 1 && idsSize > 0 && at >= 0) {
        struct iovec parts[2] = {{totals, sizeof totals}, {ids, idsSize}};
        whole = preadv(fd, parts, 2, static_cast<off_t>(at)) ==
                static_cast<ssize_t>(sizeof totals + idsSize);
    } else {
        whole = readAt(fd, totals, sizeof totals, at) &&
                (idsSize == 0 || readAt(fd, ids, idsSize, idsAt));
    }
    if (!whole) {
        release();
        return message(0, 0, "cannot read %s", temp);
    }
    totalHits = totals[0];
    totalHosts = totals[1];
    if (kept.fd != fd && close(fd) != 0) message(0, 1, "cannot close category file");
    return 1;
}

int readCategorySiteCount(int id, int* count) {
    if (!haveTemp()) return 0;
    char name[32];
    snprintf(name, sizeof name, "category-%d", id);
    int fd = openRatingFile(heldGeneration(), name);
    if (fd < 0) return message(0, 0, "cannot open %s", temp);
    int n = 0;
    bool ok = readCount(fd, &n);
    int closed = close(fd);
    if (!ok) return message(0, 0, "cannot read %s", temp);
    if (closed != 0) return message(0, 0, "cannot close %s", temp);
    *count = n;
    return 1;
}

int getTimes() {
    FIX_POSITION();
    if (!haveTemp()) return 0;
    const RatingGeneration& g = heldGeneration();
    if (g.isGeneration()) {
        // A generation's stamps never move: one look per generation.
        static uint64_t lookedAt = 0;
        if (lookedAt == g.serial() && memcmp(stampTimesChecked, ratingTime, sizeof ratingTime) == 0)
            return 0;
        lookedAt = g.serial();
        int changed = 0;
        for (int i = 0; i < kPeriods; ++i) {
            snprintf(temp, kTempSize, "%s%s", kStampPrefix, ratings[i]);
            struct stat st;
            if (fstatat(g.dirFd(), temp, &st, 0) != 0) {
                message(0, 1, "cannot stat '%s/%s'", g.path().c_str(), temp);
                continue;
            }
            if (st.st_mtime != ratingTime[i]) {
                ratingTime[i] = st.st_mtime;
                ++changed;
            }
        }
        memcpy(stampTimesChecked, ratingTime, sizeof ratingTime);
        return changed;
    }
    const char* home = settings().home.c_str();
    snprintf(temp, kTempSize, "%s/stat/rating", home);
    if (memcmp(stampTimesChecked, ratingTime, sizeof ratingTime) == 0 && stampWatch.quiet(temp))
        return 0;
    stampWatch.arm(temp);
    int changed = 0;
    bool clean = true;
    for (int i = 0; i < kPeriods; ++i) {
        snprintf(temp, kTempSize, "%s/stat/rating/%s%s", home, kStampPrefix, ratings[i]);
        time_t t = fileTime(temp);
        if (t == 0) clean = false;
        if (t != 0 && t != ratingTime[i]) {
            ratingTime[i] = t;
            ++changed;
        }
    }
    stampWatch.checked(clean);
    memcpy(stampTimesChecked, ratingTime, sizeof ratingTime);
    return changed;
}

}  // namespace gr
