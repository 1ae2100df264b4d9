// page-build-bench: how fast a full 150-row rating page is built from a
// sample catalogue with the shipped templates, against a memcpy of the same
// number of bytes between the same two buffers, measured in the same run.
// The ratio of one page build to one memcpy is the figure to watch (at most
// 50); pages per second are printed beside it. The rows alone are timed
// too, by the row program and by the row writer it replaced (the baseline,
// kept in rows_before.cpp), both in this run: the program must take at most
// half the time a row.
//
//   page-build-bench --home DIR [--skeleton DIR] [--pages P] [--seconds S] [--check]
//
// The home is a sample home written by rating-sample, with or without
// templates: the benchmark reads its tree, ranking files and banner map
// through a scratch home of links and puts the shipped templates of the
// skeleton there, so that the home itself is never written to.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "advert/vantor.h"
#include "bench/render/rows_before.h"
#include "common/koi8.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/settings.h"
#include "rating/category_rating.h"
#include "rating/category_tree.h"
#include "rating/request_state.h"
#include "rating/site_records.h"
#include "render/page_body.h"
#include "render/rows.h"
#include "render/templates.h"

#ifndef GR_SAMPLE_SKELETON
#define GR_SAMPLE_SKELETON ""
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kRatioLimit = 50;
// The row program against the row writer it replaced, time per row.
constexpr double kRowsLimit = 0.5;

struct Options {
    std::string home;
    std::string skeleton = GR_SAMPLE_SKELETON;
    long pages = 3000;    // page builds to time, at most
    double seconds = 20;  // and at most this long
    bool check = false;   // exit 1 when the ratio passes its limit
};

int usage() {
    fprintf(stderr,
            "usage: page-build-bench --home DIR [--skeleton DIR] [--pages P] [--seconds S] "
            "[--check]\n");
    return 2;
}

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--check") {
            o->check = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        if (a == "--home")
            o->home = v;
        else if (a == "--skeleton")
            o->skeleton = v;
        else if (a == "--pages")
            o->pages = atol(v);
        else if (a == "--seconds")
            o->seconds = atof(v);
        else
            return false;
    }
    return !o->home.empty() && !o->skeleton.empty() && o->pages > 0 && o->seconds > 0;
}

// A scratch home whose conf and stat are links into the sample home and
// whose templates are the skeleton's, converted to KOI8-R as rating-sample
// converts them. Removed with the object.
class OverlayHome {
  public:
    OverlayHome(const std::string& home, const std::string& skeleton) {
        char pattern[] = "/tmp/page-bench-XXXXXX";
        if (!mkdtemp(pattern)) {
            error_ = "mkdtemp failed";
            return;
        }
        path_ = pattern;
        std::error_code ec;
        fs::path source = fs::absolute(home, ec);
        for (const char* dir : {"conf", "stat"})
            fs::create_directory_symlink(source / dir, path_ / dir, ec);
        if (ec) {
            error_ = "cannot link " + source.string() + ": " + ec.message();
            return;
        }
        fs::create_directories(path_ / "logs", ec);
        fs::path from = fs::path(skeleton) / ".www/cgi-bin/templates";
        for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::end(it);
             it.increment(ec)) {
            if (!it->is_regular_file()) continue;
            fs::path target = path_ / ".www/cgi-bin/templates" / fs::relative(it->path(), from);
            fs::create_directories(target.parent_path(), ec);
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            std::ofstream(target, std::ios::binary) << gr::utf8ToKoi8(text.str());
            ++templates_;
        }
        if (ec) error_ = "cannot read the templates in " + from.string() + ": " + ec.message();
        if (error_.empty() && templates_ < 7)
            error_ = "fewer than seven templates in " + from.string();
    }
    ~OverlayHome() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const std::string& error() const { return error_; }
    std::string path() const { return path_.string(); }

  private:
    fs::path path_;
    std::string error_;
    int templates_ = 0;
};

char pieces[3][gr::kPieceSize];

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

// The processor time this thread has used, in seconds. Batches are timed
// by it rather than by the wall clock: on a shared machine the process is
// often made to wait, and that waiting is no part of the cost of a page.
double cpuSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) return usage();
    OverlayHome overlay(o.home, o.skeleton);
    if (!overlay.error().empty()) {
        fprintf(stderr, "page-build-bench: %s\n", overlay.error().c_str());
        return 1;
    }

    gr::Settings s = gr::settings();
    s.home = overlay.path();
    gr::overrideSettings(s);
    std::string log = overlay.path() + "/logs/bench.log";
    gr::errorLog = log.c_str();
    gr::resetMessageLog();
    unsetenv("HTTP_COOKIE");  // the visitor sees the banners
    gr::category = pieces[0];
    gr::rating = pieces[1];
    gr::sort = pieces[2];
    gr::temp = static_cast<char*>(GR_MALLOC(gr::kTempSize));
    int ok = gr::temp && gr::loadCategories() && gr::createTemplates() && gr::loadIDs();
    if (!ok) {
        fprintf(stderr, "page-build-bench: cannot load the sample home %s\n", o.home.c_str());
        return 1;
    }
    gr::initVantor();

    // The fullest of the twelve first pages of the whole catalogue.
    std::vector<char> page(gr::kPageBufferSize);
    int best = -1, bestLength = 0;
    for (int k = 0; k < 12; ++k) {
        int n = buildPage(k / 3, k % 3, page);
        if (n > bestLength) bestLength = n, best = k;
    }
    if (best < 0) {
        fprintf(stderr, "page-build-bench: no page could be built\n");
        return 1;
    }
    buildPage(best / 3, best % 3, page);
    int rows = gr::nOfSitesOnPage;

    // The page build, repeated on the same request in batches, bounded in
    // count and time; then the baseline, the page's bytes copied between
    // the same two buffers, in batches of the same length of time. The
    // machine is shared, so each figure is the fastest batch in processor
    // time: the one that others' work disturbed least.
    constexpr long kBatch = 5;
    constexpr long kCopiesPerBuild = 20;
    double build = 1e9, totalBuild = 0;
    long built = 0;
    long lengths = 0;
    auto stop = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(o.seconds));
    while (built < o.pages && Clock::now() < stop) {
        double start = cpuSeconds();
        for (long i = 0; i < kBatch; ++i)
            lengths += gr::getFile(page.data(), static_cast<int>(page.size()));
        double batch = cpuSeconds() - start;
        totalBuild += batch;
        build = std::min(build, batch / kBatch);
        built += kBatch;
    }

    std::vector<char> copy(page.size());
    double baseline = 1e9;
    for (long b = 0; b < built / kBatch; ++b) {
        double start = cpuSeconds();
        for (long i = 0; i < kBatch * kCopiesPerBuild; ++i) {
            memcpy(copy.data(), page.data(), static_cast<size_t>(bestLength));
            asm volatile("" : : "r"(copy.data()) : "memory");
        }
        baseline = std::min(baseline, (cpuSeconds() - start) / (kBatch * kCopiesPerBuild));
    }
    double ratio = build / baseline;

    // The row writer alone: the page's rows written into a rows buffer by
    // the row program and, as the baseline, by the writer it replaced,
    // against a memcpy of the same bytes; the three interleaved, each the
    // fastest batch.
    const gr::Category* current = gr::categoryById(gr::category_id);
    std::vector<char> rowsNew(gr::kRowsBufferSize), rowsOld(gr::kRowsBufferSize);
    int rowsLength = 0, oldLength = 0;
    if (current) {
        rowsLength = gr::writeRows(current, rowsNew.data(), gr::kRowsBufferSize, nullptr);
        oldLength = gr::writeRowsBefore(current, rowsOld.data(), gr::kRowsBufferSize, nullptr);
    }
    if (rowsLength != oldLength ||
        memcmp(rowsNew.data(), rowsOld.data(), static_cast<size_t>(rowsLength)) != 0) {
        printf("page-build-bench: the row program and the former writer wrote different rows\n");
        return 1;
    }
    std::vector<char> rowsCopy(static_cast<size_t>(rowsLength) + 1);
    double rowsBest = 1e9, rowsOldBest = 1e9, rowsCopyBest = 1e9;
    for (long b = 0; current && rows > 0 && b < std::max(1L, built / kBatch); ++b) {
        double start = cpuSeconds();
        for (long i = 0; i < kBatch; ++i)
            gr::writeRows(current, rowsNew.data(), gr::kRowsBufferSize, nullptr);
        rowsBest = std::min(rowsBest, (cpuSeconds() - start) / kBatch);
        start = cpuSeconds();
        for (long i = 0; i < kBatch; ++i)
            gr::writeRowsBefore(current, rowsOld.data(), gr::kRowsBufferSize, nullptr);
        rowsOldBest = std::min(rowsOldBest, (cpuSeconds() - start) / kBatch);
        start = cpuSeconds();
        for (long i = 0; i < kBatch * kCopiesPerBuild; ++i) {
            memcpy(rowsCopy.data(), rowsNew.data(), static_cast<size_t>(rowsLength));
            asm volatile("" : : "r"(rowsCopy.data()) : "memory");
        }
        rowsCopyBest = std::min(rowsCopyBest, (cpuSeconds() - start) / (kBatch * kCopiesPerBuild));
    }

    printf("page: All/%s/%s/1, %d rows, %d bytes (%d categories)\n", gr::ratings[best / 3],
           gr::sorts[best % 3], rows, bestLength, gr::nOfCategories);
    printf(
        "getFile: %.1f us per page in the fastest batch, %.1f on average; %.0f pages per "
        "second (%ld builds)\n",
        build * 1e6, totalBuild / static_cast<double>(built) * 1e6, 1.0 / build, built);
    printf("memcpy of the page: %.2f us\n", baseline * 1e6);
    printf("ratio getFile / memcpy: %.1f (limit %.0f)\n", ratio, kRatioLimit);
    if (current && rows > 0) {
        printf(
            "rows: %.0f ns a row (%d bytes a row); memcpy of the same bytes %.1f ns a row; "
            "ratio %.1f\n",
            rowsBest / rows * 1e9, rowsLength / rows, rowsCopyBest / rows * 1e9,
            rowsBest / rowsCopyBest);
        printf(
            "rows by the former writer: %.0f ns a row; ratio %.1f to memcpy; the row program "
            "takes %.2f of its time (limit %.1f)\n",
            rowsOldBest / rows * 1e9, rowsOldBest / rowsCopyBest, rowsBest / rowsOldBest,
            kRowsLimit);
    }
    if (lengths != static_cast<long>(bestLength) * built) {
        printf("page-build-bench: the page length changed between builds\n");
        return 1;
    }
    if (o.check && current && rows > 0 && rowsBest > kRowsLimit * rowsOldBest) {
        printf(
            "page-build-bench: the row program takes %.2f of the former writer's time, "
            "above its limit %.1f\n",
            rowsBest / rowsOldBest, kRowsLimit);
        return 1;
    }
    if (o.check && ratio > kRatioLimit) {
        printf("page-build-bench: the ratio %.1f passes its limit %.0f\n", ratio, kRatioLimit);
        return 1;
    }
    return 0;
}
