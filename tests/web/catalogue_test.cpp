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
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <tuple>
#include <vector>

#include "rating/rating_writer.h"
#include "tests/web/routes.h"
#include "tests/web/web_harness.h"

namespace gr::webtest {
namespace {

// Every page is KOI8-R, and says so in its header.
const std::string kHtml = "text/html; charset=koi8-r";

// The body of a chunked answer without its chunk framing; "" when it is not
// well framed.
std::string unchunked(const std::string& body) {
    std::string out;
    size_t at = 0;
    for (;;) {
        const size_t line = body.find("\r\n", at);
        if (line == std::string::npos) return "";
        const size_t size = strtoul(body.substr(at, line - at).c_str(), nullptr, 16);
        if (size == 0) return out;
        if (line + 2 + size > body.size()) return "";
        out += body.substr(line + 2, size);
        at = line + 2 + size + 2;
    }
}

// The bytes `gzip` compressed; "" when they are not a whole gzip stream.
std::string gunzipped(const std::string& gzip) {
    z_stream z = {};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "";
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
    z.avail_in = static_cast<uInt>(gzip.size());
    std::string out;
    char buffer[65536];
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
    return status == Z_STREAM_END ? out : "";
}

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
    EXPECT_EQ(r.header("Content-Type"), kHtml);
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
        EXPECT_EQ(r.header("Content-Type"), kHtml);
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

// The headers of every kind of page: the charset, the methods each takes,
// the caching of its kind (a page of the build until the next build, live
// pages and the join form never), a bare 304 for a copy as new as the build,
// and compression with Vary for a client that asks.
TEST_P(Catalogue, HeadersSayCharsetMethodsCachingAndCompression) {
    const std::vector<int32_t> top = readRanking(home(), 0).pageIds(0, 0, 1);
    ASSERT_FALSE(top.empty());
    const std::string stat = "/stat/" + std::to_string(top.front()) + ".html";
    const std::string rating = "/Rating_plain/All/Today/Hosts/1.html";
    const struct {
        std::string path;
        std::string caching;  // Cache-Control, "private" for a max-age up to the next build
    } pages[] = {
        {rating, "private"}, {"/catalog/0.html", "private"},   {"/help.html", "private"},
        {stat, "no-cache"},  {"/search.html?q=a", "no-cache"}, {"/register.html", "no-store"}};
    for (const auto& p : pages) {
        SCOPED_TRACE(p.path);
        const HttpResponse r = get(p.path);
        ASSERT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(r.header("Content-Type"), kHtml);
        const std::string cache = r.header("Cache-Control");
        if (p.caching == "private") {
            EXPECT_EQ(cache.rfind("private, max-age=", 0), 0u) << cache;
            const long maxAge = atol(cache.c_str() + strlen("private, max-age="));
            EXPECT_LE(maxAge, 300);
            EXPECT_NE(r.header("Last-Modified"), "");
            EXPECT_NE(r.header("Expires"), "");
        } else {
            EXPECT_EQ(cache, p.caching);
            EXPECT_EQ(r.headerCount("Expires"), 0);
            EXPECT_EQ(r.headerCount("Last-Modified"), 0);
        }
    }

    // 405 with the methods the page takes.
    for (const auto& [method, path, allow] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"DELETE", "/Rating_plain/", "GET, HEAD"},
             {"PUT", rating, "GET, HEAD"},
             {"POST", rating, "GET, HEAD"},
             {"DELETE", "/help.html", "GET, HEAD"},
             {"DELETE", "/register.html", "GET, HEAD, POST"}}) {
        SCOPED_TRACE(method + " " + path);
        const HttpResponse r = get(path, method, "Content-Length: 0\r\n");
        EXPECT_EQ(r.status, 405) << r.error;
        EXPECT_EQ(r.header("Allow"), allow);
        EXPECT_EQ(r.header("Content-Type"), kHtml);
    }

    // A repeated conditional GET: 304, no body, the same validators.
    const HttpResponse first = get(rating);
    ASSERT_EQ(first.status, 200) << first.error;
    const std::string modified = first.header("Last-Modified");
    ASSERT_NE(modified, "");
    for (int round = 0; round < 2; ++round) {
        const HttpResponse again = get(rating, "GET", "If-Modified-Since: " + modified + "\r\n");
        EXPECT_EQ(again.status, 304) << again.error;
        EXPECT_EQ(again.body, "");
        EXPECT_EQ(again.header("Last-Modified"), modified);
        EXPECT_EQ(again.header("Cache-Control").rfind("private, max-age=", 0), 0u);
    }
    // A copy older than the build gets the page.
    EXPECT_EQ(get(rating, "GET", "If-Modified-Since: Thu, 01 Jan 2004 00:00:00 GMT\r\n").status,
              200);

    // Compressed for a client that asks, with Vary; the same page unpacked.
    const HttpResponse packed = get(rating, "GET", "Accept-Encoding: gzip\r\n");
    ASSERT_EQ(packed.status, 200) << packed.error;
    EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
    EXPECT_NE(packed.header("Vary").find("Accept-Encoding"), std::string::npos)
        << packed.header("Vary");
    const std::string wire =
        packed.header("Transfer-Encoding") == "chunked" ? unchunked(packed.body) : packed.body;
    EXPECT_LT(wire.size(), first.body.size() / 2);
    EXPECT_EQ(gunzipped(wire), first.body);
    // rating-site's answers as well.
    const HttpResponse help = get("/help.html", "GET", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(help.header("Content-Encoding"), "gzip");
    EXPECT_NE(help.header("Vary").find("Accept-Encoding"), std::string::npos);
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
    EXPECT_EQ(page.header("Content-Type"), kHtml);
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
    // The sample was published when the test started: cached until the
    // next build is due, one period after the publish.
    const std::string cache = page.header("Cache-Control");
    ASSERT_EQ(cache.rfind("private, max-age=", 0), 0u) << cache;
    const long maxAge = atol(cache.c_str() + strlen("private, max-age="));
    EXPECT_LE(std::abs(expires - date - maxAge), 1) << cache;  // the second may tick between
    EXPECT_EQ(expires - lastModified, 300);
    EXPECT_GE(date, lastModified);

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
