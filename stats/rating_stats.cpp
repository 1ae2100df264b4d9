// rating-stats: the statistics reader of the counter service, and its
// operator's view of a day file. See stats/README.md.
#include <bit>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "common/log.h"
#include "common/numbers.h"
#include "common/settings.h"
#include "hits/hits_settings.h"
#include "stats/day_file.h"
#include "stats/detail_export.h"
#include "stats/stats_reader.h"
#include "stats/stats_settings.h"

namespace gr {
namespace {

// Turns the command line into one of three jobs: print a day file, export a site's days, or run
// the reader. run picks the job from the first argument; show and exportDays parse their own
// options and leave without touching the reader's options or its log. Otherwise run checks the
// reader's options, adds the settings, and hands both to runReader as one ReaderOptions. Wrong
// arguments go through usage, whose result is returned as the exit status.
const char kHelp[] =
    "usage: rating-stats [--once [--now SECONDS]] [--log FILE] [-q]\n"
    "       rating-stats show --day YYYY-MM-DD [--site ID]\n"
    "       rating-stats export --site ID --from YYYY-MM-DD --to YYYY-MM-DD\n"
    "                    [--json] [--stats DIR]...\n"
    "\n"
    "Takes the counter service's hits from the hit queue (the one reader),\n"
    "counts them per site and day, and keeps the day files, the totals file\n"
    "(RATING_HOME/stat/days, RATING_HOME/stat/totals), the shared counters\n"
    "and last_visitor current. Runs until SIGTERM, SIGINT or SIGHUP.\n"
    "\n"
    "  --once        drain what the queue holds, write everything and exit\n"
    "  --now SECONDS with --once: take this time (seconds since 1970) for now\n"
    "  --log FILE    append the log there instead of standard error\n"
    "  -q            log errors only, not progress\n"
    "  show          print a day file as text: a header line, then one line\n"
    "                per site with hits (id hits hosts pages visitors), or\n"
    "                only the site given with --site\n"
    "  export        print a site's days with their details as CSV (RFC 4180,\n"
    "                UTF-8) or, with --json, as JSON; each --stats DIR (a\n"
    "                statistics directory of one counting host) is summed in,\n"
    "                RATING_HOME/stat without one\n"
    "\n"
    "Settings (read once at start): HITS_SEM_KEY, HITS_QUEUE_KEY,\n"
    "HITS_COUNTERS_KEY, HITS_IPC_MODE, RATING_HOME as for the queue;\n"
    "STATS_GRACE_MINUTES (10): how long a day takes late hits after the next\n"
    "midnight; STATS_ADDRESS_CAP (1000): hits counted from one host (an IPv4\n"
    "address or an IPv6 /56), and from one IPv6 /48, to one site a day;\n"
    "STATS_HOST_DAY_CAP (50000): hits counted from one host to all sites a day;\n"
    "STATS_MEMORY_LIMIT (1G): what the open days' counts and sets may hold; past\n"
    "it new pairs are counted in a tier of fixed size, with a small error;\n"
    "STATS_DETAILS (0): 1 counts each site's day in detail (pages, referrers,\n"
    "hours, screens, returning visitors); STATS_VISITOR_TABLE_MIB (256): the\n"
    "details' 30-day visitor table; STATS_KEEP_DAYS (90): day and detail files kept.\n"
    "\n"
    "Only one reader runs on a statistics directory: a second one (--once\n"
    "included) says which process holds RATING_HOME/stat/reader.lock and exits 1.\n"
    "\n"
    "Once the site registry RATING_HOME/conf/sites exists, a hit counts only\n"
    "when its page address is on the host the site registered (or a\n"
    "subdomain of it); the registry is read again within a second of a change.\n"
    "\n"
    "Exit status: 0 success; 1 the reader stopped on a failure, another reader\n"
    "holds the lock, or the day file cannot be read; 2 wrong usage.\n";

int usage(const std::string& why) {
    return gr::usageError("rating-stats", kHelp, why);
}

// A whole number of 0 or more.
bool number(const char* text, long* out) {
    return gr::parseNumber(text, 0, LONG_MAX, out);
}

// Parses the options, opens the day file and prints either one site or each site with hits. Day 0
// and site -1 stand for options not given. When an option is repeated, the last value holds.
int show(int argc, char** argv) {
    int32_t day = 0;
    long site = -1;
    for (int k = 2; k < argc; k++) {
        std::string a = argv[k];
        if (!gr::isOneOf(a, {"--day", "--site"})) return usage("show: unknown option " + a);
        // Checked before the value is taken, so a trailing --day does not read past the arguments.
        if (k + 1 >= argc) return usage("show: " + a + " needs a value");
        const char* v = argv[++k];
        if (a == "--day" && !parseDay(v, &day))
            return usage(std::string("show: --day takes a date YYYY-MM-DD, not ") + v);
        // number lets through anything from 0 up to LONG_MAX; the bound on kMaxSites is what makes
        // the later cast to int lossless.
        if (a == "--site" && !(number(v, &site) && site < kMaxSites))
            return usage("show: --site takes a site number from 0 to " +
                         std::to_string(kMaxSites - 1) + ", not " + v);
    }
    if (day == 0) return usage("show needs --day YYYY-MM-DD");
    std::string path = dayFilePath(hitsSettings().statDir, day), why;
    DayFile f;
    if (!openDayFile(path, &f, &why)) {
        fprintf(stderr, "rating-stats: %s\n", why.c_str());
        return 1;
    }
    time_t written = f.header.written;
    printf("day %s %s sites %d written %s\n", dayText(f.header.day).c_str(),
           f.header.closed ? "closed" : "open", f.header.sites, time2str(written, 4));
    printf("id\thits\thosts\tpages\tvisitors\n");
    int status = 0;
    auto line = [](int id, const DayCounts& c) {
        printf("%d\t%d\t%d\t%d\t%d\n", id, c.hits, c.hosts, c.pages, c.visitors);
    };
    // A site asked for by number is printed even when its counts are zero; the full listing leaves
    // out sites without hits.
    if (site >= 0) {
        DayCounts c;
        if (readDaySite(f, static_cast<int>(site), &c, &why))
            line(static_cast<int>(site), c);
        else
            status = 1;
    } else {
        std::vector<DayCounts> all;
        if (readDayAll(f, &all, &why)) {
            for (int id = 0; id < f.header.sites; id++)
                if (all[id].hits != 0) line(id, all[id]);
        } else {
            status = 1;
        }
    }
    // By now the header lines are on standard output, so a failed read shows as an error message
    // and exit status 1 after them. Both branches come through here, so the file is closed on
    // failure too.
    if (status) fprintf(stderr, "rating-stats: %s: %s\n", path.c_str(), why.c_str());
    closeDayFile(&f);
    return status;
}

// Gathers the site's days from one or more statistics directories and writes them to standard
// output as CSV or JSON. An option matches only together with a value that parses; otherwise it
// falls to the last branch, so "--from yesterday" is reported as a bad argument --from.
int exportDays(int argc, char** argv) {
    int32_t from = 0, to = 0;
    long site = 0;
    bool json = false;
    std::vector<std::string> dirs;
    for (int k = 2; k < argc; k++) {
        std::string a = argv[k];
        if (a == "--from" && k + 1 < argc && parseDay(argv[k + 1], &from))
            k++;
        else if (a == "--to" && k + 1 < argc && parseDay(argv[k + 1], &to))
            k++;
        else if (a == "--site" && k + 1 < argc &&
                 parseNumber(argv[k + 1], kFirstSiteId, kLastSiteId, &site))
            k++;
        else if (a == "--stats" && k + 1 < argc)
            dirs.push_back(argv[++k]);
        else if (a == "--json")
            json = true;
        else
            return usage(("export: bad argument " + a).c_str());
    }
    // Zero still marks an option that was not given.
    if (!site || !from || !to) return usage("export needs --site, --from and --to");
    // The host's own directory is used only when no --stats was given; naming one leaves it out
    // unless it is named as well.
    if (dirs.empty()) dirs.push_back(hitsSettings().statDir);
    std::vector<ExportDay> days;
    std::string why;
    // A failure to collect the days is reported through usage, like a wrong argument, before
    // anything is printed.
    if (!collectDays(dirs, static_cast<int>(site), from, to, &days, &why))
        return usage(("export: " + why).c_str());
    bool ok = writeExport(json ? ExportFormat::kJson : ExportFormat::kCsv, static_cast<int>(site),
                          from, to, days, [](std::string_view text) {
                              // A short write returns false, which tells the export that its text
                              // did not get out.
                              return fwrite(text.data(), 1, text.size(), stdout) == text.size();
                          });
    // fwrite may only fill stdio's buffer, so a full disk or closed pipe can first show at the
    // flush. The flush stands first in the test so that it runs even when the export has already
    // failed.
    if (fflush(stdout) != 0 || !ok) {
        fprintf(stderr, "rating-stats: export: cannot write the standard output\n");
        return 1;
    }
    return 0;
}

int run(int argc, char** argv) {
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0))
        return fputs(kHelp, stdout), 0;
    // The commands are recognised as the first argument only: after an option such as -q, "show"
    // is an unknown option.
    if (argc >= 2 && strcmp(argv[1], "show") == 0) return show(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "export") == 0) return exportDays(argc, argv);
    ReaderOptions opt;
    // 0 means that --now was not given, which is why the option takes only numbers above 0.
    long fixed = 0;
    std::string logFile;
    for (int k = 1; k < argc; k++) {
        std::string a = argv[k];
        if (a == "--once") {
            opt.once = true;
        } else if (a == "-q") {
            verboseLevel = 0;
        } else if (!gr::isOneOf(a, {"--now", "--log"})) {
            // Unknown names are turned away before the test for a value, so the branches below
            // deal with --log and --now alone.
            return usage("unknown option " + a);
        } else if (k + 1 >= argc) {
            return usage(a + " needs a value");
        } else if (a == "--log") {
            // Any text is taken as the file name here, even one that starts with a dash.
            logFile = argv[++k];
        } else if (!(number(argv[k + 1], &fixed) && fixed > 0)) {
            return usage(
                std::string("--now takes seconds since 1970, a whole number above 0, not ") +
                argv[k + 1]);
        } else {
            // The condition above has already stored the number in `fixed`; this only steps over
            // it.
            k++;
        }
    }
    // Tested after the loop, so --now may stand before or after --once.
    if (fixed && !opt.once) return usage("--now goes with --once");
    // Standard error (the system journal under systemd) unless a file is named.
    static std::string keep;
    // errorLog holds a bare pointer, so the name is copied into a static string that outlives this
    // function's locals.
    keep = logFile;
    errorLog = keep.empty() ? nullptr : keep.c_str();
    const StatsSettings& s = statsSettings();
    opt.statDir = hitsSettings().statDir;
    // The setting is in minutes: 10 becomes 600 seconds.
    opt.graceSeconds = s.graceMinutes * 60;
    opt.addressCap = s.addressCap;
    opt.hostDayCap = s.hostDayCap;
    opt.memoryLimit = static_cast<size_t>(s.memoryLimit);
    opt.fixedNow = static_cast<time_t>(fixed);
    opt.registryPath = homePath("conf/sites");
    // One slot for each 8 bytes, after rounding the size down to a power of two, so the number of
    // slots is one too: 256 MiB gives 2^28 / 8 = 33554432 slots, and 300 MiB gives the same.
    opt.visitorSlots = std::bit_floor(static_cast<size_t>(s.visitorTableMib) << 20) / 8;
    opt.keepDays = s.keepDays;
    opt.details = s.details;
    // Written after errorLog and verboseLevel are set from the options. The memory limit is held
    // in bytes and shifted to MiB for the text: 1 GiB shows as 1024.
    message(1, 0,
            "rating-stats starting in %s (grace %d minutes, address cap %d, host day cap %d, "
            "memory limit %ld MiB%s)",
            opt.statDir.c_str(), s.graceMinutes, s.addressCap, s.hostDayCap, s.memoryLimit >> 20,
            s.details ? ", details" : "");
    // The reader's result becomes the exit status of the process.
    return runReader(opt);
}

}  // namespace
}  // namespace gr

int main(int argc, char** argv) {
    return gr::run(argc, argv);
}
