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

#include "tests/response_checks.h"
#include "tests/route_cases.h"
#include "tests/support/processes.h"
#include "tests/support/service_home.h"

namespace gr::testing {
namespace {

TEST(CgiRun, EveryRouteGetsItsPageOrThe404) {
    ServiceHome h;
    for (const RouteCase& c : routeCases()) {
        size_t logBefore = h.log().size();
        RunResult run = runCgi(requestEnv(h.home(), uriOf(c)));
        ASSERT_FALSE(run.timedOut) << c.uri;
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << c.uri;
        EXPECT_EQ(checkRoute(c, run.out, h.log().substr(logBefore)), "") << c.uri;
    }
}

TEST(CgiRun, LoggedPathNeverForgesALine) {
    ServiceHome h;
    struct {
        const char* uri;
        const char* logged;
    } cases[] = {
        {"/x\n[30/Dec/2026:00:00:00] forged", "/x\\x0A[30/Dec/2026:00:00:00] forged"},
        {"/\x1b[2J\r\t\x7f", "/\\x1B[2J\\x0D\\x09\\x7F"},
        {"/a\\x0Ab", "/a\\x5Cx0Ab"},
        {"/\xc1\xc2 plain", "/\xc1\xc2 plain"},
    };
    for (const auto& c : cases) {
        size_t logBefore = h.log().size();
        RunResult run = runCgi(requestEnv(h.home(), c.uri));
        EXPECT_EQ(run.out, notFoundResponse(errorPage())) << c.logged;
        // The 404 line is the last line of the log, and it is one line.
        std::string logged = h.log().substr(logBefore);
        size_t at = logged.find("] cannot generate file ");
        ASSERT_NE(at, std::string::npos) << logged;
        EXPECT_EQ(logged.substr(at), std::string("] cannot generate file ") + c.logged + "\n");
    }
}

TEST(CgiRun, BannersUnlessTheVisitorSwitchedThemOff) {
    ServiceHome h;
    h.addBanners();
    struct {
        const char* cookie;  // null: no HTTP_COOKIE
        bool noAdvert;
    } cases[] = {{nullptr, false},
                 {"session=7", false},
                 {"noadvert=", true},
                 {"session=7; noadvert=0", true}};
    for (const auto& c : cases) {
        Environment env = requestEnv(h.home(), "/Rating_plain/news/Week");
        if (c.cookie) env["HTTP_COOKIE"] = c.cookie;
        RunResult run = runCgi(env);
        EXPECT_EQ(checkPageResponse(run.out, ServiceHome::bannerPage(kNews, 1, 0, 1, c.noAdvert)),
                  "")
            << (c.cookie ? c.cookie : "no cookie");
    }
}

// Last-Modified is the build's publish time (its stamps), the page is cached
// until the next build is due, a conditional GET for a copy not older than
// the build gets a bare 304, and a method a rating page does not take gets
// the 405 with the methods it does.
TEST(CgiRun, HeadersFollowTheBuild) {
    const time_t published = time(nullptr) - 100;
    ServiceHome h(published);
    const std::string body = ServiceHome::expectedPage(kNews, 0, 0, 1);
    RunResult run = runCgi(requestEnv(h.home(), "/Rating_plain/news"));
    time_t modified = 0;
    ASSERT_EQ(checkPageResponse(run.out, body, &modified), "");
    EXPECT_EQ(modified, published);
    EXPECT_NE(run.out.find("Expires: " + httpDate(published + 300)), std::string::npos)
        << run.out.substr(0, 300);

    struct Case {
        const char* method;
        std::string since;  // If-Modified-Since, or empty
        const char* head;   // the answer's first lines
        bool body;
    } cases[] = {
        {"GET", httpDate(published), "Status: 304 Not Modified\r\nLast-Modified: ", false},
        {"GET", httpDate(published + 50), "Status: 304 Not Modified\r\n", false},
        {"GET", httpDate(published - 1), "Status: 200 OK\r\n", true},
        {"GET", "yesterday", "Status: 200 OK\r\n", true},
        {"HEAD", "", "Status: 200 OK\r\n", true},
        {"DELETE", "", "Status: 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n", true},
        {"POST", "", "Status: 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n", true},
    };
    for (const Case& c : cases) {
        Environment env = requestEnv(h.home(), "/Rating_plain/news");
        env["REQUEST_METHOD"] = c.method;
        if (!c.since.empty()) env["HTTP_IF_MODIFIED_SINCE"] = c.since;
        const RunResult r = runCgi(env);
        const std::string what = std::string(c.method) + " " + c.since;
        EXPECT_EQ(r.out.rfind(c.head, 0), 0u) << what << "\n" << r.out.substr(0, 300);
        const size_t end = r.out.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << what;
        EXPECT_EQ(end + 4 < r.out.size(), c.body) << what;
        if (!c.body) {
            EXPECT_NE(r.out.find("Cache-Control: private, max-age="), std::string::npos) << what;
        }
    }
}

// A local user who links logs/gen_rating.log to a file of the workers'
// account must not make every request append a visitor's path to it: the
// program refuses the link with one line on standard error, logs there
// instead, and still answers.
TEST(CgiRun, LogThatIsALinkIsRefusedAndTheRequestStillAnswered) {
    ServiceHome h;
    std::string victim = h.file("victim"), log = h.file("logs/gen_rating.log");
    {
        FILE* f = fopen(victim.c_str(), "w");
        fputs("precious\n", f);
        fclose(f);
    }
    unlink(log.c_str());
    ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
    std::string err = h.file("stderr.txt");
    const char* uri = "/x;touch${IFS}owned;#";
    Child child = startChild(genRatingPath(), nullptr, requestEnv(h.home(), uri), -1, err);
    RunResult run = finishChild(child, 20);
    EXPECT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(run.out.substr(0, 13), "Status: 404 N") << run.out.substr(0, 200);
    EXPECT_EQ(slurp(victim), "precious\n");
    std::string said = slurp(err);
    EXPECT_NE(said.find("refusing log " + log + ": a symbolic link\n"), std::string::npos) << said;
    EXPECT_NE(said.find(std::string("cannot generate file ") + uri), std::string::npos) << said;
}

TEST(CgiRun, MissingErrorPageGivesTheBuiltInText) {
    ServiceHome h;
    ASSERT_EQ(unlink(h.file(".www/data/404.html").c_str()), 0);
    RunResult run = runCgi(requestEnv(h.home(), "/nothing"));
    EXPECT_EQ(run.out, notFoundResponse(kBuiltInErrorBody));
    EXPECT_EQ(std::string(kBuiltInErrorBody).size(), 91u);
}

TEST(CgiRun, UnreadableRankingFileGivesThe404AfterItsCause) {
    struct {
        const char* name;
        std::string content;  // "-": no file at all
        const char* cause;
    } cases[] = {
        {"missing", "-", "cannot open "},
        {"empty", "", "cannot read "},
        {"count without blocks", std::string("\x03\0\0\0", 4), "cannot read "},
    };
    for (const auto& c : cases) {
        ServiceHome h;
        const std::string file = h.ratingFile("category-10");
        ASSERT_EQ(unlink(file.c_str()), 0);
        if (c.content != "-") h.write("stat/rating/category-10", c.content);
        size_t before = h.log().size();
        RunResult run = runCgi(requestEnv(h.home(), "/Rating_plain/news/Week"));
        EXPECT_EQ(run.out, notFoundResponse(errorPage())) << c.name;
        std::string logged = h.log().substr(before);
        // The site load at start names the file too; the request's own line
        // is the last one, and the 404 line follows it.
        size_t cause = logged.rfind("] " + std::string(c.cause) + file);
        size_t notFound = logged.find("] cannot generate file /Rating_plain/news/Week\n");
        ASSERT_NE(cause, std::string::npos) << c.name << "\n" << logged;
        ASSERT_NE(notFound, std::string::npos) << c.name << "\n" << logged;
        EXPECT_GT(notFound, cause) << c.name;
    }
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
