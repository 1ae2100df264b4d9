// The command line of the three programs of the worker runtime: --help and
// --version print and exit 0 before anything else happens (no log, nothing
// in the home, no hit queue or counters segment), an unknown argument gets
// the usage line on standard error and exit status 2, and the words of a
// CGI request's query are not taken for options.
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/response_checks.h"
#include "tests/stress/program_server.h"
#include "tests/support/processes.h"
#include "tests/support/scratch.h"
#include "tests/support/service_home.h"

namespace gr::stress {
namespace {

std::string programPath(Program program) {
    const char* dir = getenv("GR_BIN_DIR");
    return std::string(dir ? dir : "") + "/" + programName(program);
}

// True when nothing of `path` (a directory) but itself exists.
bool emptyDir(const std::string& path) {
    const char* const args[] = {path.c_str(), "-mindepth", "1", nullptr};
    testing::RunResult ls =
        testing::finishChild(testing::startChild("/usr/bin/find", args, {}), 10);
    return ls.status == 0 && ls.out.empty();
}

bool anyQueueObject(const HitsSettings& s) {
    return semget(s.semKey, 0, 0) >= 0 || shmget(s.queueKey, 0, 0) >= 0 ||
           shmget(s.countersKey, 0, 0) >= 0;
}

class CommandLineTest : public ::testing::TestWithParam<Program> {};

TEST_P(CommandLineTest, HelpAndVersionPrintAndTouchNothing) {
    const std::string name = programName(GetParam());
    const struct Case {
        const char* argument;
        int status;
        std::string out;  // what standard output begins with, "": it stays empty
        std::string err;  // the same of standard error
    } cases[] = {
        {"--version", 0, name + " " + GR_VERSION + "\n", ""},
        {"--help", 0, "usage: " + name + " [--help | --version]\n", ""},
        {"--verbose", 2, "", "usage: " + name + " [--help | --version]\n"},
    };
    for (const Case& c : cases) {
        testing::ScratchDir home;
        const HitsSettings queue = privateQueue(60, home.file("stat"));
        removeQueue(queue);
        testing::Environment env = queueEnvironment(queue);
        env["RATING_HOME"] = home.path();
        env["HOME"] = home.path();
        testing::ScratchDir scratch;
        const char* const args[] = {c.argument, nullptr};
        testing::RunResult run = testing::finishChild(
            testing::startChild(programPath(GetParam()), args, env, -1, scratch.file("err")), 20);
        const std::string err = testing::slurp(scratch.file("err"));
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == c.status)
            << c.argument << ": status " << run.status << "\n"
            << err;
        // Empty expected: nothing at all; else the text begins so.
        EXPECT_EQ(c.out.empty() ? run.out : run.out.substr(0, c.out.size()), c.out) << c.argument;
        EXPECT_EQ(c.err.empty() ? err : err.substr(0, c.err.size()), c.err) << c.argument;
        EXPECT_TRUE(emptyDir(home.path())) << c.argument << ": the home was written";
        EXPECT_FALSE(anyQueueObject(queue)) << c.argument << ": a queue object was created";
        removeQueue(queue);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, CommandLineTest,
                         ::testing::Values(Program::kGenRating, Program::kRatingSite,
                                           Program::kCounter),
                         programTestName);

// A web server passes the words of a query without "=" to a CGI program as
// arguments; gen_rating still answers the request.
TEST(CommandLine, WordsOfACgiQueryAreNoOptions) {
    testing::ServiceHome home;
    testing::Environment env = testing::requestEnv(home.home(), "/Rating_plain/news?--help");
    env["QUERY_STRING"] = "--help";
    const char* const args[] = {"--help", nullptr};
    testing::RunResult run =
        testing::finishChild(testing::startChild(programPath(Program::kGenRating), args, env), 20);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_EQ(run.out.rfind("Status: ", 0), 0u) << run.out.substr(0, 200);
}

}  // namespace
}  // namespace gr::stress
