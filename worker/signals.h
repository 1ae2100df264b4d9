// The signal table of gen_rating and rating-site and its two handlers, and
// the stop bracket of every worker. Reported signals are logged and the work
// goes on; fatal ones are logged and end the process with the signal number
// as its status. A stop request (SIGTERM, SIGINT) that comes while a
// response is being written waits until that response is done.
#pragma once

namespace gr {

// Logs "%d received signal %d (%s:%d)" (process, signal, last breadcrumb) and
// returns; the interrupted work goes on. A second arrival while the line is
// being written is dropped.
void reportSignal(int signum);

// Logs "shutting down on signal %d (%s:%d)" and ends the process with the
// signal number as status through _exit, so that no exit handler or stdio
// flush can deadlock on a lock the interrupted code held. SIGTERM and SIGINT
// that arrive while a request is being served only mark the stop; the
// worker loop ends the process as soon as the response is finished.
void quitOnSignal(int signum);

// Names a file that the process removes when a signal ends it (the worker's
// metrics file, whose figures would otherwise outlive it); null for none.
// `path` must stay valid for the life of the process. unlink is safe in a
// signal handler.
void removeAtSignalExit(const char* path);

// Installs the handlers of the signal table in its order, with SA_RESTART so
// that a reported signal never makes a FastCGI read, write or accept fail.
// Returns 1, or 0 after logging "cannot install handler for signal %d".
int installSignalHandlers();

// Brackets the serving of one request (from a successful accept to the end
// of the finish): a stop request in between is deferred.
void beginRequest();

// Ends the bracket after flushing standard output (where a plain CGI
// response still sits). When a stop was requested meanwhile, ends the
// process with the signal's number; the shutting-down line was logged when
// the signal arrived. Returns otherwise.
void endRequest();

}  // namespace gr
