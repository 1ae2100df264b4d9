// rating-site: the FastCGI program of the catalogue's pages besides the
// ratings (a site's statistics, search, the catalogue view, joining, help),
// on the worker runtime. It starts like gen_rating (settings, log,
// templates, tree, banners), holds one generation of the rating with its
// site records, search index and catalogue, moves to a new one before the
// first request after a publish (or within a second when idle), and answers
// what it cannot serve with the
// catalogue's 404 page.
#include <cstdlib>
#include <ctime>
#include <string>

#include "advert/vantor.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/settings.h"
#include "hits/site_counters.h"
#include "rating/category_rating.h"
#include "rating/category_tree.h"
#include "rating/generation.h"
#include "rating/request_state.h"
#include "rating/site_records.h"
#include "registry/accounts.h"
#include "render/responses.h"
#include "render/templates.h"
#include "site/build_data.h"
#include "site/join_page.h"
#include "site/site_pages.h"
#include "site/site_router.h"
#include "site/site_settings.h"
#include "stats/day_file.h"
#include "worker/worker.h"

namespace {

char* page = nullptr;
std::string statDir;
std::string registryPath;

bool start() {
    if (!gr::allocateRequestState()) return false;
    page = static_cast<char*>(GR_MALLOC(gr::kSitePageSize));
    if (!page) return false;
    if (!gr::createTemplates() || !gr::createSiteTemplates())
        return gr::message(0, 0, "cannot load templates"), false;
    if (!gr::loadCategories()) return gr::message(0, 0, "cannot load categories"), false;
    gr::initVantor();
    if (std::string why; !gr::loadSiteSettings(&why))
        return gr::message(0, 0, "%s", why.c_str()), false;
    if (!gr::plausibleEmail(gr::siteSettings().mailFrom))
        gr::message(0, 0,
                    "RATING_MAIL_FROM %s is not a mail address: the join form cannot mail "
                    "its confirming links",
                    gr::siteSettings().mailFrom.c_str());
    // Today's live counts; without the segment the day files alone serve.
    if (!gr::attachHits())
        gr::message(1, 0, "no shared counters: today's counts from the day file");
    return true;
}

// The search index and the catalogue of the generation held.
void loadGenerationFiles() {
    const gr::RatingGeneration& g = gr::servedGeneration();
    gr::loadBuildData(g.held() ? g.path() : gr::homePath("stat/rating"), registryPath);
}

void loadGeneration() {
    gr::refreshGeneration();
    loadGenerationFiles();
}

void loadData() {
    gr::is_cgi = 1;
    statDir = gr::homePath("stat");
    registryPath = gr::homePath("conf/sites");
    loadGeneration();
}

void serve() {
    const time_t now = time(nullptr);
    gr::serveSitePage(getenv("REQUEST_URI"), gr::dayOf(now), statDir, registryPath, page,
                      gr::kSitePageSize);
}

// When the generation was last checked; an idle worker looks again a
// second later.
double lastCheck = 0;

// A new generation brings new records, and the search index and catalogue
// the builder made with them.
void checkGeneration() {
    if (gr::refreshGeneration()) loadGenerationFiles();
    lastCheck = gr::monotonicSeconds();
}

bool generationCheckDue(double* seconds) {
    *seconds = lastCheck + 1.0 - gr::monotonicSeconds();
    return true;
}

const gr::WorkerProgram kSite = {
    .name = "rating-site",
    .about =
        "The catalogue's pages besides the ratings (a site's statistics, search, the catalogue\n"
        "view, joining, help): a FastCGI worker when standard input is a listening socket, else\n"
        "a CGI program answering one request. Its settings come from the environment\n"
        "(RATING_HOME and the others of README.md); it logs to logs/rating-site.log in the home.\n",
    .logFile = "logs/rating-site.log",
    .clearUmask = true,
    .signals = gr::WorkerSignals::kReportAndQuit,
    .start = start,
    .beforeServing = loadData,
    .beforeRequest = checkGeneration,
    .serve = serve,
    .afterRequest = nullptr,
    .idleDue = generationCheckDue,
    .onIdle = checkGeneration,
    .finish = nullptr,
    .metrics = gr::addPageFigures,
};

}  // namespace

int main(int argc, char** argv) {
    return gr::runWorker(kSite, argc, argv);
}
