// rating-status: one screen for the operator of a home. The hit queue
// (mode, blocks, overflow files), the statistics reader (running, its day
// file's age, its lag from its metrics file), the last published build and
// its age, the workers of each program, and a line for everything that is
// wrong. Exit status 0 when all is well, 1 when something is wrong, 2 on a
// bad command line. It only looks: it creates, repairs and takes nothing.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "common/calendar_days.h"
#include "common/log.h"
#include "common/numbers.h"
#include "common/settings.h"
#include "common/whole_file.h"
#include "hits/queue.h"
#include "hits/queue_figures.h"
#include "rating/formats.h"
#include "rating/request_state.h"
#include "stats/day_file.h"

namespace {

// Printed on stdout with status 0 for --help, and on stderr with status 2 for an option without
// its value or an unknown one.
const char* const kUsage =
    "usage: rating-status [--home DIR] [--build-every SECONDS] [--expect PROGRAM,...]\n"
    "Shows the hit queue, the statistics reader, the last build and the workers of\n"
    "the home, then what is wrong. Exit status 0 when all is well, 1 when something\n"
    "is wrong.\n"
    "  --home DIR             the home (default RATING_HOME, else the account's home)\n"
    "  --build-every SECONDS  the builder's period (default 300): a rating older than\n"
    "                         three periods is wrong\n"
    "  --expect LIST          the programs that must have a running process (default\n"
    "                         gen_rating,rating-site,counter,rating-stats; \"\" for none)\n"
    "Settings: RATING_HOME, HITS_* (the queue), RATING_METRICS_DIR (the reader's lag and\n"
    "the last build's outcome, when the programs write their figures there).\n";

// Three of the reader's one-minute periods, so a single late write is not reported.
constexpr long kDayFileSeconds = 180;  // the reader writes today's file every minute

// The show functions and main add to this list through wrong() while the report is printed. main
// prints it last, in the order found, and takes the exit status from whether it is empty.
std::vector<std::string> problems;

void wrong(const std::string& what) {
    problems.push_back(what);
}

// The unit changes at two minutes and at two hours: 119 gives "119 s ago", 179 gives "2 min ago"
// because the division drops the rest, and 7200 gives "2.0 h ago". A time in the future comes out
// as negative seconds.
std::string ago(long seconds) {
    char buf[64];
    if (seconds < 120)
        snprintf(buf, sizeof buf, "%ld s ago", seconds);
    else if (seconds < 7200)
        snprintf(buf, sizeof buf, "%ld min ago", seconds / 60);
    else
        snprintf(buf, sizeof buf, "%.1f h ago", static_cast<double>(seconds) / 3600);
    return buf;
}

std::string localTime(time_t t) {
    char buf[32];
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The value of the sample `name` without labels in a .prom file's text.
bool promValue(const std::string& text, const char* name, double* value) {
    // The leading newline ties the name to the start of a line, so neither a longer name ending in
    // it nor a "# HELP" line matches. The trailing space rules out samples with labels and longer
    // names that begin with it.
    const std::string key = std::string("\n") + name + " ";
    // Lets a sample on the very first line match too.
    const std::string padded = "\n" + text;
    size_t at = padded.find(key);
    // *value is left as it was, so callers use it only after a true result.
    if (at == std::string::npos) return false;
    *value = strtod(padded.c_str() + at + key.size(), nullptr);
    return true;
}

// An unset directory and a failed read both give an empty text, in which promValue finds nothing.
// Callers then leave the figure out of their line and report no problem for it.
std::string metricsText(const char* program) {
    const char* dir = getenv("RATING_METRICS_DIR");
    if (!dir || !*dir) return "";
    std::string text, why;
    if (!gr::readWholeFile(std::string(dir) + "/" + program + ".prom", 1 << 20, &text, &why))
        return "";
    return text;
}

// The processes of each program of this home, by the name they were
// started with; a process whose environment can be read counts only when
// its RATING_HOME is this home (or unset while this home is the default).
std::map<std::string, int> countProcesses(const std::vector<std::string>& names,
                                          const std::string& home) {
    std::map<std::string, int> counts;
    // The keys entered here are also the filter below: a process whose name is not among them is
    // ignored. A program without a process keeps its 0.
    for (const std::string& n : names) counts[n] = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return counts;
    while (struct dirent* e = readdir(proc)) {
        // Process directories are named by number; the other entries of /proc are passed over.
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::string base = std::string("/proc/") + e->d_name;
        std::string cmdline, why;
        // A process may end between the listing and this read, and kernel threads have an empty
        // command line; both are skipped.
        if (!gr::readWholeFile(base + "/cmdline", 1 << 16, &cmdline, &why) || cmdline.empty())
            continue;
        // Arguments in cmdline are separated by NUL bytes, so c_str() cuts the text after the
        // first one.
        std::string argv0 = cmdline.c_str();
        // "/usr/bin/counter" gives "counter". Without a slash rfind returns npos, and npos + 1
        // wraps to 0, which keeps the whole name.
        std::string name = argv0.substr(argv0.rfind('/') + 1);
        auto it = counts.find(name);
        if (it == counts.end()) continue;
        std::string environ;
        if (gr::readWholeFile(base + "/environ", 1 << 20, &environ, &why)) {
            std::string theirs;
            // environ is a run of NUL-terminated entries, and each step moves past one entry and
            // its terminator. The 12 is the length of "RATING_HOME=".
            for (size_t p = 0; p < environ.size(); p += strlen(environ.c_str() + p) + 1)
                if (environ.compare(p, 12, "RATING_HOME=") == 0) theirs = environ.c_str() + p + 12;
            if (!theirs.empty() && theirs != home) continue;
        }
        it->second++;
    }
    closedir(proc);
    return counts;
}

void showQueue() {
    gr::verboseLevel = -1;  // a missing queue is reported below, not logged
    gr::Queue* queue = gr::openQueue();
    gr::verboseLevel = 1;
    if (!queue) {
        printf("queue        none with keys 0x%X/0x%X\n", gr::settings().hits.semKey,
               gr::settings().hits.queueKey);
        wrong("no hit queue: rating-stats creates it (systemctl status rating-stats)");
        return;
    }
    // The figures are taken before the queue is released; the printing below needs only f.
    gr::QueueFigures f = gr::readQueueFigures(queue);
    gr::freeQueue(queue);
    printf(
        "queue        %s mode, %ld blocks waiting (%ld of %ld bytes of the ring), files %ld "
        "bytes\n",
        f.fileMode ? "file" : "memory", f.blocks, f.ringBytes, f.ringCapacity, f.fileBytes);
    if (f.fileMode) wrong("the hit queue is in file mode: the reader is behind or stopped");
}

// `readers` is the number of rating-stats processes main has counted. An old or absent day file is
// held against the reader only when one runs; a stopped reader is reported by main if it is
// expected.
void showReader(time_t now, int readers) {
    const std::string statDir = gr::homePath("stat");
    const int today = gr::dayOf(now);
    struct stat st;
    std::string line = readers > 0 ? "running" : "not running";
    if (stat(gr::dayFilePath(statDir, today).c_str(), &st) == 0) {
        const long age = now - st.st_mtime;
        line += ", today's day file written " + ago(age);
        if (readers > 0 && age > kDayFileSeconds)
            wrong("the reader has not written today's day file for " + ago(age));
    } else {
        line += ", no day file for today yet";
        if (readers > 0) wrong("the reader has written no day file for today");
    }
    // The lag is judged whether or not a reader runs, and exactly 60 seconds still passes.
    double lag = 0;
    if (promValue(metricsText("rating-stats"), "rating_reader_lag_seconds", &lag)) {
        char buf[48];
        snprintf(buf, sizeof buf, ", lag %.0f s", lag);
        line += buf;
        if (lag > 60) wrong("the reader is more than a minute behind the queue");
    }
    printf("reader       %s\n", line.c_str());
}

void showBuild(time_t now, long every) {
    // Stays 0 when no stamp is found. Otherwise it becomes the latest time among the stamps of all
    // ratings, so one fresh stamp is enough to make the build count as recent.
    time_t newest = 0;
    for (const char* period : gr::ratings) {
        struct stat st;
        std::string stamp = gr::homePath("stat/rating/") + gr::kStampPrefix + period;
        if (stat(stamp.c_str(), &st) == 0 && st.st_mtime > newest) newest = st.st_mtime;
    }
    std::string line;
    if (newest == 0) {
        line = "none published";
        wrong("no rating published yet: run rating-build");
    } else {
        line = localTime(newest) + ", " + ago(now - newest);
        // With the default of 300 seconds, an age of 900 passes and 901 is reported.
        if (now - newest > 3 * every)
            wrong("no build published for " + ago(now - newest) + " (more than three periods)");
    }
    const std::string build = metricsText("rating-build");
    double status = 0, rated = 0;
    if (promValue(build, "rating_build_sites_rated", &rated) && rated > 0) {
        char buf[48];
        snprintf(buf, sizeof buf, ", %.0f sites rated", rated);
        line += buf;
    }
    // Checked apart from the stamps' age: a failed build is reported even while the last published
    // one is still recent. Without the metrics file nothing is said.
    if (promValue(build, "rating_build_last_exit_status", &status) && status != 0) {
        line += ", the last build failed";
        wrong("the last build failed: logs/rating-build.log says why");
    }
    printf("last build   %s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string home;
    long every = 300;
    std::string expect = "gen_rating,rating-site,counter,rating-stats";
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Recognised only where an option name is expected; after --home it would be taken as the
        // value.
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        // Every option from here on takes a value. The comma operator drops fprintf's result and
        // returns 2.
        if (i + 1 >= argc) return fprintf(stderr, "%s", kUsage), 2;
        const char* value = argv[++i];
        if (arg == "--home") {
            home = value;
        } else if (arg == "--build-every") {
            if (!gr::parseNumber(value, 1, 86400, &every))
                return fprintf(stderr, "rating-status: --build-every takes 1 to 86400\n"), 2;
        } else if (arg == "--expect") {
            expect = value;
        } else {
            return fprintf(stderr, "rating-status: unknown option %s\n%s", arg.c_str(), kUsage), 2;
        }
    }
    gr::Settings settings = gr::readSettingsFromEnvironment();
    // An empty --home leaves the home from the environment in force.
    if (!home.empty()) settings.home = home;
    // Must precede the show functions: they are given no home and reach it through the gr:: calls.
    gr::overrideSettings(settings);

    std::vector<std::string> expected,
        shown = {"gen_rating", "rating-site", "counter", "rating-stats"};
    // Splits at commas and skips empty names: "a,,b," gives a and b, and an empty list expects
    // nothing.
    for (size_t p = 0; p < expect.size();) {
        size_t comma = expect.find(',', p);
        std::string name =
            expect.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
        if (!name.empty()) expected.push_back(name);
        p = comma == std::string::npos ? expect.size() : comma + 1;
    }
    // Expected programs outside the usual four join the list, so they are counted and shown as
    // well. Names already there are not added twice.
    for (const std::string& n : expected) {
        bool known = false;
        for (const std::string& s : shown) known = known || s == n;
        if (!known) shown.push_back(n);
    }

    // One moment serves the heading and all ages, so the lines agree with each other.
    const time_t now = time(nullptr);
    auto counts = countProcesses(shown, settings.home);
    printf("rating-status of %s at %s\n", settings.home.c_str(), localTime(now).c_str());
    showQueue();
    showReader(now, counts["rating-stats"]);
    showBuild(now, every);
    std::string workers;
    for (const std::string& n : shown) {
        // Its state is already on the reader line.
        if (n == "rating-stats") continue;
        workers += (workers.empty() ? "" : ", ") + n + " " + std::to_string(counts[n]);
    }
    printf("workers      %s\n", workers.c_str());
    // Each expected name is in `shown` by now, so its count is a real one. A name given twice in
    // --expect is reported twice.
    for (const std::string& n : expected)
        if (counts[n] == 0) wrong(n + " has no running process");
    if (problems.empty()) {
        printf("all is well\n");
        return 0;
    }
    for (const std::string& p : problems) printf("WRONG: %s\n", p.c_str());
    return 1;
}
