// page_build_bench: how fast a full 150-row rating page is built from a
// sample catalogue with the shipped templates, against a memcpy of the same
// number of bytes between the same two buffers, measured in the same run.
// The ratio of one page build to one memcpy is the figure to watch (at most
// 50); pages per second are printed beside it.
//
//   page_build_bench [--home DIR] [--sites N] [--categories M] [--pages P]
//
// Without --home it writes a sample home with rating-sample (found beside
// this program) into a scratch directory and removes it afterwards.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/settings.h"
#include "rating/category_rating.h"
#include "rating/category_tree.h"
#include "rating/request_state.h"
#include "rating/site_records.h"
#include "render/page_body.h"
#include "render/templates.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::string home;
    long sites = 699999;
    long categories = 499;
    long pages = 3000;
};

int usage() {
    fprintf(stderr,
            "usage: page_build_bench [--home DIR] [--sites N] [--categories M] [--pages P]\n");
    return 2;
}

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        if (a == "--home")
            o->home = v;
        else if (a == "--sites")
            o->sites = atol(v);
        else if (a == "--categories")
            o->categories = atol(v);
        else if (a == "--pages")
            o->pages = atol(v);
        else
            return false;
    }
    return o->sites > 0 && o->categories > 0 && o->pages > 0;
}

// Runs rating-sample from this program's own directory; true on success.
bool writeSample(const char* self, const Options& o, const std::string& home) {
    std::string tool = (fs::path(self).parent_path() / "rating-sample").string();
    std::string sites = std::to_string(o.sites), cats = std::to_string(o.categories);
    pid_t pid = fork();
    if (pid == 0) {
        execl(tool.c_str(), tool.c_str(), "--home", home.c_str(), "--sites", sites.c_str(),
              "--categories", cats.c_str(), "--seed", "1", static_cast<char*>(nullptr));
        perror(tool.c_str());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

char pieces[5][gr::kPieceSize];

// Sets the request state for page 1 of category 0 in period r, order s, and
// reads its ranking slice. Returns the page length, 0 when it failed.
int buildPage(int r, int s, std::vector<char>& page) {
    snprintf(gr::category, gr::kPieceSize, "All");
    snprintf(gr::rating, gr::kPieceSize, "%s", gr::ratings[r]);
    snprintf(gr::sort, gr::kPieceSize, "%s", gr::sorts[s]);
    gr::category_id = 0;
    gr::rating_id = r;
    gr::sort_id = s;
    gr::ipage = 1;
    if (!gr::readCategoryInfo()) return 0;
    return gr::getFile(page.data(), static_cast<int>(page.size()));
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) return usage();

    std::string home = o.home;
    std::string scratch;
    if (home.empty()) {
        char pattern[] = "/tmp/page-bench-XXXXXX";
        if (!mkdtemp(pattern)) return perror("mkdtemp"), 1;
        scratch = home = pattern;
        fprintf(stderr, "writing a sample of %ld sites into %s\n", o.sites, home.c_str());
        if (!writeSample(argv[0], o, home)) {
            fprintf(stderr, "rating-sample failed\n");
            fs::remove_all(scratch);
            return 1;
        }
    }

    gr::Settings s = gr::settings();
    s.home = home;
    gr::overrideSettings(s);
    std::string log = home + "/bench.log";
    gr::errorLog = log.c_str();
    gr::resetMessageLog();
    gr::category = pieces[0];
    gr::rating = pieces[1];
    gr::sort = pieces[2];
    gr::temp = static_cast<char*>(GR_MALLOC(gr::kTempSize));
    int ok = gr::loadCategories() && gr::createTemplates() && gr::loadIDs();
    if (!ok) {
        fprintf(stderr, "cannot load the sample home %s (see %s)\n", home.c_str(), log.c_str());
        if (!scratch.empty()) fs::remove_all(scratch);
        return 1;
    }

    // The fullest of the twelve first pages of the whole catalogue.
    std::vector<char> page(gr::kPageBufferSize);
    int best = -1, bestLength = 0;
    for (int k = 0; k < 12; ++k) {
        int n = buildPage(k / 3, k % 3, page);
        if (n > bestLength) bestLength = n, best = k;
    }
    if (best < 0) {
        fprintf(stderr, "no page could be built (see %s)\n", log.c_str());
        if (!scratch.empty()) fs::remove_all(scratch);
        return 1;
    }
    buildPage(best / 3, best % 3, page);
    int rows = gr::nOfSitesOnPage;

    // The page build, repeated on the same request.
    auto start = Clock::now();
    long checksum = 0;
    for (long i = 0; i < o.pages; ++i)
        checksum += gr::getFile(page.data(), static_cast<int>(page.size()));
    double build = seconds(Clock::now() - start) / o.pages;

    // The baseline: the page's bytes copied between the same two buffers.
    std::vector<char> copy(page.size());
    long copies = o.pages * 20;
    start = Clock::now();
    for (long i = 0; i < copies; ++i) {
        memcpy(copy.data(), page.data(), static_cast<size_t>(bestLength));
        asm volatile("" : : "r"(copy.data()) : "memory");
    }
    double baseline = seconds(Clock::now() - start) / copies;

    printf("page: All/%s/%s/1, %d rows, %d bytes (%ld sites, %ld categories)\n",
           gr::ratings[best / 3], gr::sorts[best % 3], rows, bestLength, o.sites, o.categories);
    printf("getFile: %.1f us per page, %.0f pages per second\n", build * 1e6, 1.0 / build);
    printf("memcpy of the page: %.2f us\n", baseline * 1e6);
    printf("ratio getFile / memcpy: %.1f (limit 50)\n", build / baseline);
    if (checksum != static_cast<long>(bestLength) * o.pages)
        printf("warning: the page length changed between builds\n");
    if (!scratch.empty()) fs::remove_all(scratch);
    return 0;
}
