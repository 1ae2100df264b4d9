// gen_rating on the worker runtime: start-up prepares a process for serving
// (log, signals, buffers, templates, category tree), the request loop loads
// the site records and answers requests until libfcgi says none will come.
#pragma once

#include "worker/worker.h"

namespace gr {

// gen_rating as the worker runtime runs it (main passes it to runWorker).
extern const WorkerProgram kGenerator;

// Prepares the process: reads the settings, points the log at
// logs/gen_rating.log, clears the umask, installs the signal handlers,
// allocates the request state, loads the seven templates and the category
// tree, seeds the pseudo-random generator and initialises the banner client
// (conf/banners). Returns 1 when ready; 0 after
// logging the cause ("cannot load templates", "cannot load categories", an
// allocation failure). Must run before the first accept, which
// replaces the process environment with each request's.
int init();

// Serves requests: records the stamp times, loads the site records, then
// accepts, routes and finishes one request after another, reloading the
// site records after a request when a stamp has moved. A FastCGI worker
// reads each request's input to its end and closes a connection without
// waiting for the web server to close it first. Returns when the accept
// fails (after one request under plain CGI). A stop signal during a
// request ends the process after it.
void work();

}  // namespace gr
