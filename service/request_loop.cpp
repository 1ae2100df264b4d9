// gen_rating's hooks of the worker runtime. Before each request the worker
// checks whether a new generation of the rating was published and moves to
// it before answering, and an idle worker checks every second; a request is
// then served wholly from the one generation held (records and ranking
// files alike).
#include "service/request_loop.h"

#include <unistd.h>

#include <cstdlib>

#include "advert/vantor.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/settings.h"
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
    refreshGeneration();  // holds the generation, reads its stamps, loads its records
}

// Rating pages are read, never posted to: any other method gets the 405.
void servePage() {
    if (!acceptMethod(getenv("REQUEST_METHOD"), kReadMethods)) return;
    genPage(getenv("REQUEST_URI"));
}

// When the generation was last checked: an idle worker looks again a
// second later, so it is never more than about a second behind.
double lastCheck = 0;
constexpr double kIdleCheckSeconds = 1.0;

void checkGeneration() {
    FIX_POSITION();
    refreshGeneration();
    lastCheck = monotonicSeconds();
}

bool generationCheckDue(double* seconds) {
    *seconds = lastCheck + kIdleCheckSeconds - monotonicSeconds();
    return true;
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
    .beforeRequest = checkGeneration,
    .serve = servePage,
    .afterRequest = nullptr,
    .idleDue = generationCheckDue,
    .onIdle = checkGeneration,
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
