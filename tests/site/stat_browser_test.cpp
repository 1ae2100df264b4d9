// A real browser on a site's statistics: headless Chromium loads
// /stat/ID.html from nginx with rating-site behind it and must find in the
// DOM it built the inline SVG chart with one point per day for 30 days, the
// newest today, each with the visits of the fixture's day file. A
// screenshot of the page is kept as an artefact.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "rating/formats.h"
#include "stats/day_file.h"
#include "tests/web/web_harness.h"

namespace gr::webtest {
namespace {

TEST(Browser, StatisticsPageDrawsThirtyDaysAsSvg) {
    gr::testing::ScratchDir scratch;
    const std::string home = scratch.path() + "/home";
    ASSERT_EQ(writeSampleHome(home, 300, 10), "");
    // The first site with open statistics.
    int site = 0;
    for (int id = 1; id < 300 && !site; ++id) {
        const std::string pages = slurp(home + "/stat/rating/pages");
        const size_t at = slotOffset(id);
        if (at + kSlotSize <= pages.size() && (pages[at + kSlotFlagsAt] & 1) &&
            pages[at + kSlotIdAt] != 0)
            site = id;
    }
    ASSERT_NE(site, 0);
    std::filesystem::create_directories(daysDir(home + "/stat"));
    const int today = dayOf(time(nullptr));
    std::vector<int> days(30);
    int day = today;
    for (int i = 29; i >= 0; --i, day = previousDay(day)) {
        days[i] = day;
        std::vector<DayCounts> counts(301);
        counts[site] = DayCounts{40 + 3 * i, 20 + i, 5, 7};
        std::string why;
        ASSERT_TRUE(writeDayFile(dayFilePath(home + "/stat", day), day, day != today, counts.data(),
                                 301, &why))
            << why;
    }
    // Counters of this test alone, none of them set.
    setenv("HITS_COUNTERS_KEY", std::to_string(0x5B000000 | (getpid() & 0xFFFFFF)).c_str(), 1);

    WebInstance web;
    ASSERT_EQ(web.start({Server::kNginx, home, "", 1, 1}), "");
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/stat/" +
                            std::to_string(site) + ".html";
    CommandResult dump = runChromium(scratch.path(), {"--dump-dom", url});
    ASSERT_TRUE(succeeded(dump)) << dump.output.substr(0, 4000);
    const std::string& dom = dump.output;
    const size_t svg = dom.find("<svg class=\"day-chart\"");
    ASSERT_NE(svg, std::string::npos) << dom.substr(0, 2000);
    const size_t from = dom.find("<g class=\"visits\">", svg);
    ASSERT_NE(from, std::string::npos);
    const std::string group = dom.substr(from, dom.find("</g>", from) - from);
    static const std::regex point("data-day=\"([0-9-]+)\" data-value=\"([0-9]+)\"");
    std::vector<std::pair<std::string, int>> points;
    for (auto it = std::sregex_iterator(group.begin(), group.end(), point);
         it != std::sregex_iterator(); ++it)
        points.emplace_back((*it)[1].str(), std::stoi((*it)[2].str()));
    ASSERT_EQ(points.size(), 30u);
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(points[i].first, dayText(days[i])) << i;
        EXPECT_EQ(points[i].second, 40 + 3 * i) << i;
    }
    EXPECT_EQ(points.back().first, dayText(today));

    mkdir(GR_ARTEFACT_DIR, 0755);
    const std::string shot = std::string(GR_ARTEFACT_DIR) + "/browser-stat-page.png";
    unlink(shot.c_str());
    CommandResult picture =
        runChromium(scratch.path(), {"--window-size=1000,1600", "--screenshot=" + shot, url});
    ASSERT_TRUE(succeeded(picture)) << picture.output.substr(0, 4000);
    const std::string png = slurp(shot);
    EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << "no PNG at " << shot;
}

}  // namespace
}  // namespace gr::webtest
