// The signal handlers: reported signals log one line and the process goes
// on; fatal ones end it with the signal number; a stop during a request
// waits for the end of the request.
#include "worker/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/log.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

using gr::testing::logTo;
using gr::testing::ScratchDir;
using gr::testing::slurp;

// Raises real signals against the installed handlers and checks the outcome in the log file and in
// exit statuses. Signals that let the work go on are raised in the test process itself; those that
// end it are raised in the child process of EXPECT_EXIT, whose log lines the parent reads
// afterwards from the same file. SetUp settles the log before it installs the handlers, and
// TearDown restores the default actions.
class SignalsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logTo(dir_.file("log"));
        message(1, 0, "start");  // decides the destination, as start-up's first line does
        ASSERT_EQ(installSignalHandlers(), 1);
    }
    void TearDown() override {
        // These are the signals of kSignalTable; one added there belongs here too, or its handler
        // would stay installed after the test.
        for (int s : {SIGHUP, SIGUSR1, SIGUSR2, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS,
                      SIGPIPE, SIGTERM, SIGSEGV})
            signal(s, SIG_DFL);
    }
    std::string log() const { return slurp(dir_.file("log")); }
    ScratchDir dir_;
};

TEST_F(SignalsTest, ReportedSignalsLogPidNumberAndPositionThenGoOn) {
    for (int s : {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) {
        fix_position("here.cpp", 40 + s);
        // raise returns only after the handler has run, so the log can be read right after it.
        ASSERT_EQ(raise(s), 0);
        // The handler is installed again: a second arrival is reported too.
        ASSERT_EQ(raise(s), 0);
        std::string line = std::to_string(getpid()) + " received signal " + std::to_string(s) +
                           " (here.cpp:" + std::to_string(40 + s) + ")\n";
        std::string text = log();
        size_t first = text.find(line);
        ASSERT_NE(first, std::string::npos) << s << "\n" << text;
        // Starting one past the first match makes this find the second arrival's line, not the
        // same one again.
        EXPECT_NE(text.find(line, first + 1), std::string::npos) << s;
    }
}

TEST_F(SignalsTest, InstalledWithRestart) {
    for (int s : {SIGHUP, SIGUSR1, SIGPIPE, SIGTERM}) {
        struct sigaction action;
        ASSERT_EQ(sigaction(s, nullptr, &action), 0);
        EXPECT_TRUE(action.sa_flags & SA_RESTART) << s;
    }
}

TEST_F(SignalsTest, FatalSignalsEndWithTheirNumber) {
    for (int s : {SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGTERM, SIGSEGV}) {
        fix_position("fatal.cpp", 7);
        // The handler leaves through _exit, so the child counts as exited with status s; the
        // default action would show as killed by a signal and fail the match.
        EXPECT_EXIT(raise(s), ::testing::ExitedWithCode(s), "") << s;
        std::string line = "shutting down on signal " + std::to_string(s) + " (fatal.cpp:7)\n";
        EXPECT_NE(log().find(line), std::string::npos) << s;
    }
}

TEST_F(SignalsTest, StopDuringARequestWaitsForItsEnd) {
    for (int s : {SIGTERM, SIGINT}) {
        EXPECT_EXIT(
            {
                beginRequest();
                raise(s);
                // Still running: the response would be finished here.
                message(0, 0, "response finished");
                endRequest();
                message(0, 0, "after the end");
                _exit(0);
            },
            ::testing::ExitedWithCode(s), "")
            << s;
        std::string text = log();
        size_t stop = text.find("shutting down on signal " + std::to_string(s));
        ASSERT_NE(stop, std::string::npos);
        // The log keeps the lines of both rounds. Searching from `stop` proves the order and makes
        // the SIGINT round show a "response finished" of its own.
        EXPECT_NE(text.find("response finished", stop), std::string::npos);
        EXPECT_EQ(text.find("after the end"), std::string::npos);
    }
}

TEST_F(SignalsTest, OtherFatalSignalsDuringARequestEndAtOnce) {
    EXPECT_EXIT(
        {
            beginRequest();
            raise(SIGQUIT);
            message(0, 0, "went on");
            _exit(0);
        },
        ::testing::ExitedWithCode(SIGQUIT), "");
    // quitOnSignal defers only SIGTERM and SIGINT, so raise(SIGQUIT) must not return even inside
    // the bracket.
    EXPECT_EQ(log().find("went on"), std::string::npos);
}

TEST_F(SignalsTest, EndOfARequestWithoutStopReturns) {
    beginRequest();
    endRequest();
    // Had endRequest left inRequest set, this SIGTERM would only be recorded and the child would
    // survive the raise.
    EXPECT_EXIT(raise(SIGTERM), ::testing::ExitedWithCode(SIGTERM), "");
}

}  // namespace
}  // namespace gr
