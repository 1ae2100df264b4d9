// Publishing under load: wrk sends requests through a real nginx to a single
// gen_rating worker while a publisher rewrites the rating files again and
// again, (a) the safe way, every file written aside and renamed into place
// with the stamps last and later each time, and (b) in place with
// truncation. Every response must be a well-formed 200 or 404 whose
// Content-Length is its body's size; with (a) there is no 404 at all and the
// worker reloads exactly once per publish.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/processes.h"
#include "tests/support/service_home.h"
#include "tests/web/web_harness.h"

namespace gr::stress {
namespace {

using testing::ServiceHome;
using testing::slurp;

constexpr int kWrkSeconds = 6;        // wrk's run, and so the publisher's
constexpr int kPublishPauseMs = 100;  // between two publishes
const char* const kPeriodNames[] = {"Today", "Week", "Month", "Average"};

// Counts the answers and checks each one: status 200 or 404, Content-Length
// equal to the body, and a 200 body that is a whole page of the fixture's
// templates. Prints one line of totals over all threads.
const char kWrkScript[] = R"(
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  pages = 0; missing = 0; other = 0; badLength = 0; cut = 0; n = 0
  paths = {"/Rating_plain/All/Week/Hits/2.html", "/Rating_plain/news-sport/Month/ABC",
           "/Rating_plain/", "/Rating_plain/news/Average/Hosts/1.html"}
end
function request()
  n = n + 1
  return wrk.format("GET", paths[n % #paths + 1])
end
function response(status, headers, body)
  if status == 200 then pages = pages + 1
  elseif status == 404 then missing = missing + 1
  else other = other + 1 end
  local length = tonumber(headers["Content-Length"])
  if length == nil or length ~= #body then badLength = badLength + 1 end
  if status == 200 and not (body:match("^<plain>.*</plain>\n$") or
                            body:match("^<content>.*</content>\n$")) then cut = cut + 1 end
end
function done(summary, latency, requests)
  local t = {pages = 0, missing = 0, other = 0, badLength = 0, cut = 0}
  for _, thread in ipairs(threads) do
    for k, _ in pairs(t) do t[k] = t[k] + thread:get(k) end
  end
  -- wrk counts a 404 as a status error: the 404s are counted above
  local e = summary.errors
  io.write(string.format("TOTALS %d %d %d %d %d %d %d\n", summary.requests, t.pages, t.missing,
    t.other, t.badLength, t.cut, e.connect + e.read + e.write + e.timeout))
end
)";

struct Totals {
    long requests = -1, pages = 0, missing = 0, other = 0, badLength = 0, cut = 0, errors = 0;
};

// Writes `data` to `path` through a file beside it and a rename.
void writeAside(const std::string& path, const std::string& data, time_t mtime = 0) {
    const std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << data;
    }
    if (mtime) {
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        utimensat(AT_FDCWD, temp.c_str(), times, 0);
    }
    rename(temp.c_str(), path.c_str());
}

// Rewrites `path` in place: truncated, then written in small pieces, so a
// reader may find it empty, cut or whole.
void writeInPlace(const std::string& path, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) return;
    for (size_t at = 0; at < data.size(); at += 512) {
        size_t n = std::min<size_t>(512, data.size() - at);
        if (write(fd, data.data() + at, n) != static_cast<ssize_t>(n)) break;
    }
    close(fd);
}

class PublishLoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Two generations of the pages file to publish in turn.
        home_.publish(2, home_.stampTime());
        pages_[1] = slurp(home_.ratingFile("pages"));
        home_.publish(1, home_.stampTime());
        pages_[0] = slurp(home_.ratingFile("pages"));
        ranking_ = slurp(home_.ratingFile("category-0"));
        ASSERT_FALSE(pages_[0].empty());
        ASSERT_NE(pages_[0], pages_[1]);
        std::ofstream(script_.file("check.lua")) << kWrkScript;
        std::string error = web_.start({webtest::Server::kNginx, home_.home(), "", 1});
        ASSERT_EQ(error, "");
        ASSERT_EQ(webtest::httpRequest(web_.port(), "/Rating_plain/").status, 200);
    }

    // Runs wrk while `publish` is called again and again; returns wrk's
    // totals and the number of publishes.
    template <typename F>
    Totals load(F publish, int* publishes) {
        std::atomic<bool> stop{false};
        std::atomic<int> count{0};
        std::thread publisher([&] {
            usleep(300 * 1000);  // let the load begin first
            while (!stop) {
                publish(++count);
                usleep(kPublishPauseMs * 1000);
            }
        });
        webtest::CommandResult r = webtest::runCommand(
            {"wrk", "-t2", "-c4", "-d" + std::to_string(kWrkSeconds) + "s", "--timeout", "5s", "-s",
             script_.file("check.lua"), "http://127.0.0.1:" + std::to_string(web_.port()) + "/"},
            kWrkSeconds + 30);
        stop = true;
        publisher.join();
        *publishes = count;
        Totals t;
        std::smatch m;
        static const std::regex line(R"(TOTALS (\d+) (\d+) (\d+) (\d+) (\d+) (\d+) (\d+))");
        if (std::regex_search(r.output, m, line)) {
            t = {std::stol(m[1]), std::stol(m[2]), std::stol(m[3]), std::stol(m[4]),
                 std::stol(m[5]), std::stol(m[6]), std::stol(m[7])};
        } else {
            ADD_FAILURE() << "no totals from wrk: " << r.output;
        }
        return t;
    }

    int reloads() const {
        return testing::countOf(home_.log(), "preloading 200 sites") - 1;  // the first load
    }

    ServiceHome home_;
    testing::ScratchDir script_;
    webtest::WebInstance web_;
    std::string pages_[2];
    std::string ranking_;
};

// (a) Every file is written aside and renamed into place, the stamps last
// with a later time: with one stamp moved per publish the worker reloads
// exactly once per publish; with all four moved one after another it may
// see them move at different checks and reload for each, never less than
// once per publish and never more than once per stamp.
struct RenameCase {
    const char* name;
    int stamps;  // how many of the four period stamps a publish moves
};

class PublishByRenameTest : public PublishLoadTest,
                            public ::testing::WithParamInterface<RenameCase> {};

TEST_P(PublishByRenameTest, NoPageIsMissingAndEveryPublishIsLoaded) {
    const time_t base = home_.stampTime();
    const int stamps = GetParam().stamps;
    int publishes = 0;
    Totals t = load(
        [&](int n) {
            const int before = reloads();
            writeAside(home_.ratingFile("pages"), pages_[n % 2]);
            writeAside(home_.ratingFile("category-0"), ranking_);
            for (int p = 0; p < stamps; ++p)
                writeAside(home_.ratingFile(std::string("hits-") + kPeriodNames[p]), "", base + n);
            // A worker slowed by a busy machine still sees each publish
            // before the next one comes.
            testing::waitFor([&] { return reloads() > before; }, 5);
        },
        &publishes);
    // Two more answers: the last publish is loaded after the first.
    ASSERT_EQ(webtest::httpRequest(web_.port(), "/Rating_plain/").status, 200);
    webtest::HttpResponse last = webtest::httpRequest(web_.port(), "/Rating_plain/");
    EXPECT_EQ(last.body, ServiceHome::expectedPage(testing::kAll, 0, 0, 1, 1 + publishes % 2));
    const int loaded = reloads();
    printf(
        "publishing by rename under load, %d stamp(s) per publish: %ld responses, %ld "
        "pages, %ld 404s, %ld other, %ld bad lengths, %ld cut pages, %ld errors; %d "
        "publishes, %d reloads\n",
        stamps, t.requests, t.pages, t.missing, t.other, t.badLength, t.cut, t.errors, publishes,
        loaded);
    EXPECT_GT(t.requests, 1000);
    EXPECT_GT(publishes, 10);
    EXPECT_EQ(t.pages, t.requests);
    EXPECT_EQ(t.missing, 0);
    EXPECT_EQ(t.other + t.badLength + t.cut + t.errors, 0);
    if (stamps == 1) {
        EXPECT_EQ(loaded, publishes);
    } else {
        EXPECT_GE(loaded, publishes);
        EXPECT_LE(loaded, stamps * publishes);
    }
    EXPECT_EQ(kill(web_.workerPids()[0], 0), 0) << "the worker died";
}

INSTANTIATE_TEST_SUITE_P(Stamps, PublishByRenameTest,
                         ::testing::Values(RenameCase{"OneStamp", 1}, RenameCase{"FourStamps", 4}),
                         [](const auto& test) { return std::string(test.param.name); });

// (b) In place with truncation: a reader may find any file empty or cut.
TEST_F(PublishLoadTest, InPlaceRewritesGiveOnlyWholePagesAnd404s) {
    const time_t base = home_.stampTime();
    int publishes = 0;
    Totals t = load(
        [&](int n) {
            writeInPlace(home_.ratingFile("pages"), pages_[n % 2]);
            writeInPlace(home_.ratingFile("category-0"), ranking_);
            for (const char* period : kPeriodNames) {
                const std::string stamp = home_.ratingFile(std::string("hits-") + period);
                struct timespec times[2] = {{base + n, 0}, {base + n, 0}};
                utimensat(AT_FDCWD, stamp.c_str(), times, 0);
            }
        },
        &publishes);
    printf(
        "publishing in place under load: %ld responses, %ld pages, %ld 404s, %ld other, "
        "%ld bad lengths, %ld cut pages, %ld errors; %d publishes, %d reloads\n",
        t.requests, t.pages, t.missing, t.other, t.badLength, t.cut, t.errors, publishes,
        reloads());
    EXPECT_GT(t.requests, 1000);
    EXPECT_GT(publishes, 10);
    EXPECT_EQ(t.pages + t.missing, t.requests);
    EXPECT_EQ(t.other + t.badLength + t.cut + t.errors, 0);
    // Once the files are whole again and the stamps move, the same worker
    // loads them and serves the exact page.
    writeInPlace(home_.ratingFile("pages"), pages_[0]);
    writeInPlace(home_.ratingFile("category-0"), ranking_);
    for (const char* period : kPeriodNames) {
        const std::string stamp = home_.ratingFile(std::string("hits-") + period);
        struct timespec times[2] = {{base + publishes + 1, 0}, {base + publishes + 1, 0}};
        utimensat(AT_FDCWD, stamp.c_str(), times, 0);
    }
    EXPECT_EQ(webtest::httpRequest(web_.port(), "/Rating_plain/").status, 200);
    webtest::HttpResponse r = webtest::httpRequest(web_.port(), "/Rating_plain/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, ServiceHome::expectedPage(testing::kAll, 0, 0, 1, 1));
    EXPECT_EQ(kill(web_.workerPids()[0], 0), 0) << "the worker died";
}

}  // namespace
}  // namespace gr::stress
