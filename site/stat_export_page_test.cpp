// The export's paths: which are exports, of which site and format.
#include "site/stat_export_page.h"

#include <gtest/gtest.h>

namespace gr {
namespace {

// Runs a table of paths through statExportRouteOf and compares the verdict for each. The refused
// rows sit next to accepted ones: 700000 is one past the last id, "05" has a leading zero, and
// "csvx" runs on past a valid ending. Site and format are compared for accepted paths only, so the
// 0 and false in the other rows are fillers.
TEST(StatExportRoute, OnlyTheTwoExportsOfAValidSite) {
    struct Case {
        const char* uri;
        bool route;
        int id;
        bool json;
    } cases[] = {
        {"/stat/5/days.csv", true, 5, false},
        {"/stat/699999/days.json?from=2026-01-01&to=2026-01-31", true, 699999, true},
        {"/stat/12/days.csv#top", true, 12, false},
        {"/stat/0/days.csv", false, 0, false},
        {"/stat/05/days.csv", false, 0, false},
        {"/stat/700000/days.csv", false, 0, false},
        {"/stat/1234567/days.csv", false, 0, false},
        {"/stat/5/days.xml", false, 0, false},
        {"/stat/5/days.csvx", false, 0, false},
        {"/stat/5.html", false, 0, false},
        {"/stat//days.csv", false, 0, false},
        {"/stats/5/days.csv", false, 0, false},
        {nullptr, false, 0, false},
    };
    for (const Case& c : cases) {
        // Fresh for each row, so a result left by an earlier path cannot pass for this one's.
        int id = 0;
        bool json = false;
        EXPECT_EQ(statExportRouteOf(c.uri, &id, &json), c.route) << (c.uri ? c.uri : "null");
        if (c.route) {
            EXPECT_EQ(id, c.id) << c.uri;
            EXPECT_EQ(json, c.json) << c.uri;
        }
    }
}

}  // namespace
}  // namespace gr
