// Readers of the per-category ranking files and of the period stamp files.
// A ranking file is read afresh for every request: one open, a size check
// against its own N, and reads of the two totals and of one page of
// identifiers, however large the category. The reads are positioned reads
// of exactly the bytes wanted: a buffered stream would read 4 KiB twice and
// seek in between for the dozen bytes and one page of identifiers a page
// needs.
#include "rating/category_rating.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/files.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/settings.h"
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

// Watches the stamp directory of the home, so that the check after a
// request in which nothing there changed costs one read of the watch
// instead of a status call per stamp. Whatever the watch cannot vouch for
// is checked in full, exactly as without it: no watch (none could be set,
// or it was lost), a last check that missed a stamp, remembered times that
// were changed elsewhere, any event in the directory, and a second gone by
// since the last full check, which bounds the changes a watch cannot see
// (a home on a network file system, a directory swapped in through a link
// above it).
class StampWatch {
  public:
    // True when the stamps of `home` surely have not changed since the
    // last full check, so there is nothing to look at.
    bool quiet(const std::string& home) {
        if (wd_ < 0 || !clean_ || home != home_) return false;
        if (memcmp(seen_, ratingTime, sizeof seen_) != 0) return false;
        if (secondsSince(checkedAt_) >= 1) return false;
        return drain() == kQuiet;
    }

    // Before a full check of the stamps of `home`: makes sure the watch is
    // on its directory and takes every event so far, which the full check
    // covers. Events during the check wait for the next call.
    void arm(const std::string& home) {
        if (fd_ < 0) fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) return;
        if (wd_ >= 0 && home == home_ && drain() != kLost) return;
        if (fd_ < 0) return;  // the watch could not be read and was closed
        if (wd_ >= 0) inotify_rm_watch(fd_, wd_);
        std::string dir = home + "/stat/rating";
        wd_ = inotify_add_watch(fd_, dir.c_str(), kEvents);
        home_ = wd_ >= 0 ? home : std::string();
        if (wd_ >= 0) drain();
    }

    // After the full check: `clean` when every stamp could be examined.
    void checked(bool clean) {
        clean_ = clean && wd_ >= 0;
        memcpy(seen_, ratingTime, sizeof seen_);
        clock_gettime(CLOCK_MONOTONIC_COARSE, &checkedAt_);
    }

  private:
    static constexpr uint32_t kEvents = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE |
                                        IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                        IN_MOVE_SELF | IN_ONLYDIR;
    enum Drained { kQuiet, kChanged, kLost };

    static double secondsSince(const struct timespec& then) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        return static_cast<double>(now.tv_sec - then.tv_sec) +
               static_cast<double>(now.tv_nsec - then.tv_nsec) * 1e-9;
    }

    // Reads every pending event. kLost when the directory went away or was
    // moved, or the watch cannot be read: the watch is then dropped, to be
    // set again by the next arm.
    Drained drain() {
        alignas(struct inotify_event) char events[4096];
        Drained result = kQuiet;
        for (;;) {
            ssize_t n = read(fd_, events, sizeof events);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return result;
            if (n <= 0) {
                close(fd_);
                fd_ = -1;
                wd_ = -1;
                home_.clear();
                return kLost;
            }
            if (result == kQuiet) result = kChanged;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const struct inotify_event*>(events + at);
                if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                    // A directory moved away would go on reporting its events.
                    if (e->mask & IN_MOVE_SELF) inotify_rm_watch(fd_, e->wd);
                    result = kLost;
                    wd_ = -1;
                    home_.clear();
                }
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
            }
        }
    }

    int fd_ = -1;
    int wd_ = -1;
    std::string home_;
    bool clean_ = false;
    time_t seen_[kPeriods] = {};
    struct timespec checkedAt_ = {};
};

StampWatch stampWatch;

}  // namespace

int readCategoryInfo() {
    FIX_POSITION();
    if (!haveTemp()) return 0;
    snprintf(temp, kTempSize, "%s/stat/rating/category-%d", settings().home.c_str(), category_id);
    int fd = open(temp, O_RDONLY);
    if (fd < 0) return message(0, 1, "cannot open %s", temp);

    int n = 0;
    if (!readCount(fd, &n)) {
        close(fd);
        return message(0, 0, "cannot read %s", temp);
    }
    nOfSites = n;

    FIX_POSITION();
    nOfPages = (n - 1) / per_page + 1;
    if (ipage > nOfPages) ipage = nOfPages;
    nOfSitesOnPage = std::min(per_page, n - per_page * (ipage - 1));
    if (!ids) {
        ids = static_cast<int*>(GR_MALLOC(sizeof(int) * 2 * per_page));
        if (!ids) {
            close(fd);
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
        close(fd);
        return message(0, 0, "cannot read %s", temp);
    }
    totalHits = totals[0];
    totalHosts = totals[1];
    if (close(fd) != 0) message(0, 1, "cannot close category file");
    return 1;
}

int readCategorySiteCount(int id, int* count) {
    if (!haveTemp()) return 0;
    snprintf(temp, kTempSize, "%s/stat/rating/category-%d", settings().home.c_str(), id);
    int fd = open(temp, O_RDONLY);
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
    const std::string& home = settings().home;
    if (stampWatch.quiet(home)) return 0;
    stampWatch.arm(home);
    int changed = 0;
    bool clean = true;
    for (int i = 0; i < kPeriods; ++i) {
        snprintf(temp, kTempSize, "%s/stat/rating/hits-%s", home.c_str(), ratings[i]);
        time_t t = fileTime(temp);
        if (t == 0) clean = false;
        if (t != 0 && t != ratingTime[i]) {
            ratingTime[i] = t;
            ++changed;
        }
    }
    stampWatch.checked(clean);
    return changed;
}

}  // namespace gr
