// Allocation failures in gen_rating: the service runs in a forked child whose
// k-th allocation fails, first for every k over start-up, one site load, one
// reload, a page and a 404, then for a seeded sample of points over a few
// hundred requests with reloads. Every run must end without a crash, a
// sanitizer report or a leak, log the failure with its source position,
// answer every request with a whole page or a 404, and serve the exact page
// again once the next publish has been loaded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "service/request_loop.h"
#include "tests/response_checks.h"
#include "tests/stress/fcgi_client.h"
#include "tests/support/alloc_hooks.h"
#include "tests/support/processes.h"
#include "tests/support/scratch.h"
#include "tests/support/service_home.h"

#ifdef GR_SANITIZED
#include <sanitizer/lsan_interface.h>
#endif

namespace gr::stress {
namespace {

using testing::AllocHooks;
using testing::AllocState;
using testing::checkPageResponse;
using testing::errorPage;
using testing::kAll;
using testing::kBk;
using testing::kBuiltInErrorBody;
using testing::kNews;
using testing::kNewsSport;
using testing::kPartner;
using testing::notFoundResponse;
using testing::ScratchDir;
using testing::ServiceHome;
using testing::sharedRecord;
using testing::slurp;

constexpr int kInitFailed = 3;  // the child's status when init returned 0

// One step of a scenario: a request (category -1 expects the 404) or a
// publish of the next generation with stamps one second later.
struct Step {
    bool publish = false;
    const char* uri = nullptr;
    int category = -1, period = 0, sort = 0, page = 1;
};

Step ask(const char* uri, int category, int period = 0, int sort = 0, int page = 1) {
    return {false, uri, category, period, sort, page};
}
Step notFound(const char* uri) {
    return {false, uri, -1, 0, 0, 1};
}
Step publishStep() {
    return {true, nullptr, -1, 0, 0, 1};
}

// How an answer is checked.
enum Check { kWhole, kExactUntilFailure, kExactAfterRecovery };

// What one run saw.
struct Outcome {
    long calls = 0;           // allocations the run made
    bool fired = false;       // the injected failure happened
    bool initFailed = false;  // start-up gave up (only after a failure)
    long liveAtEnd = 0;       // live blocks when work returned
    int requests = 0;
};

// What the service child reports to the test, in shared memory.
struct ChildReport {
    AllocState alloc;
    int initResult = -1;  // what init returned; -1 before
    long liveAtEnd = 0;   // live blocks when the child's work ended
};

class ServiceAllocTest : public ::testing::Test {
  protected:
    void SetUp() override {
        state_ = sharedRecord<ChildReport>();
        ASSERT_NE(state_, nullptr);
        // The child reads its settings from the environment at start-up.
        setenv("RATING_HOME", home_.home().c_str(), 1);
        socket_ = sockets_.file("gen_rating.sock");
        base_ = home_.stampTime();
    }

    // Runs `steps` in a child whose allocation `failAt` fails (0: none).
    // With `stopAfter` above 0 the run ends that many steps after the
    // failure. Then the recovery: one publish, and the pages of the new
    // generation must come exactly. Failures are reported through gtest.
    Outcome run(const std::vector<Step>& steps, long failAt, int stopAfter = 0) {
        Outcome outcome;
        const std::string where = "failing allocation " + std::to_string(failAt);
        home_.publish(1, base_);
        truncate(home_.file("logs/gen_rating.log").c_str(), 0);
        *state_ = ChildReport{};
        state_->alloc.failAt = failAt;
        int listenFd = listenUnix(socket_);
        if (listenFd < 0) {
            ADD_FAILURE() << "cannot listen on " << socket_;
            return outcome;
        }
        const std::string errPath = sockets_.file("child.stderr");
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe";
            close(listenFd);
            return outcome;
        }
        pid_t pid = fork();
        if (pid == 0) serve(listenFd, ready[1], errPath);
        close(ready[1]);
        int status = -1;
        bool ended = false;
        auto childEnded = [&] {
            if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
            return ended;
        };
        // The child writes one byte after init, or ends without it.
        waitReadable(ready[0], 20);
        close(ready[0]);

        int generation = 1;
        time_t stamp = base_;
        bool failed = false;  // a check already failed: stop asking
        // kExactUntilFailure: the exact answer until the failure has
        // fired, then a whole one; kExactAfterRecovery: the exact answer,
        // unless the failure fired during the recovery itself.
        auto doStep = [&](const Step& s, Check check) {
            if (s.publish) {
                // Publishing while the service is idle in accept keeps its
                // check from seeing only part of the publish; it moves to the
                // new generation before the next request (or in its idle
                // check, which comes before it too), so every run reloads at
                // the same point and the next answer is the new one's.
                waitIdle(pid);
                home_.publish(++generation, ++stamp);
                return;
            }
            if (childEnded()) {
                ADD_FAILURE() << where << ": the service is gone before " << s.uri;
                failed = true;
                return;
            }
            FcgiReply reply = fcgiRequest(socket_, s.uri, 20);
            ++outcome.requests;
            const bool exact = check == kExactAfterRecovery
                                   ? !state_->alloc.firedAt || state_->alloc.step >= 0
                                   : check == kExactUntilFailure && !state_->alloc.firedAt;
            std::string problem = checkReply(reply, s, generation, exact);
            if (!problem.empty()) {
                ADD_FAILURE() << where << " (fired at step " << state_->alloc.step << "), " << s.uri
                              << ": " << problem << "\nthe log:\n"
                              << slurp(home_.file("logs/gen_rating.log")).substr(0, 3000);
                failed = true;
            }
        };

        if (state_->initResult == 1) {
            int afterFailure = 0;
            for (size_t i = 0; i < steps.size() && !failed; ++i) {
                state_->alloc.currentStep = static_cast<int>(i);
                if (state_->alloc.firedAt && stopAfter > 0 && ++afterFailure > stopAfter) break;
                doStep(steps[i], kExactUntilFailure);
            }
            // Recovery: after the next publish has been loaded the page is
            // the exact one of the new generation, and a 404 is a 404.
            if (!failed) {
                state_->alloc.currentStep = -1;
                doStep(publishStep(), kWhole);
                doStep(ask("/Rating_plain/All/Week/Hits/2.html", kAll, 1, 1, 2), kWhole);
                doStep(ask("/Rating_plain/All/Week/Hits/2.html", kAll, 1, 1, 2),
                       kExactAfterRecovery);
                doStep(notFound("/Rating_plain/nosuch/Today/Hosts/1.html"), kWhole);
            }
        }
        // No further request comes: work returns and the child checks leaks.
        shutdown(listenFd, SHUT_RDWR);
        close(listenFd);
        if (!waitExit(pid, &status, 30)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << where << ": the service did not end";
        }

        outcome.calls = state_->alloc.calls;
        outcome.fired = state_->alloc.firedAt != 0;
        outcome.initFailed = state_->initResult == 0;
        outcome.liveAtEnd = state_->liveAtEnd;
        const std::string log = slurp(home_.file("logs/gen_rating.log"));
        const std::string err = slurp(errPath);
        if (!WIFEXITED(status)) {
            ADD_FAILURE() << where << ": killed by signal " << WTERMSIG(status) << "\n" << err;
        } else if (WEXITSTATUS(status) != (outcome.initFailed ? kInitFailed : 0)) {
            ADD_FAILURE() << where << ": exit status " << WEXITSTATUS(status) << "\n" << err;
        }
        if (outcome.initFailed && !outcome.fired)
            ADD_FAILURE() << where << ": start-up failed without a failure\n" << log;
        static const std::regex logged(R"(cannot (re)?allocate \d+ bytes on \S+:\d+)");
        if (outcome.fired && !std::regex_search(log, logged))
            ADD_FAILURE() << where << ": the failure was not logged with its position\n" << log;
        return outcome;
    }

    // The answer must be whole: a 404 with the kept body, or a 200 whose
    // Content-Length is its body's size and whose body is a page. Before any
    // failure (strict) it must be exactly the expected page.
    static std::string checkReply(const FcgiReply& reply, const Step& s, int generation,
                                  bool strict) {
        if (!reply.complete) return "no whole answer: " + reply.error;
        // After a failure the 404 body may be the built-in text: a 404 page
        // that could not be read is not read again.
        const bool fileBody = reply.out == notFoundResponse(errorPage());
        const bool is404 =
            fileBody || (!strict && reply.out == notFoundResponse(kBuiltInErrorBody));
        if (s.category < 0) return is404 ? "" : "not the 404 response: " + reply.out.substr(0, 200);
        if (is404) return strict ? "a 404 instead of the page" : "";
        std::string expected =
            ServiceHome::expectedPage(s.category, s.period, s.sort, s.page, generation);
        if (strict) return checkPageResponse(reply.out, expected);
        testing::Response r = testing::splitResponse(reply.out);
        const std::string head =
            "Status: 200 OK\r\nContent-Type: text/html; charset=koi8-r\r\nContent-Length: " +
            std::to_string(r.body.size()) + "\r\n";
        if (r.head.compare(0, head.size(), head) != 0)
            return "malformed answer: " + reply.out.substr(0, 200);
        const std::string end = expected.substr(expected.rfind('<'));
        if (r.body.size() < end.size() ||
            r.body.compare(r.body.size() - end.size(), end.size(), end) != 0)
            return "the page is cut: " + r.body.substr(0, 200);
        return "";
    }

    // The child: standard input is the listening socket, so libfcgi serves
    // FastCGI; init and work run exactly as in gen_rating.
    [[noreturn]] void serve(int listenFd, int readyFd, const std::string& errPath) {
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDWR);
        dup2(listenFd, 0);
        dup2(null, 1);
        dup2(err, 2);
        testing::logTo(home_.file("logs/gen_rating.log"));
        AllocHooks hooks(&state_->alloc);
        int ready = init();
        state_->initResult = ready;
        if (write(readyFd, "r", 1) != 1) _exit(kInitFailed + 1);
        close(readyFd);
        if (ready == 1) work();
        state_->liveAtEnd = state_->alloc.live;
#ifdef GR_SANITIZED
        __lsan_do_leak_check();  // ends the process with a report on a leak
#endif
        _exit(ready == 1 ? 0 : kInitFailed);
    }

    // Waits (at most 5 s) until process `pid` waits for a connection in
    // ppoll, that is idle between requests; the system call shows in
    // /proc/PID/syscall.
    static void waitIdle(pid_t pid) {
        const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
        const double deadline = testing::monotonicSeconds() + 5;
        while (testing::monotonicSeconds() < deadline) {
            std::string call = slurp(path);
            if (call.empty() || call.rfind(std::to_string(SYS_ppoll) + " ", 0) == 0) return;
            usleep(200);
        }
    }

    // Waits at most `seconds` until `fd` can be read or is closed.
    static void waitReadable(int fd, double seconds) {
        struct pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, static_cast<int>(seconds * 1000)) < 0 && errno == EINTR) {
        }
    }

    // Waits at most `seconds` for the end of child `pid` (through a process
    // descriptor, so without polling); false when it still runs.
    static bool waitExit(pid_t pid, int* status, double seconds) {
        int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (fd >= 0) {
            waitReadable(fd, seconds);
            close(fd);
        }
        return waitpid(pid, status, fd >= 0 ? WNOHANG : 0) == pid;
    }

    ServiceHome home_;
    ScratchDir sockets_;
    std::string socket_;
    time_t base_ = 0;
    ChildReport* state_ = nullptr;
};

// Start-up, the site load, a page, a 404, a publish, the reload after the
// next page, and a page of the new generation.
const std::vector<Step> kShortScenario = {
    ask("/Rating_plain/All/Today/Hosts/1.html", kAll, 0, 0, 1),
    notFound("/Rating_plain/nosuch/Today/Hosts/1.html"),
    publishStep(),
    ask("/Rating_plain/news/Week/Hits/1.html", kNews, 1, 1, 1),
    ask("/Rating_plain/All/Week/Hits/2.html", kAll, 1, 1, 2),
};

// Two hundred requests of every kind with a publish after every 40.
std::vector<Step> longScenario() {
    const Step asks[] = {
        ask("/Rating_plain/All/Week/Hits/2.html", kAll, 1, 1, 2),
        ask("/Rating_plain/", kAll, 0, 0, 1),
        ask("/Rating_plain/news-sport/Month/ABC", kNewsSport, 2, 2, 1),
        ask("/Rating_plain/BK-12-3/Today/Hosts/1.html", kBk, 0, 0, 1),
        ask("/Rating_plain/partner/Average/Hits", kPartner, 3, 1, 1),
        notFound("/Rating_plain/All/today/Hosts/1.html"),
        ask("/Rating_plain/All/Today/Hosts/99999.html", kAll, 0, 0, 2),
        notFound("/index.html"),
        ask("/Rating_plain/news", kNews, 0, 0, 1),
    };
    std::vector<Step> steps;
    const int kRequests = 200;
    for (int i = 0; i < kRequests; ++i) {
        steps.push_back(asks[i % std::size(asks)]);
        if (i % 40 == 39) steps.push_back(publishStep());
    }
    return steps;
}

TEST_F(ServiceAllocTest, EveryAllocationOfStartupLoadReloadAndRequestsMayFail) {
    Outcome clean = run(kShortScenario, 0);
    ASSERT_FALSE(clean.fired);
    ASSERT_GT(clean.calls, 0);
    // Fail each allocation in turn until a run makes no more calls than k
    // (the last point, where nothing fails any more).
    long points = 0, failures = 0, initFailures = 0;
    for (long k = 1; k <= clean.calls + 1 && !HasFailure(); ++k) {
        Outcome o = run(kShortScenario, k);
        ++points;
        if (!o.fired) {
            EXPECT_GT(k, clean.calls) << "allocation " << k << " was never made";
            continue;
        }
        ++failures;
        if (o.initFailed) ++initFailures;
#ifndef GR_SANITIZED
        if (!o.initFailed) {
            EXPECT_LE(o.liveAtEnd, clean.liveAtEnd) << "blocks leaked after failure " << k;
        }
#endif
    }
    EXPECT_EQ(failures, clean.calls);
    printf(
        "allocation failures, exhaustive: %ld allocation points, %ld runs, %ld failures "
        "injected, %ld ended start-up\n",
        clean.calls, points, failures, initFailures);
}

TEST_F(ServiceAllocTest, SampledAllocationFailuresOverManyRequests) {
    const std::vector<Step> steps = longScenario();
    Outcome clean = run(steps, 0);
    ASSERT_FALSE(clean.fired);
    ASSERT_GT(clean.calls, 0);
    // At most 2,000 distinct points, from a fixed seed so a failure repeats;
    // GR_ALLOC_POINTS asks for fewer (the sanitizer pass of the test command
    // takes a smaller sample, each point costing it a slow start-up).
    const unsigned kSeed = 20261229;
    long kMaxPoints = 2000;
    if (const char* wanted = getenv("GR_ALLOC_POINTS")) {
        long n = strtol(wanted, nullptr, 10);
        if (n > 0 && n < kMaxPoints) kMaxPoints = n;
    }
    std::mt19937 random(kSeed);
    std::set<long> points;
    if (clean.calls <= kMaxPoints) {
        for (long k = 1; k <= clean.calls; ++k) points.insert(k);
    } else {
        std::uniform_int_distribution<long> pick(1, clean.calls);
        while (static_cast<long>(points.size()) < kMaxPoints) points.insert(pick(random));
    }
    long failures = 0, requests = 0;
    for (long k : points) {
        if (HasFailure()) break;
        Outcome o = run(steps, k, 3);
        requests += o.requests;
        failures += o.fired;
        EXPECT_TRUE(o.fired) << "allocation " << k << " was never made";
#ifndef GR_SANITIZED
        if (!o.initFailed) {
            EXPECT_LE(o.liveAtEnd, clean.liveAtEnd) << "blocks leaked after failure " << k;
        }
#endif
    }
    printf(
        "allocation failures, sampled (seed %u): %zu points of %ld allocations over %d "
        "requests, %ld failures injected, %ld requests answered\n",
        kSeed, points.size(), clean.calls, clean.requests, failures, requests);
}

}  // namespace
}  // namespace gr::stress
