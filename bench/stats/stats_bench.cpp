// The statistics reader's benchmark. Prints, from one run on this machine:
//   - hits per second from the queue into the day counts: rating-stats
//     --once draining a ring filled by one writer (hitq put --synthetic),
//     against hitq drain of the same hits to /dev/null, and their ratio
//     (target: at least 0.5), once without a site registry and once with
//     every site registered, each hit's page address checked;
//   - the reader with the details of each site's day (STATS_DETAILS=1)
//     against the reader without them (the default), target: at least 0.8,
//     printed but not judged while the details are off by default;
//   - the resident memory of one day's sets at the size of a big day
//     (700,000 sites, 50 million (site, host) pairs, 50 million (site,
//     visitor) pairs, 20 million (site, page) pairs), measured in a child
//     process as its peak resident size (target: at most 1 GiB), against the
//     bare 8 bytes a pair, and as bytes per counted hit;
//   - the restart after a day of 20 million hits (counted by rating-stats
//     --once in rounds of at most 5 million, each leaving its checkpoint):
//     the time of a run that finds the queue empty, from its start through
//     loading the day to its exit (target: at most 5 s), and the size of
//     the checkpoint it loads; and the same with the details on, whose
//     open detail file is loaded beside the day's checkpoint (printed, not
//     judged while the details are off by default), with that day's detail
//     file in bytes a site, its journal in bytes a hit, and the 90-day
//     store of detail files at full scale that makes;
//   - the big day again with the details of each counted hit, held to their
//     share of the 1 GiB ceiling as the reader holds them while the sets get
//     the rest: its peak resident size (target: at most 1 GiB) and the
//     sets' shortfall under the smaller ceiling (printed).
// The queue lives on private keys in a scratch home, removed afterwards.
// Nothing is judged except with --check, which fails a figure past its target.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "registry/site_registry.h"
#include "stats/day_details.h"
#include "stats/day_tally.h"
#include "stats/detail_store.h"

namespace gr {
namespace {

using Clock = std::chrono::steady_clock;

std::string bin;  // directory of hitq and rating-stats

int run(const std::string& command) {
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double timed(const std::string& command, int* status) {
    auto t = Clock::now();
    *status = run(command);
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The best of `rounds` of: fill the ring with `hits` synthetic hits, then
// time `reader` taking them all. Hits per second.
double drainRate(long hits, int rounds, const std::string& reader, const std::string& what) {
    double best = 0;
    for (int r = 0; r < rounds; r++) {
        int status = 0;
        if (run(bin + "/hitq -q put --synthetic " + std::to_string(hits) + " --seed " +
                std::to_string(r + 1) + " >/dev/null 2>&1") != 0) {
            fprintf(stderr, "stats-bench: hitq put failed\n");
            exit(1);
        }
        double s = timed(reader, &status);
        if (status != 0) {
            fprintf(stderr, "stats-bench: %s failed (%d)\n", what.c_str(), status);
            exit(1);
        }
        double rate = hits / s;
        if (rate > best) best = rate;
    }
    return best;
}

long peakResidentKb() {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    fclose(f);
    return kb;
}

// Builds one day of `hostPairs` distinct (site, host) pairs, as many (site,
// visitor) pairs and `pagePairs` (site, page) pairs over 700,000 sites in a
// child process, and returns its peak resident size in kB.
// With `details`, each counted hit goes to the day's details as well (a
// page for the first `pagePairs` hits, a referrer of 1,000 for a quarter of
// them), held to their share of the 1 GiB ceiling as the reader holds them,
// and the sets get the rest; *detailBytes gets what the details hold and
// *detailFrom the hit at which they reached their share (-1: never).
long dayMemoryKb(long hostPairs, long pagePairs, long* counted, double errors[3],
                 bool details = false, long* detailBytes = nullptr, long* detailFrom = nullptr) {
    int pipeFd[2];
    if (pipe(pipeFd) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFd[0]);
        DayTally day(20260101);
        day.memoryLimit = size_t{1} << 30;  // the reader's default ceiling
        const size_t share = details ? detailShareOf(day.memoryLimit) : 0;
        day.memoryLimit -= share;
        DaySites sites;
        long from = -1;
        DayEffect effect;
        char url[32], ref[32];
        for (long i = 0; i < hostPairs; i++) {
            int site = static_cast<int>(1 + (i * 7919) % kLastSiteId);
            uint32_t ip = static_cast<uint32_t>(i * 2654435761u);
            uint32_t visitor = static_cast<uint32_t>(i + 1);
            const char* page = nullptr;
            if (i < pagePairs) {
                snprintf(url, sizeof url, "/p%ld", i);
                page = url;
            }
            HitVerdict v = countHit(&day, CountCaps{}, site, ip, visitor, page, &effect);
            if (effect.sites.size() >= 2000) effect.clear();
            if (!details || v != HitVerdict::kCounted) continue;
            DetailHit h;
            h.site = site;
            h.hour = static_cast<uint8_t>(i % 24);
            h.screen = static_cast<uint8_t>(i % kScreenClasses);
            h.js = static_cast<uint8_t>(i & 1);
            h.visitor = kVisitorNew;
            h.page = page ? std::string_view(page) : std::string_view("/");
            if (i % 4 == 0) {
                snprintf(ref, sizeof ref, "ref%ld.example", i % 1000);
                h.referrer = ref;
            }
            bool grow = sites.bytes < share;
            if (!grow && from < 0) from = i;
            sites.add(h, grow);
        }
        long kb = peakResidentKb();
        long sums[3] = {0, 0, 0};
        for (const DayCounts& c : day.counts) {
            sums[0] += c.hosts;
            sums[1] += c.visitors;
            sums[2] += c.pages;
        }
        fprintf(
            stderr,
            "  exact sets: hosts %zu, visitors %zu, pages %zu; counted hosts %ld, visitors %ld, "
            "pages %ld%s\n",
            day.hosts.size(), day.visitors.size(), day.pages.size(), sums[0], sums[1], sums[2],
            day.overflowed ? " (the overflow tier took the rest)" : "");
        double got[7] = {static_cast<double>(kb),
                         static_cast<double>(day.counted),
                         1.0 - static_cast<double>(sums[0]) / hostPairs,
                         1.0 - static_cast<double>(sums[1]) / hostPairs,
                         1.0 - static_cast<double>(sums[2]) / pagePairs,
                         static_cast<double>(sites.bytes),
                         static_cast<double>(from)};
        if (write(pipeFd[1], got, sizeof got) != sizeof got) _exit(1);
        _exit(0);
    }
    close(pipeFd[1]);
    double got[7] = {-1, 0, 0, 0, 0, 0, -1};
    if (read(pipeFd[0], got, sizeof got) != sizeof got) got[0] = -1;
    close(pipeFd[0]);
    waitpid(pid, nullptr, 0);
    *counted = static_cast<long>(got[1]);
    for (int k = 0; k < 3; k++) errors[k] = got[2 + k];
    if (detailBytes) *detailBytes = static_cast<long>(got[5]);
    if (detailFrom) *detailFrom = static_cast<long>(got[6]);
    return static_cast<long>(got[0]);
}

// Counts a day of `hits` synthetic hits with rating-stats --once in rounds
// of at most 5 million (each round leaves its checkpoint, as a daemon's stop
// would), then times a run that finds the queue empty: its start, the load
// of the checkpoint and of the journal after it, and its exit. Seconds; the
// checkpoint's size in *bytes (the day's and the details'). `env` goes
// before every reader's command line.
double restartSeconds(const std::string& stat, long hits, long* bytes, const std::string& env) {
    run("rm -rf " + stat + "/days " + stat + "/totals " + stat + "/visitors.seen");
    for (long done = 0, round = 0; done < hits; round++) {
        long n = std::min(hits - done, 5000000L);
        if (run(bin + "/hitq -q put --synthetic " + std::to_string(n) + " --seed " +
                std::to_string(100 + round) + " >/dev/null 2>&1") != 0 ||
            run(env + bin + "/rating-stats --once -q >/dev/null 2>&1") != 0) {
            fprintf(stderr, "stats-bench: a round of the restart day failed\n");
            exit(1);
        }
        done += n;
    }
    // The checkpoints' sizes (awk would print a sum past 2^31 as 2.1e+09).
    *bytes = 0;
    std::error_code error;
    for (const auto& e : std::filesystem::directory_iterator(stat + "/days", error)) {
        std::string name = e.path().filename().string();
        // The open detail file is the details' checkpoint.
        if ((name.size() > 10 && name.compare(name.size() - 10, 10, "checkpoint") == 0) ||
            name.ends_with(".details"))
            *bytes += static_cast<long>(e.file_size(error));
    }
    int status = 0;
    double s = timed(env + bin + "/rating-stats --once -q >/dev/null 2>&1", &status);
    if (status != 0) {
        fprintf(stderr, "stats-bench: the restart run failed (%d)\n", status);
        exit(1);
    }
    return s;
}

// The detail file of the day under `stat` and its journal: the file's bytes
// and sites, the journal's bytes and the hits it holds. False without one.
bool detailFigures(const std::string& stat, long* fileBytes, long* sites, long* journalBytes,
                   long* journalHits) {
    std::error_code error;
    for (const auto& e : std::filesystem::directory_iterator(stat + "/days", error)) {
        std::string path = e.path().string();
        if (!path.ends_with(".details")) continue;
        DetailFile f;
        std::string why;
        if (!readDetailFile(path, &f, &why)) return false;
        *fileBytes = static_cast<long>(e.file_size(error));
        *sites = static_cast<long>(f.sites.size());
        *journalHits = static_cast<long>(f.journalHits);
        std::string journal = path.substr(0, path.size() - 8) + ".djournal";
        *journalBytes = static_cast<long>(std::filesystem::file_size(journal, error));
        return !error;
    }
    return false;
}

int main2(int argc, char** argv) {
    long hits = 1000000;
    int rounds = 3;
    double scale = 1.0;
    bool check = false;
    for (int k = 1; k < argc; k++) {
        std::string a = argv[k];
        if (a == "--bin" && k + 1 < argc)
            bin = argv[++k];
        else if (a == "--hits" && k + 1 < argc)
            hits = atol(argv[++k]);
        else if (a == "--rounds" && k + 1 < argc)
            rounds = atoi(argv[++k]);
        else if (a == "--scale" && k + 1 < argc)
            scale = atof(argv[++k]);
        else if (a == "--check")
            check = true;
        else
            return fprintf(stderr,
                           "usage: stats-bench --bin DIR [--hits N] [--rounds R] [--scale F] "
                           "[--check]\n"),
                   2;
    }
    if (bin.empty() || hits < 1 || rounds < 1 || scale <= 0)
        return fprintf(stderr, "stats-bench: bad arguments\n"), 2;

    char home[] = "/tmp/gr-stats-bench-XXXXXX";
    if (!mkdtemp(home)) return perror("mkdtemp"), 1;
    std::string stat = std::string(home) + "/stat";
    mkdir(stat.c_str(), 0700);
    int base = 0x5B000000 | ((getpid() & 0xFFFF) << 8);
    char key[32];
    setenv("RATING_HOME", home, 1);
    snprintf(key, sizeof key, "0x%X", base);
    setenv("HITS_SEM_KEY", key, 1);
    snprintf(key, sizeof key, "0x%X", base + 1);
    setenv("HITS_QUEUE_KEY", key, 1);
    snprintf(key, sizeof key, "0x%X", base + 2);
    setenv("HITS_COUNTERS_KEY", key, 1);
    // The largest ring, so that the hits of a round stay in memory mode.
    setenv("HITS_QUEUE_BYTES", "0x10000000", 1);

    std::string n = std::to_string(hits);
    double drain = drainRate(hits, rounds, bin + "/hitq -q drain --max " + n + " >/dev/null 2>&1",
                             "hitq drain");
    double reader =
        drainRate(hits, rounds, bin + "/rating-stats --once -q >/dev/null 2>&1", "rating-stats");
    // The same with the details of each site's day (pages, referrers,
    // hours, screens, visitors), from a fresh start as well.
    run("rm -rf " + stat + "/days " + stat + "/totals " + stat + "/months");
    double detailed = drainRate(
        hits, rounds, "STATS_DETAILS=1 " + bin + "/rating-stats --once -q >/dev/null 2>&1",
        "rating-stats with details");
    run("rm -rf " + stat + "/days " + stat + "/totals " + stat + "/months");
    // Again with every site registered, so that each hit's page address is
    // checked; the synthetic pages are on subdomains of "example". Reading
    // the registry at start is part of the time.
    std::string conf = std::string(home) + "/conf";
    mkdir(conf.c_str(), 0700);
    Registry registry;
    for (int32_t id = 1; id <= kLastSiteId; id++)
        registry.sites.push_back({id, 10, true, 20260101, "http://www.example/", "", "site"});
    registry.nextId = kLastSiteId + 1;
    std::string why;
    if (!writeRegistry(conf + "/sites", registry, &why))
        return fprintf(stderr, "stats-bench: %s\n", why.c_str()), 1;
    registry = Registry{};
    // The same start as the first series: no journal of earlier rounds to
    // replay.
    run("rm -rf " + stat + "/days " + stat + "/totals");
    double checked =
        drainRate(hits, rounds, bin + "/rating-stats --once -q >/dev/null 2>&1", "rating-stats");
    long restartHits = static_cast<long>(20000000 * scale), checkpointBytes = 0;
    double restart = restartSeconds(stat, restartHits, &checkpointBytes, "STATS_DETAILS=0 ");
    long detailCheckpointBytes = 0;
    double detailRestart =
        restartSeconds(stat, restartHits, &detailCheckpointBytes, "STATS_DETAILS=1 ");
    long fileBytes = 0, fileSites = 0, journalBytes = 0, journalHits = 0;
    bool figures = detailFigures(stat, &fileBytes, &fileSites, &journalBytes, &journalHits);
    run(bin + "/hitq -q remove >/dev/null 2>&1");
    run(std::string("rm -rf ") + home);
    double ratio = reader / drain, checkedRatio = checked / drain, detailRatio = detailed / reader;
    printf(
        "reader into day counts: %.0f hits/s; hitq drain to /dev/null: %.0f hits/s; "
        "ratio %.2f (target >= 0.5)\n",
        reader, drain, ratio);
    printf(
        "reader with %d registered sites, every page address checked: %.0f hits/s; "
        "ratio %.2f (target >= 0.5)\n",
        kLastSiteId, checked, checkedRatio);
    printf(
        "reader with details (STATS_DETAILS=1, off by default): %.0f hits/s; without: %.0f "
        "hits/s; ratio %.2f (target >= 0.8 before they are on by default; not judged)\n",
        detailed, reader, detailRatio);
    if (figures && fileSites > 0 && journalHits > 0) {
        double perSite = static_cast<double>(fileBytes) / fileSites;
        printf(
            "detail file of the restart day: %ld bytes for %ld sites, %.0f bytes a site a day; "
            "its journal %.1f bytes a hit; the 90-day store at full scale (699,999 sites a day "
            "like these) %.1f GB\n",
            fileBytes, fileSites, perSite, static_cast<double>(journalBytes) / journalHits,
            90.0 * 699999 * perSite / 1e9);
    }

    printf(
        "restart after a day of %ld hits: %.2f s from start to exit, the checkpoint %.0f MiB "
        "(target <= 5 s at 20000000 hits)\n",
        restartHits, restart, checkpointBytes / 1048576.0);
    printf(
        "restart with details after a day of %ld hits: %.2f s from start to exit, the day's and "
        "the details' checkpoints %.0f MiB (target <= 5 s at 20000000 hits; not judged while "
        "the details are off by default)\n",
        restartHits, detailRestart, detailCheckpointBytes / 1048576.0);

    long hostPairs = static_cast<long>(50000000 * scale),
         pagePairs = static_cast<long>(20000000 * scale), counted = 0;
    double errors[3] = {0, 0, 0};
    long kb = dayMemoryKb(hostPairs, pagePairs, &counted, errors);
    double bare = (2.0 * hostPairs + pagePairs) * 8 / 1024;
    printf(
        "day sets of %ld host, %ld visitor and %ld page pairs: %.0f MiB peak resident "
        "(bare pairs %.0f MiB, ratio %.2f; %.1f bytes a counted hit); target <= 1024 MiB at full "
        "scale\n",
        hostPairs, hostPairs, pagePairs, kb / 1024.0, bare / 1024, kb / bare,
        counted > 0 ? kb * 1024.0 / counted : 0.0);
    printf(
        "  under the 1 GiB ceiling: hosts short by %.3f %%, visitors by %.3f %%, pages by %.3f %% "
        "(target <= 0.5 %%)\n",
        100 * errors[0], 100 * errors[1], 100 * errors[2]);
    long detailKb = 0, detailBytes = 0, detailFrom = -1, counted2 = 0;
    double errors2[3] = {0, 0, 0};
    detailKb =
        dayMemoryKb(hostPairs, pagePairs, &counted2, errors2, true, &detailBytes, &detailFrom);
    printf(
        "the same day with details: %.0f MiB peak resident (target <= 1024 MiB at full scale); "
        "the details %.0f MiB of their %zu MiB share%s; the sets short by %.3f %%, %.3f %%, "
        "%.3f %% under the rest of the ceiling\n",
        detailKb / 1024.0, detailBytes / 1048576.0, detailShareOf(size_t{1} << 30) >> 20,
        detailFrom < 0
            ? ", never reached"
            : (", reached at hit " + std::to_string(detailFrom) + " (from then on no new counter)")
                  .c_str(),
        100 * errors2[0], 100 * errors2[1], 100 * errors2[2]);
    int status = 0;
    if (check && (detailKb < 0 || detailKb > 1024L * 1024)) status = 1;
    if (check && (ratio < 0.5 || checkedRatio < 0.5)) status = 1;
    if (check && (kb < 0 || kb > 1024L * 1024)) status = 1;
    if (check && restart > 5.0 * std::max(1.0, scale)) status = 1;
    for (double e : errors)
        if (check && (e < 0 || e > 0.005)) status = 1;
    return status;
}

}  // namespace
}  // namespace gr

int main(int argc, char** argv) {
    return gr::main2(argc, argv);
}
