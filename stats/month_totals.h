// Monthly totals per site: the hits, hosts and visitors of a calendar month,
// added up from each day as it closes, one file per month kept 24 months, so
// that a year of history needs neither the day files nor their details.
//
// months/YYYYMM.month, binary and little-endian:
//
//   offset  size  field
//        0     4  magic    0x4E4F4D52, the bytes "RMON"
//        4     4  version  1
//        8     4  month    YYYYMM
//       12     4  sites    entries that follow; sites from there on had no hit
//       16     4  through  the last day (YYYYMMDD) added in: a day is added once
//       20     4  days     how many days were added
//       24     4  written  time of writing, seconds since 1970
//       28     4  reserved 0
//       32  12*n  entries  per site identifier: hits, hosts, visitors (int32)
//
// Hosts and visitors are the sums of each day's distinct counts (a host that
// came on two days counts twice): distinct counts over a month would need
// the month's sets. The size is exactly 32 + 12 * sites, about 8.4 MB at most.
#pragma once

#include <cstdint>
#include <string>

#include "stats/day_file.h"

namespace gr {

constexpr uint32_t kMonthMagic = 0x4E4F4D52;
constexpr uint32_t kMonthVersion = 1;
constexpr int kMonthHeaderSize = 32;
constexpr int kMonthsKept = 24;

struct MonthCounts {
    int32_t hits = 0;
    int32_t hosts = 0;     // sum of the days' distinct hosts
    int32_t visitors = 0;  // sum of the days' distinct visitors
};
static_assert(sizeof(MonthCounts) == 12, "a month entry is 12 bytes on disk");

// months/YYYYMM.month under the statistics directory.
std::string monthFilePath(const std::string& statDir, int month);

// Adds the closed day `day`'s counts (kMaxSites entries) into its month's
// file, unless the file has that day or a later one in already (a close
// redone after a restart). Then removes the month files older than
// kMonthsKept months. False with `why` when a file cannot be read or written.
[[nodiscard]] bool addDayToMonth(const std::string& statDir, int day, const DayCounts* counts,
                                 std::string* why);

// The counts of `site` in `month` (YYYYMM): zero when there is no file or
// the site is past its entries. False with `why` for a damaged file.
[[nodiscard]] bool readMonthSite(const std::string& statDir, int month, int site, MonthCounts* out,
                                 std::string* why);

// Removes the day files and detail files (days/YYYYMMDD.day and .details)
// of the days more than `keepDays` days before `day`; journals stay (they
// belong to open days). Files that cannot be removed are left for the next
// close.
void removeOldDays(const std::string& statDir, int day, int keepDays);

// The month `by` months after `month` (YYYYMM; `by` may be negative).
int shiftMonth(int month, int by);

}  // namespace gr
