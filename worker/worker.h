// The worker runtime that gen_rating, rating-site and the counter run on:
// the command line (--help, --version), settings and log set-up, the
// signals, the one accept loop with time and size limits on what a
// connection sends, the plain close, the stop bracket, and the hooks a
// program fills in. A program describes itself with a WorkerProgram and
// never runs a loop of its own.
#pragma once

#include <string_view>

namespace gr {

class MetricsText;

// How a program answers signals.
enum class WorkerSignals {
    // The table of worker/signals.h: SIGHUP, SIGUSR1, SIGUSR2 and SIGPIPE
    // are logged and the work goes on; SIGTERM and SIGINT end the process
    // with the signal's number, after the answer being written; the other
    // fatal signals end it at once.
    kReportAndQuit,
    // SIGTERM and SIGINT only record the stop and are held everywhere but
    // in the wait for a connection, so they never cut a request short; the
    // loop then ends and the program's `finish` hook runs. SIGPIPE, SIGHUP,
    // SIGUSR1 and SIGUSR2 are ignored.
    kStopFlag,
};

// A program on the runtime. Hooks marked "may be null" are skipped when so.
struct WorkerProgram {
    const char* name;       // the program's name, for --version and the usage line
    const char* about;      // --help's text after the usage line, ending in a newline
    const char* logFile;    // the log, relative to the home ("logs/gen_rating.log")
    bool clearUmask;        // files the program creates get exactly the modes it asks for
    WorkerSignals signals;  // the signal table
    // The program's own start-up, after the runtime's; false when the
    // process cannot serve (the cause logged).
    bool (*start)();
    void (*beforeServing)();  // once, before the first request (may be null)
    void (*beforeRequest)();  // after the accept, before serve (may be null)
    // Answers the request just accepted through libfcgi's stdio layer
    // (FCGI_stdout, FCGI_stdin, getenv of the request's variables).
    void (*serve)();
    // After the answer is out and the connection closed; a stop signal that
    // came during the request has ended the process before it (may be null).
    void (*afterRequest)();
    // True when idle work waits, with the seconds until it is due in
    // *seconds (0 or less: due now). The wait for a connection ends when it
    // is due, so the idle work runs also while no request comes (may be null).
    bool (*idleDue)(double* seconds);
    void (*onIdle)();  // the idle work, run when idleDue says it is due
    // When no more requests will be served: libfcgi's accept failed, the
    // one request of plain CGI is done, or a kStopFlag stop came (its number
    // in stopSignalReceived of common/stop_signals.h) (may be null).
    void (*finish)();
    // The program's own figures, added after the runtime's (requests served)
    // to the process's metrics file, which the runtime writes every
    // kMetricsSeconds (common/metrics.h) while RATING_METRICS_DIR is set, on
    // the idle timer as well, and removes at the end of serving (may be null).
    void (*metrics)(MetricsText* out) = nullptr;
};

// The longest a connection may take to send its request (the begin record
// and the parameters), and each read of its input after that, unless
// RATING_INPUT_SECONDS (1 to 300; another value stops the start) says
// otherwise. A connection over the
// limit is dropped with one log line and the worker goes on.
constexpr int kInputSeconds = 5;

// The most input left unread by the program that the close still reads to
// find the input's end; a connection that sends more is dropped.
constexpr long kMaxInputBytes = 1 << 20;

// The whole life of a program: the command line, then startWorker, then
// serveRequests. Returns the process's exit status: 0 after --help,
// --version or the last request; 2 after an unknown argument (the usage
// line on standard error); 1 when start-up failed. --help and --version
// touch neither the home, the log nor any shared memory. Under a CGI
// request (GATEWAY_INTERFACE set) the arguments are the words of the
// query and are not read as options.
int runWorker(const WorkerProgram& program, int argc, char** argv);

// Reads the settings once, points the log at the program's file, sets the
// umask, installs the signal handlers, then runs the program's start hook.
// True when the process is ready to serve; false after a logged line. Must
// run before the first accept, which replaces the environment.
[[nodiscard]] bool startWorker(const WorkerProgram& program);

// Sends `head` and then `body` as the whole answer of the request being
// served. On a FastCGI connection they go out as the request's stdout
// records, the end of stdout and the end of the request, with one writev
// (worker/answer_records.h), after whatever the program wrote through the
// stdio layer before; libfcgi's stream buffer would take a write per 8 KB.
// Under plain CGI, or outside a request, they are written through the stdio
// layer. Nothing more may be written for the request after it. False when
// the connection failed (the web server went away), nothing logged.
[[nodiscard]] bool sendAnswer(std::string_view head, std::string_view body);

// Serves requests until libfcgi says none will come (after one request
// under plain CGI) or a kStopFlag stop came, then runs the finish hook.
void serveRequests(const WorkerProgram& program);

}  // namespace gr
