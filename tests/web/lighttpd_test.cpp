// The catalogue behind lighttpd, configured from deploy/lighttpd/lighttpd.conf,
// which starts two gen_rating workers and one rating-site worker itself
// (bin-path): the routing table and the 404 page come through as behind
// nginx, the other pages reach rating-site, the headers keep their meaning,
// and a worker that dies is replaced without a failed request.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/web/routes.h"
#include "tests/web/web_harness.h"

namespace gr::webtest {
namespace {

class LighttpdCatalogue : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        scratch_ = new gr::testing::ScratchDir;
        home_ = scratch_->path() + "/home";
        error_ = writeSampleHome(home_, 3000, 40, 250);
        if (!error_.empty()) return;
        web_ = new WebInstance;
        error_ = web_->start({Server::kLighttpd, home_, "", 2});
    }

    static void TearDownTestSuite() {
        if (web_) {
            const std::vector<pid_t> workers = web_->serverChildren();
            web_->stop();
            // lighttpd stops the workers it started.
            for (pid_t pid : workers)
                EXPECT_TRUE(waitUntilGone(pid, 5)) << "worker " << pid << " outlived lighttpd";
        }
        delete web_;
        web_ = nullptr;
        delete scratch_;
        scratch_ = nullptr;
    }

    void SetUp() override { ASSERT_EQ(error_, "") << "the fixture did not start"; }

    // lighttpd's gen_rating workers (its rating-site worker left out).
    static std::vector<pid_t> routerWorkers() {
        std::vector<pid_t> pids = web_->serverChildren();
        std::erase_if(pids, [](pid_t pid) {
            return slurp("/proc/" + std::to_string(pid) + "/comm") != "gen_rating\n";
        });
        return pids;
    }

    static gr::testing::ScratchDir* scratch_;
    static WebInstance* web_;
    static std::string home_;
    static std::string error_;
};

gr::testing::ScratchDir* LighttpdCatalogue::scratch_ = nullptr;
WebInstance* LighttpdCatalogue::web_ = nullptr;
std::string LighttpdCatalogue::home_;
std::string LighttpdCatalogue::error_;

TEST_F(LighttpdCatalogue, EveryPathReachesTheRouterAndShowsThePageTheFilesSay) {
    std::string why;
    const std::vector<Route> routes = routingTable(home_, &why);
    ASSERT_EQ(why, "");
    checkRoutes(web_->port(), home_, routes);
}

TEST_F(LighttpdCatalogue, TheOtherPagesGoToRatingSite) {
    checkSitePages(web_->port(), home_);
}

TEST_F(LighttpdCatalogue, PageAndNotFoundHeaders) {
    HttpResponse page = httpRequest(web_->port(), "/Rating_plain/All/Today/Hosts/1.html");
    ASSERT_EQ(page.status, 200) << page.error;
    EXPECT_EQ(page.header("Content-Type"), "text/html");
    EXPECT_EQ(page.headerCount("Content-Length"), 1);
    EXPECT_EQ(page.header("Content-Length"), std::to_string(page.body.size()));
    EXPECT_EQ(page.headerCount("Status"), 0);
    EXPECT_EQ(rowIds(page.body).size(), 150u);

    // The router's 404 for its paths, lighttpd's own for a missing icon:
    // both carry the home's 404 page.
    for (const char* path : {"/conf/categories", "/i/none.gif"}) {
        SCOPED_TRACE(path);
        HttpResponse missing = httpRequest(web_->port(), path);
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(missing.header("Content-Type"), "text/html");
        EXPECT_EQ(missing.body, slurp(home_ + "/.www/data/404.html"));
    }
}

TEST_F(LighttpdCatalogue, DeadWorkerIsReplacedWithoutAFailedRequest) {
    std::vector<pid_t> before = routerWorkers();
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(kill(before[0], SIGKILL), 0);

    // Every request in the meantime is answered by the worker that is left
    // or by its replacement; lighttpd notices the death within seconds.
    bool replaced = false;
    const double deadline = monotonicSeconds() + 15;
    while (!replaced && monotonicSeconds() < deadline) {
        HttpResponse r = httpRequest(web_->port(), "/Rating_plain/All/Week/Hits/1.html");
        ASSERT_EQ(r.status, 200) << r.error;
        std::vector<pid_t> now = routerWorkers();
        replaced = now.size() == 2 && now != before;
    }
    EXPECT_TRUE(replaced) << "lighttpd did not start a new worker within 15 s";
}

}  // namespace
}  // namespace gr::webtest
