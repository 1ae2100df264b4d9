// Which of rating-site's pages a request path asks for.
#include "site/site_router.h"

#include <gtest/gtest.h>

namespace gr {
namespace {

// The rows sit on the edges of the accepted addresses: 699999 against 700000, zero refused for
// statistics but taken for the catalogue, leading zeros, a sign, no digits, and text after the
// suffix.
TEST(SiteRoutes, PathsPickTheirPage) {
    const struct {
        const char* uri;
        SiteRoute route;
        int id;
    } cases[] = {
        {"/stat/1.html", SiteRoute::kStat, 1},
        {"/stat/699999.html?x=1", SiteRoute::kStat, 699999},
        {"/stat/700000.html", SiteRoute::kNone, 0},
        {"/stat/0.html", SiteRoute::kNone, 0},
        {"/stat/01.html", SiteRoute::kNone, 0},
        {"/stat/-1.html", SiteRoute::kNone, 0},
        {"/stat/1.html/x", SiteRoute::kNone, 0},
        {"/stat/.html", SiteRoute::kNone, 0},
        {"/catalog/0.html", SiteRoute::kCatalog, 0},
        {"/catalog/12.html?page=3", SiteRoute::kCatalog, 12},
        {"/catalog/00.html", SiteRoute::kNone, 0},
        {"/help.html", SiteRoute::kHelp, 0},
        {"/help.html#top", SiteRoute::kHelp, 0},
        {"/help.htm", SiteRoute::kNone, 0},
        {"/search.html?q=a", SiteRoute::kSearch, 0},
        {"/register.html?category=4", SiteRoute::kJoin, 0},
        {"/Register.html", SiteRoute::kNone, 0},
        {"", SiteRoute::kNone, 0},
    };
    for (const auto& c : cases) {
        int id = 0;
        EXPECT_EQ(siteRouteOf(c.uri, &id), c.route) << c.uri;
        // Only these two routes write an id; the 0 in the other rows is a filler and is not
        // compared.
        if (c.route == SiteRoute::kStat || c.route == SiteRoute::kCatalog) {
            EXPECT_EQ(id, c.id) << c.uri;
        }
    }
    // The null address is checked apart from the table: it must give kNone without being read.
    int id = 0;
    EXPECT_EQ(siteRouteOf(nullptr, &id), SiteRoute::kNone);
}

}  // namespace
}  // namespace gr
