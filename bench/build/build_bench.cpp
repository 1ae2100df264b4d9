// The rating builder against rating-sample, side by side in one run: the
// sample tool writes a home of N sites and M categories (its direct writing
// of every ranking file and the pages file: the baseline), and the builder
// builds a home of the same size from a registry of N sites over the same
// tree and 31 day files. Prints both times, their ratio (limit 2) and the
// builder's peak resident memory (limit 1 GiB).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/koi8.h"
#include "common/site_numbers.h"
#include "registry/site_registry.h"
#include "stats/day_file.h"
#include "tools/sample_tree.h"

namespace {

namespace fs = std::filesystem;

struct Timed {
    double seconds = -1;
    long maxRssKb = 0;
};

// Runs argv with its output to /dev/null; its wall time and peak memory.
Timed run(const std::vector<std::string>& args) {
    const double start = gr::monotonicSeconds();
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    Timed t;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) t.seconds = gr::monotonicSeconds() - start;
    t.maxRssKb = usage.ru_maxrss;
    return t;
}

// Writes the builder's inputs into `home`: the sample tree of `categories`
// categories, a registry of `sites` sites spread over it, and the day files
// of `today` and the 30 days before, with a heavy tail of counts. With
// `statDirs` of several counting hosts, each site's counts go to the day
// files of one of them (by identifier), as the front's hash spreads sites.
bool writeInputs(const std::string& home, int sites, int categories, int32_t today,
                 const std::vector<std::string>& statDirs) {
    gr::sample::SampleTree tree;
    std::string error;
    if (!gr::sample::makeTree(categories, 1, false, &tree, &error)) {
        fprintf(stderr, "build-bench: %s\n", error.c_str());
        return false;
    }
    fs::create_directories(home + "/conf");
    fs::create_directories(home + "/logs");
    for (const std::string& statDir : statDirs) fs::create_directories(gr::daysDir(statDir));
    if (!gr::sample::writeTree(tree, (home + "/conf/categories").c_str())) return false;

    gr::Random rng{12345};
    gr::Registry registry;
    registry.nextId = sites + 1;
    registry.sites.reserve(sites);
    for (int32_t id = 1; id <= sites; ++id) {
        const auto& w = gr::sample::kWords[rng.below(gr::sample::kNumberOfWords)];
        std::string title =
            rng.below(100) == 0 ? "" : std::string(w.name) + " " + std::to_string(id);
        const int32_t registered = rng.below(50) == 0 ? 20261225 : 20250101;
        registry.sites.push_back({id, tree.cats[rng.below(tree.cats.size())].id, rng.below(10) < 7,
                                  registered, "http://www.site" + std::to_string(id) + ".ru/", "",
                                  title});
    }
    std::string why;
    if (!gr::writeRegistry(home + "/conf/sites", registry, &why)) {
        fprintf(stderr, "build-bench: %s\n", why.c_str());
        return false;
    }
    std::vector<gr::DayCounts> counts(sites + 1);
    int32_t day = today;
    for (int k = 0; k <= 30; ++k, day = gr::previousDay(day)) {
        for (int32_t id = 1; id <= sites; ++id) {
            if (rng.below(20) == 0) {
                counts[id] = {};
                continue;
            }
            const double u = rng.unit();
            const int hosts = static_cast<int>(100 * u * u * u * u * u * u);
            const int hits = hosts + static_cast<int>(rng.below(hosts * 3 + 1));
            counts[id] = {hits, hosts, static_cast<int>(rng.below(40)), hosts};
        }
        const size_t n = statDirs.size();
        std::vector<gr::DayCounts> own(n > 1 ? sites + 1 : 0);
        for (size_t h = 0; h < n; ++h) {
            const gr::DayCounts* written = counts.data();
            if (n > 1) {
                for (int32_t id = 0; id <= sites; ++id)
                    own[id] = static_cast<size_t>(id) % n == h ? counts[id] : gr::DayCounts{};
                written = own.data();
            }
            if (!gr::writeDayFile(gr::dayFilePath(statDirs[h], day), day, k > 0, written, sites + 1,
                                  &why)) {
                fprintf(stderr, "build-bench: %s\n", why.c_str());
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir, sample, builder;
    int sites = gr::kLastSiteId, categories = 499, rounds = 3, hosts = 1;
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--check") {
            check = true;
        } else if (i + 1 < argc && arg == "--dir") {
            dir = argv[++i];
        } else if (i + 1 < argc && arg == "--sample") {
            sample = argv[++i];
        } else if (i + 1 < argc && arg == "--builder") {
            builder = argv[++i];
        } else if (i + 1 < argc && arg == "--sites") {
            sites = atoi(argv[++i]);
        } else if (i + 1 < argc && arg == "--categories") {
            categories = atoi(argv[++i]);
        } else if (i + 1 < argc && arg == "--hosts") {
            hosts = std::clamp(atoi(argv[++i]), 1, 16);
        } else if (i + 1 < argc && arg == "--rounds") {
            rounds = std::max(1, atoi(argv[++i]));
        } else {
            fprintf(stderr,
                    "usage: build-bench --dir DIR --sample RATING_SAMPLE --builder RATING_BUILD "
                    "[--sites N] [--categories M] [--rounds R] [--hosts H] [--check]\n");
            return 2;
        }
    }
    if (dir.empty() || sample.empty() || builder.empty()) {
        fprintf(stderr, "build-bench: --dir, --sample and --builder are required\n");
        return 2;
    }
    const int32_t today = 20261230;
    const std::string sampleHome = dir + "/sample", buildHome = dir + "/build";
    // One host: the home's own stat/. Several: one statistics directory per
    // counting host, merged by the build.
    std::vector<std::string> statDirs;
    std::vector<std::string> buildArgs = {builder, "--home", buildHome, "--day",
                                          gr::dayText(today)};
    if (hosts == 1) {
        statDirs.push_back(buildHome + "/stat");
    } else {
        for (int h = 1; h <= hosts; ++h) {
            statDirs.push_back(buildHome + "/host" + std::to_string(h));
            buildArgs.push_back("--stats");
            buildArgs.push_back(statDirs.back());
        }
    }
    if (!writeInputs(buildHome, sites, categories, today, statDirs)) return 1;

    // Alternate the two so that both meet the same state of the machine;
    // the median of each is compared.
    std::vector<double> sampleTimes, buildTimes;
    long buildRss = 0;
    for (int r = 0; r < rounds; ++r) {
        Timed s =
            run({sample, "--home", sampleHome, "--sites", std::to_string(sites), "--categories",
                 std::to_string(categories), "--skeleton", "", "--banners", ""});
        Timed b = run(buildArgs);
        if (s.seconds < 0 || b.seconds < 0) {
            fprintf(stderr, "build-bench: %s failed\n",
                    s.seconds < 0 ? "rating-sample" : "rating-build");
            return 1;
        }
        sampleTimes.push_back(s.seconds);
        buildTimes.push_back(b.seconds);
        buildRss = std::max(buildRss, b.maxRssKb);
    }
    std::sort(sampleTimes.begin(), sampleTimes.end());
    std::sort(buildTimes.begin(), buildTimes.end());
    const double baseline = sampleTimes[rounds / 2], measured = buildTimes[rounds / 2];
    const double ratio = measured / baseline;
    const double rssMiB = buildRss / 1024.0;
    printf("rating-sample writing %d sites, %d categories: %.2f s (median of %d)\n", sites,
           categories, baseline, rounds);
    printf("rating-build from a registry of %d sites and 31 day files of %d host(s): %.2f s\n",
           sites, hosts, measured);
    printf("build / sample: %.2f (limit 2.00)\n", ratio);
    printf("rating-build peak resident memory: %.0f MiB (limit 1024)\n", rssMiB);
    if (check && (ratio > 2.0 || rssMiB > 1024)) {
        printf("over the limit\n");
        return 1;
    }
    return 0;
}
