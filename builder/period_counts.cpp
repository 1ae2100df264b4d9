// Summing the day files into period counts. Each day file is read whole once
// (one read of at most 11 MB) and added into the sums of the periods it
// belongs to; 31 files make a build, today's and the 30 before it.
#include "builder/period_counts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/calendar_days.h"
#include "stats/day_file.h"

namespace gr {

// Civil-date conversion after the well-known days-from-civil algorithm of the
// proleptic Gregorian calendar.
int64_t dayIndex(int32_t day) {
    int64_t y = day / 10000, m = day / 100 % 100, d = day % 100;
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int32_t dayFromIndex(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp + (mp < 10 ? 3 : -9);
    const int64_t y = yoe + era * 400 + (m <= 2);
    return static_cast<int32_t>(y * 10000 + m * 100 + d);
}

int completeDaysSince(int32_t registered, int32_t today) {
    return static_cast<int>(std::max<int64_t>(0, dayIndex(today) - dayIndex(registered)));
}

namespace {

// "+03:00" for 10800 seconds east.
std::string zoneText(int32_t seconds) {
    char text[16];
    const int32_t a = seconds < 0 ? -seconds : seconds;
    snprintf(text, sizeof text, "%c%02d:%02d", seconds < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    return text;
}

// Adds the counts of day k (k days before today) of one statistics
// directory into the period sums of every registered site.
void addDay(int k, const std::vector<DayCounts>& counts, const Registry& registry,
            const std::vector<int>& averageDays, std::vector<PeriodCounts>* out) {
    const size_t n = registry.sites.size();
    for (size_t i = 0; i < n; ++i) {
        const DayCounts& c = counts[static_cast<size_t>(registry.sites[i].id)];
        PeriodCounts& p = (*out)[i];
        // Counts are never negative in a sound file; a negative one adds nothing.
        const int64_t hosts = std::max(0, c.hosts), hits = std::max(0, c.hits);
        if (k == 0) {
            p.hosts[kPeriodToday] += hosts;
            p.hits[kPeriodToday] += hits;
            p.pages += std::max(0, c.pages);
        }
        if (k < kWeekDays) {
            p.hosts[kPeriodWeek] += hosts;
            p.hits[kPeriodWeek] += hits;
        }
        if (k < kMonthDays) {
            p.hosts[kPeriodMonth] += hosts;
            p.hits[kPeriodMonth] += hits;
        }
        if (k >= 1 && k <= averageDays[i]) {
            p.hosts[kPeriodAverage] += hosts;
            p.hits[kPeriodAverage] += hits;
        }
    }
}

}  // namespace

bool sumPeriods(const std::vector<std::string>& statDirs, int32_t today, const Registry& registry,
                std::vector<PeriodCounts>* out, std::string* why) {
    const size_t n = registry.sites.size();
    out->assign(n, PeriodCounts{});
    std::vector<int> averageDays(n);
    for (size_t i = 0; i < n; ++i)
        averageDays[i] =
            std::min(kMonthDays, completeDaysSince(registry.sites[i].registered, today));

    const int64_t todayIndex = dayIndex(today);
    for (const std::string& statDir : statDirs) {
        struct stat st;
        if (stat(statDir.c_str(), &st) != 0) {
            *why = "cannot stat the statistics directory " + statDir + ": " + strerror(errno);
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            *why = "the statistics directory " + statDir + " is not a directory";
            return false;
        }
    }
    std::vector<int> filesFound(statDirs.size());  // day files of the period, per directory
    std::vector<DayCounts> counts;
    // Day k is k days before today: 0 is today, 1 to 30 the complete days.
    for (int k = 0; k <= kMonthDays; ++k) {
        const int32_t day = dayFromIndex(todayIndex - k);
        std::string zoneFile;  // the first file of the day that records its zone
        int32_t zone = 0;
        for (size_t d = 0; d < statDirs.size(); ++d) {
            const std::string& statDir = statDirs[d];
            const std::string path = dayFilePath(statDir, day);
            struct stat st;
            if (stat(path.c_str(), &st) != 0) {
                if (errno == ENOENT) continue;  // no hit counted that day
                *why = "cannot stat " + path + ": " + strerror(errno);
                return false;
            }
            DayFile file;
            if (!openDayFile(path, &file, why)) return false;
            bool ok = file.header.day == day;
            if (!ok) *why = path + " holds day " + std::to_string(file.header.day);
            if (ok && (file.header.flags & kDayZoneKnown)) {
                if (zoneFile.empty()) {
                    zoneFile = path;
                    zone = file.header.zone;
                } else if (file.header.zone != zone) {
                    ok = false;
                    *why = "the day files disagree on the time zone: " + zoneFile + " has UTC" +
                           zoneText(zone) + ", " + path + " has UTC" + zoneText(file.header.zone);
                }
            }
            if (ok) ok = readDayAll(file, &counts, why);
            closeDayFile(&file);
            if (!ok) return false;
            ++filesFound[d];
            addDay(k, counts, registry, averageDays, out);
        }
    }
    for (size_t d = 0; d < statDirs.size(); ++d)
        if (filesFound[d] == 0) {
            *why = daysDir(statDirs[d]) + " holds no day file of " +
                   dayText(dayFromIndex(todayIndex - kMonthDays)) + " to " + dayText(today);
            return false;
        }
    for (size_t i = 0; i < n; ++i) {
        PeriodCounts& p = (*out)[i];
        if (averageDays[i] > 0) {
            p.hosts[kPeriodAverage] /= averageDays[i];
            p.hits[kPeriodAverage] /= averageDays[i];
        } else {
            p.hosts[kPeriodAverage] = p.hits[kPeriodAverage] = 0;
        }
    }
    return true;
}

}  // namespace gr
