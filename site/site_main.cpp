// rating-site: the FastCGI program of the catalogue's pages besides the
// ratings (a site's statistics, search, the catalogue view, joining, help). It starts like
// gen_rating (settings, log, templates, tree, banners), loads the site records once and again
// whenever the rating builder publishes, and answers what it cannot serve with the catalogue's 404
// page.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "advert/vantor.h"
#include "common/fcgi.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/settings.h"
#include "hits/site_counters.h"
#include "rating/category_rating.h"
#include "rating/category_tree.h"
#include "rating/request_state.h"
#include "rating/site_records.h"
#include "render/templates.h"
#include "service/request_loop.h"
#include "service/responses.h"
#include "service/signals.h"
#include "site/catalog_page.h"
#include "site/join_page.h"
#include "site/site_pages.h"
#include "site/site_router.h"
#include "site/site_settings.h"
#include "stats/day_file.h"

namespace {

std::string logPath;
char* page = nullptr;

int start() {
    gr::loadSettings();
    logPath = gr::homePath("logs/rating-site.log");
    gr::errorLog = logPath.c_str();
    umask(0);
    if (!gr::installSignalHandlers()) return 0;
    if (!gr::allocateRequestState()) return 0;
    page = static_cast<char*>(GR_MALLOC(gr::kSitePageSize));
    if (!page) return 0;
    if (!gr::createTemplates() || !gr::createSiteTemplates())
        return gr::message(0, 0, "cannot load templates");
    if (!gr::loadCategories()) return gr::message(0, 0, "cannot load categories");
    gr::initVantor();
    if (std::string why; !gr::loadSiteSettings(&why)) return gr::message(0, 0, "%s", why.c_str());
    // Today's live counts; without the segment the day files alone serve.
    if (!gr::attachHits())
        gr::message(1, 0, "no shared counters: today's counts from the day file");
    return 1;
}

}  // namespace

int main() {
    if (!start()) return 1;
    gr::is_cgi = 1;
    gr::getTimes();
    gr::loadIDs();
    gr::refreshSearchIndex();
    const std::string statDir = gr::homePath("stat");
    const std::string registryPath = gr::homePath("conf/sites");
    gr::refreshRegistry(registryPath);
    sigset_t reported;
    sigemptyset(&reported);
    for (int s : {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) sigaddset(&reported, s);
    for (;;) {
        FIX_POSITION();
        sigprocmask(SIG_BLOCK, &reported, nullptr);
        const int accepted = FCGI_Accept();
        sigprocmask(SIG_UNBLOCK, &reported, nullptr);
        if (accepted < 0) break;
        gr::beginRequest();
        const time_t now = time(nullptr);
        gr::serveSitePage(getenv("REQUEST_URI"), gr::dayOf(now), statDir, registryPath, page,
                          gr::kSitePageSize);
        FCGI_Finish();
        gr::endRequest();
        if (gr::getTimes() > 0) {
            gr::loadIDs();
            gr::refreshSearchIndex();
        }
    }
    return 0;
}
