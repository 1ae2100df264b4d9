// Writing and reading day files, and the local-time day arithmetic that
// names them.
#include "stats/day_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/atomic_write.h"

namespace gr {
namespace {

// "cannot open P: No such file or directory": the failed call, its file and
// the system's error, the one wording of a failed call in every reason.
std::string failure(const char* call, const std::string& path) {
    // Takes the reason from errno, so it has to run before another call can change errno.
    // openDayFile therefore fills its reason first and closes the descriptor afterwards.
    return std::string("cannot ") + call + " " + path + ": " + strerror(errno);
}

// A struct tm at local noon of `day`: noon, so that adding or taking a day
// and a change of the clock's offset never lands on the wrong date.
bool noonOf(int day, struct tm* t) {
    // 20261230 splits into year 2026, month 12 and day 30. The range check below still lets
    // 20260230 through; the comparison at the end catches it.
    int year = day / 10000, month = day / 100 % 100, mday = day % 100;
    if (year < 1970 || year > 2105 || month < 1 || month > 12 || mday < 1 || mday > 31)
        return false;
    *t = {};
    t->tm_year = year - 1900;
    t->tm_mon = month - 1;
    t->tm_mday = mday;
    t->tm_hour = 12;
    // -1 makes mktime work out from the zone's rules whether summer time holds on that date.
    t->tm_isdst = -1;
    // mktime rewrites its argument, so it runs on a copy: the copy shows whether the date moved,
    // while *t keeps the fields as asked for.
    struct tm check = *t;
    if (mktime(&check) == -1) return false;
    // mktime moves an impossible date (30 February) on; such a day is no day.
    return check.tm_mday == mday && check.tm_mon == month - 1;
}

// The reverse of the split in noonOf: tm_year 126, tm_mon 11 and tm_mday 30 give 20261230.
int dayOfTm(const struct tm& t) {
    return (t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday;
}

// Moves tm_mday out of its month if need be and lets mktime carry it: 20261231 plus 1 is 32
// December, which becomes 20270101. Returns 0 for a day that is no date.
int shiftDay(int day, int by) {
    struct tm t;
    if (!noonOf(day, &t)) return 0;
    t.tm_mday += by;
    t.tm_isdst = -1;
    if (mktime(&t) == -1) return 0;
    return dayOfTm(t);
}

}  // namespace

time_t dayStart(int day) {
    struct tm t;
    if (!noonOf(day, &t)) return -1;
    // The noon fields have passed the date check, so only the hour changes. mktime then picks the
    // offset that holds at midnight, which differs from noon's on a day when the clock changes.
    t.tm_hour = 0;
    t.tm_isdst = -1;
    return mktime(&t);
}

int zoneOffsetOf(int day) {
    time_t start = dayStart(day);
    struct tm local;
    // 0 is also the true offset of a zone on UTC, so the result alone does not tell a failure from
    // UTC.
    if (start == -1 || !localtime_r(&start, &local)) return 0;
    return static_cast<int>(local.tm_gmtoff);
}

int nextDay(int day) {
    return shiftDay(day, 1);
}

int previousDay(int day) {
    return shiftDay(day, -1);
}

std::string daysDir(const std::string& statDir) {
    return statDir + "/days";
}

std::string dayFilePath(const std::string& statDir, int day) {
    char name[32];
    snprintf(name, sizeof name, "/%08d.day", day);
    return daysDir(statDir) + name;
}

bool writeDayFile(const std::string& path, int day, bool closed, const DayCounts* counts, int n,
                  std::string* why) {
    // Only trailing sites without hits are cut, because an entry's place is its site number and
    // gaps must stay. With hits at sites 1 and 3 of five, n becomes 4; with no hits at all, the
    // file is just the header.
    if (n > kMaxSites) n = kMaxSites;
    while (n > 0 && counts[n - 1].hits == 0) n--;
    DayHeader header{};
    header.magic = kDayFileMagic;
    header.version = kDayFileVersion;
    header.day = day;
    header.sites = n;
    header.closed = closed ? 1 : 0;
    header.written = static_cast<uint32_t>(time(nullptr));
    header.zone = zoneOffsetOf(day);
    header.flags = kDayZoneKnown;
    FilePiece pieces[2] = {{&header, sizeof header},
                           {counts, static_cast<size_t>(n) * sizeof(DayCounts)}};
    return replaceFile(path, pieces, 2, why);
}

bool openDayFile(const std::string& path, DayFile* file, std::string* why) {
    // Lets a DayFile be reused without leaking its descriptor, and leaves it closed on every
    // failing path below. The struct must therefore be initialised before the first call.
    closeDayFile(file);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return *why = failure("open", path), false;
    struct stat st;
    DayHeader h{};
    ssize_t got = 0;
    // The order matters: the header's fields mean something only after a full read with the right
    // magic and version, and the size is computed from a site count already known to be in range.
    if (fstat(fd, &st) != 0) {
        *why = failure("fstat", path);
    } else if ((got = pread(fd, &h, sizeof h, 0)) != static_cast<ssize_t>(sizeof h)) {
        *why = got < 0 ? failure("read", path) : path + ": shorter than a day file's header";
    } else if (h.magic != kDayFileMagic) {
        *why = path + ": not a day file (bad magic)";
    } else if (h.version != kDayFileVersion) {
        *why = path + ": day file version " + std::to_string(h.version) + " is not known";
    } else if (dayStart(h.day) == -1) {
        *why = path + ": the header's day " + std::to_string(h.day) + " is no date";
    } else if (h.sites < 0 || h.sites > kMaxSites) {
        *why = path + ": the header's site count " + std::to_string(h.sites) + " is out of range";
    } else if (st.st_size != kDayHeaderSize + static_cast<off_t>(h.sites) * kDayEntrySize) {
        *why = path + ": the size does not match the header's site count";
    } else {
        // From here the descriptor belongs to `file`, and closeDayFile must release it.
        file->fd = fd;
        file->header = h;
        return true;
    }
    close(fd);
    return false;
}

bool readDaySite(const DayFile& file, int id, DayCounts* out, std::string* why) {
    *out = {};
    // Not an error: the zeros set above are the answer for a site the file does not reach.
    if (id < 0 || id >= file.header.sites) return true;
    // Site 12 lies at 32 + 16 * 12 = 224. pread leaves the file position alone, so sites can be
    // read in any order from a const DayFile.
    off_t at = kDayHeaderSize + static_cast<off_t>(id) * kDayEntrySize;
    ssize_t got = pread(file.fd, out, sizeof *out, at);
    if (got == static_cast<ssize_t>(sizeof *out)) return true;
    *out = {};
    *why = got < 0 ? std::string("cannot read the day file: ") + strerror(errno)
                   : "the day file was cut short";
    return false;
}

bool readDayAll(const DayFile& file, std::vector<DayCounts>* out, std::string* why) {
    // Sized for every site, not for the file's count, so the entries past the file stay zero.
    // openDayFile has limited header.sites to kMaxSites, so the read below fits the buffer.
    out->assign(kMaxSites, DayCounts{});
    size_t want = static_cast<size_t>(file.header.sites) * sizeof(DayCounts);
    char* to = reinterpret_cast<char*>(out->data());
    size_t done = 0;
    // pread may return fewer bytes than asked, so the loop goes on from `done`. An interrupted
    // call is repeated; 0 bytes before `want` means the file became shorter after it was opened.
    while (done < want) {
        ssize_t got = pread(file.fd, to + done, want - done, kDayHeaderSize + done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            *why = got < 0 ? std::string("cannot read the day file: ") + strerror(errno)
                           : "the day file was cut short";
            // Wipes the entries already read, so a failed call does not leave part of a day
            // behind.
            out->assign(kMaxSites, DayCounts{});
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

void closeDayFile(DayFile* file) {
    if (file->fd >= 0) close(file->fd);
    // -1 marks the file closed, so a second call does not close a number the system may have given
    // to another file.
    file->fd = -1;
    file->header = {};
}

}  // namespace gr
