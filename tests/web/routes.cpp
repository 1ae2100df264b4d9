// The routing table checked through every web server (see routes.h).
#include "tests/web/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "common/koi8.h"
#include "rating/category_tree.h"
#include "tests/support/join_mail.h"
#include "tests/web/web_harness.h"

namespace gr::webtest {
namespace {

// Turns the rating files of a sample home into expected answers and compares them with what a
// running server sends. routingTable picks the categories and refuses a home whose pages look
// alike; checkRoutes then requests each path and compares the row ids with the ranking, in order.
// checkSitePages is one chain of requests: the top site's id leads to its title, the title to a
// search word, and the posted join must be confirmed by mail before its status page is asked for.
// The home passed in must be the one the server runs on, since files and logs are read back from
// it.
constexpr int kToday = 0, kWeek = 1;
// Each period has three sort blocks in a Ranking (index period * 3 + sort); the table uses these
// two.
constexpr int kHosts = 0, kHits = 1;

}  // namespace

std::vector<Route> routingTable(const std::string& home, std::string* error) {
    // A category of two pages, and one for the "BK-<id>-<n>" form.
    int twoPages = -1, numbered = -1;
    // The key is kept beside the id because the request path names the category by its nickPath,
    // while the ranking file is found by id.
    std::string twoPagesKey;
    for (const CategoryLine& c : readCategories(home)) {
        // The ranking is read for each category in file order, and the first match wins; one
        // category may fill both roles.
        const Ranking r = readRanking(home, c.id);
        if (twoPages < 0 && r.sites > 150 && r.pages() == 2) {
            twoPages = c.id;
            twoPagesKey = c.nickPath;
        }
        // Ids from kPartnerRoot up are left out, and a category without sites would give an empty
        // page to compare.
        if (numbered < 0 && c.id > 0 && c.id < kPartnerRoot && r.sites > 0) numbered = c.id;
    }
    // The table tells pages apart only if the sample's blocks differ.
    const Ranking all = readRanking(home, 0);
    // With three pages or more, page 2 of the whole list is neither the first nor the last, so an
    // answer clamped to either end cannot pass for it.
    if (twoPages < 0 || numbered < 0) {
        *error = "the sample has no category of two pages or none to number";
    } else if (all.pages() < 3 || all.pageIds(kToday, kHosts, 1) == all.pageIds(kWeek, kHits, 1) ||
               all.pageIds(kWeek, kHits, 1) == all.pageIds(kWeek, kHits, 2) ||
               all.pageIds(kToday, kHosts, 1) ==
                   readRanking(home, numbered).pageIds(kToday, kHosts, 1)) {
        *error = "the sample's rankings do not tell the pages apart";
    }
    // The caller must pass an empty string in *error: text left there from before would also make
    // the table come back empty.
    if (!error->empty()) return {};

    // The id goes into a path of the form "BK-<id>-3": the trailing number must not change which
    // category is shown.
    const std::string n = std::to_string(numbered);
    return {
        {"/Rating_plain/All/Week/Hits/2.html", 0, kWeek, kHits, 2},
        {"/Rating_plain", 0, kToday, kHosts, 1},
        {"/Rating_plain/", 0, kToday, kHosts, 1},
        {"/Rating_plain/index.html", 0, kToday, kHosts, 1},
        {"/index.html", -1, 0, 0, 0},
        {"//Rating_plain///All//Today/Hosts/1.html?from=x#top", 0, kToday, kHosts, 1},
        {"/Rating_plain/All/Today/Hosts/0.html", 0, kToday, kHosts, 1},
        {"/Rating_plain/All/Today/Hosts/abc.html", 0, kToday, kHosts, 1},
        {"/Rating_plain/All/Today/Hosts/.html", 0, kToday, kHosts, 1},
        {"/Rating_plain/" + twoPagesKey + "/Today/Hosts/99999.html", twoPages, kToday, kHosts, 2},
        {"/rating_plain/All/Today/Hosts/1.html", -1, 0, 0, 0},
        {"/Rating_plain/All/today/Hosts/1.html", -1, 0, 0, 0},
        {"/Rating_plain/All/Yesterday/Hosts/1.html", -1, 0, 0, 0},
        {"/Rating_plain/BK-" + n + "-3/Today/Hosts/1.html", numbered, kToday, kHosts, 1},
        {"/Rating_plain/BK-1000000/Today/Hosts/1.html", -1, 0, 0, 0},
        {"/Rating_plain/All'/Week", 0, kToday, kHosts, 1},
        {"/Rating_plain/All/Today/Hosts/1.html/extra", 0, kToday, kHosts, 1},
    };
}

// A failed ASSERT leaves the function at once, so the remaining routes are not requested; a failed
// EXPECT lets the loop go on.
void checkRoutes(int port, const std::string& home, const std::vector<Route>& routes,
                 bool fragmentsPass) {
    const std::string notFound = slurp(home + "/.www/data/404.html");
    // An empty or missing 404 file would make an empty answer look right.
    ASSERT_FALSE(notFound.empty());
    for (const Route& r : routes) {
        SCOPED_TRACE(r.path);
        HttpResponse response = httpRequest(port, r.path);
        // Status 0 means that no answer could be parsed; the reason is then in response.error.
        ASSERT_NE(response.status, 0) << response.error;
        if (!fragmentsPass && r.path.find('#') != std::string::npos) {
            EXPECT_EQ(response.status, 400) << "the server no longer refuses a fragment";
            continue;
        }
        // The log search ends with a newline, so a longer logged path that merely begins with
        // r.path does not count as a match.
        if (r.category < 0) {
            EXPECT_EQ(response.status, 404);
            EXPECT_EQ(response.body, notFound);
            // Logged with the path exactly as sent: the server passed the raw URI.
            EXPECT_NE(
                slurp(home + "/logs/gen_rating.log").find("cannot generate file " + r.path + "\n"),
                std::string::npos);
            continue;
        }
        EXPECT_EQ(response.status, 200);
        // pageIds clamps the page as the router must: page 99999 of a category with two pages
        // yields the ids of page 2.
        std::vector<int32_t> expected =
            readRanking(home, r.category).pageIds(r.period, r.sort, r.page);
        ASSERT_FALSE(expected.empty());
        // The vectors are compared whole, so a missing, extra, repeated or misplaced row fails.
        EXPECT_EQ(rowIds(response.body), expected);
    }
}

void checkSitePages(int port, const std::string& home) {
    const std::string notFound = slurp(home + "/.www/data/404.html");
    // The router's log serves as proof of routing: a path that never appears in it was not refused
    // by gen_rating.
    const std::string routerLog = home + "/logs/gen_rating.log";

    // httpRequest follows no redirect, so the 302 itself is seen here.
    const HttpResponse front = httpRequest(port, "/");
    EXPECT_EQ(front.status, 302);
    EXPECT_NE(front.header("Location").find("/Rating_plain/All/Today/Hosts/1.html"),
              std::string::npos)
        << front.header("Location");

    const HttpResponse robots = httpRequest(port, "/robots.txt");
    EXPECT_EQ(robots.status, 200);
    EXPECT_EQ(robots.body, slurp(home + "/.www/data/robots.txt"));

    const HttpResponse help = httpRequest(port, "/help.html");
    EXPECT_EQ(help.status, 200);
    // The pages are in KOI8-R and this source is in UTF-8, so the expected words are converted
    // before the search.
    EXPECT_NE(help.body.find(utf8ToKoi8("Что не считается")), std::string::npos);

    // The first site of the front page: its statistics, and among the first
    // page of results for a word of its title (search orders by today's
    // visitors, and no site has more).
    const std::vector<int32_t> top = readRanking(home, 0).pageIds(kToday, kHosts, 1);
    // front() below needs at least one site.
    ASSERT_FALSE(top.empty());
    const int32_t id = top.front();
    const std::string title = siteTitle(home, id);
    const HttpResponse stat = httpRequest(port, "/stat/" + std::to_string(id) + ".html");
    EXPECT_EQ(stat.status, 200);
    EXPECT_NE(stat.body.find(title), std::string::npos);
    EXPECT_NE(stat.body.find("class=\"rating places\""), std::string::npos);

    // Picks the first word of three bytes or more, with each byte percent-encoded. "My big site"
    // drops "My" at the first space, then stops after "big" with escaped "%62%69%67". When no
    // earlier word is long enough, the last one remains.
    std::string word, escaped;
    // The bytes are taken as unsigned, since a negative char would be widened to a large number
    // and spoil the two hex digits.
    for (unsigned char c : title) {
        if (c == ' ' && word.size() >= 3) break;
        if (c == ' ') {
            word.clear();
            escaped.clear();
            continue;
        }
        // Room for the percent sign, two digits and the closing zero.
        char hex[4];
        snprintf(hex, sizeof hex, "%%%02X", c);
        word += static_cast<char>(c);
        escaped += hex;
    }
    // Catches a title whose last word, the one left over, is too short to search for.
    ASSERT_GE(word.size(), 3u) << title;
    const HttpResponse found = httpRequest(port, "/search.html?q=" + escaped);
    EXPECT_EQ(found.status, 200);
    const std::vector<int32_t> rows = rowIds(found.body);
    EXPECT_NE(std::find(rows.begin(), rows.end(), id), rows.end()) << "query " << escaped;

    const HttpResponse catalog = httpRequest(port, "/catalog/0.html");
    EXPECT_EQ(catalog.status, 200);
    EXPECT_NE(catalog.body.find(utf8ToKoi8("Каталог")), std::string::npos);

    // rating-site's own 404 for a site that is not there; the router never
    // saw the path.
    const HttpResponse none = httpRequest(port, "/stat/0.html");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, notFound);
    EXPECT_EQ(slurp(routerLog).find("/stat/0.html"), std::string::npos);

    // The join form, and a request posted through the server.
    int category = 0;
    // The first category with a positive id will do; the form and the post only have to agree on
    // it.
    for (const CategoryLine& c : readCategories(home))
        if (c.id > 0) {
            category = c.id;
            break;
        }
    const std::string cat = std::to_string(category);
    const HttpResponse form = httpRequest(port, "/register.html?category=" + cat);
    EXPECT_EQ(form.status, 200);
    EXPECT_NE(form.body.find("<option value=\"" + cat + "\" selected>"), std::string::npos);
    const std::string body =
        "url=http%3A%2F%2Fthrough-the-server.example%2F&title=T&category=" + cat +
        "&email=o%40through.example&password=through+long+secret";
    // The body travels at the end of the extra headers, after their blank line. Content-Length
    // counts the body alone, so the line end that httpRequest appends falls outside it.
    const HttpResponse joined =
        httpRequest(port, "/register.html", "POST",
                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(joined.status, 200);
    EXPECT_NE(joined.body.find(utf8ToKoi8("ушло письмо")), std::string::npos) << joined.body;
    EXPECT_EQ(slurp(home + "/stat/join/pending").find("through-the-server.example"),
              std::string::npos)
        << "not the operator's before the address is confirmed";

    // The mailed link confirms it; the request's status page, through the
    // server; the number alone, without its token, is no page.
    const std::string statusPath = testing::confirmMailedJoin(home, "o@through.example");
    ASSERT_NE(statusPath, "") << "no confirming mail in the join spool; the log:\n"
                              << slurp(home + "/logs/rating-site.log");
    // The tabs on both sides make this match a whole field of the line, with the address decoded
    // from its percent form.
    EXPECT_NE(slurp(home + "/stat/join/pending").find("\thttp://through-the-server.example/\t"),
              std::string::npos);
    const HttpResponse status = httpRequest(port, statusPath);
    EXPECT_EQ(status.status, 200) << statusPath;
    EXPECT_NE(status.body.find(utf8ToKoi8("ждёт проверки")), std::string::npos) << status.body;
    EXPECT_NE(status.body.find("through-the-server.example"), std::string::npos);
    // Cuts the path just before "&t=", which leaves the request's number without its token.
    const HttpResponse guessed = httpRequest(port, statusPath.substr(0, statusPath.find("&t=")));
    EXPECT_EQ(guessed.status, 404);
}

}  // namespace gr::webtest
