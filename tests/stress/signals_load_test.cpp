// Signals under load: a gen_rating worker on a FastCGI socket answers a
// long run of requests while thousands of SIGUSR1, SIGHUP and SIGPIPE reach
// it. Every request must get its exact answer, every log line must be whole,
// and the worker must still be there; then a SIGTERM that comes during a
// request lets that response out and ends the worker with status 15.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/response_checks.h"
#include "tests/stress/fcgi_client.h"
#include "tests/support/processes.h"
#include "tests/support/service_home.h"

namespace gr::stress {
namespace {

using testing::countOf;
using testing::errorPage;
using testing::FastCgiServer;
using testing::monotonicSeconds;
using testing::notFoundResponse;
using testing::ScratchDir;
using testing::ServiceHome;

constexpr int kRequests = 3000;      // requests of the load, at least
constexpr long kMinSignals = 6000;   // signals sent during the load, at least
constexpr double kLoadSeconds = 90;  // bound of the load, whatever the machine
constexpr long kMaxSignals = 30000;  // bound of the signals sent

struct Ask {
    const char* uri;
    int category, period, sort, page;  // category -1: the 404
};

const Ask kAsks[] = {
    {"/Rating_plain/All/Week/Hits/2.html", testing::kAll, 1, 1, 2},
    {"/Rating_plain/news-sport/Month/ABC", testing::kNewsSport, 2, 2, 1},
    {"/Rating_plain/nosuch/Today/Hosts/1.html", -1, 0, 0, 1},
    {"/Rating_plain/news", testing::kNews, 0, 0, 1},
    {"/index.html", -1, 0, 0, 1},
};

// Sends SIGUSR1, SIGHUP and SIGPIPE in turn to `pid` until told to stop.
class Signaller {
  public:
    explicit Signaller(pid_t pid)
        : thread_([this, pid] {
              const int signals[] = {SIGUSR1, SIGHUP, SIGPIPE};
              while (!stop_ && sent_ < kMaxSignals) {
                  if (kill(pid, signals[sent_ % 3]) != 0) break;
                  ++sent_;
                  usleep(100);
              }
          }) {}
    long sent() const { return sent_; }
    long stop() {
        stop_ = true;
        thread_.join();
        return sent_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long> sent_{0};
    std::thread thread_;
};

// Checks every line of the log: a stamp, then one of the messages the run
// can produce, whole. Returns the number of signal reports, by signal, and
// adds a failure for each bad line.
std::map<int, int> checkLog(const std::string& log, pid_t pid) {
    std::map<int, int> reports;
    EXPECT_TRUE(log.empty() || log.back() == '\n') << "the log ends inside a line";
    static const std::regex stamp(R"(\[\d\d/[A-Z][a-z][a-z]/\d{4}:\d\d:\d\d:\d\d\] (.*))");
    static const std::regex signal(R"((\d+) received signal (\d+) \([^ ()]+:\d+\))");
    static const std::regex known(
        R"(cannot generate file (/Rating_plain/nosuch/Today/Hosts/1\.html|/index\.html|/Rating_plain/slow)|preloading 200 sites|done\. Last ID: 200|cannot open (banner map )?\S+: No such file or directory|shutting down on signal 15 \([^ ()]+:\d+\)|.*category-77.*)");
    std::istringstream lines(log);
    std::string line;
    int bad = 0;
    while (std::getline(lines, line)) {
        std::smatch m, s;
        if (!std::regex_match(line, m, stamp)) {
            if (++bad <= 5) ADD_FAILURE() << "not a log line: " << line;
            continue;
        }
        const std::string text = m[1];
        if (std::regex_match(text, s, signal) && std::stoi(s[1]) == pid) {
            ++reports[std::stoi(s[2])];
        } else if (!std::regex_match(text, known)) {
            if (++bad <= 5) ADD_FAILURE() << "not a whole message: " << line;
        }
    }
    EXPECT_EQ(bad, 0) << "bad lines";
    return reports;
}

TEST(SignalsUnderLoad, EveryRequestIsAnsweredAndEveryLineIsWhole) {
    ServiceHome home;
    ScratchDir sockets;
    FastCgiServer server(home.home(), sockets.path());
    ASSERT_GT(server.pid(), 0);
    // The first answer proves start-up and the site load are done.
    ASSERT_TRUE(fcgiRequest(server.socketPath(), "/Rating_plain/news", 20).complete);

    Signaller signaller(server.pid());
    const double deadline = monotonicSeconds() + kLoadSeconds;
    int answered = 0, wrong = 0;
    int i = 0;
    for (; (i < kRequests || signaller.sent() < kMinSignals) && monotonicSeconds() < deadline;
         ++i) {
        const Ask& a = kAsks[i % std::size(kAsks)];
        FcgiReply reply = fcgiRequest(server.socketPath(), a.uri, 20);
        std::string problem =
            !reply.complete ? "no whole answer: " + reply.error
            : a.category < 0
                ? (reply.out == notFoundResponse(errorPage()) ? "" : "not the 404")
                : testing::checkPageResponse(
                      reply.out, ServiceHome::expectedPage(a.category, a.period, a.sort, a.page));
        if (problem.empty()) {
            ++answered;
        } else if (++wrong <= 5) {
            ADD_FAILURE() << "request " << i << " " << a.uri << ": " << problem;
        }
    }
    const long sent = signaller.stop();
    EXPECT_EQ(answered, i);
    EXPECT_GE(answered, kRequests) << "answered within " << kLoadSeconds << " s";
    EXPECT_GE(sent, kMinSignals);
    EXPECT_TRUE(server.running()) << "the worker is gone";

    // Let the last reports reach the log before reading it.
    usleep(200 * 1000);
    const std::string log = home.log();
    std::map<int, int> reports = checkLog(log, server.pid());
    const int delivered = reports[SIGUSR1] + reports[SIGHUP] + reports[SIGPIPE];
    EXPECT_GE(delivered, 1000) << "of " << sent << " sent";
    EXPECT_EQ(reports.size(), 3u) << "only the three signals sent are reported";
    const int lines = countOf(log, "\n");
    printf(
        "signals under load: %d requests answered, %ld signals sent, %d reported "
        "(SIGUSR1 %d, SIGHUP %d, SIGPIPE %d), %d log lines checked\n",
        answered, sent, delivered, reports[SIGUSR1], reports[SIGHUP], reports[SIGPIPE], lines);

    // SIGTERM during a request: a pipe in place of the ranking file holds
    // the request in its read until the test feeds it, while reported
    // signals keep coming.
    const std::string fifo = home.ratingFile("category-77");
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    int writer = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    FcgiReply slow;
    std::thread asking([&] { slow = fcgiRequest(server.socketPath(), "/Rating_plain/slow", 30); });
    ASSERT_TRUE(testing::waitFor([&] { return testing::holdsOpen(server.pid(), fifo); }, 10));
    Signaller during(server.pid());
    usleep(100 * 1000);
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    EXPECT_TRUE(testing::waitFor(
        [&] { return countOf(home.log(), "] shutting down on signal 15 (") == 1; }, 10));
    usleep(100 * 1000);
    during.stop();
    EXPECT_TRUE(server.running()) << "ended before its response";
    int32_t count = 1;  // a ranking file cut after its count: the 404 response
    ASSERT_EQ(write(writer, &count, sizeof count), static_cast<ssize_t>(sizeof count));
    asking.join();
    close(writer);
    EXPECT_TRUE(slow.complete) << slow.error;
    EXPECT_EQ(slow.out, notFoundResponse(errorPage()));
    int status = server.waitExit(10);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 15) << status;
    checkLog(home.log(), server.pid());
}

}  // namespace
}  // namespace gr::stress
