// The worker loop. The listening socket is made non-blocking and a worker
// waits for a connection in ppoll, with every signal open and a deadline
// set by the program's idle work; libfcgi's accept then takes the
// connection, or comes back at once with EAGAIN when another worker won it.
// No read of a connection waits without a limit: while libfcgi reads the
// begin record and the parameters, an interval timer rings (its SIGALRM
// handler does nothing and is installed without SA_RESTART, so the read it
// cuts fails with EINTR and libfcgi drops that connection); after the
// accept, SO_RCVTIMEO bounds each read of the input, and the close reads
// what is left of it under the timer once more.
#include "worker/worker.h"

#include <fastcgi.h>
#include <fcgiapp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/clock.h"
#include "common/fcgi.h"
#include "common/log.h"
#include "common/metrics.h"
#include "common/settings.h"
#include "common/stop_signals.h"
#include "worker/answer_records.h"
#include "worker/signals.h"
#include "worker/version.h"

namespace gr {
namespace {

std::string logPath;  // the log path must outlive every message
int inputSeconds = kInputSeconds;

// The process's metrics file and the runtime's own figure.
MetricsFile metricsFile;
long requestsServed = 0;

// The request of a FastCGI worker, reused from one request to the next.
FCGX_Request request;
bool attached = false;  // `request` is being served (attachStdio to finishRequest)

volatile sig_atomic_t alarmRang = 0;     // set by the timer's handler, cleared before each use
volatile sig_atomic_t acceptingNow = 0;  // non-zero while libfcgi's accept runs

void onAlarm(int) {
    alarmRang = 1;
    // libfcgi closes a connection it drops with a lingering wait of its own
    // (up to two seconds for the peer to close, longer for a peer that
    // keeps sending); with the connection's reading side shut down, that
    // wait ends at once. A connection whose request came whole keeps its
    // writing side: its answer still goes out.
    if (acceptingNow && request.ipcFd >= 0) shutdown(request.ipcFd, SHUT_RD);
}

bool installAlarm() {
    struct sigaction ring = {};
    ring.sa_handler = onAlarm;
    sigemptyset(&ring.sa_mask);
    ring.sa_flags = 0;  // no SA_RESTART: the read it cuts must fail
    if (sigaction(SIGALRM, &ring, nullptr) != 0)
        return message(0, 1, "cannot install handler for signal %d", SIGALRM), false;
    return true;
}

// Makes the timer ring `seconds` from now, and with `repeat` every
// `seconds` after that; 0 stops it. The accept repeats it because libfcgi,
// having dropped a connection, accepts the next waiting one in the same
// call: that one is then cut within `seconds` too.
void setAlarm(int seconds, bool repeat) {
    itimerval t = {};
    t.it_value.tv_sec = seconds;
    if (repeat) t.it_interval.tv_sec = seconds;
    setitimer(ITIMER_REAL, &t, nullptr);
}

// The counter's signals: a stop is only recorded, and it is held outside
// the wait for a connection, so it never cuts a request or a hand-over of
// hits short. The signals the generator reports would only cost a batch
// here, so they are ignored.
bool installStopFlag() {
    if (!installStopSignals({SIGTERM, SIGINT})) return false;
    for (int s : {SIGHUP, SIGUSR1, SIGUSR2}) signal(s, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    return true;
}

bool stopRequested(const WorkerProgram& p) {
    return p.signals == WorkerSignals::kStopFlag && stopSignalReceived() != 0;
}

// RATING_INPUT_SECONDS, read once at start. A value out of its range stops
// the start, as every setting of the programs does: 0 would switch the
// limit off, and a typo must not pass for the default.
bool readInputLimit() {
    std::string why;
    if (!readNumberSetting("RATING_INPUT_SECONDS", 1, 300, &inputSeconds, &why))
        return message(0, 0, "%s", why.c_str()), false;
    return true;
}

// Points libfcgi's stdio layer and the environment at the accepted request,
// as FCGI_Accept does, so that the program reads and writes it unchanged.
void attachStdio(FCGX_Request* r) {
    FCGI_stdin->stdio_stream = nullptr;
    FCGI_stdin->fcgx_stream = r->in;
    FCGI_stdout->stdio_stream = nullptr;
    FCGI_stdout->fcgx_stream = r->out;
    FCGI_stderr->stdio_stream = nullptr;
    FCGI_stderr->fcgx_stream = r->err;
    environ = r->envp;
    attached = true;
}

// Ends the request without libfcgi's lingering close. That close shuts the
// socket down for writing and then waits, two seconds at a time, until the
// web server has read the whole answer and closed its end; it exists so
// that unread input never turns the close into a reset that loses the
// answer. Here the rest of the input (a request body, if any) is read
// first, up to the empty stdin record that ends it: nothing is left unread,
// so a plain close cannot reset the connection and the worker is free at
// once. An input that does not end in time, or is longer than a request of
// ours can be, drops the connection (one log line); one whose web server
// went away needs no line, its close returns at once.
void finishRequest(FCGX_Request* r) {
    FIX_POSITION();
    char sink[4096];
    long unread = 0;
    alarmRang = 0;
    setAlarm(inputSeconds, false);
    int n = 0;
    while (unread <= kMaxInputBytes && (n = FCGX_GetStr(sink, sizeof sink, r->in)) > 0) unread += n;
    setAlarm(0, false);
    const int error = FCGX_GetError(r->in);
    const bool ended = FCGX_HasSeenEOF(r->in) && error == 0;
    const bool late = alarmRang || error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
    if (unread > kMaxInputBytes)
        message(1, 0, "dropped a connection: more than %ld bytes of input", kMaxInputBytes);
    else if (!ended && late)
        message(1, 0, "dropped a connection: its input did not end within %d s", inputSeconds);
    attached = false;
    FCGX_Detach(r);
    FCGX_Finish_r(r);
    FCGI_stdin->fcgx_stream = nullptr;
    FCGI_stdout->fcgx_stream = nullptr;
    FCGI_stderr->fcgx_stream = nullptr;
    environ = nullptr;
}

// Replaces the process's metrics file when it is due: the runtime's
// figure, then the program's.
void writeWorkerMetrics(const WorkerProgram& p) {
    const double now = monotonicSeconds();
    if (!metricsDue(metricsFile, now)) return;
    MetricsText text(metricsFile.labels);
    text.counter("rating_requests_total", "Requests this worker has answered.",
                 static_cast<double>(requestsServed));
    if (p.metrics) p.metrics(&text);
    writeMetricsOrLog(&metricsFile, text, now);
}

// Runs the program's idle work when it is due, and the metrics write.
void runIdleWork(const WorkerProgram& p) {
    double seconds = 0;
    if (p.idleDue && p.idleDue(&seconds) && seconds <= 0) p.onIdle();
    writeWorkerMetrics(p);
}

// The seconds until the next idle work or metrics write; false when
// neither is due ever (the wait then has no limit).
bool nextTimedWork(const WorkerProgram& p, double* seconds) {
    bool due = p.idleDue && p.idleDue(seconds);
    if (!metricsFile.path.empty()) {
        const double metrics = metricsFile.nextWrite - monotonicSeconds();
        if (!due || metrics < *seconds) *seconds = metrics;
        due = true;
    }
    return due;
}

enum class Waited { kConnection, kNothing, kListenerGone };

// Waits until a connection can be accepted (or a kept one brings its next
// request), the idle work is due or a signal came. kConnection when a
// connection waits and no stop was recorded; kListenerGone when the
// listening socket was shut down, where a blocking accept would have
// failed (a non-blocking one only says EAGAIN, again and again).
Waited waitForConnection(const WorkerProgram& p) {
    timespec limit{};
    timespec* timeout = nullptr;
    double seconds = 0;
    if (nextTimedWork(p, &seconds)) {
        if (seconds < 0) seconds = 0;
        limit.tv_sec = static_cast<time_t>(seconds);
        limit.tv_nsec = static_cast<long>((seconds - static_cast<double>(limit.tv_sec)) * 1e9);
        timeout = &limit;
    }
    // A connection the web server keeps (FCGI_KEEP_CONN) brings its next
    // request on itself, not through the listening socket.
    const bool kept = request.ipcFd >= 0;
    pollfd waited{kept ? request.ipcFd : FCGI_LISTENSOCK_FILENO, POLLIN, 0};
    sigset_t open;
    sigemptyset(&open);
    FIX_POSITION();
    int n = ppoll(&waited, 1, timeout, &open);
    if (n <= 0 || stopRequested(p)) return Waited::kNothing;
    if (!kept && (waited.revents & (POLLHUP | POLLERR | POLLNVAL))) return Waited::kListenerGone;
    return Waited::kConnection;
}

// libfcgi's accept with its reads bounded by the timer. It drops a new
// connection on a Unix socket when a signal cuts short its wait for the
// connection's first bytes (that select is never restarted), so the
// reported signals are held meanwhile and come in as soon as it returns;
// stop signals are not held. Returns FCGX_Accept_r's result.
int acceptRequest() {
    sigset_t held, previous;
    sigemptyset(&held);
    for (int s : {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) sigaddset(&held, s);
    sigprocmask(SIG_BLOCK, &held, &previous);
    alarmRang = 0;
    acceptingNow = 1;
    setAlarm(inputSeconds, true);
    int accepted = FCGX_Accept_r(&request);
    setAlarm(0, false);
    acceptingNow = 0;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (alarmRang) message(1, 0, "dropped a connection: no request within %d s", inputSeconds);
    return accepted;
}

// Bounds every later read of the accepted connection: a read that waits
// longer fails, and the program sees the end of its input.
void limitReads(int fd) {
    timeval t = {inputSeconds, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) != 0)
        message(0, 1, "cannot limit the reads of a connection");
}

// Plain CGI: one request through the stdio layer, then the end.
void serveCgi(const WorkerProgram& p) {
    FIX_POSITION();
    if (FCGI_Accept() < 0) return;
    beginRequest();
    if (p.beforeRequest) p.beforeRequest();
    FIX_POSITION();
    p.serve();
    FIX_POSITION();
    FCGI_Finish();
    endRequest();
    if (p.afterRequest) p.afterRequest();
}

void serveFastCgi(const WorkerProgram& p) {
    int flags = fcntl(FCGI_LISTENSOCK_FILENO, F_GETFL);
    if (flags < 0 || fcntl(FCGI_LISTENSOCK_FILENO, F_SETFL, flags | O_NONBLOCK) != 0)
        message(0, 1, "cannot make the listening socket non-blocking");
    FCGX_InitRequest(&request, FCGI_LISTENSOCK_FILENO, 0);
    for (;;) {
        if (stopRequested(p)) break;
        runIdleWork(p);
        Waited waited = waitForConnection(p);
        if (waited == Waited::kListenerGone) break;
        if (waited == Waited::kNothing) continue;
        int accepted = acceptRequest();
        // Another worker won the connection, or libfcgi dropped it.
        if (accepted == -EAGAIN || accepted == -EWOULDBLOCK || accepted == -EINTR) continue;
        if (accepted < 0) break;
        limitReads(request.ipcFd);
        attachStdio(&request);
        beginRequest();
        if (p.beforeRequest) p.beforeRequest();

        FIX_POSITION();
        p.serve();

        finishRequest(&request);
        endRequest();
        requestsServed++;
        if (p.afterRequest) p.afterRequest();
        writeWorkerMetrics(p);
    }
    FIX_POSITION();
}

void printUsage(FILE* to, const WorkerProgram& p) {
    fprintf(to, "usage: %s [--help | --version]\n", p.name);
}

// The exit status of a command line that ends the process before start-up,
// or -1 when the program is to serve.
int readArguments(const WorkerProgram& p, int argc, char** argv) {
    if (argc < 2) return -1;
    // A web server running a CGI program passes the words of a query
    // without "=" as arguments; they were never options.
    const char* gateway = getenv("GATEWAY_INTERFACE");
    if (gateway && *gateway) return -1;
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        printUsage(stdout, p);
        fputs(p.about, stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("%s %s\n", p.name, kVersion);
        return 0;
    }
    printUsage(stderr, p);
    return 2;
}

}  // namespace

bool sendAnswer(std::string_view head, std::string_view body) {
    if (!attached || request.out->wasFCloseCalled) {
        if (!head.empty()) FCGI_fwrite(const_cast<char*>(head.data()), 1, head.size(), FCGI_stdout);
        if (!body.empty()) FCGI_fwrite(const_cast<char*>(body.data()), 1, body.size(), FCGI_stdout);
        return FCGI_ferror(FCGI_stdout) == 0;
    }
    // The error stream is closed as libfcgi's finish would close it (its
    // end record goes out only when something was written to it), and what
    // the program wrote to stdout before goes out ahead of the answer.
    FCGX_FClose(request.err);
    bool sent = FCGX_FFlush(request.out) == 0 &&
                writeAnswerRecords(request.ipcFd, request.requestId, head, body);
    // The stream is marked closed as if libfcgi had closed it, so that its
    // finish writes no second end of stdout and end of request.
    request.out->wasFCloseCalled = 1;
    request.out->isClosed = 1;
    return sent;
}

bool startWorker(const WorkerProgram& p) {
    FIX_POSITION();
    loadSettings();
    logPath = homePath(p.logFile);
    errorLog = logPath.c_str();
    if (!readInputLimit()) return false;
    if (p.clearUmask) umask(0);
    if (p.signals == WorkerSignals::kReportAndQuit) {
        if (installSignalHandlers() != 1) return false;
    } else if (!installStopFlag()) {
        return false;
    }
    if (!installAlarm()) return false;
    openMetrics(&metricsFile, p.name, true);
    if (!metricsFile.path.empty()) removeAtSignalExit(metricsFile.path.c_str());
    return p.start();
}

void serveRequests(const WorkerProgram& p) {
    if (p.beforeServing) p.beforeServing();
    if (FCGX_IsCGI()) {
        // One request a process: no figures worth a file.
        removeAtSignalExit(nullptr);
        metricsFile = MetricsFile{};
        serveCgi(p);
    } else {
        serveFastCgi(p);
    }
    if (p.finish) p.finish();
    removeMetrics(metricsFile);
}

int runWorker(const WorkerProgram& p, int argc, char** argv) {
    int status = readArguments(p, argc, argv);
    if (status >= 0) return status;
    if (!startWorker(p)) return 1;
    serveRequests(p);
    return 0;
}

}  // namespace gr
