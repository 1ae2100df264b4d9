// Publishing under load: wrk sends requests through a real nginx to a single
// gen_rating worker while a publisher rewrites the rating files again and
// again, (a) the safe way, every file written aside and renamed into place
// with the stamps last and later each time, and (b) in place with
// truncation. Every response must be a well-formed 200 or 404 whose
// Content-Length is its body's size; with (a) there is no 404 at all and the
// worker reloads exactly once per publish. (c) The rating builder itself as
// the publisher, building from a registry and day files again and again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "registry/site_registry.h"
#include "stats/day_file.h"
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
  pages = 0; missing = 0; other = 0; badLength = 0; cut = 0; disordered = 0; n = 0
  paths = {"/Rating_plain/All/Week/Hits/2.html", "/Rating_plain/news-sport/Month/ABC",
           "/Rating_plain/", "/Rating_plain/news/Average/Hosts/1.html"}
  order = args[1] == "order"
  if order then
    paths = {"/Rating_plain/All/Today/Hits/1.html", "/Rating_plain/",
             "/Rating_plain/news/Today/Hits/1.html", "/Rating_plain/All/Week/Hosts/2.html"}
  end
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
  -- With "order", only Hosts and Hits pages are asked for: their rows
  -- (id:hosts:hits) have hosts or hits never rising. A page ranked by new
  -- files but filled from old records can have neither.
  if status == 200 and order then
    local lastHosts, lastHits, hostsRise, hitsRise = nil, nil, false, false
    for hosts, hits in body:gmatch("%d+:(%d+):(%d+),") do
      hosts = tonumber(hosts); hits = tonumber(hits)
      if lastHosts ~= nil and hosts > lastHosts then hostsRise = true end
      if lastHits ~= nil and hits > lastHits then hitsRise = true end
      lastHosts = hosts; lastHits = hits
    end
    if hostsRise and hitsRise then disordered = disordered + 1 end
  end
end
function done(summary, latency, requests)
  local t = {pages = 0, missing = 0, other = 0, badLength = 0, cut = 0, disordered = 0}
  for _, thread in ipairs(threads) do
    for k, _ in pairs(t) do t[k] = t[k] + thread:get(k) end
  end
  -- wrk counts a 404 as a status error: the 404s are counted above
  local e = summary.errors
  io.write(string.format("TOTALS %d %d %d %d %d %d %d %d\n", summary.requests, t.pages, t.missing,
    t.other, t.badLength, t.cut, e.connect + e.read + e.write + e.timeout, t.disordered))
end
)";

struct Totals {
    long requests = -1, pages = 0, missing = 0, other = 0, badLength = 0, cut = 0, errors = 0;
    long disordered = 0;  // Hits pages whose rows were not in descending hits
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
    Totals load(F publish, int* publishes, const std::string& scriptArgument = "") {
        std::atomic<bool> stop{false};
        std::atomic<int> count{0};
        std::thread publisher([&] {
            usleep(300 * 1000);  // let the load begin first
            while (!stop) {
                publish(++count);
                usleep(kPublishPauseMs * 1000);
            }
        });
        std::vector<std::string> command = {
            "wrk",
            "-t2",
            "-c4",
            "-d" + std::to_string(kWrkSeconds) + "s",
            "--timeout",
            "5s",
            "-s",
            script_.file("check.lua"),
            "http://127.0.0.1:" + std::to_string(web_.port()) + "/"};
        if (!scriptArgument.empty()) command.insert(command.end(), {"--", scriptArgument});
        webtest::CommandResult r = webtest::runCommand(command, kWrkSeconds + 30);
        stop = true;
        publisher.join();
        *publishes = count;
        Totals t;
        std::smatch m;
        static const std::regex line(R"(TOTALS (\d+) (\d+) (\d+) (\d+) (\d+) (\d+) (\d+) (\d+))");
        if (std::regex_search(r.output, m, line)) {
            t = {std::stol(m[1]), std::stol(m[2]), std::stol(m[3]), std::stol(m[4]),
                 std::stol(m[5]), std::stol(m[6]), std::stol(m[7]), std::stol(m[8])};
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

// (c) The rating builder publishes: its own registry of the fixture's 200
// sites and a day file whose counts change at every build, so that every
// build ranks the sites anew. No answer may be malformed or missing, every
// build is loaded, and no build makes the worker reload more than four times
// (once per stamp). The builder measures how long its renames leave new
// ranking files beside the old records; the Hits and Hosts pages show
// whether an answer fell into that window.
TEST_F(PublishLoadTest, BuilderPublishesWholeRatingsUnderLoad) {
    constexpr int32_t kToday = 20261230;
    Registry registry;
    const int categories[] = {testing::kNews, testing::kNewsSport, testing::kBk, testing::kSlow};
    for (int32_t id = 1; id <= testing::kFixtureSites; ++id)
        registry.sites.push_back({id, categories[id % 4], true, 20261101,
                                  "http://site" + std::to_string(id) + ".example/", "",
                                  "t" + std::to_string(id)});
    registry.nextId = testing::kFixtureSites + 1;
    std::string why;
    ASSERT_TRUE(writeRegistry(home_.file("conf/sites"), registry, &why)) << why;
    const std::string statDir = home_.file("stat");
    mkdir(daysDir(statDir).c_str(), 0755);
    auto writeDay = [&](int build) {
        std::vector<DayCounts> counts(testing::kFixtureSites + 1);
        for (int id = 1; id <= testing::kFixtureSites; ++id) {
            const int hits = 1 + (id * 37 + build * 11) % 97;
            counts[id] = {hits, 1 + (id * 13 + build * 7) % 41, 1, 0};
        }
        std::string error;
        EXPECT_TRUE(writeDayFile(dayFilePath(statDir, kToday), kToday, false, counts.data(),
                                 static_cast<int>(counts.size()), &error))
            << error;
    };
    const char* bin = getenv("GR_BIN_DIR");
    const std::string builder = std::string(bin ? bin : "build/bin") + "/rating-build";
    auto runBuilder = [&] {
        return webtest::succeeded(
            webtest::runCommand({builder, "--home", home_.home(), "--day", "2026-12-30"}, 60));
    };
    writeDay(0);
    ASSERT_TRUE(runBuilder()) << slurp(home_.file("logs/rating-build.log"));
    testing::waitFor([&] { return reloads() >= 1; }, 5);
    const int before = reloads();

    int publishes = 0, failedBuilds = 0, mostReloads = 0;
    Totals t = load(
        [&](int n) {
            const int ahead = reloads();
            writeDay(n);
            if (!runBuilder()) ++failedBuilds;
            testing::waitFor([&] { return reloads() > ahead; }, 5);
            usleep(50 * 1000);  // a worker that saw the stamps one by one reloads again
            mostReloads = std::max(mostReloads, reloads() - ahead);
        },
        &publishes, "order");
    const int loaded = reloads() - before;

    // The builder's own measure of each build's mixed window.
    std::vector<double> windows;
    const std::string log = slurp(home_.file("logs/rating-build.log"));
    static const std::regex mixed(R"(files mixed for ([0-9.]+) ms)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), mixed);
         it != std::sregex_iterator(); ++it)
        windows.push_back(std::stod((*it)[1]));
    std::sort(windows.begin(), windows.end());
    ASSERT_FALSE(windows.empty()) << log;
    printf(
        "builder publishing under load: %ld responses, %ld pages, %ld 404s, %ld other, %ld bad "
        "lengths, %ld cut pages, %ld errors; %d builds, %d reloads (at most %d for one build); "
        "files mixed for %.3f ms median, %.3f ms at most; %ld answers ranked by new files with "
        "old records\n",
        t.requests, t.pages, t.missing, t.other, t.badLength, t.cut, t.errors, publishes, loaded,
        mostReloads, windows[windows.size() / 2], windows.back(), t.disordered);
    EXPECT_EQ(failedBuilds, 0);
    EXPECT_GT(t.requests, 1000);
    EXPECT_GT(publishes, 5);
    EXPECT_EQ(t.pages, t.requests);
    EXPECT_EQ(t.other + t.badLength + t.cut + t.errors, 0);
    EXPECT_GE(loaded, publishes);
    EXPECT_LE(mostReloads, 4);
    EXPECT_EQ(kill(web_.workerPids()[0], 0), 0) << "the worker died";
}

}  // namespace
}  // namespace gr::stress
