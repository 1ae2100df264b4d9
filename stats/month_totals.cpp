// Monthly totals: added to at each day's close, read one site at a time.
#include "stats/month_totals.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/atomic_write.h"
#include "common/whole_file.h"
#include "stats/visitor_days.h"

namespace gr {
namespace {

// Reads and writes the month files, each a fixed header followed by one entry per site. At a day's
// close addDayToMonth loads the month, adds the day's counts in memory, writes the file anew and
// then removes months past the kept span; readMonthSite fetches a single entry by its offset. Both
// go through checkHeader before they use an entry. Days must be added in ascending order, because
// a day at or before the header's `through` is taken as already counted. removeOldDays works on
// the day directory alone and touches no month file.
struct MonthHeader {
    uint32_t magic, version;
    int32_t month, sites, through, days;
    uint32_t written, reserved;
};
// The struct is copied to and from the file as raw bytes, so a changed or padded field would shift
// every entry after it.
static_assert(sizeof(MonthHeader) == kMonthHeaderSize, "the month header is 32 bytes");

std::string monthsDir(const std::string& statDir) {
    return statDir + "/months";
}

bool checkHeader(const MonthHeader& h, size_t size, int month, const std::string& path,
                 std::string* why) {
    // The range of sites is tested before it enters the size sum, where a negative number would
    // turn into a huge size_t. The size must match exactly: 10 sites need 32 + 10 * 12 = 152
    // bytes.
    if (h.magic != kMonthMagic || h.version != kMonthVersion || h.month != month || h.sites < 0 ||
        h.sites > kMaxSites ||
        size != kMonthHeaderSize + static_cast<size_t>(h.sites) * sizeof(MonthCounts)) {
        *why = path + ": not a month file of version 1 for its month, or damaged";
        return false;
    }
    return true;
}

}  // namespace

std::string monthFilePath(const std::string& statDir, int month) {
    char name[32];
    snprintf(name, sizeof name, "/%06d.month", month);
    return monthsDir(statDir) + name;
}

int shiftMonth(int month, int by) {
    // Counts months from year 0 with January as 0, so that year ends need no special case: 202601
    // less 1 is 2026 * 12 + 0 - 1 = 24311, which gives year 2025, remainder 11, so 202512.
    int m = (month / 100) * 12 + (month % 100 - 1) + by;
    return (m / 12) * 100 + m % 12 + 1;
}

bool addDayToMonth(const std::string& statDir, int day, const DayCounts* counts, std::string* why) {
    std::string dir = monthsDir(statDir);
    if (mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
        *why = "cannot mkdir " + dir + ": " + strerror(errno);
        return false;
    }
    int month = day / 100;
    std::string path = monthFilePath(statDir, month), bytes;
    bool missing = false;
    // The header of a month with no file yet: through 0 lies before any day, and sites 0 means no
    // entries.
    MonthHeader h{kMonthMagic, kMonthVersion, month, 0, 0, 0, 0, 0};
    // Zeroed for every possible site, so a site past the file's old entries starts from 0.
    std::vector<MonthCounts> all(kMaxSites);
    if (readWholeFile(path, kMonthHeaderSize + sizeof(MonthCounts) * size_t{kMaxSites}, &bytes, why,
                      &missing)) {
        if (bytes.size() < sizeof h) {
            *why = path + ": shorter than its header";
            return false;
        }
        memcpy(&h, bytes.data(), sizeof h);
        if (!checkHeader(h, bytes.size(), month, path, why)) return false;
        if (h.through >= day) return true;  // added before a restart
        memcpy(all.data(), bytes.data() + sizeof h,
               static_cast<size_t>(h.sites) * sizeof(MonthCounts));
    } else if (!missing) {
        // Only a missing file may go on with the empty header; after any other failure, writing
        // would replace the month's earlier days with this one.
        return false;
    }
    // Adds in 64 bits and stops at INT32_MAX, where a 32-bit sum would overflow.
    auto add = [](int32_t a, int32_t b) {
        return static_cast<int32_t>(std::min<int64_t>(int64_t{a} + b, INT32_MAX));
    };
    int n = h.sites;
    for (int s = kFirstSiteId; s <= kLastSiteId; s++) {
        const DayCounts& c = counts[s];
        if (c.hits == 0) continue;
        all[s].hits = add(all[s].hits, c.hits);
        all[s].hosts = add(all[s].hosts, c.hosts);
        all[s].visitors = add(all[s].visitors, c.visitors);
        // Entries are indexed by site identifier, so the file must reach the highest site with
        // hits: site 9 needs 10 entries.
        n = std::max(n, s + 1);
    }
    h.sites = n;
    h.through = day;
    h.days++;
    h.written = static_cast<uint32_t>(time(nullptr));
    FilePiece pieces[2] = {{&h, sizeof h},
                           {all.data(), static_cast<size_t>(n) * sizeof(MonthCounts)}};
    // Old months are removed only once the new totals are written.
    if (!replaceFile(path, pieces, 2, why)) return false;

    // The months before the last kMonthsKept go.
    int oldest = shiftMonth(month, -(kMonthsKept - 1));
    if (DIR* d = opendir(dir.c_str())) {
        std::vector<std::string> old;
        while (struct dirent* e = readdir(d)) {
            // The whole tail must be "month", so a name such as 202501.month.tmp is passed over.
            // Names are gathered first and unlinked after the scan, so the directory does not
            // change under readdir.
            int m = 0;
            char tail[16] = "";
            if (sscanf(e->d_name, "%6d.%15s", &m, tail) == 2 && strcmp(tail, "month") == 0 &&
                m < oldest)
                old.push_back(dir + "/" + e->d_name);
        }
        closedir(d);
        for (const std::string& p : old) unlink(p.c_str());
    }
    return true;
}

void removeOldDays(const std::string& statDir, int day, int keepDays) {
    std::string dir = daysDir(statDir);
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    int limit = dayIndexOf(day) - keepDays;
    std::vector<std::string> old;
    while (struct dirent* e = readdir(d)) {
        int past = 0;
        char tail[16] = "";
        // isCalendarDay comes before dayIndexOf, so a name with an impossible date is skipped. A
        // journal fails the tail test.
        if (sscanf(e->d_name, "%8d.%15s", &past, tail) == 2 &&
            (strcmp(tail, "day") == 0 || strcmp(tail, "details") == 0) && isCalendarDay(past) &&
            dayIndexOf(past) < limit)
            old.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
    for (const std::string& p : old) unlink(p.c_str());
}

bool readMonthSite(const std::string& statDir, int month, int site, MonthCounts* out,
                   std::string* why) {
    *out = {};
    std::string path = monthFilePath(statDir, month);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        *why = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    MonthHeader h{};
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && pread(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) &&
              checkHeader(h, static_cast<size_t>(st.st_size), month, path, why);
    // A site past the entries is no error: *out keeps the zeros set at the top. Site 4 is read at
    // 32 + 4 * 12 = 80.
    if (ok && site >= 0 && site < h.sites)
        ok = pread(fd, out, sizeof *out, kMonthHeaderSize + static_cast<off_t>(site) * 12) ==
             static_cast<ssize_t>(sizeof *out);
    close(fd);
    if (!ok && why->empty()) *why = "cannot read " + path;
    return ok;
}

}  // namespace gr
