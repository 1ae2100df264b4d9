// Builds published while clients read: 50 real rating-build runs (more in
// the soak), each of
// another day (so that counts and orders change from build to build), while
// four clients fetch pages of several categories and orders through nginx
// from four gen_rating workers. Every answer must be one generation whole:
// its rows in their own order, and each row byte for byte what a fresh
// gen_rating (run as CGI on a copy of that generation) renders, for the
// generation current when the request was sent or the one before it (or
// the one being switched to then). After each build, with no build running,
// one request of every page must already show the new generation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "tests/web/web_harness.h"

namespace gr::webtest {
namespace {

// 50 builds; the soak (label slow) sets GR_GENERATIONS_BUILDS to more, and
// the test command's brief run of the soaks caps it at GR_SOAK_BUILDS.
const int kBuilds = [] {
    const char* n = getenv("GR_GENERATIONS_BUILDS");
    int builds = n && atoi(n) > 0 ? atoi(n) : 50;
    if (const char* cap = getenv("GR_SOAK_BUILDS"); cap && atoi(cap) > 0)
        builds = std::min(builds, atoi(cap));
    return builds;
}();
constexpr int kDays = 10;  // the builds cycle over the days before today
constexpr int kClients = 4;
constexpr int kWorkers = 4;
constexpr int kMaxRequestsPerClient = 20000;  // a bound; the pause keeps them far below
constexpr long kPauseNs = 4 * 1000 * 1000;    // between a client's requests

// The rating rows of a page: every <tr>...</tr> that links a site's
// statistics page, in order.
std::vector<std::string> ratingRows(const std::string& body) {
    std::vector<std::string> rows;
    for (size_t at = body.find("<tr"); at != std::string::npos; at = body.find("<tr", at + 1)) {
        size_t end = body.find("</tr>", at);
        if (end == std::string::npos) break;
        std::string row = body.substr(at, end + 5 - at);
        if (row.find("href=\"/stat/") != std::string::npos &&
            row.find("<tr", 3) == std::string::npos)
            rows.push_back(row);
    }
    return rows;
}

// The number that follows the n-th (from 0) "<td class=n>" of a row: 1 is
// the visitors, 2 the visits.
long cell(const std::string& row, int n) {
    size_t at = 0;
    for (int i = 0; i <= n; ++i) {
        at = row.find("<td class=n>", at);
        if (at == std::string::npos) return -1;
        at += 12;
    }
    return strtol(row.c_str() + at, nullptr, 10);
}

// "" when the rows are in the order of the page's sort (visitors or visits,
// never rising), else the first place that breaks it.
std::string orderFault(const std::vector<std::string>& rows, bool byVisits) {
    for (size_t i = 1; i < rows.size(); ++i)
        if (cell(rows[i], byVisits ? 2 : 1) > cell(rows[i - 1], byVisits ? 2 : 1))
            return "row " + std::to_string(i + 1) + " counts more than the row above it";
    return "";
}

std::string dayBefore(int days) {
    time_t t = time(nullptr) - 86400L * days;
    struct tm tm;
    localtime_r(&t, &tm);
    char text[16];
    strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

// The rows of a page as one value: answers keep only this, so that the
// soak's hundreds of thousands of answers take little memory.
size_t rowsKey(const std::vector<std::string>& rows) {
    std::string all;
    for (const std::string& row : rows) all += row + '\n';
    return std::hash<std::string>{}(all);
}

struct Answer {
    size_t path;
    int sentAfter;  // builds published when the request was sent
    int doneAfter;  // builds published when the answer was in
    int status;
    bool ordered;  // rows present, in the page's order
    size_t rows;   // rowsKey of its rows
};

class PublishUnderLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = serverMissing(Server::kNginx); !why.empty()) GTEST_SKIP() << why;
        home_ = work_.path() + "/home";
        CommandResult sample = runCommand({binDir() + "/rating-sample", "--home", home_, "--sites",
                                           "600", "--categories", "8", "--as-service"},
                                          60);
        ASSERT_TRUE(succeeded(sample)) << sample.output;
        // The shared image: the builder writes it into each generation and
        // the workers map it.
        ASSERT_EQ(mkdir((home_ + "/images").c_str(), 0750), 0);
        build(0);
        paths_ = {"/Rating_plain/All/Today/Hosts/1.html", "/Rating_plain/All/Week/Hits/1.html"};
        for (const CategoryLine& c : readCategories(home_))
            if (c.level == 0 && paths_.size() < 5)
                paths_.push_back("/Rating_plain/" + c.nickPath + "/Today/Hosts/1.html");
        ASSERT_GE(paths_.size(), 4u);
        InstanceOptions options;
        options.home = home_;
        options.workers = kWorkers;
        ASSERT_EQ(web_.start(options), "");
    }

    // Runs build b and keeps a copy of the generation it published (every
    // file but its image and lock) as the home snap/<b>, for the reference.
    void build(int b) {
        CommandResult r = runCommand(
            {binDir() + "/rating-build", "--home", home_, "--day", dayBefore(1 + b % kDays)}, 60);
        ASSERT_TRUE(succeeded(r)) << r.output << slurp(home_ + "/logs/rating-build.log");
        namespace fs = std::filesystem;
        const std::string snap = work_.path() + "/snap/" + std::to_string(b);
        fs::create_directories(snap + "/stat/rating");
        fs::create_directories(snap + "/logs");
        fs::create_symlink(home_ + "/conf", snap + "/conf");
        fs::create_symlink(home_ + "/.www", snap + "/.www");
        const fs::path generation = fs::canonical(home_ + "/stat/rating");
        for (const auto& e : fs::directory_iterator(generation)) {
            const std::string name = e.path().filename().string();
            if (name == "lock" || name.ends_with(".img")) continue;
            fs::copy_file(e.path(), snap + "/stat/rating/" + name);
        }
    }

    // The rows a fresh process renders of page `path` from generation g,
    // as rowsKey.
    size_t reference(int g, size_t path) {
        auto key = std::make_pair(g, path);
        auto it = references_.find(key);
        if (it != references_.end()) return it->second;
        CommandResult r = runCommand(
            {binDir() + "/gen_rating"}, 30,
            {"RATING_HOME=" + work_.path() + "/snap/" + std::to_string(g),
             "GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET", "REQUEST_URI=" + paths_[path]});
        return references_[key] = rowsKey(ratingRows(r.output));
    }

    // The generation of [low, high] whose rendering the answer's rows are,
    // or -1.
    int generationOf(size_t rows, size_t path, int low, int high) {
        for (int g = std::max(low, 0); g <= std::min(high, kBuilds); ++g)
            if (reference(g, path) == rows) return g;
        return -1;
    }

    gr::testing::ScratchDir work_;
    std::string home_;
    std::vector<std::string> paths_;
    WebInstance web_;
    std::map<std::pair<int, size_t>, size_t> references_;
};

TEST_F(PublishUnderLoad, EveryAnswerIsOneGenerationWhole) {
    std::atomic<int> published{0};
    std::atomic<bool> done{false};
    std::mutex lock;
    std::vector<Answer> answers;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < kMaxRequestsPerClient && !done; ++i) {
                Answer a;
                a.path = static_cast<size_t>(c + i) % paths_.size();
                a.sentAfter = published;
                HttpResponse r = httpRequest(web_.port(), paths_[a.path]);
                a.doneAfter = published;
                a.status = r.status;
                const std::vector<std::string> rows = ratingRows(r.body);
                a.ordered =
                    !rows.empty() &&
                    orderFault(rows, paths_[a.path].find("/Hits/") != std::string::npos).empty();
                a.rows = rowsKey(rows);
                {
                    std::lock_guard<std::mutex> hold(lock);
                    answers.push_back(std::move(a));
                }
                struct timespec pause = {0, kPauseNs};
                nanosleep(&pause, nullptr);
            }
        });

    int lateFirstAnswers = 0;
    for (int b = 1; b <= kBuilds && !HasFatalFailure(); ++b) {
        build(b);
        published = b;
        // No build runs now: whatever worker takes it, the next answer of
        // every page is of the new generation.
        for (size_t p = 0; p < paths_.size(); ++p) {
            HttpResponse r = httpRequest(web_.port(), paths_[p]);
            if (r.status != 200 || rowsKey(ratingRows(r.body)) != reference(b, p))
                ++lateFirstAnswers;
        }
    }
    done = true;
    for (std::thread& t : clients) t.join();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(lateFirstAnswers, 0) << "answers after a publish that were not of the new build";

    int mixed = 0, unordered = 0, failed = 0;
    std::map<int, int> byGeneration;
    for (const Answer& a : answers) {
        if (a.status != 200) {
            ++failed;
            continue;
        }
        if (!a.ordered) ++unordered;
        // Current at the sending: sentAfter, or the build being published
        // then; the one before if the switch came during the request.
        int g = generationOf(a.rows, a.path, a.sentAfter - 1, a.doneAfter + 1);
        if (g < 0)
            ++mixed;
        else
            ++byGeneration[g];
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(unordered, 0) << "answers whose rows are not in their own order";
    EXPECT_EQ(mixed, 0) << "answers that are no single generation near their time";
    // The load really met the switches: answers of most generations.
    EXPECT_GE(static_cast<int>(byGeneration.size()), kBuilds / 2);
    printf("%zu answers during %d builds, from %zu generations; 0 allowed mixed, %d seen\n",
           answers.size(), kBuilds, byGeneration.size(), mixed);
}

}  // namespace
}  // namespace gr::webtest
