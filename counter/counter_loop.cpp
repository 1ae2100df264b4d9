// The counter's request loop. libfcgi's accept blocks, and a worker blocked
// in it could hold a batch of hits for as long as no request comes. So the
// listening socket is made non-blocking and the loop waits in ppoll with a
// time-out set by the oldest waiting hit; an accept that another worker won
// comes back at once with EAGAIN (libfcgi's accept lock, where it takes
// one, is held only for that moment). SIGTERM and SIGINT are blocked
// everywhere but in that wait, so a stop never cuts a request short and a
// worker waiting for one ends at once.
#include "counter/counter_loop.h"

#include <fcgiapp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/fcgi.h"
#include "common/files.h"
#include "common/log.h"
#include "common/numbers.h"
#include "common/settings.h"
#include "counter/agent_rules.h"
#include "counter/builtin_agents.h"
#include "counter/counter_request.h"
#include "counter/counter_settings.h"
#include "counter/images.h"
#include "counter/visitor_partition.h"
#include "hits/hit_record.h"
#include "hits/queue.h"
#include "hits/queue_files.h"
#include "hits/site_counters.h"

namespace gr {
namespace {

constexpr int kVisitorBlock = 100;        // visitor numbers taken from the queue at a time
constexpr double kFlushAfter = 1.0;       // seconds a hit may wait in the batch
constexpr int kDropReportSeconds = 60;    // refused puts are logged at most this often
constexpr int kCookieSeconds = 63072000;  // the visitor cookie is kept two years
constexpr int kHeaderSize = 512;

std::string logPath;
Queue* queue = nullptr;
volatile sig_atomic_t stopSignal = 0;

// The batch as this process sees it, to know when putHit hands it over and
// how many hits a refused hand-over dropped.
int batchBytes = 0;
int batchHits = 0;
double oldestHit = 0;  // monotonic time of the oldest hit in the batch

long droppedHits = 0;  // dropped since the last report
time_t lastDropReport = 0;

// Visitor numbers left of this process's block.
uint32_t nextVisitor = 0;
int visitorsLeft = 0;
CounterSettings counterSettings;  // read once by initCounter

CounterAnswer answer;
char header[kHeaderSize];

void onStop(int signum) {
    stopSignal = signum;
}

double monotonic() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int installSignals() {
    struct sigaction sa = {};
    sa.sa_handler = onStop;  // no SA_RESTART: the wait must come back at once
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT})
        if (sigaction(s, &sa, nullptr) != 0)
            return message(0, 1, "cannot install handler for signal %d", s);
    // A browser that went away must not end the worker; the other reported
    // signals of the generator would only cost the batch here.
    for (int s : {SIGPIPE, SIGHUP, SIGUSR1, SIGUSR2}) signal(s, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    return 1;
}

// Logs the hits refused puts dropped, at most once a minute, or now when
// `force` (at exit).
void reportDrops(bool force) {
    if (droppedHits == 0) return;
    time_t t = time(nullptr);
    if (!force && t - lastDropReport < kDropReportSeconds) return;
    message(0, 0, "the hit queue refused a batch: %ld hits dropped", droppedHits);
    droppedHits = 0;
    lastDropReport = t;
}

void handOver() {
    FIX_POSITION();
    if (batchHits == 0) return;
    if (!flushHits(queue)) droppedHits += batchHits;
    batchBytes = 0;
    batchHits = 0;
    reportDrops(false);
}

int recordLength(const Hit& hit) {
    int n = 32;
    if (hit.url) n += static_cast<int>(strnlen(hit.url, kHitMaxString)) + 1;
    if (hit.referer) n += static_cast<int>(strnlen(hit.referer, kHitMaxString)) + 1;
    return n;
}

// Adds the hit to the batch; putHit hands a full batch over itself.
void keepHit(const Hit& hit) {
    FIX_POSITION();
    if (batchHits == 0) oldestHit = monotonic();
    batchBytes += recordLength(hit);
    batchHits++;
    char ok = putHit(queue, &hit);
    if (kHitBatchSize - batchBytes < kHitBatchSlack) {
        // putHit has just handed the batch over, with this hit in it.
        if (!ok) droppedHits += batchHits;
        batchBytes = 0;
        batchHits = 0;
        reportDrops(false);
    } else if (!ok) {
        droppedHits++;  // the batch could not even be allocated
        batchHits--;
    }
}

// A new visitor number, from this process's block, marked with this host's
// index; 0 when none can be had.
uint32_t mintVisitor() {
    for (;;) {
        if (visitorsLeft == 0) {
            nextVisitor = takeVisitorNumbers(queue, kVisitorBlock);
            if (nextVisitor == 0) return 0;
            visitorsLeft = kVisitorBlock;
        }
        visitorsLeft--;
        uint32_t number = partitionVisitor(nextVisitor++, counterSettings.hostIndex);
        if (number != 0) return number;
    }
}

// Writes the image answer of `answer`, with the cookie of `newVisitor`
// when not 0. HEAD gets the headers only.
void respond(uint32_t newVisitor, bool head) {
    FIX_POSITION();
    const unsigned char* body = kPixelGif;
    int length = sizeof kPixelGif;
    if (answer.image == CounterImage::kButton) {
        int n = buttonGif(answer.id > 0 ? getHits(answer.id) : nullptr, &body);
        length = n > 0 ? n : static_cast<int>(sizeof kPixelGif);
    }
    char cookie[192] = "";
    if (newVisitor != 0)
        snprintf(cookie, sizeof cookie,
                 "Set-Cookie: %s=%u; Max-Age=%d; Path=/c/; SameSite=None; Secure; Partitioned\r\n",
                 kVisitorCookie, newVisitor, kCookieSeconds);
    int n = snprintf(header, sizeof header,
                     "Status: 200 OK\r\n"
                     "Content-Type: image/gif\r\n"
                     "Content-Length: %d\r\n"
                     "Cache-Control: no-cache, no-store, must-revalidate\r\n"
                     "Pragma: no-cache\r\n"
                     "Expires: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
                     "%s\r\n",
                     length, cookie);
    FCGI_fwrite(header, 1, static_cast<size_t>(n), FCGI_stdout);
    if (!head)
        FCGI_fwrite(const_cast<unsigned char*>(body), 1, static_cast<size_t>(length), FCGI_stdout);
}

// Serves the request libfcgi has just accepted; returns true when it is a hit
// to keep once the request is finished.
bool serve() {
    CounterRequest request = requestFromEnvironment();
    evaluateRequest(request, time(nullptr), &answer);
    uint32_t newVisitor = 0;
    if (answer.verdict == Verdict::kHit && answer.wantsCookie) newVisitor = mintVisitor();
    respond(newVisitor, request.method && strcmp(request.method, "HEAD") == 0);
    return answer.verdict == Verdict::kHit;
}

// Waits until the listening socket has a connection, the oldest hit is due
// or a stop signal came. True when a connection waits.
bool waitForRequest() {
    FIX_POSITION();
    timespec limit{};
    timespec* timeout = nullptr;
    if (batchHits > 0) {
        double left = oldestHit + kFlushAfter - monotonic();
        if (left < 0) left = 0;
        limit.tv_sec = static_cast<time_t>(left);
        limit.tv_nsec = static_cast<long>((left - static_cast<double>(limit.tv_sec)) * 1e9);
        timeout = &limit;
    }
    pollfd listener{0, POLLIN, 0};
    sigset_t open;
    sigemptyset(&open);
    int n = ppoll(&listener, 1, timeout, &open);
    return n > 0 && !stopSignal;
}

}  // namespace

int initCounter() {
    FIX_POSITION();
    loadSettings();
    logPath = homePath("logs/counter.log");
    errorLog = logPath.c_str();
    if (!installSignals()) return 0;
    if (std::string why; !readCounterSettings(&counterSettings, &why))
        return message(0, 0, "%s", why.c_str());

    FIX_POSITION();
    clearAgentRules();
    std::string own = homePath("conf/counter-agents.yaml");
    if (exists(own.c_str()) && !addAgentRulesFile(own))
        return message(0, 0, "cannot load %s", own.c_str());
    if (!addAgentRules(kBuiltinAgentRules, "the counter's built-in agent rules")) return 0;
    if (!addAgentRulesFile(counterSettings.agentRules))
        return message(0, 0, "cannot load the agent rules %s", counterSettings.agentRules.c_str());
    AgentRuleCounts counts = agentRuleCounts();
    message(1, 0, "agent rules: %d browser, %d OS and %d device patterns", counts.browsers,
            counts.oses, counts.devices);

    FIX_POSITION();
    RW_01 = 0;  // a writer of the queue
    queue = createQueue();
    if (!queue) return message(0, 0, "cannot connect to the hit queue");
    // The button only reads the counters; without them it shows zeros.
    createHits();
    return 1;
}

void runCounter() {
    bool fastcgi = !FCGX_IsCGI();
    if (fastcgi) {
        int flags = fcntl(0, F_GETFL);
        if (flags < 0 || fcntl(0, F_SETFL, flags | O_NONBLOCK) != 0)
            message(0, 1, "cannot make the listening socket non-blocking");
    }
    for (;;) {
        if (stopSignal) break;
        if (batchHits > 0 && monotonic() - oldestHit >= kFlushAfter) handOver();
        if (fastcgi && !waitForRequest()) continue;
        FIX_POSITION();
        int accepted = FCGI_Accept();
        if (accepted == -EAGAIN || accepted == -EWOULDBLOCK || accepted == -EINTR) continue;
        if (accepted < 0) break;
        bool hit = serve();
        FIX_POSITION();
        FCGI_Finish();
        // Only now, with the image on its way, may the queue's mutex be waited for.
        if (hit) keepHit(answer.hit);
    }
    FIX_POSITION();
    handOver();
    reportDrops(true);
    if (stopSignal) message(1, 0, "stopping on signal %d", static_cast<int>(stopSignal));
}

}  // namespace gr
