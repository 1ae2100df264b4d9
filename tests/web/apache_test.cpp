// The catalogue behind Apache, configured from deploy/apache/rating.conf,
// whose mod_fcgid starts the gen_rating and rating-site workers on demand:
// the routing table and the 404 page come through as behind nginx, the
// other pages reach rating-site, the headers keep their meaning, the icons
// are static files, and the workers stop with Apache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/web/routes.h"
#include "tests/web/web_harness.h"

namespace gr::webtest {
namespace {

class ApacheCatalogue : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        scratch_ = new gr::testing::ScratchDir;
        home_ = scratch_->path() + "/home";
        error_ = writeSampleHome(home_, 3000, 40, 250);
        if (!error_.empty()) return;
        web_ = new WebInstance;
        error_ = web_->start({Server::kApache, home_, "", 2});
    }

    static void TearDownTestSuite() {
        if (web_) {
            web_->stop();
            // mod_fcgid stops the workers it started: each logs its end.
            const std::string log = slurp(home_ + "/logs/gen_rating.log");
            EXPECT_EQ(countOf(log, "shutting down on signal 15"), countOf(log, "preloading "));
        }
        delete web_;
        web_ = nullptr;
        delete scratch_;
        scratch_ = nullptr;
    }

    void SetUp() override { ASSERT_EQ(error_, "") << "the fixture did not start"; }

    static gr::testing::ScratchDir* scratch_;
    static WebInstance* web_;
    static std::string home_;
    static std::string error_;
};

gr::testing::ScratchDir* ApacheCatalogue::scratch_ = nullptr;
WebInstance* ApacheCatalogue::web_ = nullptr;
std::string ApacheCatalogue::home_;
std::string ApacheCatalogue::error_;

TEST_F(ApacheCatalogue, EveryPathReachesTheRouterAndShowsThePageTheFilesSay) {
    std::string why;
    const std::vector<Route> routes = routingTable(home_, &why);
    ASSERT_EQ(why, "");
    checkRoutes(web_->port(), home_, routes, false);
}

TEST_F(ApacheCatalogue, TheOtherPagesGoToRatingSite) {
    checkSitePages(web_->port(), home_);
}

TEST_F(ApacheCatalogue, PageNotFoundAndIconHeaders) {
    HttpResponse page = httpRequest(web_->port(), "/Rating_plain/All/Today/Hosts/1.html");
    ASSERT_EQ(page.status, 200) << page.error;
    EXPECT_EQ(page.header("Content-Type"), "text/html");
    EXPECT_EQ(page.headerCount("Content-Length"), 1);
    EXPECT_EQ(page.header("Content-Length"), std::to_string(page.body.size()));
    EXPECT_EQ(page.headerCount("Status"), 0);
    EXPECT_NE(page.header("Last-Modified"), "");
    EXPECT_NE(page.header("Expires"), "");
    EXPECT_EQ(rowIds(page.body).size(), 150u);

    const std::string notFound = slurp(home_ + "/.www/data/404.html");
    for (const char* path :
         {"/conf/categories", "/.www/cgi-bin/templates/header.html", "/404.html"}) {
        SCOPED_TRACE(path);
        HttpResponse missing = httpRequest(web_->port(), path);
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(missing.body, notFound);
    }

    const size_t logBefore = slurp(home_ + "/logs/gen_rating.log").size();
    HttpResponse icon = httpRequest(web_->port(), "/i/up.gif");
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.header("Content-Type"), "image/gif");
    EXPECT_EQ(icon.body, slurp(home_ + "/.www/data/i/up.gif"));
    // A missing icon gets the home's 404 page from Apache itself.
    HttpResponse missing = httpRequest(web_->port(), "/i/none.gif");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, notFound);
    EXPECT_EQ(slurp(home_ + "/logs/gen_rating.log").size(), logBefore)
        << "a static file went to the service";
}

}  // namespace
}  // namespace gr::webtest
