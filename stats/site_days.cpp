// Day files of the statistics pages. A page reads 30 files, so the closed
// ones, which the reader never writes again, are kept open: a page then
// costs one open and 30 positioned reads instead of 30 opens. They are kept
// per statistics directory, since the same day has a file in each.
#include "stats/site_days.h"

#include <memory>
#include <vector>

#include "hits/site_counters.h"
#include "stats/day_file.h"

namespace gr {
namespace {

struct KeptDay {
    int day = 0;  // 0: an empty place
    DayFile file;
};

constexpr int kKept = kChartDays + 1;

// The kept closed files of one statistics directory.
struct KeptDir {
    std::string dir;
    KeptDay days[kKept];
};

// One entry per directory ever read; the directories are the settings read
// at start, so the list stays as short as they are.
std::vector<std::unique_ptr<KeptDir>> kept;

KeptDir& keptDir(const std::string& statDir) {
    for (auto& k : kept)
        if (k->dir == statDir) return *k;
    kept.push_back(std::make_unique<KeptDir>());
    kept.back()->dir = statDir;
    return *kept.back();
}

// The kept closed file of `day`, or null.
const DayFile* keptFile(KeptDir& dir, int day) {
    for (KeptDay& k : dir.days)
        if (k.day == day) return &k.file;
    return nullptr;
}

// Keeps `file` of `day` in place of the oldest kept day.
void keep(KeptDir& dir, int day, const DayFile& file) {
    KeptDay* place = &dir.days[0];
    for (KeptDay& k : dir.days)
        if (k.day < place->day) place = &k;
    if (place->day != 0) closeDayFile(&place->file);
    place->day = day;
    place->file = file;
}

// Reads the counts of site `id` on `day` from statDir, whose kept files are
// `dir`'s; false (*counts then not to be used) for a missing or damaged file
// or record.
bool readOne(const std::string& statDir, KeptDir& dir, int id, int day, DayCounts* counts) {
    std::string why;
    if (const DayFile* closed = keptFile(dir, day)) return readDaySite(*closed, id, counts, &why);
    DayFile file;
    if (!openDayFile(dayFilePath(statDir, day), &file, &why)) return false;
    const bool ok = readDaySite(file, id, counts, &why);
    if (file.header.closed)
        keep(dir, day, file);
    else
        closeDayFile(&file);
    return ok;
}

// The chart's days up to `today`, oldest first. They are worked out once a
// day: each step back goes through the C library's local time, which looks
// at the zone's file every time, two system calls a day of the chart.
const int* chartDays(int today) {
    static int daysOf = 0;
    static int days[kChartDays];
    if (daysOf != today) {
        int day = today;
        for (int i = kChartDays - 1; i >= 0; --i, day = previousDay(day)) days[i] = day;
        daysOf = today;
    }
    return days;
}

// Adds the days of site `id` in statDir into out[], whose days are set.
void addDays(const std::string& statDir, int id, SiteDay out[kChartDays]) {
    KeptDir& dir = keptDir(statDir);
    for (int i = kChartDays - 1; i >= 0; --i) {
        DayCounts counts{};
        if (!readOne(statDir, dir, id, out[i].day, &counts)) continue;
        out[i].hits += counts.hits;
        out[i].hosts += counts.hosts;
        out[i].pages += counts.pages;
        out[i].visitors += counts.visitors;
    }
}

}  // namespace

void readSiteDays(const std::string& statDir, int id, int today, SiteDay out[kChartDays]) {
    const int* days = chartDays(today);
    for (int i = kChartDays - 1; i >= 0; --i) {
        out[i] = SiteDay{};
        out[i].day = days[i];
    }
    addDays(statDir, id, out);
}

void readSiteDays(const std::vector<std::string>& statDirs, const std::string& liveDir, int id,
                  int today, SiteDay out[kChartDays]) {
    const int* days = chartDays(today);
    for (int i = kChartDays - 1; i >= 0; --i) {
        out[i] = SiteDay{};
        out[i].day = days[i];
    }
    for (const std::string& statDir : statDirs) {
        if (statDir != liveDir) {
            addDays(statDir, id, out);
            continue;
        }
        // This directory's today, as on the one-directory page, with the
        // live counters laid over its file's visits and visitors.
        SiteDay own[kChartDays];
        for (int i = 0; i < kChartDays; i++) own[i] = SiteDay{.day = days[i]};
        addDays(statDir, id, own);
        liveToday(id, &own[kChartDays - 1]);
        for (int i = 0; i < kChartDays; i++) {
            out[i].hits += own[i].hits;
            out[i].hosts += own[i].hosts;
            out[i].pages += own[i].pages;
            out[i].visitors += own[i].visitors;
        }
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
    for (auto& dir : kept)
        for (KeptDay& k : dir->days)
            if (k.day != 0) closeDayFile(&k.file);
    kept.clear();
}

}  // namespace gr
