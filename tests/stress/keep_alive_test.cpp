// Kept FastCGI connections and starving: a worker that keeps a connection
// for the web server's next request (FCGI_KEEP_CONN) waits on that
// connection alone. With fewer kept connections than workers, every new
// connection still finds a free worker: a burst of 100 is answered while
// every kept connection sits idle. With as many kept connections as workers,
// a new connection waits until one is given up: the reason for the rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "tests/stress/fcgi_client.h"
#include "tests/stress/program_server.h"

namespace gr::stress {
namespace {

constexpr int kWorkers = 3;
constexpr int kBurst = 100;

class KeptConnections : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!counterRulesInstalled())
            GTEST_SKIP() << "the counter needs /usr/share/uap-core/regexes.yaml (uap-core)";
        server_ =
            std::make_unique<ProgramServer>(Program::kCounter, testing::Environment{}, kWorkers);
        ASSERT_GT(server_->pid(), 0);
        // Answers prove start-up is done; a worker still starting takes
        // its first connection when it is ready.
        for (int i = 0; i < kWorkers; i++)
            ASSERT_EQ(server_->checkAnswer(fcgiRequest(server_->socketPath(), server_->uri(), 20)),
                      "")
                << server_->log();
    }
    void TearDown() override {
        for (int fd : kept_) close(fd);
    }

    // Opens `count` connections that ask to be kept, each answered once and
    // then left idle, each thus holding a worker.
    void keepIdle(int count) {
        for (int i = 0; i < count; i++) {
            std::string error;
            int fd = connectUnix(server_->socketPath(), &error);
            ASSERT_GE(fd, 0) << error;
            kept_.push_back(fd);
            ASSERT_TRUE(sendBytes(fd, requestRecords(getParams(server_->uri()), "", 0, true), 5));
            FcgiReply reply = fcgiRead(fd, 5);
            ASSERT_EQ(server_->checkAnswer(reply), "") << reply.error;
        }
    }

    std::unique_ptr<ProgramServer> server_;
    std::vector<int> kept_;
};

TEST_F(KeptConnections, FewerKeptThanWorkersLeaveABurstOfNewConnectionsAnswered) {
    keepIdle(kWorkers - 1);
    // The burst: all 100 requests sent, then each answer awaited; the wait
    // for each is counted from the moment its request went out.
    std::vector<int> fds;
    std::vector<double> sentAt;
    for (int i = 0; i < kBurst; i++) {
        std::string error;
        int fd = connectUnix(server_->socketPath(), &error);
        ASSERT_GE(fd, 0) << error;
        fds.push_back(fd);
        ASSERT_TRUE(sendBytes(fd, requestRecords(getParams(server_->uri()), "", 0), 5));
        sentAt.push_back(monotonicSeconds());
    }
    int late = 0;
    for (int i = 0; i < kBurst; i++) {
        double left = sentAt[i] + 1.0 - monotonicSeconds();
        FcgiReply reply = fcgiRead(fds[i], left > 0 ? left : 0.001);
        if (server_->checkAnswer(reply) != "") late++;
        close(fds[i]);
    }
    EXPECT_EQ(late, 0) << "of " << kBurst << " new connections, not answered within 1 s";
    // The kept connections still carry their next requests.
    for (int fd : kept_) {
        ASSERT_TRUE(sendBytes(fd, requestRecords(getParams(server_->uri()), "", 0, true), 5));
        EXPECT_EQ(server_->checkAnswer(fcgiRead(fd, 5)), "");
    }
}

TEST_F(KeptConnections, AsManyKeptAsWorkersStarveANewConnectionUntilOneIsGivenUp) {
    keepIdle(kWorkers);
    std::string error;
    int fd = connectUnix(server_->socketPath(), &error);
    ASSERT_GE(fd, 0) << error;
    ASSERT_TRUE(sendBytes(fd, requestRecords(getParams(server_->uri()), "", 0), 5));
    FcgiReply starved = fcgiRead(fd, 1);
    EXPECT_FALSE(starved.complete);
    // A kept connection given up frees its worker, which takes the new one.
    close(kept_.back());
    kept_.pop_back();
    EXPECT_EQ(server_->checkAnswer(fcgiRead(fd, 5)), "");
    close(fd);
}

}  // namespace
}  // namespace gr::stress
