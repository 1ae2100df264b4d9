// How a FastCGI worker ends a request: it must neither lose a byte of the
// answer nor wait for the web server to close the connection. A client that
// keeps its connection open after the answer must not hold the worker; a
// request body, in any number of records, is read to its end and the answer
// still comes whole; clients that go away at any point leave the worker
// serving.
#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/response_checks.h"
#include "tests/stress/fcgi_client.h"
#include "tests/support/processes.h"
#include "tests/support/service_home.h"

namespace gr::stress {
namespace {

using testing::FastCgiServer;
using testing::ScratchDir;
using testing::ServiceHome;

const char kNewsUri[] = "/Rating_plain/news";

double now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

class FinishTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<FastCgiServer>(home_.home(), sockets_.path());
        ASSERT_GT(server_->pid(), 0);
        // The first answer proves start-up and the site load are done.
        expectNewsPage(fcgiRequest(server_->socketPath(), kNewsUri, 20), "first request");
    }

    static void expectNewsPage(const FcgiReply& reply, const std::string& what) {
        ASSERT_TRUE(reply.complete) << what << ": " << reply.error;
        EXPECT_EQ(testing::checkPageResponse(reply.out,
                                             ServiceHome::expectedPage(testing::kNews, 0, 0, 1, 1)),
                  "")
            << what;
    }

    ServiceHome home_;
    ScratchDir sockets_;
    std::unique_ptr<FastCgiServer> server_;
};

// libfcgi's lingering close waits up to 2 s for the client to close after
// the answer; a worker that waited would answer the second client late.
TEST_F(FinishTest, ConnectionKeptOpenByTheClientDoesNotHoldTheWorker) {
    std::string error;
    int held = fcgiSend(server_->socketPath(), getParams(kNewsUri), "", 0, &error);
    ASSERT_GE(held, 0) << error;
    expectNewsPage(fcgiRead(held, 10), "held connection");

    double start = now();
    expectNewsPage(fcgiRequest(server_->socketPath(), kNewsUri, 10), "second client");
    EXPECT_LT(now() - start, 1.0) << "the worker waited for the first client to close";

    // The worker closed its end: the held connection reads its end at once.
    struct pollfd p = {held, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    char byte;
    EXPECT_EQ(read(held, &byte, 1), 0);
    close(held);
}

TEST_F(FinishTest, RequestBodyIsReadToItsEndAndTheAnswerComesWhole) {
    struct Case {
        size_t bytes;
        size_t chunk;
    };
    const Case cases[] = {{1, 1}, {700, 64}, {70000, 65535}, {300000, 8000}};
    for (const Case& c : cases) {
        std::string body(c.bytes, 'x');
        Params params = getParams(kNewsUri);
        params[1].second = "POST";
        params.push_back({"CONTENT_LENGTH", std::to_string(c.bytes)});
        params.push_back({"CONTENT_TYPE", "application/x-www-form-urlencoded"});
        std::string error;
        int fd = fcgiSend(server_->socketPath(), params, body, c.chunk, &error, 20);
        ASSERT_GE(fd, 0) << error;
        const std::string what = std::to_string(c.bytes) + " bytes of body";
        expectNewsPage(fcgiRead(fd, 10), what);
        close(fd);
        expectNewsPage(fcgiRequest(server_->socketPath(), kNewsUri, 10), "after " + what);
    }
}

TEST_F(FinishTest, ClientsGoingAwayLeaveTheWorkerServing) {
    // Gone right after sending, gone before the end of the body, gone after
    // reading half a record of the answer.
    for (int round = 0; round < 3; ++round) {
        std::string error;
        int fd = fcgiSend(server_->socketPath(), getParams(kNewsUri), "", 0, &error);
        ASSERT_GE(fd, 0) << error;
        close(fd);

        Params params = getParams(kNewsUri);
        params[1].second = "POST";
        params.push_back({"CONTENT_LENGTH", "100000"});
        fd = fcgiSend(server_->socketPath(), params, std::string(1000, 'y'), 500, &error);
        ASSERT_GE(fd, 0) << error;
        close(fd);  // the empty record came, but 99,000 announced bytes did not

        fd = fcgiSend(server_->socketPath(), getParams(kNewsUri), "", 0, &error);
        ASSERT_GE(fd, 0) << error;
        char some[12];
        struct pollfd p = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        EXPECT_GT(read(fd, some, sizeof some), 0);
        close(fd);

        expectNewsPage(fcgiRequest(server_->socketPath(), kNewsUri, 10),
                       "round " + std::to_string(round));
    }
    EXPECT_TRUE(server_->running());
}

}  // namespace
}  // namespace gr::stress
