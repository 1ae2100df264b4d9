// Day files of the statistics pages. A page reads 30 files, so the closed
// ones, which the reader never writes again, are kept open: a page then
// costs one open and 30 positioned reads instead of 30 opens.
#include "stats/site_days.h"

#include "hits/site_counters.h"
#include "stats/day_file.h"

namespace gr {
namespace {

struct KeptDay {
    int day = 0;  // 0: an empty place
    DayFile file;
};

constexpr int kKept = kChartDays + 1;
KeptDay kept[kKept];

// The kept closed file of `day`, or null.
const DayFile* keptFile(int day) {
    for (KeptDay& k : kept)
        if (k.day == day) return &k.file;
    return nullptr;
}

// Keeps `file` of `day` in place of the oldest kept day.
void keep(int day, const DayFile& file) {
    KeptDay* place = &kept[0];
    for (KeptDay& k : kept)
        if (k.day < place->day) place = &k;
    if (place->day != 0) closeDayFile(&place->file);
    place->day = day;
    place->file = file;
}

void readOne(const std::string& statDir, int id, SiteDay* out) {
    std::string why;
    DayCounts counts{};
    if (const DayFile* closed = keptFile(out->day)) {
        if (!readDaySite(*closed, id, &counts, &why)) return;
    } else {
        DayFile file;
        if (!openDayFile(dayFilePath(statDir, out->day), &file, &why)) return;
        const bool ok = readDaySite(file, id, &counts, &why);
        if (file.header.closed)
            keep(out->day, file);
        else
            closeDayFile(&file);
        if (!ok) return;
    }
    out->hits = counts.hits;
    out->hosts = counts.hosts;
    out->pages = counts.pages;
    out->visitors = counts.visitors;
}

}  // namespace

void readSiteDays(const std::string& statDir, int id, int today, SiteDay out[kChartDays]) {
    // The days' numbers are worked out once a day: each step back goes
    // through the C library's local time, which looks at the zone's file
    // every time, two system calls a day of the chart.
    static int daysOf = 0;
    static int days[kChartDays];
    if (daysOf != today) {
        int day = today;
        for (int i = kChartDays - 1; i >= 0; --i, day = previousDay(day)) days[i] = day;
        daysOf = today;
    }
    for (int i = kChartDays - 1; i >= 0; --i) {
        out[i] = SiteDay{};
        out[i].day = days[i];
        readOne(statDir, id, &out[i]);
    }
}

bool liveToday(int id, SiteDay* day) {
    const SiteHits* h = getHits(id);
    if (!h || h->todayHits < 0 || h->todayHosts < 0) return false;
    day->hits = h->todayHits;
    day->hosts = h->todayHosts;
    return true;
}

void forgetDayFiles() {
    for (KeptDay& k : kept) {
        if (k.day != 0) closeDayFile(&k.file);
        k = KeptDay{};
    }
}

}  // namespace gr
