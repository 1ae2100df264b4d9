// The routing table checked through every web server (see routes.h).
#include "tests/web/routes.h"

#include <gtest/gtest.h>

#include "tests/web/web_harness.h"

namespace gr::webtest {
namespace {

constexpr int kToday = 0, kWeek = 1;
constexpr int kHosts = 0, kHits = 1;

}  // namespace

std::vector<Route> routingTable(const std::string& home, std::string* error) {
    // A category of two pages, and one for the "BK-<id>-<n>" form.
    int twoPages = -1, numbered = -1;
    std::string twoPagesKey;
    for (const CategoryLine& c : readCategories(home)) {
        const Ranking r = readRanking(home, c.id);
        if (twoPages < 0 && r.sites > 150 && r.pages() == 2) {
            twoPages = c.id;
            twoPagesKey = c.nickPath;
        }
        if (numbered < 0 && c.id > 0 && c.id < 50000 && r.sites > 0) numbered = c.id;
    }
    // The table tells pages apart only if the sample's blocks differ.
    const Ranking all = readRanking(home, 0);
    if (twoPages < 0 || numbered < 0) {
        *error = "the sample has no category of two pages or none to number";
    } else if (all.pages() < 3 || all.pageIds(kToday, kHosts, 1) == all.pageIds(kWeek, kHits, 1) ||
               all.pageIds(kWeek, kHits, 1) == all.pageIds(kWeek, kHits, 2) ||
               all.pageIds(kToday, kHosts, 1) ==
                   readRanking(home, numbered).pageIds(kToday, kHosts, 1)) {
        *error = "the sample's rankings do not tell the pages apart";
    }
    if (!error->empty()) return {};

    const std::string n = std::to_string(numbered);
    return {
        {"/Rating_plain/All/Week/Hits/2.html", 0, kWeek, kHits, 2},
        {"/Rating_plain", 0, kToday, kHosts, 1},
        {"/Rating_plain/", 0, kToday, kHosts, 1},
        {"/Rating_plain/index.html", 0, kToday, kHosts, 1},
        {"/", -1, 0, 0, 0},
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

void checkRoutes(int port, const std::string& home, const std::vector<Route>& routes,
                 bool fragmentsPass) {
    const std::string notFound = slurp(home + "/.www/data/404.html");
    ASSERT_FALSE(notFound.empty());
    for (const Route& r : routes) {
        SCOPED_TRACE(r.path);
        HttpResponse response = httpRequest(port, r.path);
        ASSERT_NE(response.status, 0) << response.error;
        if (!fragmentsPass && r.path.find('#') != std::string::npos) {
            EXPECT_EQ(response.status, 400) << "the server no longer refuses a fragment";
            continue;
        }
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
        std::vector<int32_t> expected =
            readRanking(home, r.category).pageIds(r.period, r.sort, r.page);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(rowIds(response.body), expected);
    }
}

}  // namespace gr::webtest
