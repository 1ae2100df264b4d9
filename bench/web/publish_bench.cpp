// web-publish-bench: what a publish costs the catalogue, two ways. The
// service's way is one reload of the site records (loadIDs, as a worker does
// after the stamps move); the other way renders every page of every
// category, period and sort order into a static file, as a builder that
// published plain files would have to. It also times one plain read of the
// pages file, the floor under a worker's start-up. Prints one
// "name value" line per figure; judges nothing.
//
//   web-publish-bench --home HOME --out DIR [--limit N]
// HOME needs its templates; DIR receives the page files, each removed
// again once written (a full catalogue would need many gigabytes).
// --limit stops after N pages (0: every page).
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/settings.h"
#include "rating/category_rating.h"
#include "rating/category_tree.h"
#include "rating/request_state.h"
#include "rating/site_records.h"
#include "render/page_body.h"
#include "render/templates.h"
#include "service/request_loop.h"

namespace {

// Reads the whole file once in 1 MiB pieces; its size, or -1.
long long readAll(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    std::vector<char> buffer(1 << 20);
    long long total = 0;
    for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) total += n;
    close(fd);
    return total;
}

bool writeFile(const std::string& path, const char* data, int length) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, data, static_cast<size_t>(length)) == length;
    return close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string home, out;
    long limit = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--home"))
            home = argv[i + 1];
        else if (!strcmp(argv[i], "--out"))
            out = argv[i + 1];
        else if (!strcmp(argv[i], "--limit"))
            limit = atol(argv[i + 1]);
    }
    if (home.empty() || out.empty()) {
        fprintf(stderr, "usage: web-publish-bench --home HOME --out DIR [--limit N]\n");
        return 2;
    }
    gr::Settings s = gr::readSettingsFromEnvironment();
    s.home = home;
    gr::overrideSettings(s);
    const std::string log = out + "/publish-bench.log";
    gr::errorLog = log.c_str();
    gr::resetMessageLog();

    if (!gr::allocateRequestState() || !gr::createTemplates() || !gr::loadCategories()) {
        fprintf(stderr, "web-publish-bench: cannot prepare (see %s)\n", log.c_str());
        return 1;
    }
    const double readStart = gr::monotonicSeconds();
    const long long pagesBytes = readAll(gr::homePath("stat/rating/pages"));
    const double readTime = gr::monotonicSeconds() - readStart;

    // The first load is the worker's start-up; the second is a reload.
    double t = gr::monotonicSeconds();
    if (!gr::loadIDs()) {
        fprintf(stderr, "web-publish-bench: cannot load the site records (see %s)\n", log.c_str());
        return 1;
    }
    const double firstLoad = gr::monotonicSeconds() - t;
    t = gr::monotonicSeconds();
    gr::loadIDs();
    const double reload = gr::monotonicSeconds() - t;

    // Every page the catalogue can show, set up as the router would set the
    // request state for its path, and written to a file of its own.
    std::vector<char> buffer(131072);
    long pages = 0, failed = 0;
    long long bytes = 0;
    const double renderStart = gr::monotonicSeconds();
    for (int c = 0; c < gr::nOfCategories && (limit == 0 || pages < limit); ++c) {
        const gr::Category& cat = gr::cats[c];
        for (int r = 0; r < gr::kPeriods; ++r) {
            for (int so = 0; so < gr::kSorts; ++so) {
                for (int p = 1, last = 1; p <= last && (limit == 0 || pages < limit); ++p) {
                    strcpy(gr::root, gr::RATING);
                    snprintf(gr::category, gr::kPieceSize, "%s", cat.nick_path);
                    strcpy(gr::rating, gr::ratings[r]);
                    strcpy(gr::sort, gr::sorts[so]);
                    snprintf(gr::page, gr::kPieceSize, "%d", p);
                    snprintf(gr::url, gr::kUrlSize, "%s/%s/%s/%s/%s", gr::root, gr::category,
                             gr::rating, gr::sort, gr::page);
                    gr::category_id = cat.id;
                    gr::rating_id = r;
                    gr::sort_id = so;
                    gr::ipage = p;
                    if (!gr::readCategoryInfo()) {
                        ++failed;
                        break;
                    }
                    last = gr::nOfPages;
                    const int length = gr::getFile(buffer.data(), static_cast<int>(buffer.size()));
                    if (length <= 0) {
                        ++failed;
                        continue;
                    }
                    const std::string file = out + "/page-" + std::to_string(cat.id) + "-" +
                                             std::to_string(r * 3 + so) + "-" + std::to_string(p) +
                                             ".html";
                    if (!writeFile(file, buffer.data(), length)) {
                        fprintf(stderr, "web-publish-bench: cannot write %s\n", file.c_str());
                        return 1;
                    }
                    unlink(file.c_str());
                    ++pages;
                    bytes += length;
                }
            }
        }
    }
    const double renderTime = gr::monotonicSeconds() - renderStart;

    printf("pages_file_bytes %lld\n", pagesBytes);
    printf("read_pages_file_s %.6f\n", readTime);
    printf("first_load_s %.6f\n", firstLoad);
    printf("reload_s %.6f\n", reload);
    printf("rendered_pages %ld\n", pages);
    printf("rendered_bytes %lld\n", bytes);
    printf("pages_not_built %ld\n", failed);
    printf("render_all_s %.6f\n", renderTime);
    return 0;
}
