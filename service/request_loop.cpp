// gen_rating's hooks of the worker runtime. The check for new rating files
// runs after each finished request, never while one is served, so one
// response is always built from one generation of site records.
#include "service/request_loop.h"

#include <unistd.h>

#include <cstdlib>

#include "advert/vantor.h"
#include "common/log.h"
#include "common/settings.h"
#include "rating/build_time.h"
#include "rating/category_rating.h"
#include "rating/category_tree.h"
#include "rating/request_state.h"
#include "rating/site_records.h"
#include "render/responses.h"
#include "render/templates.h"
#include "service/router.h"

namespace gr {
namespace {

// The program's part of start-up, after the runtime's settings, log and
// signals.
bool startGenerator() {
    FIX_POSITION();
    if (!allocateRequestState()) return false;

    FIX_POSITION();
    if (!createTemplates()) return message(0, 0, "cannot load templates"), false;

    FIX_POSITION();
    if (!loadCategories()) return message(0, 0, "cannot load categories"), false;

    srand(static_cast<unsigned>(getpid()));

    // The banner map is mapped once here; every banner request maps it again
    // when it has changed, and a missing map only costs the banners.
    FIX_POSITION();
    initVantor();
    return true;
}

void loadRecords() {
    is_cgi = 1;
    FIX_POSITION();
    getTimes();  // only changes after this count
    FIX_POSITION();
    loadIDs();  // a failure is logged; pages are still served, without rows
    servedBuildTime = buildPublishTime(homePath("stat/rating"));
}

// Rating pages are read, never posted to: any other method gets the 405.
void servePage() {
    if (!acceptMethod(getenv("REQUEST_METHOD"), kReadMethods)) return;
    genPage(getenv("REQUEST_URI"));
}

// A reload seen but left to another worker that was loading the image.
bool reloadPending = false;

// Reloads the site records after a request when a stamp has moved, or when
// an earlier reload waited for another worker's image.
void reloadWhenStamped() {
    FIX_POSITION();
    if (getTimes() > 0 || reloadPending) {
        // The reload keeps the previous generation (records, index and
        // pool) until the new one is complete, and releases it after the
        // swap, so nothing ever points at released text.
        FIX_POSITION();
        reloadPending = reloadIDs() < 0;
        servedBuildTime = buildPublishTime(homePath("stat/rating"));
    }
}

}  // namespace

const WorkerProgram kGenerator = {
    .name = "gen_rating",
    .about =
        "The rating catalogue's page generator: a FastCGI worker when standard input is a\n"
        "listening socket, else a CGI program answering one request. Its settings come from\n"
        "the environment (RATING_HOME and the others of README.md); it logs to\n"
        "logs/gen_rating.log in the home.\n",
    .logFile = "logs/gen_rating.log",
    .clearUmask = true,
    .signals = WorkerSignals::kReportAndQuit,
    .start = startGenerator,
    .beforeServing = loadRecords,
    .beforeRequest = nullptr,
    .serve = servePage,
    .afterRequest = reloadWhenStamped,
    .idleDue = nullptr,
    .onIdle = nullptr,
    .finish = nullptr,
    .metrics = addPageFigures,
};

int init() {
    return startWorker(kGenerator) ? 1 : 0;
}

void work() {
    serveRequests(kGenerator);
}

}  // namespace gr
