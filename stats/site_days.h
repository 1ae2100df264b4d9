// The daily counts of one site over the last days, read from the statistics
// reader's day files, and today's counts with the live shared counters laid
// over them where those hold the site.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gr {

constexpr int kChartDays = 30;  // the days a statistics page shows, today included

// One day of one site.
struct SiteDay {
    int day = 0;           // YYYYMMDD
    int32_t hits = 0;      // visits
    int32_t hosts = 0;     // visitors
    int32_t pages = 0;     // distinct pages seen
    int32_t visitors = 0;  // distinct visitor numbers seen
};

// Reads the days `today` - kChartDays + 1 to `today` of site `id` from the
// day files under statDir into out[0] (the oldest) to out[kChartDays - 1]
// (today). A day without a file, or with a damaged one, counts as zero.
// Closed days never change, so their files stay open between calls (at
// most the last kChartDays + 1 of them); the open day is read afresh.
void readSiteDays(const std::string& statDir, int id, int today, SiteDay out[kChartDays]);

// The same days summed over several statistics directories (one per
// counting host: a site that moved between hosts has days in more than
// one). The directory equal to `liveDir` has its today's visits and
// visitors taken from the live counters where they hold the site, as
// liveToday; "" lays no live counts over any.
void readSiteDays(const std::vector<std::string>& statDirs, const std::string& liveDir, int id,
                  int today, SiteDay out[kChartDays]);

// Today's visits and visitors from the shared counters segment, when it
// exists and holds the site (a counter below zero holds nothing yet).
// Returns false and leaves `day` alone otherwise.
bool liveToday(int id, SiteDay* day);

// Forgets the kept day files of every directory (for tests that rewrite
// them under one name).
void forgetDayFiles();

}  // namespace gr
