// The counts of every registered site over the four periods, summed from the
// statistics reader's day files: Today, the last 7 days, the last 30 days
// (today included in both) and the daily mean of the last 30 complete days.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rating/formats.h"
#include "registry/site_registry.h"

namespace gr {

constexpr int kWeekDays = 7;
constexpr int kMonthDays = 30;

// One site's sums, before the pages file's limits are applied.
struct PeriodCounts {
    int64_t hosts[kPeriods];  // by period: Today, Week, Month, Average
    int64_t hits[kPeriods];
    int32_t pages;  // today's distinct pages
};

// Days as consecutive numbers (days since 1970-01-01) and back, for date
// arithmetic on YYYYMMDD days that no time zone can disturb.
int64_t dayIndex(int32_t day);
int32_t dayFromIndex(int64_t index);

// Complete days a site registered on `registered` has had by `today`: 0 when
// it registered today (or later).
int completeDaysSince(int32_t registered, int32_t today);

// Sums the day files of `today` and the 30 days before it (statDir/days/,
// see stats/day_file.h) of every statistics directory of `statDirs` for
// every site of `registry`, into (*out)[i] for registry.sites[i]: several
// directories are the day files of several counting hosts, added per site
// and day (today's pages too). A day without a file had no counted hit. The
// average is the sum of the last 30 complete days, or of the complete days
// since the site registered when fewer, divided by their number and rounded
// down; 0 for a site registered today. Returns false with the reason in *why
// when a day file is damaged or cannot be read, when two files of one day
// record different time zones (their hosts' days began at different
// moments, so their counts cannot be added), or when a statistics directory
// does not exist or holds no day file of the 31 days: a mistyped --stats, or
// a lost or unmounted stat/days, would otherwise read as a month without a
// hit and empty the catalogue. A build must not rate from any of them.
[[nodiscard]] bool sumPeriods(const std::vector<std::string>& statDirs, int32_t today,
                              const Registry& registry, std::vector<PeriodCounts>* out,
                              std::string* why);

}  // namespace gr
