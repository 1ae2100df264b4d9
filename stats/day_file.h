// Day files: the counts of one day for every site, as the statistics reader
// writes them and every other program (the rating builder, the site pages,
// the demo, the merge of several hosts) reads them. One file per day, binary
// and little-endian, a fixed header and then one fixed entry per site
// identifier, so that one site's entry is one positioned read.
#pragma once

#include <bit>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/calendar_days.h"  // dayOf, dayText: the days that name the files
#include "common/site_numbers.h"

namespace gr {

static_assert(std::endian::native == std::endian::little,
              "day files are little-endian and stored as is");

// The byte layout. All fields are little-endian.
//
//   offset  size  field     meaning
//   ------  ----  --------  ---------------------------------------------------
//        0     4  magic     0x59414452, the bytes "RDAY"
//        4     4  version   1
//        8     4  day       the day as the number YYYYMMDD (20261230), in the
//                           counting server's local time zone
//       12     4  sites     number of entries that follow; entry i is site i,
//                           sites from `sites` on have no hits that day
//       16     4  closed    1 once the day is closed (the file never changes
//                           again), 0 for the open day's current counts
//       20     4  written   time of writing, seconds since 1970 (UTC)
//       24     4  zone      the writer's offset east of UTC at the day's
//                           midnight, in seconds (10800 for UTC+3)
//       28     4  flags     bit 0 (kDayZoneKnown): zone is recorded; files
//                           of earlier writers hold 0 in both fields
//       32  16*n  entries   one DayCounts per site identifier 0, 1, ... n-1
//
//   entry of site i, at offset 32 + 16 * i:
//        0     4  hits      every counted hit
//        4     4  hosts     distinct host addresses (the catalogue's visitors)
//        8     4  pages     distinct page addresses, at most 4,095
//       12     4  visitors  distinct non-zero visitor numbers
//
// The file size is exactly 32 + 16 * sites; a file of any other size, or with
// another magic or version, is refused. Site 0 is never counted, its entry
// stays 0. Days with no file had no counted hit (or no reader running).
constexpr uint32_t kDayFileMagic = 0x59414452;
constexpr uint32_t kDayFileVersion = 1;
constexpr int kDayHeaderSize = 32;
constexpr int kDayEntrySize = 16;
// Readers refuse a file of more entries than there are site identifiers, so
// another limit would make files unreadable to the readers already running.
static_assert(kMaxSites == 700000, "day files hold at most 700,000 entries");
constexpr int kDayMaxPages = 4095;     // the page count fits 12 bits
constexpr uint32_t kDayZoneKnown = 1;  // DayHeader::flags: zone is recorded

struct DayHeader {
    uint32_t magic;
    uint32_t version;
    int32_t day;       // YYYYMMDD
    int32_t sites;     // entries that follow
    uint32_t closed;   // 1 closed, 0 open
    uint32_t written;  // seconds since 1970
    int32_t zone;      // offset east of UTC at the day's midnight, seconds
    uint32_t flags;    // kDayZoneKnown when zone is recorded
};
static_assert(sizeof(DayHeader) == kDayHeaderSize, "DayHeader is 32 bytes on disk");

struct DayCounts {
    int32_t hits;      // counted hits
    int32_t hosts;     // distinct host addresses
    int32_t pages;     // distinct page addresses, capped at kDayMaxPages
    int32_t visitors;  // distinct non-zero visitor numbers
};
static_assert(sizeof(DayCounts) == kDayEntrySize, "DayCounts is 16 bytes on disk");

// The local time zone's offset east of UTC, in seconds, at the midnight
// that starts `day`; 0 when that time cannot be converted. Hosts that count
// into one rating must agree on it: their days must begin at one moment.
int zoneOffsetOf(int day);

// The local midnight that starts `day` (YYYYMMDD); -1 for a day that is no
// date. Days across a change of the clock's offset have their real length.
time_t dayStart(int day);

// The day after and the day before `day`.
int nextDay(int day);
int previousDay(int day);

// Where the day files and journals live under the statistics directory
// (statDir + "/days"), and the day file of `day` in it ("days/YYYYMMDD.day").
std::string daysDir(const std::string& statDir);
std::string dayFilePath(const std::string& statDir, int day);

// Writes the day file of `day` at `path`: the header, then counts[0] to
// counts[n-1] with n cut to the last site that has a hit. The file is
// written under path + ".tmp", synced, and renamed over `path`, so a reader
// sees the old file or the new one, never a mixture; the directory is
// synced after the rename. Fills `why` and returns false when a step fails
// (the temporary file is then removed).
[[nodiscard]] bool writeDayFile(const std::string& path, int day, bool closed,
                                const DayCounts* counts, int n, std::string* why);

// An open day file for reading: its descriptor and its checked header.
struct DayFile {
    int fd = -1;
    DayHeader header{};
};

// Opens and checks the day file at `path` (magic, version, a date, a site
// count within 0 to 700,000 and the matching size). False with `why` filled
// when it cannot be opened or is damaged; `file` is then left closed.
[[nodiscard]] bool openDayFile(const std::string& path, DayFile* file, std::string* why);

// The entry of site `id`: one positioned read. A site past the file's
// entries, or outside 0 to 699,999, reads as all zero. False with `why`
// filled when the read fails or comes up short.
[[nodiscard]] bool readDaySite(const DayFile& file, int id, DayCounts* out, std::string* why);

// Every entry of the file, kMaxSites of them (the ones past the file's
// entries zero), in one read. False with `why` filled on a failed read.
[[nodiscard]] bool readDayAll(const DayFile& file, std::vector<DayCounts>* out, std::string* why);

// Closes the file; harmless on a closed one.
void closeDayFile(DayFile* file);

}  // namespace gr
