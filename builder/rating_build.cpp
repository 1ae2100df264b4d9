// rating-build: builds and publishes the rating of a home once, or every
// SECONDS until it is told to stop. One log line per build in
// logs/rating-build.log (standard error when the file cannot be opened).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "builder/build.h"
#include "common/calendar_days.h"
#include "common/clock.h"
#include "common/command_line.h"
#include "common/log.h"
#include "common/metrics.h"
#include "common/numbers.h"
#include "common/settings.h"
#include "common/stop_signals.h"
#include "common/whole_file.h"

namespace {

// Printed by --help on standard output and handed to usageError for a wrong command line. The
// default of 7 new days stated here is the starting value of newDays in main, so the two change
// together.
const char* const kUsage =
    "usage: rating-build [--home DIR] [--every SECONDS] [--dry-run] [--day YYYY-MM-DD]\n"
    "                    [--new-days N] [--stats DIR]... [--force]\n"
    "Reads conf/sites, conf/categories and the day files in stat/days, and publishes\n"
    "the rating as a generation: a ranking file per category, the pages file and the\n"
    "four stamps in stat/generations/N/, then the link stat/rating switched to it with\n"
    "one rename; the newest two generations stay. A build that fails publishes nothing.\n"
    "  --home DIR       the home (default RATING_HOME, else the account's home directory)\n"
    "  --every SECONDS  build again every SECONDS until SIGTERM or SIGINT\n"
    "  --dry-run        build and print the summary, publish nothing\n"
    "  --day DATE       build as of that day instead of today (local time)\n"
    "  --new-days N     flag sites registered in the last N days as new (default 7)\n"
    "  --stats DIR      a statistics directory (with days/) to read; given several times,\n"
    "                   the day files of several counting hosts, summed per site and day\n"
    "                   (default: the home's stat/); a directory that does not exist or\n"
    "                   holds no day file of the 31 days fails the build\n"
    "  --force          publish even a build that rates fewer sites than\n"
    "                   RATING_BUILD_MIN_SHARE percent (default 50, 0: no check) of the\n"
    "                   sites the last build rated; without it such a build publishes\n"
    "                   nothing\n"
    "Periods: Today is today so far; Week the last 7 days and Month the last 30, today\n"
    "included; Average the daily mean of the last 30 complete days (or of the days since\n"
    "the site registered, when fewer), rounded down. The visitors of a period are the\n"
    "sum of its days' visitors: someone who comes on two days counts twice in the week.\n"
    "A site is rated when it had a hit in the last 30 days. The pages compare with the\n"
    "last build of the previous day.\n";

// Returns the exit status usageError gives, so that main can report a bad argument and end in one
// return statement.
int usage(const std::string& why) {
    return gr::usageError("rating-build", kUsage, why);
}

// The time of the last build that published, from the builder's own
// metrics file of an earlier run (0 when there is none), so that a failed
// build still reports it.
double lastSuccessIn(const std::string& path) {
    std::string text, why;
    if (path.empty() || !gr::readWholeFile(path, 1 << 16, &text, &why)) return 0;
    // The newline in front and the space behind let only a line that starts with exactly this name
    // match; the name inside another line, such as its help text, is passed over.
    const std::string name = "\nrating_build_last_success_seconds ";
    size_t at = text.find(name);
    // strtod stops at the first character that cannot belong to the number, so the lines after the
    // value do no harm.
    return at == std::string::npos ? 0 : strtod(text.c_str() + at + name.size(), nullptr);
}

// The figures of the build just ended, in rating-build.prom.
void writeBuildMetrics(gr::MetricsFile* file, const gr::BuildSummary& s, bool ok, double seconds,
                       double* lastSuccess) {
    if (file->path.empty()) return;
    const double now = static_cast<double>(time(nullptr));
    // Only a successful build moves the time. The variable belongs to main and lives across
    // rounds, so after a failure the gauge below repeats the earlier success.
    if (ok) *lastSuccess = now;
    gr::MetricsText t;
    t.gauge("rating_build_last_run_seconds", "When the last build ended (Unix time).", now);
    t.gauge("rating_build_last_success_seconds",
            "When the last build that published ended (Unix time; 0: none known).", *lastSuccess);
    t.gauge("rating_build_last_exit_status", "0 when the last build published, 1 when it failed.",
            ok ? 0 : 1);
    t.gauge("rating_build_duration_seconds", "How long the last build took.", seconds);
    t.gauge("rating_build_sites_rated", "Sites the last build rated.", ok ? s.rated : 0);
    t.gauge("rating_build_sites_registered", "Sites in the registry at the last build.",
            s.registered);
    std::string why;
    // Metrics that cannot be written are only logged; the build's result and the exit status stay
    // as they were.
    if (!gr::writeMetrics(file, t, 0, &why))
        gr::message(0, 0, "metrics not written: %s", why.c_str());
}

}  // namespace

// Reads the options, then the settings, then builds in a loop that a run without --every leaves
// after one round. Arguments are checked before any build starts, so a wrong one changes nothing
// in the home.
int main(int argc, char** argv) {
    std::string home;
    long every = 0, newDays = 7;
    gr::BuildOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--dry-run") {
            options.dryRun = true;
            continue;
        }
        if (arg == "--force") {
            options.force = true;
            continue;
        }
        // Checked before a value is demanded, so an unknown option in last place is reported as
        // unknown and not as lacking its value.
        if (!gr::isOneOf(arg, {"--home", "--every", "--new-days", "--stats", "--day"}))
            return usage("unknown option " + arg);
        if (i + 1 >= argc) return usage(arg + " needs a value");
        const char* value = argv[++i];
        if (arg == "--home") {
            home = value;
        } else if (arg == "--every") {
            // The range starts at 1 because 0, the starting value, means a single build.
            if (!gr::parseNumber(value, 1, 86400, &every))
                return usage(std::string("--every takes 1 to 86400 seconds, not ") + value);
        } else if (arg == "--new-days") {
            if (!gr::parseNumber(value, 0, 3650, &newDays))
                return usage(std::string("--new-days takes 0 to 3650 days, not ") + value);
        } else if (arg == "--stats") {
            // Directories add up over repeated options; for the other options that take a value
            // the last one given wins.
            options.statDirs.push_back(value);
        } else if (arg == "--day") {
            if (!gr::parseDay(value, &options.day))
                return usage(std::string("--day takes a date YYYY-MM-DD, not ") + value);
        }
    }
    // Cannot lose digits: parseNumber has kept the value within 0 to 3650.
    options.newDays = static_cast<int>(newDays);
    if (std::string why;
        !gr::readNumberSetting("RATING_BUILD_MIN_SHARE", 0, 100, &options.minSharePercent, &why))
        return usage(why);

    gr::Settings settings = gr::readSettingsFromEnvironment();
    // --home goes over the environment's home, and has to be in the settings before the log path
    // is derived from them.
    if (!home.empty()) settings.home = home;
    gr::overrideSettings(settings);
    // Static because errorLog is given a pointer to its characters, which must stay valid as long
    // as messages are logged.
    static const std::string logPath = gr::homePath("logs/rating-build.log");
    gr::errorLog = options.dryRun ? nullptr : logPath.c_str();

    if (!gr::installStopSignals({SIGTERM, SIGINT})) return 1;
    gr::MetricsFile metrics;
    if (!options.dryRun) gr::openMetrics(&metrics, "rating-build", false);
    // Read before the first round writes the metrics anew, or the time of an earlier run would be
    // lost.
    double lastSuccess = lastSuccessIn(metrics.path);

    for (;;) {
        // Taken before the build, so its duration counts towards the interval; a monotonic clock
        // keeps a change of the system time out of the wait.
        const double began = gr::monotonicSeconds();
        gr::BuildSummary summary;
        const bool ok = gr::runBuild(options, &summary);
        if (ok && options.dryRun)
            printf("%s (dry run: nothing published)\n", gr::summaryLine(summary).c_str());
        else if (ok)
            gr::message(1, 0, "%s", gr::summaryLine(summary).c_str());
        writeBuildMetrics(&metrics, summary, ok, gr::monotonicSeconds() - began, &lastSuccess);
        // With --every a failed build does not end the program; the next round tries again.
        if (!every) return ok ? 0 : 1;
        // The next build starts `every` seconds after this one started; a
        // signal ends the wait at once.
        for (double left;
             !gr::stopSignalReceived() && (left = began + every - gr::monotonicSeconds()) > 0;) {
            // With --every 60 and a build of 12 seconds, about 48 seconds are left, slept in
            // slices of at most 0.25 seconds (250,000,000 ns, below the full second tv_nsec may
            // not reach). A signal landing just before the sleep is thus noticed within one slice.
            // A build longer than the interval leaves nothing to wait for, and the next starts at
            // once.
            struct timespec pause = {0, static_cast<long>(std::min(left, 0.25) * 1e9)};
            // An interrupted or short sleep needs no handling, since the loop works out the
            // remaining time from the clock again.
            nanosleep(&pause, nullptr);
        }
        // Being told to stop is a normal end: the status is 0 even when the last build failed.
        if (gr::stopSignalReceived()) return 0;
    }
}
