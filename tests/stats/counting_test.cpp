// What one visitor can count, with real processes: the counter on a socket
// of its own (asked with the FastCGI client), its private hit queue, and
// rating-stats counting the day. One table of cases, each a series of views
// of sites of its own and the day counts they must give; around them the two
// readers (a second one refuses while the first counts, and no hit is lost)
// and the visitor numbers, which cookieless views must not spend.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "stats/day_file.h"
#include "tests/stress/fcgi_client.h"
#include "tests/stress/program_server.h"
#include "tests/support/processes.h"
#include "tests/support/scratch.h"
#include "tests/support/service_home.h"
#include "tests/support/wait.h"

namespace gr {
namespace {

using stress::Params;

const char kChrome[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// One view as the web server hands it to the counter.
struct View {
    int site;
    std::string remote;
    std::string query;    // after "?", may be empty
    std::string referer;  // "" for none
    std::string cookie;   // "" for none
};

struct Case {
    const char* name;
    std::vector<View> views;
    std::vector<int> sites;      // the sites whose counts are checked
    int hits, hosts;             // the sum over `sites`
    bool sentAfterSecondReader;  // sent while a second reader has tried to start
};

std::string hexNumber(int i) {
    char text[16];
    snprintf(text, sizeof text, "%x", i);
    return text;
}

// 2,000 views of `site` from 2001:db8:1:<i>::1, i = 0..1999 in hex: one
// /48, 2,000 /64s, 8 /56s; in an order shuffled with a fixed seed, so that
// the first 1,000 (the /48's cap) come from all eight /56s.
std::vector<View> oneSlash48(int site) {
    std::vector<View> v;
    for (int i = 0; i < 2000; i++)
        v.push_back({site, "2001:db8:1:" + hexNumber(i) + "::1", "", "", ""});
    std::shuffle(v.begin(), v.end(), std::mt19937(7));
    return v;
}

// `n` views of `site` with u= of the member's page and `referer`.
std::vector<View> withPage(int site, int n, const std::string& referer, int firstIp) {
    std::vector<View> v;
    for (int i = 0; i < n; i++)
        v.push_back({site, "198.51.100." + std::to_string(firstIp + i),
                     "u=http%3A%2F%2Fsite" + std::to_string(site) + ".example%2Fpage", referer,
                     ""});
    return v;
}

// 1,000 views from one address to each of 30 sites from `first` on.
std::vector<View> oneHostManySites(int first) {
    std::vector<View> v;
    for (int k = 0; k < 1000; k++)
        for (int s = 0; s < 30; s++) v.push_back({first + s, "203.0.113.77", "", "", ""});
    return v;
}

std::vector<int> range(int first, int n) {
    std::vector<int> v;
    for (int i = 0; i < n; i++) v.push_back(first + i);
    return v;
}

std::vector<View> plain(int site, int n, const std::string& cookie) {
    std::vector<View> v;
    for (int i = 0; i < n; i++)
        v.push_back({site, "192.0.2." + std::to_string(1 + i % 200), "", "", cookie});
    return v;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"2,000 IPv6 views of one /48: 8 hosts, the /48's 1,000 hits",
         oneSlash48(11),
         {11},
         1000,
         8,
         false},
        {"u= on the member's host with another host's Referer: nothing",
         withPage(12, 5, "https://evil.example.com/", 1),
         {12},
         0,
         0,
         false},
        {"u= with the member's Referer",
         withPage(13, 5, "https://site13.example/other", 1),
         {13},
         5,
         5,
         false},
        {"u= without a Referer", withPage(14, 5, "", 1), {14}, 5, 5, false},
        {"one host, 1,000 views to each of 30 sites, host day cap 10,000", oneHostManySites(100),
         range(100, 30), 10000, 30, false},
        {"1,000 views that never return the cookie", plain(15, 1000, ""), {15}, 1000, 200, false},
        {"views while a second reader tried to start", plain(16, 300, ""), {16}, 300, 200, true},
    };
    return all;
}

class Counting : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!stress::counterRulesInstalled()) GTEST_SKIP() << "no user-agent rules on this machine";
        counter_ = std::make_unique<stress::ProgramServer>(stress::Program::kCounter);
        ASSERT_GT(counter_->pid(), 0);
        home_ = counter_->home();
        env_ = stress::queueEnvironment(counter_->queue());
        env_["RATING_HOME"] = home_;
        env_["STATS_HOST_DAY_CAP"] = "10000";
        env_["PATH"] = "/usr/bin:/bin";
    }

    // The counter's answer to one view; the Set-Cookie header's value ("" for none).
    std::string view(const View& v) {
        std::string uri = "/c/" + std::to_string(v.site) + ".gif";
        if (!v.query.empty()) uri += "?" + v.query;
        Params p = stress::getParams(uri);
        for (auto& [name, value] : p)
            if (name == "HTTP_USER_AGENT") value = kChrome;
        p.push_back({"REMOTE_ADDR", v.remote});
        if (!v.referer.empty()) p.push_back({"HTTP_REFERER", v.referer});
        if (!v.cookie.empty()) p.push_back({"HTTP_COOKIE", v.cookie});
        stress::FcgiReply reply = stress::fcgiRequest(counter_->socketPath(), p, 10);
        EXPECT_TRUE(reply.complete) << reply.error;
        size_t at = reply.out.find("Set-Cookie: visitor=");
        if (at == std::string::npos) return "";
        at += strlen("Set-Cookie: visitor=");
        return reply.out.substr(at, reply.out.find(';', at) - at);
    }

    // rating-stats with `args`; its log goes to stat/../logs/stats.log.
    testing::Child startReader(std::vector<const char*> args) {
        std::string bin =
            std::string(getenv("GR_BIN_DIR") ? getenv("GR_BIN_DIR") : ".") + "/rating-stats";
        args.push_back(nullptr);
        testing::Child c =
            testing::startChild(bin, args.data(), env_, -1, home_ + "/logs/stats.log");
        if (c.outFd >= 0) close(c.outFd);
        return c;
    }

    uint32_t lastVisitor() {
        uint32_t n = 0;
        int fd = open((home_ + "/stat/last_visitor").c_str(), O_RDONLY);
        if (fd >= 0) {
            if (read(fd, &n, 4) != 4) n = 0;
            close(fd);
        }
        return n;
    }

    std::unique_ptr<stress::ProgramServer> counter_;
    std::string home_;
    testing::Environment env_;
};

TEST_F(Counting, WhatOneVisitorCanCount) {
    int day = dayOf(time(nullptr));
    testing::Child reader = startReader({});
    ASSERT_GT(reader.pid, 0);
    // The running reader has taken the lock once its log says it started.
    std::string log = home_ + "/logs/stats.log";
    ASSERT_TRUE(testing::waitFor(
        [&] { return testing::slurp(log).find("starting in") != std::string::npos; }, 20))
        << testing::slurp(log);

    bool secondTried = false;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        if (c.sentAfterSecondReader && !secondTried) {
            // A second reader, --once as cron would run it, refuses: it names
            // the first and exits 1 without taking a hit.
            testing::Child second = startReader({"--once"});
            int status = testing::waitChild(second.pid, 30);
            EXPECT_EQ(status, 1);
            EXPECT_NE(testing::slurp(log).find("another reader (process " +
                                               std::to_string(reader.pid) + ") holds"),
                      std::string::npos)
                << testing::slurp(log);
            secondTried = true;
        }
        for (const View& v : c.views) {
            std::string cookie = view(v);
            // A first view's cookie carries no number (a view that is no
            // hit gets none at all).
            ASSERT_TRUE(cookie == "new" || (cookie.empty() && c.hits == 0)) << cookie;
        }
    }
    // Cookieless views spent no visitor number...
    EXPECT_EQ(lastVisitor(), 0u);
    // ...and a returned cookie gets one.
    EXPECT_NE(view({17, "192.0.2.250", "", "", "visitor=new"}), "new");
    EXPECT_GT(lastVisitor(), 0u);

    // The counter hands its last batch over when it stops; the reader stops
    // between blocks, and a --once run drains what is left.
    kill(counter_->pid(), SIGTERM);
    EXPECT_TRUE(testing::waitFor([&] { return !counter_->running(); }, 20));
    kill(reader.pid, SIGTERM);
    int status = testing::waitChild(reader.pid, 60);
    EXPECT_EQ(status, 0);
    testing::Child drain = startReader({"--once"});
    status = testing::waitChild(drain.pid, 60);
    EXPECT_EQ(status, 0) << testing::slurp(log);
    if (dayOf(time(nullptr)) != day) GTEST_SKIP() << "the day changed during the run";

    DayFile f;
    std::string why;
    ASSERT_TRUE(openDayFile(dayFilePath(home_ + "/stat", day), &f, &why)) << why;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        int hits = 0, hosts = 0;
        for (int site : c.sites) {
            DayCounts counts;
            ASSERT_TRUE(readDaySite(f, site, &counts, &why)) << why;
            hits += counts.hits;
            hosts += counts.hosts;
        }
        EXPECT_EQ(hits, c.hits);
        EXPECT_EQ(hosts, c.hosts);
    }
    closeDayFile(&f);
    // The host at the day cap is named once.
    std::string text = testing::slurp(log);
    EXPECT_EQ(testing::countOf(text, "host 203.0.113.77 reached the day cap"), 1) << text;
}

}  // namespace
}  // namespace gr
