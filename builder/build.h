// One build of the rating: the registry, the category tree and the day files
// in, a complete published generation out (every category's ranking file, the
// pages file and the four stamps in a directory of its own, builder/
// generations.h), and the builder's record of it for the comparison with the
// previous day.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gr {

struct BuildOptions {
    int32_t day = 0;      // the day to build as YYYYMMDD; 0: today, local time
    bool dryRun = false;  // compute and summarise, publish nothing
    int newDays = 7;      // a site registered in the last newDays days is flagged new
    // Statistics directories whose day files are summed: one per counting
    // host. Empty: the home's stat/.
    std::vector<std::string> statDirs;
    // A build that rates fewer than this percentage of the sites the last
    // build rated publishes nothing (RATING_BUILD_MIN_SHARE, 50, 0 to 100;
    // 0: no check). Such a drop is far more likely lost day files than lost
    // visitors. The first build of a home has no last build to compare with.
    int minSharePercent = 50;
    bool force = false;  // publish even below minSharePercent (--force)
};

struct BuildSummary {
    int32_t day = 0;
    int registered = 0;          // sites in the registry
    int rated = 0;               // sites with a hit in the last 30 days, in the lists
    int unknownCategory = 0;     // registered in a category the tree lacks: left out
    int categories = 0;          // ranking files written, category 0 included
    bool previousTaken = false;  // this build began a new day: the last build became the previous
    double seconds = 0;          // the whole build
    double renamesMs = 0;        // the switch: the rename of the link stat/rating
};

// Builds the rating of the home of the loaded settings (homePath). Takes the
// builder's lock stat/build/lock for the whole build, so that a timer's build
// and an operator's never run at once. Returns true with *summary filled;
// false after logging why, with nothing published: also when a statistics
// directory is missing or holds no day file of the period, and when the
// build would rate too few sites (BuildOptions::minSharePercent), a dry run
// included.
bool runBuild(const BuildOptions& options, BuildSummary* summary);

// The summary as the one log line of a build.
std::string summaryLine(const BuildSummary& s);

}  // namespace gr
