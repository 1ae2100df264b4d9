// How a FastCGI worker of each of the three programs (gen_rating,
// rating-site, the counter) ends a request: it must neither lose a byte of
// the answer nor wait for the web server to close the connection. A client
// that keeps its connection open after the answer must not hold the worker;
// a request body, in any number of records, is read to its end and the
// answer still comes whole; clients that go away at any point leave the
// worker serving; a peer that never ends what it sends, or sends more than
// a request can be, is dropped within the input limit and the next request
// is answered.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "common/clock.h"
#include "tests/stress/fcgi_client.h"
#include "tests/stress/program_server.h"
#include "tests/support/processes.h"
#include "tests/support/wait.h"
#include "worker/worker.h"

namespace gr::stress {
namespace {

// The input limit the servers run with (RATING_INPUT_SECONDS), and the
// longest a test waits for what that limit promises: far beyond it, but
// short of forever, which is what a worker without the limit takes.
constexpr int kLimitSeconds = 1;
constexpr double kPatience = kLimitSeconds + 3;

// Counts the occurrences of `what` in `text`.
int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Reads `fd` until the other end closes it (true) or `seconds` pass.
bool closedWithin(int fd, double seconds) {
    const double deadline = monotonicSeconds() + seconds;
    char buf[65536];
    for (;;) {
        int left = static_cast<int>((deadline - monotonicSeconds()) * 1000);
        if (left <= 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;  // the end, or a reset
    }
}

class FinishTest : public ::testing::TestWithParam<Program> {
  protected:
    void SetUp() override {
        if (GetParam() == Program::kCounter && !counterRulesInstalled())
            GTEST_SKIP() << "the counter needs /usr/share/uap-core/regexes.yaml (uap-core)";
        server_ = std::make_unique<ProgramServer>(
            GetParam(),
            testing::Environment{{"RATING_INPUT_SECONDS", std::to_string(kLimitSeconds)}});
        ASSERT_GT(server_->pid(), 0);
        // The first answer proves start-up is done.
        expectAnswer(fcgiRequest(server_->socketPath(), server_->uri(), 20), "first request");
    }

    void expectAnswer(const FcgiReply& reply, const std::string& what) const {
        EXPECT_EQ(server_->checkAnswer(reply), "") << what << "\n" << server_->log();
    }

    // The answer to a POST: the page programs' pages are read, not posted
    // to, so they refuse it whole with the 405 (after reading the body to its
    // end); the counter answers as to a GET.
    void expectPostAnswer(const FcgiReply& reply, const std::string& what) const {
        if (GetParam() == Program::kCounter) return expectAnswer(reply, what);
        ASSERT_TRUE(reply.complete) << what << ": " << reply.error;
        const testing::Response r = testing::splitResponse(reply.out);
        EXPECT_EQ(r.head.rfind("Status: 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n", 0), 0u)
            << what << "\n"
            << r.head;
        EXPECT_NE(r.head.find("Content-Length: " + std::to_string(r.body.size()) + "\r\n"),
                  std::string::npos)
            << what << "\n"
            << r.head;
    }

    // The parameters of a POST of `bytes` to the program's page.
    Params postParams(size_t bytes) const {
        Params params = getParams(server_->uri());
        params[1].second = "POST";
        params.push_back({"CONTENT_LENGTH", std::to_string(bytes)});
        params.push_back({"CONTENT_TYPE", "application/x-www-form-urlencoded"});
        return params;
    }

    std::unique_ptr<ProgramServer> server_;
};

// libfcgi's lingering close waits up to 2 s for the client to close after
// the answer; a worker that waited would answer the second client late.
TEST_P(FinishTest, ConnectionKeptOpenByTheClientDoesNotHoldTheWorker) {
    std::string error;
    int held = fcgiSend(server_->socketPath(), getParams(server_->uri()), "", 0, &error);
    ASSERT_GE(held, 0) << error;
    expectAnswer(fcgiRead(held, 10), "held connection");

    double start = monotonicSeconds();
    expectAnswer(fcgiRequest(server_->socketPath(), server_->uri(), 10), "second client");
    EXPECT_LT(monotonicSeconds() - start, 1.0) << "the worker waited for the first client to close";

    // The worker closed its end: the held connection reads its end at once.
    struct pollfd p = {held, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    char byte;
    EXPECT_EQ(read(held, &byte, 1), 0);
    close(held);
}

TEST_P(FinishTest, RequestBodyIsReadToItsEndAndTheAnswerComesWhole) {
    struct Case {
        size_t bytes;
        size_t chunk;
    };
    const Case cases[] = {{1, 1}, {700, 64}, {70000, 65535}, {300000, 8000}};
    for (const Case& c : cases) {
        std::string error;
        int fd = fcgiSend(server_->socketPath(), postParams(c.bytes), std::string(c.bytes, 'x'),
                          c.chunk, &error, 20);
        ASSERT_GE(fd, 0) << error;
        const std::string what = std::to_string(c.bytes) + " bytes of body";
        expectPostAnswer(fcgiRead(fd, 10), what);
        close(fd);
        expectAnswer(fcgiRequest(server_->socketPath(), server_->uri(), 10), "after " + what);
    }
    EXPECT_EQ(countOf(server_->log(), "dropped a connection"), 0) << server_->log();
}

TEST_P(FinishTest, ClientsGoingAwayLeaveTheWorkerServing) {
    // Gone right after sending, gone before the end of the body, gone after
    // reading half a record of the answer.
    for (int round = 0; round < 3; ++round) {
        std::string error;
        int fd = fcgiSend(server_->socketPath(), getParams(server_->uri()), "", 0, &error);
        ASSERT_GE(fd, 0) << error;
        close(fd);

        fd = fcgiSend(server_->socketPath(), postParams(100000), std::string(1000, 'y'), 500,
                      &error);
        ASSERT_GE(fd, 0) << error;
        close(fd);  // the empty record came, but 99,000 announced bytes did not

        fd = fcgiSend(server_->socketPath(), getParams(server_->uri()), "", 0, &error);
        ASSERT_GE(fd, 0) << error;
        char some[12];
        struct pollfd p = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        EXPECT_GT(read(fd, some, sizeof some), 0);
        close(fd);

        expectAnswer(fcgiRequest(server_->socketPath(), server_->uri(), 10),
                     "round " + std::to_string(round));
    }
    EXPECT_TRUE(server_->running());
}

// Each peer holds the only worker until the limit drops it: the next
// client, already waiting, is answered then. The log line tells the
// runtime's limit from libfcgi's own two seconds for a silent Unix peer.
TEST_P(FinishTest, PeerThatNeverEndsItsInputIsDroppedWithinTheLimit) {
    const std::string request = requestRecords(getParams(server_->uri()), "", 0);
    const std::string body(kMaxInputBytes + 100000, 'z');
    const std::string tooLong =
        "dropped a connection: more than " + std::to_string(kMaxInputBytes) + " bytes of input";
    const struct Case {
        const char* what;
        std::string sent;
        std::string logged;
    } cases[] = {
        {"connects and sends nothing", "", "dropped a connection: no request within 1 s"},
        {"sends the begin record and half the parameters", request.substr(0, 8 + 8 + 40),
         "dropped a connection: no request within 1 s"},
        {"never ends its standard input", request.substr(0, request.size() - 8),
         "dropped a connection: its input did not end within 1 s"},
        {"sends more input than a request can have",
         requestRecords(postParams(body.size()), body, 65535), tooLong},
    };
    for (const Case& c : cases) {
        const int before = countOf(server_->log(), c.logged);
        std::string error;
        int peer = connectUnix(server_->socketPath(), &error);
        ASSERT_GE(peer, 0) << error;
        // A peer that sends more than the worker reads is cut off: its
        // send may fail, which is what it deserves.
        if (!c.sent.empty()) (void)sendBytes(peer, c.sent, kPatience);

        expectAnswer(fcgiRequest(server_->socketPath(), server_->uri(), kPatience),
                     std::string("the client after a peer that ") + c.what);
        EXPECT_TRUE(closedWithin(peer, kPatience)) << c.what << ": still open";
        close(peer);
        EXPECT_EQ(countOf(server_->log(), c.logged), before + 1) << c.what << "\n"
                                                                 << server_->log();
    }
    EXPECT_TRUE(server_->running());
}

// A limit of 0 would stop the timer altogether, and a typo must not pass
// for the default: like any setting out of its range, it stops the start
// with a line naming it.
TEST(InputLimit, SettingOutOfRangeStopsTheStart) {
    for (const char* text : {"0", "301", "5x"}) {
        SCOPED_TRACE(text);
        ProgramServer server(Program::kGenRating, {{"RATING_INPUT_SECONDS", text}});
        ASSERT_GT(server.pid(), 0);
        EXPECT_TRUE(testing::waitFor([&] { return !server.running(); }, 10));
        EXPECT_NE(server.log().find(std::string("RATING_INPUT_SECONDS must be a whole number from "
                                                "1 to 300, not ") +
                                    text),
                  std::string::npos)
            << server.log();
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, FinishTest,
                         ::testing::Values(Program::kGenRating, Program::kRatingSite,
                                           Program::kCounter),
                         programTestName);

}  // namespace
}  // namespace gr::stress
