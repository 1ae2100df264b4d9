// The message log: levels, destinations, line shape and cuts, the signal
// path, and time2str's formats and alternating buffers.
#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/support/time_zone.h"

namespace gr {
namespace {

using testing::logTo;
using testing::ScratchDir;
using testing::slurp;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line)) out.push_back(line);
    return out;
}

const std::regex kStamped(R"(\[\d\d/[A-Z][a-z][a-z]/\d{4}:\d\d:\d\d:\d\d\] .*)");

// Runs `body` with descriptor 2 sent to a file and returns what it received.
template <typename F>
std::string captureStderr(const ScratchDir& dir, F body) {
    std::string path = dir.file("stderr");
    fflush(stderr);
    int saved = dup(2);
    FILE* f = fopen(path.c_str(), "w");
    dup2(fileno(f), 2);
    body();
    dup2(saved, 2);
    close(saved);
    fclose(f);
    return slurp(path);
}

TEST(Message, LevelsAboveVerboseLevelAreNotWritten) {
    struct Case {
        int verbose;
        bool errorWritten, progressWritten;
    } cases[] = {{1, true, true}, {0, true, false}, {-1, false, false}};
    for (const Case& c : cases) {
        ScratchDir dir;
        logTo(dir.file("log"), c.verbose);
        EXPECT_EQ(message(0, 0, "error line"), 0);
        message(1, 0, "preloading %d sites", 5);
        std::string text = slurp(dir.file("log"));
        EXPECT_EQ(text.find("error line") != std::string::npos, c.errorWritten) << c.verbose;
        EXPECT_EQ(text.find("preloading 5 sites") != std::string::npos, c.progressWritten);
        // With nothing to write the log file is never even created.
        if (c.verbose < 0) {
            EXPECT_EQ(access(dir.file("log").c_str(), F_OK), -1);
        }
    }
}

TEST(Message, LineShapeOnAFile) {
    ScratchDir dir;
    logTo(dir.file("log"));
    message(0, 0, "plain %s", "text");
    message(0, 0, "ends in newline\n");
    message(0, 0, "%s", "");
    errno = ENOENT;
    message(0, 1, "cannot open %s", "/var/x");
    auto got = lines(slurp(dir.file("log")));
    ASSERT_EQ(got.size(), 4u);
    for (const auto& l : got) EXPECT_TRUE(std::regex_match(l, kStamped)) << l;
    EXPECT_EQ(got[0].substr(23), "plain text");
    EXPECT_EQ(got[1].substr(23), "ends in newline");
    EXPECT_EQ(got[2].substr(23), "");
    EXPECT_EQ(got[3].substr(23), "cannot open /var/x: No such file or directory");
}

// A visitor's path of 2,000 bytes: the line is cut, yet it still ends its
// line, so the next line (often another worker's) starts on its own.
TEST(Message, ACutLineStillEndsItsLine) {
    ScratchDir dir;
    logTo(dir.file("log"));
    std::string path(2000, 'p');
    message(1, 0, "cannot generate file %s", path.c_str());
    message(1, 0, "next");
    std::string text = slurp(dir.file("log"));
    auto got = lines(text);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size() + 1, 1024u);
    EXPECT_EQ(text[1023], '\n');
    EXPECT_EQ(got[1].substr(23), "next");
}

TEST(Message, UnwritableLogFallsBackToStandardError) {
    ScratchDir dir;
    logTo(dir.file("missing/dir/log"));
    std::string err = captureStderr(dir, [] { message(0, 0, "the message"); });
    auto got = lines(err);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(std::regex_match(got[0], kStamped));
    EXPECT_EQ(got[0].substr(23),
              "cannot open " + dir.file("missing/dir/log") + ": No such file or directory");
    EXPECT_EQ(got[1].substr(23), "the message");
    // The failed open is not tried again.
    EXPECT_EQ(errorLog, nullptr);
}

// A link or a special file in the log's place is refused, so that a local
// user who can write to logs/ cannot make the workers append visitors' text
// to a file of theirs, and standard error takes over with one line that
// says why. Directories above the file may be links.
TEST(Message, LogThatIsALinkOrNoRegularFileIsRefused) {
    ScratchDir dir;
    std::string victim = dir.file("victim");
    struct Case {
        const char* what;
        int (*make)(const char* victim, const char* path);
        const char* why;
    } cases[] = {
        {"symbolic link", [](const char* v, const char* p) { return symlink(v, p); },
         "a symbolic link"},
        {"dangling link", [](const char*, const char* p) { return symlink("/nonexistent/x", p); },
         "a symbolic link"},
        {"hard link", [](const char* v, const char* p) { return link(v, p); },
         "a file with more than one name (hard links)"},
        {"fifo", [](const char*, const char* p) { return mkfifo(p, 0600); }, "not a regular file"},
    };
    for (int toStderr : {1, 0}) {
        for (const Case& c : cases) {
            std::ofstream(victim, std::ios::trunc) << "precious\n";
            std::string path = dir.file("log");
            unlink(path.c_str());
            ASSERT_EQ(c.make(victim.c_str(), path.c_str()), 0) << c.what;
            logTo(path);
            out_to_STDERR = toStderr;
            if (errorBuffer) errorBuffer[0] = 0;
            std::string err = captureStderr(dir, [] { message(0, 0, "cannot generate file /x"); });
            auto got = lines(err);
            ASSERT_EQ(got.size(), toStderr ? 2u : 1u) << c.what << "\n" << err;
            EXPECT_EQ(got[0].substr(23), "refusing log " + path + ": " + c.why) << c.what;
            if (toStderr) {
                EXPECT_EQ(got[1].substr(23), "cannot generate file /x");
            } else {
                EXPECT_EQ(std::string(errorBuffer), "cannot generate file /x\n");
            }
            EXPECT_EQ(slurp(victim), "precious\n") << c.what;
            EXPECT_EQ(access("/nonexistent/x", F_OK), -1);
        }
    }
    out_to_STDERR = 1;
    // Only the last component counts: a logs/ that is a link still works,
    // and a new log is readable by its owner and group only.
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("logs").c_str()), 0);
    logTo(dir.file("logs/gen_rating.log"));
    mode_t old = umask(0);
    message(0, 0, "through the linked directory");
    umask(old);
    EXPECT_NE(slurp(dir.file("real/gen_rating.log")).find("through the linked directory"),
              std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(dir.file("real/gen_rating.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    resetMessageLog();
}

// A process started with its standard input closed gets descriptor 0 for the
// log file. That is a log like any other: the line goes into the file,
// nothing to standard error, and a reset closes the descriptor again.
TEST(Message, LogFileOnDescriptorZeroIsUsedAndClosedByReset) {
    ScratchDir dir;
    bool onZero = false, closedByReset = false;
    std::string err = captureStderr(dir, [&] {
        int input = dup(0);
        close(0);
        logTo(dir.file("log"));
        message(0, 0, "on descriptor zero");
        onZero = fcntl(0, F_GETFD) >= 0;
        resetMessageLog();
        closedByReset = fcntl(0, F_GETFD) == -1 && errno == EBADF;
        dup2(input, 0);
        close(input);
    });
    EXPECT_TRUE(onZero);
    EXPECT_TRUE(closedByReset);
    EXPECT_EQ(err, "");
    auto got = lines(slurp(dir.file("log")));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(23), "on descriptor zero");
}

TEST(Message, WithoutAnyDestinationLinesGatherUnstampedInTheBuffer) {
    ScratchDir dir;
    logTo(dir.file("missing/log"));
    out_to_STDERR = 0;
    if (errorBuffer) errorBuffer[0] = 0;
    std::string err = captureStderr(dir, [] { message(0, 0, "first"); });
    EXPECT_EQ(err, "");
    ASSERT_NE(errorBuffer, nullptr);
    EXPECT_EQ(std::string(errorBuffer),
              "cannot open " + dir.file("missing/log") + ": No such file or directory\nfirst\n");
    // A line that would take the held text past 1,023 characters empties it first.
    std::string big(960, 'b');
    message(0, 0, "%s", big.c_str());
    EXPECT_EQ(std::string(errorBuffer), big + "\n");
    out_to_STDERR = 1;
}

TEST(MessageFromSignal, WritesAWholeStampedLineToTheLog) {
    ScratchDir dir;
    logTo(dir.file("log"));
    message(1, 0, "decides the destination");
    messageFromSignal("%d received signal %d (%s:%d)", 42, 10, "router.cpp", 7);
    auto got = lines(slurp(dir.file("log")));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(std::regex_match(got[1], kStamped)) << got[1];
    EXPECT_EQ(got[1].substr(23), "42 received signal 10 (router.cpp:7)");
    // Same clock as the ordinary stamp (to the minute, so a second boundary
    // between the two lines cannot make this flaky).
    EXPECT_EQ(got[1].substr(0, 17), got[0].substr(0, 17));
}

// A child logs long lines as fast as it can while the parent floods it with
// signals whose handler logs too; every line in the file must be whole.
TEST(MessageFromSignal, SignalStormNeverCorruptsALine) {
    ScratchDir dir;
    logTo(dir.file("log"));
    message(1, 0, "start");
    // The handler is in place before the fork, so no signal finds the child unprepared.
    struct sigaction sa {
    }, old{};
    sa.sa_handler = [](int sig) { messageFromSignal("got signal %d (x.cpp:1)", sig); };
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, &old);
    pid_t child = fork();
    if (child == 0) {
        std::string body(300, 'z');
        for (int i = 0; i < 4000; ++i) message(1, 0, "line %d %s end", i, body.c_str());
        _exit(0);
    }
    for (int i = 0; i < 3000; ++i) {
        if (kill(child, SIGUSR1) != 0) break;
        if (i % 64 == 0) usleep(100);
    }
    int status = 0;
    waitpid(child, &status, 0);
    sigaction(SIGUSR1, &old, nullptr);
    ASSERT_TRUE(WIFEXITED(status));
    auto got = lines(slurp(dir.file("log")));
    const std::regex ordinary(R"(\[[^\]]+\] line \d+ z{300} end)");
    const std::regex fromSignal(R"(\[[^\]]+\] got signal 10 \(x\.cpp:1\))");
    int ordinaryCount = 0, signalCount = 0;
    for (size_t i = 1; i < got.size(); ++i) {
        if (std::regex_match(got[i], ordinary))
            ++ordinaryCount;
        else if (std::regex_match(got[i], fromSignal))
            ++signalCount;
        else
            ADD_FAILURE() << "broken line " << i << ": " << got[i].substr(0, 80);
    }
    EXPECT_EQ(ordinaryCount, 4000);
    EXPECT_GT(signalCount, 0);
}

TEST(Time2str, FormatsOfEachType) {
    testing::ScopedTimeZone utc("UTC");
    struct Case {
        char type;
        const char* expected;
    } cases[] = {{0, "01/Jan/1970:00:00:00"},
                 {1, "Thu, 01 Jan 1970 00:00:00 GMT"},
                 {2, "Thu, 01-Jan-1970 00:00:00 GMT"},
                 {3, "1970-01-01"},
                 {9, "1970-01-01 00:00:00"}};
    for (const Case& c : cases) EXPECT_STREQ(time2str(0, c.type), c.expected) << int(c.type);
}

TEST(Time2str, OnlyTypeZeroUsesLocalTime) {
    testing::ScopedTimeZone moscow("MSK-3");
    EXPECT_STREQ(time2str(0, 0), "01/Jan/1970:03:00:00");
    EXPECT_STREQ(time2str(0, 3), "1970-01-01");
    EXPECT_STREQ(time2str(23 * 3600, 3), "1970-01-01");
}

TEST(Time2str, TwoResultsLiveTogetherAndTheThirdReusesTheFirst) {
    const char* a = time2str(0, 3);
    const char* b = time2str(86400, 3);
    EXPECT_NE(a, b);
    EXPECT_STREQ(a, "1970-01-01");
    EXPECT_STREQ(b, "1970-01-02");
    const char* c = time2str(2 * 86400, 3);
    EXPECT_EQ(c, a);
    EXPECT_STREQ(a, "1970-01-03");
    EXPECT_STREQ(b, "1970-01-02");
}

TEST(FixPosition, KeepsTheLastPosition) {
    fix_position("a.cpp", 3);
    FIX_POSITION();
    const int line = __LINE__ - 1;
    EXPECT_STREQ(lastPositionFile, __FILE__);
    EXPECT_EQ(lastPositionLine, line);
}

}  // namespace
}  // namespace gr
