// Start-up and the request loop. The check for new rating files runs after
// each finished request, never while one is served, so one response is
// always built from one generation of site records.
#include "service/request_loop.h"

#include <fastcgi.h>
#include <fcgiapp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "advert/vantor.h"
#include "common/fcgi.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/settings.h"
#include "common/string_pool.h"
#include "rating/category_rating.h"
#include "rating/category_tree.h"
#include "rating/request_state.h"
#include "rating/site_records.h"
#include "render/templates.h"
#include "service/router.h"
#include "service/signals.h"

namespace gr {
namespace {

// The log path must outlive every message, so it lives here for the process.
std::string logPath;

// The request of a FastCGI worker, reused from one request to the next.
FCGX_Request request;

// Points libfcgi's stdio layer and the environment at the accepted request,
// as FCGI_Accept does, so that the page code reads and writes it unchanged.
void attachStdio(FCGX_Request* r) {
    FCGI_stdin->stdio_stream = nullptr;
    FCGI_stdin->fcgx_stream = r->in;
    FCGI_stdout->stdio_stream = nullptr;
    FCGI_stdout->fcgx_stream = r->out;
    FCGI_stderr->stdio_stream = nullptr;
    FCGI_stderr->fcgx_stream = r->err;
    environ = r->envp;
}

// Ends the request without libfcgi's lingering close. That close shuts the
// socket down for writing and then waits, up to two seconds, until the web
// server has read the whole answer and closed its end; it exists so that
// unread input never turns the close into a reset that loses the answer.
// Here the rest of the input (a request body, if any) is read first, up to
// the empty stdin record that ends it: nothing is left unread, so a plain
// close cannot reset the connection and the worker is free at once. When
// the input did not end cleanly (the web server went away) the lingering
// close stays; it returns at once on a closed connection.
void finishRequest(FCGX_Request* r) {
    char sink[4096];
    while (FCGX_GetStr(sink, sizeof sink, r->in) > 0) {
    }
    if (FCGX_HasSeenEOF(r->in) && !FCGX_GetError(r->in)) FCGX_Detach(r);
    FCGX_Finish_r(r);
    FCGI_stdin->fcgx_stream = nullptr;
    FCGI_stdout->fcgx_stream = nullptr;
    FCGI_stderr->fcgx_stream = nullptr;
    environ = nullptr;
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
    }
}

// Allocates one buffer unless it exists; 1 on success.
int allocateOnce(char** buffer, int size) {
    if (!*buffer) *buffer = static_cast<char*>(GR_MALLOC(size));
    return *buffer != nullptr;
}

}  // namespace

int allocateRequestState() {
    if (!allocateOnce(&url, kUrlSize)) return 0;
    for (char** piece : {&root, &category, &rating, &sort, &page})
        if (!allocateOnce(piece, kPieceSize)) return 0;
    if (!allocateOnce(&temp, kTempSize)) return 0;
    if (!strings) strings = newStrings();
    return strings != nullptr;
}

int init() {
    FIX_POSITION();
    loadSettings();
    logPath = homePath("logs/gen_rating.log");
    errorLog = logPath.c_str();
    umask(0);
    if (!installSignalHandlers()) return 0;

    FIX_POSITION();
    if (!allocateRequestState()) return 0;

    FIX_POSITION();
    if (!createTemplates()) return message(0, 0, "cannot load templates");

    FIX_POSITION();
    if (!loadCategories()) return message(0, 0, "cannot load categories");

    srand(static_cast<unsigned>(getpid()));

    // The banner map is mapped once here; every banner request maps it again
    // when it has changed, and a missing map only costs the banners.
    FIX_POSITION();
    initVantor();
    return 1;
}

void work() {
    is_cgi = 1;
    FIX_POSITION();
    getTimes();  // only changes after this count
    FIX_POSITION();
    loadIDs();  // a failure is logged; pages are still served, without rows

    if (FCGX_IsCGI()) {
        // Plain CGI: one request through the stdio layer, then the end.
        FIX_POSITION();
        if (FCGI_Accept() < 0) return;
        beginRequest();
        FIX_POSITION();
        genPage(getenv("REQUEST_URI"));
        FIX_POSITION();
        FCGI_Finish();
        endRequest();
        reloadWhenStamped();
        return;
    }

    // libfcgi drops a new connection on a Unix socket when a signal cuts
    // short its wait for the connection's first bytes (that select is never
    // restarted), so the reported signals are held while it accepts and
    // reported as soon as the request is in. Stop signals are not held.
    sigset_t reported;
    sigemptyset(&reported);
    for (int s : {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) sigaddset(&reported, s);

    FCGX_InitRequest(&request, FCGI_LISTENSOCK_FILENO, 0);
    for (;;) {
        FIX_POSITION();
        sigprocmask(SIG_BLOCK, &reported, nullptr);
        int accepted = FCGX_Accept_r(&request);
        sigprocmask(SIG_UNBLOCK, &reported, nullptr);
        if (accepted < 0) break;
        attachStdio(&request);
        beginRequest();

        FIX_POSITION();
        genPage(getenv("REQUEST_URI"));

        FIX_POSITION();
        finishRequest(&request);
        endRequest();

        reloadWhenStamped();
    }
    FIX_POSITION();
}

}  // namespace gr
