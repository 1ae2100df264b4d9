// The counter's hooks of the worker runtime. The batch of hits goes to the
// queue at the latest a second after its oldest hit: the runtime's idle
// timer ends the wait for a connection when the hand-over is due, so a
// worker that no request reaches still hands its hits over. A stop
// (SIGTERM, SIGINT) is only recorded and ends the loop between requests;
// the last batch is handed over then.
#include "counter/counter_loop.h"

#include <fcgiapp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include "common/clock.h"
#include "common/fcgi.h"
#include "common/files.h"
#include "common/log.h"
#include "common/metrics.h"
#include "common/settings.h"
#include "common/stop_signals.h"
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

Queue* queue = nullptr;

// The batch as this process sees it, to know when putHit hands it over and
// how many hits a refused hand-over dropped.
int batchBytes = 0;
int batchHits = 0;
double oldestHit = 0;  // monotonic time of the oldest hit in the batch

long droppedHits = 0;  // dropped since the last report
time_t lastDropReport = 0;

// The views answered without a hit since the last report, by verdict (the
// index is the Verdict), so that an operator sees why a member's views did
// not count: a foreign Referer, crawlers, prefetches.
constexpr int kVerdicts = static_cast<int>(Verdict::kForeignReferer) + 1;
long notCounted[kVerdicts] = {};
time_t lastNotCountedReport = 0;

// The worker's figures since it started, for its metrics file.
struct CounterFigures {
    long verdicts[kVerdicts] = {};  // views by verdict
    long refusedBatches = 0;        // hand-overs the queue refused
    long droppedHits = 0;           // hits those refusals (or a failed batch) lost
} figures;

// Visitor numbers left of this process's block.
uint32_t nextVisitor = 0;
int visitorsLeft = 0;
CounterSettings counterSettings;  // read once by startCounter

CounterAnswer answer;
char header[kHeaderSize];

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

// Logs the views that gave no hit, by reason, at most once a minute, or now
// when `force` (at exit). One line: "views not counted: 3 crawler, 1 foreign
// referer".
void reportNotCounted(bool force) {
    time_t t = time(nullptr);
    if (!force && t - lastNotCountedReport < kDropReportSeconds) return;
    char line[512];
    int n = 0;
    for (int v = 0; v < kVerdicts; v++) {
        if (notCounted[v] == 0) continue;
        n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "%s%ld %s", n ? ", " : "",
                      notCounted[v], verdictName(static_cast<Verdict>(v)));
        notCounted[v] = 0;
        if (n >= static_cast<int>(sizeof line) - 64) break;
    }
    lastNotCountedReport = t;
    if (n > 0) message(1, 0, "views not counted: %s", line);
}

void handOver() {
    FIX_POSITION();
    if (batchHits == 0) return;
    if (!flushHits(queue)) {
        droppedHits += batchHits;
        figures.droppedHits += batchHits;
        figures.refusedBatches++;
    }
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
    if (batchHits == 0) oldestHit = monotonicSeconds();
    batchBytes += recordLength(hit);
    batchHits++;
    char ok = putHit(queue, &hit);
    if (kHitBatchSize - batchBytes < kHitBatchSlack) {
        // putHit has just handed the batch over, with this hit in it.
        if (!ok) {
            droppedHits += batchHits;
            figures.droppedHits += batchHits;
            figures.refusedBatches++;
        }
        batchBytes = 0;
        batchHits = 0;
        reportDrops(false);
    } else if (!ok) {
        droppedHits++;  // the batch could not even be allocated
        figures.droppedHits++;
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
// when not 0, or the cookie without a number when `unnumbered`. HEAD gets
// the headers only.
void respond(uint32_t newVisitor, bool unnumbered, bool head) {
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
    else if (unnumbered)
        snprintf(cookie, sizeof cookie,
                 "Set-Cookie: %s=%s; Max-Age=%d; Path=/c/; SameSite=None; Secure; Partitioned\r\n",
                 kVisitorCookie, kUnnumberedCookie, kCookieSeconds);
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

// The request just accepted is a hit to keep once its answer is out.
bool answeredHit = false;

// Answers the request the runtime has just accepted.
void serve() {
    CounterRequest request = requestFromEnvironment();
    evaluateRequest(request, time(nullptr), &answer);
    // A first view gets the cookie without a number; the number is spent
    // only when the browser sends that cookie back, and that view is the
    // visitor's first with it.
    uint32_t newVisitor = 0;
    bool unnumbered = false;
    if (answer.verdict == Verdict::kHit && answer.wantsCookie) {
        if (answer.returnedCookie) {
            newVisitor = mintVisitor();
            answer.hit.visitor = newVisitor;
        } else {
            unnumbered = true;
        }
    }
    respond(newVisitor, unnumbered, request.method && strcmp(request.method, "HEAD") == 0);
    answeredHit = answer.verdict == Verdict::kHit;
    figures.verdicts[static_cast<int>(answer.verdict)]++;
    if (!answeredHit) notCounted[static_cast<int>(answer.verdict)]++;
}

// The counter's figures: every view answered, the hits among them, the
// views not counted by their reason, and what the queue refused.
void addCounterFigures(MetricsText* out) {
    long views = 0;
    for (long n : figures.verdicts) views += n;
    out->counter("rating_views_total", "Counter requests answered.", static_cast<double>(views));
    out->counter("rating_hits_kept_total", "Views kept as hits for the queue.",
                 static_cast<double>(figures.verdicts[static_cast<int>(Verdict::kHit)]));
    out->family("rating_views_not_counted_total", "counter", "Views not counted, by reason.");
    for (int v = 0; v < static_cast<int>(std::size(figures.verdicts)); v++)
        if (v != static_cast<int>(Verdict::kHit))
            out->sample("rating_views_not_counted_total", static_cast<double>(figures.verdicts[v]),
                        {{"reason", verdictName(static_cast<Verdict>(v))}});
    out->counter("rating_hits_refused_batches_total", "Batches of hits the hit queue refused.",
                 static_cast<double>(figures.refusedBatches));
    out->counter("rating_hits_dropped_total",
                 "Hits lost with the refused batches, or for want of memory for a batch.",
                 static_cast<double>(figures.droppedHits));
}

// Only now, with the image on its way, may the queue's mutex be waited for.
void keepAnsweredHit() {
    if (answeredHit) keepHit(answer.hit);
    answeredHit = false;
    reportNotCounted(false);
}

// The hand-over is due a second after the oldest hit of the batch.
bool handOverDue(double* seconds) {
    if (batchHits == 0) return false;
    *seconds = oldestHit + kFlushAfter - monotonicSeconds();
    return true;
}

// The end of the serving: the last batch goes to the queue.
void finishCounter() {
    FIX_POSITION();
    handOver();
    reportDrops(true);
    reportNotCounted(true);
    if (stopSignalReceived()) message(1, 0, "stopping on signal %d", stopSignalReceived());
    // A worker stopped within a second of its start may still be building
    // its agent matchers: the process then ends here, its hits handed over
    // and its lines written, since the exit handlers and static destructors
    // of a normal exit would run under the building thread, and waiting for
    // it would hold the stop for up to a second.
    if (agentMatchersBuilding()) {
        fflush(nullptr);
        _exit(0);
    }
}

// The counter's part of start-up, after the runtime's settings, log and
// signals.
bool startCounter() {
    FIX_POSITION();
    if (std::string why; !readCounterSettings(&counterSettings, &why))
        return message(0, 0, "%s", why.c_str()), false;

    FIX_POSITION();
    clearAgentRules();
    std::string own = homePath("conf/counter-agents.yaml");
    if (exists(own.c_str()) && !addAgentRulesFile(own))
        return message(0, 0, "cannot load %s", own.c_str()), false;
    if (!addAgentRules(kBuiltinAgentRules, "the counter's built-in agent rules")) return false;
    if (!addAgentRulesFile(counterSettings.agentRules))
        return message(0, 0, "cannot load the agent rules %s", counterSettings.agentRules.c_str()),
               false;
    // A worker builds the one-pass matchers beside its first requests; a
    // plain CGI run answers one request and ends, sooner than the build.
    if (!FCGX_IsCGI()) buildAgentMatchers(true);
    AgentRuleCounts counts = agentRuleCounts();
    message(1, 0, "agent rules: %d browser, %d OS and %d device patterns", counts.browsers,
            counts.oses, counts.devices);

    FIX_POSITION();
    RW_01 = 0;  // a writer of the queue
    queue = createQueue();
    if (!queue) return message(0, 0, "cannot connect to the hit queue"), false;
    // The button only reads the counters; without them it shows zeros.
    createHits();
    return true;
}

}  // namespace

const WorkerProgram kCounter = {
    .name = "counter",
    .about =
        "The visit counter: answers the snippet's image requests of member sites and hands their\n"
        "hits to the hit queue, as a FastCGI worker when standard input is a listening socket,\n"
        "else as a CGI program answering one request. Its settings come from the environment\n"
        "(RATING_HOME, HITS_*, COUNTER_* of README.md and counter/README.md); it logs to\n"
        "logs/counter.log in the home.\n",
    .logFile = "logs/counter.log",
    .clearUmask = false,
    .signals = WorkerSignals::kStopFlag,
    .start = startCounter,
    .beforeServing = nullptr,
    .beforeRequest = nullptr,
    .serve = serve,
    .afterRequest = keepAnsweredHit,
    .idleDue = handOverDue,
    .onIdle = handOver,
    .finish = finishCounter,
    .metrics = addCounterFigures,
};

}  // namespace gr
