// The metrics text and its file: the exposition format's escaping and
// numbers, the per-process file and the removal of a dead process's file.
#include "common/metrics.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace gr {
namespace {

// Checks the exact text that MetricsText builds and the life of the file that holds it. The text
// tests compare whole strings in memory. The file tests share a fixture that points
// RATING_METRICS_DIR at a fresh temporary directory, which must happen before openMetrics reads
// the variable. Times are passed in as plain numbers, so no test has to sleep. readAll gives an
// empty string for a file it cannot open.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(MetricsText, FamiliesSamplesAndLabelsInTheExpositionFormat) {
    MetricsText t("pid=\"7\"");
    t.family("rating_counter_not_counted_total", "counter", "Views not counted,\nby reason.");
    t.sample("rating_counter_not_counted_total", 3, {{"reason", "robot"}});
    // This value needs all three escapes. Its newline must come out as a backslash and an n, while
    // the newline in the help text above becomes a space.
    t.sample("rating_counter_not_counted_total", 0, {{"reason", "a\"b\\c\nd"}});
    t.gauge("rating_generation_seconds", "Stamp time.", 1767225600);
    EXPECT_EQ(t.text(),
              "# HELP rating_counter_not_counted_total Views not counted, by reason.\n"
              "# TYPE rating_counter_not_counted_total counter\n"
              "rating_counter_not_counted_total{pid=\"7\",reason=\"robot\"} 3\n"
              "rating_counter_not_counted_total{pid=\"7\",reason=\"a\\\"b\\\\c\\nd\"} 0\n"
              "# HELP rating_generation_seconds Stamp time.\n"
              "# TYPE rating_generation_seconds gauge\n"
              "rating_generation_seconds{pid=\"7\"} 1767225600\n");
}

TEST(MetricsText, NumbersThatAreNotWholeKeepTheirDigits) {
    // 0.25 is exact in binary, so its 17 significant digits end early. 1e300 is whole but above
    // 2^53, so it takes the 17-digit branch and shows the digits of the nearest double.
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.25, "x 0.25\n"},      {-3, "x -3\n"},         {1e300, "x 1.0000000000000001e+300\n"},
        {1.0 / 0.0, "x +Inf\n"}, {0.0 / 0.0, "x NaN\n"},
    };
    for (const Case& c : cases) {
        MetricsText t;
        t.sample("x", c.value);
        EXPECT_EQ(t.text(), c.text) << c.value;
    }
}

class MetricsFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/metrics_test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        setenv("RATING_METRICS_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("RATING_METRICS_DIR");
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};

TEST(MetricsOff, UnsetDirectoryWritesNothing) {
    unsetenv("RATING_METRICS_DIR");
    MetricsFile f;
    openMetrics(&f, "gen_rating", true);
    EXPECT_TRUE(f.path.empty());
    // nextWrite is still 0 here, so only the empty path keeps the write from being due.
    EXPECT_FALSE(metricsDue(f, 1e9));
    std::string why;
    // Metrics that are off count as a successful write, so callers need no case of their own for
    // them.
    EXPECT_TRUE(writeMetrics(&f, MetricsText(), 0, &why));
}

TEST_F(MetricsFileTest, PerProcessFileCarriesThePidAndIsReplacedWhole) {
    MetricsFile f;
    openMetrics(&f, "gen_rating", true);
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(f.path, dir_ + "/gen_rating." + pid + ".prom");
    EXPECT_EQ(f.labels, "program=\"gen_rating\",pid=\"" + pid + "\"");
    EXPECT_TRUE(metricsDue(f, 0));

    MetricsText first(f.labels);
    first.counter("rating_requests_total", "Requests.", 1);
    std::string why;
    ASSERT_TRUE(writeMetrics(&f, first, 100, &why)) << why;
    // The write at 100 set nextWrite to 110: 109 is too early and 110 itself is due.
    EXPECT_FALSE(metricsDue(f, 100 + kMetricsSeconds - 1));
    EXPECT_TRUE(metricsDue(f, 100 + kMetricsSeconds));

    MetricsText second(f.labels);
    second.counter("rating_requests_total", "Requests.", 2);
    ASSERT_TRUE(writeMetrics(&f, second, 120, &why)) << why;
    // Equality with the second text alone shows that the first was replaced and not appended to.
    EXPECT_EQ(readAll(f.path), second.text());
    struct stat st;
    ASSERT_EQ(stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // the collector's account reads it
    EXPECT_FALSE(std::filesystem::exists(f.path + ".tmp"));

    removeMetrics(f);
    EXPECT_FALSE(std::filesystem::exists(f.path));
}

TEST_F(MetricsFileTest, OpeningRemovesOnlyTheFilesOfDeadProcessesOfTheSameProgram) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and the stdio buffers that the child copied from the test
    // process.
    if (child == 0) _exit(0);
    int status = 0;
    // Until it is waited for, the dead child is a zombie that kill with signal 0 still finds, and
    // its file would be kept.
    ASSERT_EQ(waitpid(child, &status, 0), child);  // its pid is free now
    const std::string dead = dir_ + "/counter." + std::to_string(child) + ".prom";
    // The parent's pid is used because the process's own is skipped before the kill check and
    // would not exercise it.
    const std::string alive = dir_ + "/counter." + std::to_string(getppid()) + ".prom";
    // This carries the same dead pid, so only the program name saves it.
    const std::string other = dir_ + "/gen_rating." + std::to_string(child) + ".prom";
    const std::string single = dir_ + "/counter.prom";
    for (const std::string& p : {dead, alive, other, single}) std::ofstream(p) << "x 1\n";

    MetricsFile f;
    openMetrics(&f, "counter", true);
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(alive));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(std::filesystem::exists(single));
}

TEST_F(MetricsFileTest, OneFilePerProgramHasNoPidAndAMissingDirectoryFails) {
    MetricsFile f;
    openMetrics(&f, "rating-build", false);
    EXPECT_EQ(f.path, dir_ + "/rating-build.prom");
    EXPECT_TRUE(f.labels.empty());

    // The trailing slash must not be doubled in the path. openMetrics does not check that the
    // directory exists, so the failure shows only at the write.
    setenv("RATING_METRICS_DIR", (dir_ + "/missing/").c_str(), 1);
    openMetrics(&f, "rating-build", false);
    EXPECT_EQ(f.path, dir_ + "/missing/rating-build.prom");
    std::string why;
    EXPECT_FALSE(writeMetrics(&f, MetricsText(), 0, &why));
    EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
}

}  // namespace
}  // namespace gr
