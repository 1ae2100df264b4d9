// The catalogue behind nginx, configured from deploy/nginx/rating.conf, with
// one gen_rating worker on the shared FastCGI socket, one rating-site worker
// on its own and a sample home:
// every request path reaches the router as the client sent it and gets the
// page the rating files say, the icons are static, the home's private files
// are never served, a publish is picked up after one request, and SIGTERM
// stops the worker.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "rating/rating_writer.h"
#include "tests/web/routes.h"
#include "tests/web/web_harness.h"

namespace gr::webtest {
namespace {

// SIGTERM ends nginx's workers through their handler: one log line and
// the signal number as exit status.
void nginxStopsWorkersWithSigterm(WebInstance& web, const std::string& home) {
    std::vector<int> statuses = web.stop();
    EXPECT_EQ(statuses.size(), 2u);
    for (int status : statuses)
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 15) << "wait status " << status;
    EXPECT_NE(slurp(home + "/logs/gen_rating.log").find("shutting down on signal 15"),
              std::string::npos);
}

// lighttpd stops the workers it started.
void lighttpdStopsItsWorkers(WebInstance& web, const std::string&) {
    const std::vector<pid_t> workers = web.serverChildren();
    web.stop();
    for (pid_t pid : workers)
        EXPECT_TRUE(waitUntilGone(pid, 5)) << "worker " << pid << " outlived lighttpd";
}

// mod_fcgid stops the workers it started: each logs its end.
void apacheStopsItsWorkers(WebInstance& web, const std::string& home) {
    web.stop();
    const std::string log = slurp(home + "/logs/gen_rating.log");
    EXPECT_EQ(countOf(log, "shutting down on signal 15"), countOf(log, "preloading "));
}

const ServerCase kNginx{Server::kNginx, 1, 1, nginxStopsWorkersWithSigterm};
const ServerCase kLighttpd{Server::kLighttpd, 2, 0, lighttpdStopsItsWorkers};
const ServerCase kApache{Server::kApache, 2, 0, apacheStopsItsWorkers};

// ---- behind every server -------------------------------------------------

class Catalogue : public BehindServer {};

INSTANTIATE_TEST_SUITE_P(Behind, Catalogue, ::testing::Values(kNginx, kLighttpd, kApache),
                         serverCaseName);

TEST_P(Catalogue, EveryPathReachesTheRouterAndShowsThePageTheFilesSay) {
    std::string why;
    const std::vector<Route> routes = routingTable(home(), &why);
    ASSERT_EQ(why, "");
    // Apache refuses a request line with a fragment; the others pass it on.
    checkRoutes(port(), home(), routes, GetParam().server != Server::kApache);
}

TEST_P(Catalogue, TheOtherPagesGoToRatingSite) {
    checkSitePages(port(), home());
}

TEST_P(Catalogue, FullPageOfTheSampleArrivesWholeWithItsHeaders) {
    HttpResponse r = get("/Rating_plain/All/Today/Hosts/1.html");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.header("Content-Type"), "text/html");
    EXPECT_EQ(r.headerCount("Content-Length"), 1);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.headerCount("Status"), 0) << "the CGI status line leaked as a header";
    EXPECT_NE(r.header("Last-Modified"), "");
    EXPECT_NE(r.header("Expires"), "");
    EXPECT_EQ(rowIds(r.body).size(), 150u);
    std::string tail = r.body.substr(r.body.find_last_not_of("\r\n") - 6, 7);
    EXPECT_EQ(tail, "</html>");
    EXPECT_EQ(log().find("too long template"), std::string::npos);
}

// The router's 404 for its paths, the server's own for a missing file:
// both carry the home's 404 page.
TEST_P(Catalogue, NotFoundCarriesTheHomesPage) {
    ASSERT_FALSE(notFoundPage().empty());
    for (const char* path : {"/index.html", "/conf/categories",
                             "/.www/cgi-bin/templates/header.html", "/404.html", "/i/none.gif"}) {
        SCOPED_TRACE(path);
        HttpResponse r = get(path);
        ASSERT_EQ(r.status, 404) << r.error;
        EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found");
        EXPECT_EQ(r.header("Content-Type"), "text/html");
        EXPECT_EQ(r.header("Content-Length"), std::to_string(notFoundPage().size()));
        EXPECT_EQ(r.body, notFoundPage());
    }
}

TEST_P(Catalogue, IconsAreStaticFilesOfTheHome) {
    const std::string icon = slurp(home() + "/.www/data/i/up.gif");
    ASSERT_FALSE(icon.empty());
    const size_t logBefore = log().size();
    HttpResponse r = get("/i/up.gif");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.header("Content-Type"), "image/gif");
    EXPECT_EQ(r.body, icon);
    EXPECT_EQ(get("/i/none.gif").status, 404);
    EXPECT_EQ(log().size(), logBefore) << "a static file went to the service";
}

// ---- behind nginx --------------------------------------------------------

class NginxCatalogue : public BehindServer {};

INSTANTIATE_TEST_SUITE_P(Behind, NginxCatalogue, ::testing::Values(kNginx), serverCaseName);

time_t parseHttpDate(const std::string& text) {
    struct tm tm = {};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end) return -1;
    return timegm(&tm);
}

constexpr int kToday = 0, kHosts = 0;

TEST_P(NginxCatalogue, PageHeadersArriveAsTheServiceWroteThem) {
    const std::string path = "/Rating_plain/All/Week/Hits/1.html";
    HttpResponse page = get(path);
    ASSERT_EQ(page.status, 200) << page.error;
    EXPECT_EQ(page.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(page.header("Content-Type"), "text/html");
    EXPECT_EQ(page.headerCount("Content-Length"), 1);
    EXPECT_EQ(page.header("Content-Length"), std::to_string(page.body.size()));
    EXPECT_EQ(page.headerCount("Status"), 0) << "the CGI status line leaked as a header";
    EXPECT_EQ(page.headerCount("Transfer-Encoding"), 0);

    const time_t lastModified = parseHttpDate(page.header("Last-Modified"));
    const time_t expires = parseHttpDate(page.header("Expires"));
    const time_t date = parseHttpDate(page.header("Date"));
    ASSERT_GT(lastModified, 0) << page.header("Last-Modified");
    ASSERT_GT(expires, 0) << page.header("Expires");
    ASSERT_GT(date, 0) << page.header("Date");
    EXPECT_EQ(expires - lastModified, 3605);
    EXPECT_GE(date - lastModified, 4);
    EXPECT_LE(date - lastModified, 7);

    // HEAD goes to the service too; nginx drops the body but keeps its length.
    HttpResponse head = get(path, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(page.body.size()));
}

TEST_P(NginxCatalogue, HomesPrivateFilesAreNeverServed) {
    const struct {
        const char* path;
        const char* file;  // relative to the home
    } cases[] = {
        {"/conf/categories", "conf/categories"},
        {"/stat/rating/pages", "stat/rating/pages"},
        {"/stat/rating/category-0", "stat/rating/category-0"},
        {"/logs/gen_rating.log", "logs/gen_rating.log"},
        {"/.www/cgi-bin/templates/header.html", ".www/cgi-bin/templates/header.html"},
        {"/i/../../../conf/categories", "conf/categories"},
        {"/i/%2e%2e/%2e%2e/%2e%2e/conf/categories", "conf/categories"},
        {"/i/..%2f..%2f..%2fconf/categories", "conf/categories"},
        {"/404.html", ".www/data/404.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string content = slurp(home() + "/" + c.file);
        ASSERT_GT(content.size(), 16u);
        HttpResponse r = get(c.path);
        ASSERT_NE(r.status, 0) << r.error;
        // Either nginx rejects the path outright (400), or it reaches the
        // router, whose only answer for it is the 404 page.
        EXPECT_TRUE(r.status == 404 || r.status == 400) << r.status;
        if (r.status == 404) {
            EXPECT_EQ(r.body, notFoundPage());
        }
        if (std::string(c.file) != ".www/data/404.html") {
            EXPECT_EQ(r.body.find(content), std::string::npos);
        }
    }
}

// Rewrites the title of site `id` in the pages file and publishes it like
// the rating builder: the file by write-and-rename, then the four stamps
// with a later time.
void publishTitle(const std::string& home, int id, const std::string& title) {
    const std::string pages = home + "/stat/rating/pages";
    std::string bytes = slurp(pages);
    const size_t at = 4 + 403 * static_cast<size_t>(id) + 9;
    ASSERT_LT(at + 101, bytes.size());
    std::string field(101, '\0');
    memcpy(field.data(), title.data(), std::min<size_t>(title.size(), 100));
    bytes.replace(at, 101, field);
    ASSERT_EQ(publishFile(pages.c_str(), bytes.data(), static_cast<int64_t>(bytes.size())), 1);

    struct stat st = {};
    ASSERT_EQ(stat((home + "/stat/rating/hits-Today").c_str(), &st), 0);
    ASSERT_EQ(writeStamps((home + "/stat/rating").c_str(), st.st_mtime + 60), 1);
}

TEST_P(NginxCatalogue, PublishIsServedFromTheFirstRequestOnWithOneWorker) {
    const std::string path = "/Rating_plain/All/Today/Hosts/1.html";
    const int first = readRanking(home(), 0).pageIds(kToday, kHosts, 1).at(0);
    const std::string title = "Reloaded site " + std::to_string(time(nullptr));
    const int loadsBefore = countOf(log(), "preloading ");
    ASSERT_EQ(get(path).status, 200);
    ASSERT_TRUE(waitUntilAccepting(web().workerPids().at(0), 5));
    HttpResponse before = get(path);
    ASSERT_EQ(before.status, 200) << before.error;
    EXPECT_EQ(before.body.find(title), std::string::npos);
    ASSERT_TRUE(waitUntilAccepting(web().workerPids().at(0), 5));

    publishTitle(home(), first, title);

    // The generation is checked before each request: the first one after
    // the publish already shows the new one.
    HttpResponse after = get(path);
    ASSERT_EQ(after.status, 200) << after.error;
    EXPECT_NE(after.body.find(title), std::string::npos);
    EXPECT_EQ(rowIds(after.body), rowIds(before.body));
    EXPECT_EQ(countOf(log(), "preloading "), loadsBefore + 1);
    EXPECT_EQ(countOf(get(path).body, title), countOf(after.body, title));
}

// ---- behind lighttpd -----------------------------------------------------

class LighttpdCatalogue : public BehindServer {
  protected:
    // lighttpd's gen_rating workers (its rating-site worker left out).
    std::vector<pid_t> routerWorkers() const {
        std::vector<pid_t> pids = web().serverChildren();
        std::erase_if(pids, [](pid_t pid) {
            return slurp("/proc/" + std::to_string(pid) + "/comm") != "gen_rating\n";
        });
        return pids;
    }
};

INSTANTIATE_TEST_SUITE_P(Behind, LighttpdCatalogue, ::testing::Values(kLighttpd), serverCaseName);

TEST_P(LighttpdCatalogue, DeadWorkerIsReplacedWithoutAFailedRequest) {
    std::vector<pid_t> before = routerWorkers();
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(kill(before[0], SIGKILL), 0);

    // Every request in the meantime is answered by the worker that is left
    // or by its replacement; lighttpd notices the death within seconds.
    bool replaced = false;
    const double deadline = monotonicSeconds() + 15;
    while (!replaced && monotonicSeconds() < deadline) {
        HttpResponse r = get("/Rating_plain/All/Week/Hits/1.html");
        ASSERT_EQ(r.status, 200) << r.error;
        std::vector<pid_t> now = routerWorkers();
        replaced = now.size() == 2 && now != before;
    }
    EXPECT_TRUE(replaced) << "lighttpd did not start a new worker within 15 s";
}

}  // namespace
}  // namespace gr::webtest
