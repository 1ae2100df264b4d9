// gen_rating as a FastCGI server: one long-lived process on a Unix socket,
// asked through cgi-fcgi, moving to a new generation before the first
// answer after a publish,
// keeping its first 404 body, reporting signals and stopping on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/response_checks.h"
#include "tests/route_cases.h"
#include "tests/support/processes.h"
#include "tests/support/service_home.h"

namespace gr::testing {
namespace {

class FastCgiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<FastCgiServer>(home_.home(), sockets_.path());
        ASSERT_GT(server_->pid(), 0);
        // The first answer proves start-up and the site load are done.
        expectPage("/Rating_plain/news", kNews, 0, 0, 1);
    }

    void expectPage(const char* uri, int category, int period, int sort, int page,
                    int generation = 1) {
        RunResult run = server_->request(uri);
        ASSERT_FALSE(run.timedOut) << uri;
        EXPECT_EQ(checkPageResponse(
                      run.out, ServiceHome::expectedPage(category, period, sort, page, generation)),
                  "")
            << uri;
    }

    // Publishes once the worker is idle, between two requests.
    void publishWhenIdle(int generation, time_t stamp) {
        ASSERT_TRUE(waitUntilIdle(server_->pid()));
        home_.publish(generation, stamp);
    }

    void expectNotFound(const char* uri, const std::string& body) {
        RunResult run = server_->request(uri);
        ASSERT_FALSE(run.timedOut) << uri;
        EXPECT_EQ(run.out, notFoundResponse(body)) << uri;
    }

    ServiceHome home_;
    ScratchDir sockets_;
    std::unique_ptr<FastCgiServer> server_;
};

TEST_F(FastCgiTest, OneProcessAnswersEveryRouteAgainAndAgain) {
    const std::vector<RouteCase> cases = routeCases();
    const int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        for (const RouteCase& c : cases) {
            size_t logBefore = home_.log().size();
            RunResult run = server_->request(uriOf(c));
            ASSERT_FALSE(run.timedOut) << c.uri;
            EXPECT_EQ(checkRoute(c, run.out, home_.log().substr(logBefore)), "")
                << "round " << round << ": " << c.uri;
        }
    }
    EXPECT_TRUE(server_->running());
    std::string log = home_.log();
    EXPECT_EQ(countOf(log, "preloading 200 sites"), 1) << log;
    EXPECT_EQ(countOf(log, "cannot generate file /index.html\n"), kRounds);
}

TEST_F(FastCgiTest, PublishIsLoadedOnceBeforeTheNextAnswer) {
    publishWhenIdle(2, home_.stampTime() + 10);
    // The check before the request loads the new records: the first answer
    // after the publish is the new build's.
    expectPage("/Rating_plain/All/Week", kAll, 1, 0, 1, 2);
    expectPage("/Rating_plain/All/Week", kAll, 1, 0, 1, 2);
    for (int i = 0; i < 5; ++i) expectPage("/Rating_plain/news-sport", kNewsSport, 0, 0, 1, 2);
    EXPECT_EQ(countOf(home_.log(), "preloading 200 sites"), 2) << home_.log();

    // A stamp that moves back counts as a change too; one that is removed
    // does not.
    publishWhenIdle(3, home_.stampTime() - 5);
    expectPage("/Rating_plain/news", kNews, 0, 0, 1, 3);
    expectPage("/Rating_plain/news", kNews, 0, 0, 1, 3);
    for (const char* period : {"Today", "Week", "Month", "Average"})
        ASSERT_EQ(unlink(home_.ratingFile(std::string("hits-") + period).c_str()), 0);
    expectPage("/Rating_plain/news", kNews, 0, 0, 1, 3);
    expectPage("/Rating_plain/news", kNews, 0, 0, 1, 3);
    EXPECT_EQ(countOf(home_.log(), "preloading 200 sites"), 3) << home_.log();
}

TEST_F(FastCgiTest, FailedReloadKeepsThePreviousGeneration) {
    publishWhenIdle(2, home_.stampTime() + 10);
    expectPage("/Rating_plain/news", kNews, 0, 0, 1, 2);

    // A pages file cut short, then one that is gone: each is tried once,
    // before the next answer, and the loaded records stay in service.
    const std::string pages = home_.ratingFile("pages");
    publishWhenIdle(3, home_.stampTime() + 10);
    struct stat st;
    ASSERT_EQ(stat(pages.c_str(), &st), 0);
    ASSERT_EQ(truncate(pages.c_str(), st.st_size / 2), 0);
    for (int i = 0; i < 3; ++i) expectPage("/Rating_plain/news", kNews, 0, 0, 1, 2);
    ASSERT_EQ(unlink(pages.c_str()), 0);
    ASSERT_TRUE(waitUntilIdle(server_->pid()));
    home_.moveStamps(home_.stampTime() + 10);
    for (int i = 0; i < 3; ++i) expectPage("/Rating_plain/All/Week/Hits/2.html", kAll, 1, 1, 2, 2);

    std::string log = home_.log();
    EXPECT_EQ(countOf(log, "preloading 200 sites"), 3) << log;
    EXPECT_EQ(countOf(log, " of its 200 sites\n"), 1) << log;
    EXPECT_EQ(countOf(log, "] cannot open " + pages), 1) << log;
}

TEST_F(FastCgiTest, ErrorBodyOfTheFirst404IsKept) {
    expectNotFound("/first", errorPage());
    ASSERT_EQ(unlink(home_.file(".www/data/404.html").c_str()), 0);
    expectNotFound("/second", errorPage());
    expectNotFound("/third", errorPage());
}

TEST_F(FastCgiTest, ErrorPageMissingAtTheFirst404IsNotReadAgain) {
    const std::string file = home_.file(".www/data/404.html");
    ASSERT_EQ(unlink(file.c_str()), 0);
    expectNotFound("/first", kBuiltInErrorBody);
    home_.write(".www/data/404.html", errorPage());
    expectNotFound("/second", kBuiltInErrorBody);
}

TEST_F(FastCgiTest, ReportedSignalsAreLoggedAndServingGoesOn) {
    const std::string pid = std::to_string(server_->pid());
    for (int s : {SIGUSR1, SIGHUP, SIGUSR2, SIGPIPE}) {
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(kill(server_->pid(), s), 0);
            expectPage("/Rating_plain/All/Month/Hits/2.html", kAll, 2, 1, 2);
        }
        const std::string line = pid + " received signal " + std::to_string(s) + " (";
        EXPECT_TRUE(waitFor([&] { return countOf(home_.log(), line) == 3; }, 10)) << s << "\n"
                                                                                  << home_.log();
    }
    // Between requests the process waits in the accept of the loop.
    EXPECT_NE(home_.log().find(pid + " received signal 10 (" + std::string(GR_SERVICE_LOOP_FILE)),
              std::string::npos)
        << home_.log();
    // SIGHUP in particular reloads nothing.
    EXPECT_EQ(countOf(home_.log(), "preloading 200 sites"), 1);
    EXPECT_TRUE(server_->running());
}

TEST_F(FastCgiTest, SigtermWhileWaitingEndsWithFifteen) {
    ASSERT_EQ(kill(server_->pid(), SIGTERM), 0);
    int status = server_->waitExit(10);
    ASSERT_NE(status, -1) << "still running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 15) << status;
    EXPECT_EQ(countOf(home_.log(), "] shutting down on signal 15 ("), 1) << home_.log();
}

TEST_F(FastCgiTest, SigtermDuringARequestLetsItsResponseOut) {
    // A pipe in place of the ranking file holds the request in its read
    // until the test feeds it.
    std::string fifo = home_.ratingFile("category-77");
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    int writer = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    Child asking = server_->startRequest("/Rating_plain/slow");
    ASSERT_TRUE(waitFor([&] { return holdsOpen(server_->pid(), fifo); }, 10));
    ASSERT_EQ(kill(server_->pid(), SIGTERM), 0);
    ASSERT_TRUE(
        waitFor([&] { return countOf(home_.log(), "shutting down on signal 15") == 1; }, 10));
    EXPECT_TRUE(server_->running()) << "ended before its response";
    int32_t n = 1;
    ASSERT_EQ(write(writer, &n, sizeof n), static_cast<ssize_t>(sizeof n));
    RunResult run = finishChild(asking, 10);
    close(writer);
    EXPECT_EQ(run.out, notFoundResponse(errorPage()));
    int status = server_->waitExit(10);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 15) << status;
}

// The cookie is the request's own: one visitor's choice never reaches the
// next visitor served by the same process.
TEST(FastCgiBanners, CookieCountsForItsOwnRequestOnly) {
    ServiceHome home;
    home.addBanners();
    ScratchDir sockets;
    FastCgiServer server(home.home(), sockets.path());
    ASSERT_GT(server.pid(), 0);
    for (bool noAdvert : {false, true, false, true, true, false}) {
        Environment cookie;
        if (noAdvert) cookie["HTTP_COOKIE"] = "noadvert=1";
        RunResult run = server.request("/Rating_plain/news-sport/Month/Hits", 20, cookie);
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(
            checkPageResponse(run.out, ServiceHome::bannerPage(kNewsSport, 2, 1, 1, noAdvert)), "")
            << noAdvert;
    }
}

// With images/ in the home, workers share one image of the site records:
// the first loads the pages file and writes it, the next maps it, and after
// a publish the one that loads writes the new image for the other.
TEST(FastCgiSharedImage, WorkersShareOneImageAndFollowAPublish) {
    ServiceHome home;
    ASSERT_EQ(mkdir((home.home() + "/images").c_str(), 0750), 0);
    ScratchDir socketsA, socketsB;
    auto expectNews = [&](FastCgiServer& server, int generation, const char* who) {
        RunResult run = server.request("/Rating_plain/news");
        ASSERT_FALSE(run.timedOut) << who;
        EXPECT_EQ(checkPageResponse(run.out, ServiceHome::expectedPage(kNews, 0, 0, 1, generation)),
                  "")
            << who << ", generation " << generation;
    };
    FastCgiServer first(home.home(), socketsA.path());
    ASSERT_GT(first.pid(), 0);
    expectNews(first, 1, "first");
    FastCgiServer second(home.home(), socketsB.path());
    ASSERT_GT(second.pid(), 0);
    expectNews(second, 1, "second");
    std::string log = home.log();
    EXPECT_EQ(countOf(log, "preloading 200 sites"), 1) << log;
    EXPECT_EQ(countOf(log, "mapped 200 sites from "), 2) << log;  // the writer maps it too

    ASSERT_TRUE(waitUntilIdle(first.pid()));
    ASSERT_TRUE(waitUntilIdle(second.pid()));
    home.publish(2, home.stampTime() + 10);
    expectNews(first, 2, "first, the answer after the publish");
    expectNews(first, 2, "first");
    expectNews(second, 2, "second, the answer after the publish");
    expectNews(second, 2, "second");
    log = home.log();
    EXPECT_EQ(countOf(log, "preloading 200 sites"), 2) << log;
    EXPECT_EQ(countOf(log, "mapped 200 sites from "), 4) << log;
}

}  // namespace
}  // namespace gr::testing
