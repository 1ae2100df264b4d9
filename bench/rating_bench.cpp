// rating-bench: the speed and memory figures of the rating data, each as a
// ratio against a baseline measured in the same run:
//   1. loading the pages file against reading it sequentially into freshly
//      allocated memory;
//   2. the resident memory the load adds (in a fresh process that never held
//      the file) against the bytes of the records, index and pool;
//   3. readCategoryInfo of page 1 of the largest leaf category against a
//      leaf of 150 sites at the same level.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "common/settings.h"
#include "rating/category_rating.h"
#include "rating/category_tree.h"
#include "rating/request_state.h"
#include "rating/site_records.h"

namespace {

constexpr double kLoadLimit = 3.0;
constexpr double kMemoryLimit = 1.5;
constexpr double kCategoryLimit = 1.2;

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long residentBytes() {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return -1;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

// The baseline of the load: the whole file read front to back into memory
// obtained just before. Plain malloc, not the zeroing wrapper, so that the
// baseline is not slowed by clearing the memory first.
double readWholeFile(const std::string& path) {
    double start = seconds();
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    off_t size = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    char* memory = static_cast<char*>(malloc(size));
    off_t done = 0;
    while (memory && done < size) {
        ssize_t n = read(fd, memory + done, std::min<off_t>(size - done, 1 << 24));
        if (n <= 0) break;
        done += n;
    }
    close(fd);
    double took = seconds() - start;
    // Touch the result so the reads cannot be dropped.
    volatile char sink = memory && size ? memory[size - 1] : 0;
    (void)sink;
    free(memory);
    return done == size ? took : -1;
}

// Runs in a process of its own: the growth of resident memory across one
// load, and the bytes the loaded data needs. Prints "growth data".
int measureMemory() {
    if (!gr::loadCategories()) return 1;
    long before = residentBytes();
    if (!gr::loadIDs()) return 1;
    long after = residentBytes();
    long data = static_cast<long>(gr::nOfStoredSites) * sizeof(gr::SiteInfo) +
                static_cast<long>(gr::kMaxSites) * sizeof(gr::SiteInfo*) +
                static_cast<long>(gr::strings->nOfParts) * gr::kStringBlockSize;
    printf("%ld %ld\n", after - before, data);
    return 0;
}

bool isLeaf(const gr::Category& c) {
    for (int i = 0; i < gr::nOfCategories; ++i)
        if (gr::cats[i].parent == c.id && gr::cats[i].id != c.id) return false;
    return true;
}

// Time of `reads` page-1 reads of category `id`, cycling through the twelve blocks.
double timeCategory(int id, int reads) {
    double start = seconds();
    for (int i = 0; i < reads; ++i) {
        gr::category_id = id;
        gr::rating_id = (i / 3) % 4;
        gr::sort_id = i % 3;
        gr::ipage = 1;
        if (!gr::readCategoryInfo()) return -1;
    }
    return seconds() - start;
}

const char* verdict(double ratio, double limit) {
    return ratio <= limit ? "holds" : "EXCEEDS";
}

}  // namespace

int main(int argc, char** argv) {
    std::string home;
    int rounds = 5;
    bool check = false, memoryOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--home" && i + 1 < argc) {
            home = argv[++i];
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, atoi(argv[++i]));
        } else if (a == "--check") {
            check = true;
        } else if (a == "--measure-memory") {
            memoryOnly = true;
        } else {
            fprintf(stderr,
                    "usage: rating-bench --home DIR [--rounds N] [--check]\n"
                    "  DIR is a home written by rating-sample (with --big-leaf for figure 3).\n"
                    "  --check: exit 1 when a figure exceeds its limit.\n");
            return 2;
        }
    }
    if (home.empty()) return fprintf(stderr, "rating-bench: --home is required\n"), 2;
    gr::errorLog = nullptr;
    gr::verboseLevel = 0;
    gr::Settings s = gr::settings();
    s.home = home;
    gr::overrideSettings(s);
    if (memoryOnly) return measureMemory();

    // Figure 2 first, in a fresh process that never read the file itself.
    long growth = 0, data = 0;
    {
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
        std::string command = std::string("'") + self + "' --home '" + home + "' --measure-memory";
        FILE* p = popen(command.c_str(), "r");
        if (!p || fscanf(p, "%ld %ld", &growth, &data) != 2 || pclose(p) != 0) {
            fprintf(stderr, "rating-bench: the memory measurement failed\n");
            return 1;
        }
    }

    if (!gr::loadCategories()) return fprintf(stderr, "rating-bench: no categories\n"), 1;
    std::string pages = home + "/stat/rating/pages";
    readWholeFile(pages);  // bring the file into the page cache for both sides
    std::vector<double> reads, loads;
    for (int r = 0; r < rounds; ++r) {
        reads.push_back(readWholeFile(pages));
        double start = seconds();
        int ok = gr::loadIDs();
        loads.push_back(seconds() - start);
        if (!ok || reads.back() < 0) return fprintf(stderr, "rating-bench: cannot load\n"), 1;
    }
    double read = median(reads), load = median(loads);
    double loadRatio = load / read;
    double memoryRatio = static_cast<double>(growth) / data;

    printf("sites loaded: %d, pages file: %d bytes\n", gr::nOfStoredSites,
           gr::fileSize(pages.c_str()));
    printf("1. pages load %.1f ms / sequential read %.1f ms = %.2f (limit %.1f: %s)\n", load * 1e3,
           read * 1e3, loadRatio, kLoadLimit, verdict(loadRatio, kLoadLimit));
    printf("2. resident growth %.1f MB / records+index+pool %.1f MB = %.2f (limit %.1f: %s)\n",
           growth / 1048576.0, data / 1048576.0, memoryRatio, kMemoryLimit,
           verdict(memoryRatio, kMemoryLimit));

    // Figure 3: the largest leaf against a leaf of 150 sites at its level.
    const gr::Category* big = nullptr;
    for (int i = 1; i < gr::nOfCategories; ++i)
        if (isLeaf(gr::cats[i]) && (!big || gr::cats[i].sites > big->sites)) big = &gr::cats[i];
    const gr::Category* small = nullptr;
    for (int i = 1; big && i < gr::nOfCategories; ++i)
        if (isLeaf(gr::cats[i]) && gr::cats[i].level == big->level && gr::cats[i].sites == 150)
            small = &gr::cats[i];
    bool exceeded = loadRatio > kLoadLimit || memoryRatio > kMemoryLimit;
    if (!big || !small || big == small) {
        printf("3. no leaf of 150 sites beside a bigger one: write the home with --big-leaf\n");
    } else {
        const int perRound = 3000;
        std::vector<double> bigTimes, smallTimes;
        timeCategory(big->id, 100);  // warm both files
        timeCategory(small->id, 100);
        for (int r = 0; r < rounds * 3; ++r) {
            smallTimes.push_back(timeCategory(small->id, perRound));
            bigTimes.push_back(timeCategory(big->id, perRound));
        }
        double b = median(bigTimes) / perRound, sm = median(smallTimes) / perRound;
        double ratio = b / sm;
        printf(
            "3. readCategoryInfo page 1: leaf of %d sites %.2f us / leaf of %d sites %.2f us"
            " = %.2f (limit %.1f: %s)\n",
            big->sites, b * 1e6, small->sites, sm * 1e6, ratio, kCategoryLimit,
            verdict(ratio, kCategoryLimit));
        exceeded |= ratio > kCategoryLimit;
    }
    return check && exceeded ? 1 : 0;
}
