// gen_rating as a plain CGI program: one request per run, answered against
// the fixture home, byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tests/processes.h"
#include "tests/response_checks.h"
#include "tests/service_home.h"

namespace gr::testing {
namespace {

constexpr int k404 = -1;

struct RouteCase {
    std::string uri;  // "-" : no REQUEST_URI at all
    int category;     // k404: the 404 response
    int period = 0;
    int sort = 0;
    int page = 1;
};

const char* uriOf(const RouteCase& c) {
    return c.uri == "-" ? nullptr : c.uri.c_str();
}

// Every request of the routing table, and the decisions on negative pages,
// unknown and over-long numbers.
std::vector<RouteCase> routeCases() {
    return {
        {"/Rating_plain/All/Week/Hits/2.html", kAll, 1, 1, 2},
        {"/Rating_plain", kAll},
        {"/Rating_plain/", kAll},
        {"/Rating_plain/index.html", kAll},
        {"/", k404},
        {"/index.html", k404},
        {"//Rating_plain///All//Today/Hosts/1.html?from=x#top", kAll},
        {"/Rating_plain/All/Today/Hosts/0.html", kAll},
        {"/Rating_plain/All/Today/Hosts/abc.html", kAll},
        {"/Rating_plain/All/Today/Hosts/.html", kAll},
        {"/Rating_plain/All/Today/Hosts/99999.html", kAll, 0, 0, 2},
        {"/rating_plain/All/Today/Hosts/1.html", k404},
        {"/Rating_plain/All/today/Hosts/1.html", k404},
        {"/Rating_plain/All/Yesterday/Hosts/1.html", k404},
        {"/Rating_plain/All/Today/hosts/1.html", k404},
        {"/Rating_plain/BK-12-3/Today/Hosts/1.html", kBk},
        {"/Rating_plain/BK-1000000/Today/Hosts/1.html", k404},
        {"/Rating_plain/reserved/Week", k404},
        {"/Rating_plain/All'/Week", kAll},
        {"/Rating_plain/All/Today/Hosts/1.html/extra", kAll},
        {"-", k404},
        {"/Rating_plain/BK-sport/Average/ABC/2.html", kAll, 3, 2, 2},
        {"/Rating_plain/news-sport/Month/Hits", kNewsSport, 2, 1},
        {"/Rating_plain/News-sport", k404},
        {"/Rating_plain/nosuch", k404},
        {"/Rating_plain/" + longNick() + "xyz/Week", kLongNick, 1},
        {"/Rating_plain/partner/Week", kPartner, 1},
        {"/Rating_plain/BK-50000/Average/Hits/1.html", kPartner, 3, 1},
        {"/Rating_plain/All/Today/Hosts/-1.html", kAll},
        {"/Rating_plain/All/Month/ABC/99999999999.html", kAll, 2, 2, 2},
        {"/Rating_plain/BK-/Week", kAll, 1},
        {"/Rating_plain/BK-99/Today/Hosts/1.html", k404},
        {"/Rating_plain/BK-4294967308", k404},  // 2^32 + 12 must not wrap to 12
        {"/Rating_plain/BK--5", k404},
    };
}

TEST(CgiRun, EveryRouteGetsItsPageOrThe404) {
    ServiceHome h;
    for (const RouteCase& c : routeCases()) {
        size_t logBefore = h.log().size();
        RunResult run = runCgi(requestEnv(h.home(), uriOf(c)));
        ASSERT_FALSE(run.timedOut) << c.uri;
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << c.uri;
        std::string logged = h.log().substr(logBefore);
        if (c.category == k404) {
            EXPECT_EQ(run.out, notFoundResponse(errorPage())) << c.uri;
            std::string received = c.uri == "-" ? "(null)" : c.uri;
            EXPECT_EQ(countOf(logged, "] cannot generate file " + received + "\n"), 1)
                << c.uri << "\n"
                << logged;
        } else {
            std::string body = ServiceHome::expectedPage(c.category, c.period, c.sort, c.page);
            EXPECT_EQ(checkPageResponse(run.out, body), "") << c.uri;
            EXPECT_EQ(countOf(logged, "cannot generate file"), 0) << c.uri << "\n" << logged;
        }
    }
}

TEST(CgiRun, DatesComeFromOneReadingOfTheClock) {
    ServiceHome h;
    time_t before = time(nullptr);
    RunResult run = runCgi(requestEnv(h.home(), "/Rating_plain/news"));
    time_t after = time(nullptr);
    time_t modified = 0;
    ASSERT_EQ(checkPageResponse(run.out, ServiceHome::expectedPage(kNews, 0, 0, 1), &modified), "");
    EXPECT_GE(modified, before - 5);
    EXPECT_LE(modified, after - 5);
}

TEST(CgiRun, MissingErrorPageGivesTheBuiltInText) {
    ServiceHome h;
    ASSERT_EQ(unlink(h.file(".www/data/404.html").c_str()), 0);
    RunResult run = runCgi(requestEnv(h.home(), "/nothing"));
    EXPECT_EQ(run.out, notFoundResponse(kBuiltInErrorBody));
    EXPECT_EQ(std::string(kBuiltInErrorBody).size(), 91u);
}

TEST(CgiRun, WithoutSiteRecordsPagesHaveNoRows) {
    ServiceHome h;
    ASSERT_EQ(unlink(h.ratingFile("pages").c_str()), 0);
    RunResult run = runCgi(requestEnv(h.home(), "/Rating_plain/news"));
    EXPECT_EQ(checkPageResponse(run.out, "<plain></plain>\n"), "");
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
}

TEST(CgiRun, FailedStartUpExitsWithOneAndSaysWhy) {
    ServiceHome h;
    ASSERT_EQ(unlink(h.file("conf/categories").c_str()), 0);
    RunResult run = runCgi(requestEnv(h.home(), "/Rating_plain"));
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1);
    EXPECT_NE(h.log().find("] cannot load categories\n"), std::string::npos) << h.log();
}

// Writes the four bytes of a site count into the pipe standing for a
// ranking file. The reader then finds the "file" too short for its count.
void feedCount(int fd) {
    int32_t n = 1;
    ASSERT_EQ(write(fd, &n, sizeof n), static_cast<ssize_t>(sizeof n));
}

TEST(CgiRun, StopDuringTheRequestLetsTheResponseOut) {
    ServiceHome h;
    // A pipe in place of the ranking file holds the request in its read
    // until the test feeds it; keeping a writer open means the open itself
    // never blocks.
    std::string fifo = h.ratingFile("category-77");
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    int writer = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);

    Child child = startChild(genRatingPath(), nullptr, requestEnv(h.home(), "/Rating_plain/slow"));
    // The site load reads every category's count first: let it through.
    ASSERT_TRUE(waitFor([&] { return holdsOpen(child.pid, fifo); }, 10));
    feedCount(writer);
    ASSERT_TRUE(waitFor([&] { return countOf(h.log(), "cannot read " + fifo) == 1; }, 10));
    // Now the request itself waits in the ranking file.
    ASSERT_TRUE(waitFor([&] { return holdsOpen(child.pid, fifo); }, 10));
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    ASSERT_TRUE(waitFor([&] { return countOf(h.log(), "shutting down on signal 15 (") == 1; }, 10));
    siginfo_t ended = {};  // looked at without reaping, so finishChild still can
    waitid(P_PID, child.pid, &ended, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_EQ(ended.si_pid, 0) << "ended before its response";
    feedCount(writer);
    RunResult run = finishChild(child, 10);
    close(writer);
    EXPECT_EQ(run.out, notFoundResponse(errorPage()));
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == SIGTERM) << run.status;
}

}  // namespace
}  // namespace gr::testing
