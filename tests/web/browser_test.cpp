// A real browser on the catalogue: headless Chromium loads a category page
// of a sample catalogue from nginx with gen_rating behind it. From the DOM
// it built, the KOI8-R page must come out as the right Russian text (the
// category's title and a site's title), with the 150 rows the ranking file
// lists, in its order. A screenshot of the page is kept as an artefact.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/web/web_harness.h"

namespace gr::webtest {
namespace {

// The text between the first `open` and the next `close` in `text`.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
    size_t from = text.find(open);
    if (from == std::string::npos) return "";
    from += open.size();
    size_t to = text.find(close, from);
    return to == std::string::npos ? "" : text.substr(from, to - from);
}

// Text as the DOM serialiser writes a text node: &, < and > escaped.
std::string asDomText(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

TEST(Browser, CategoryPageShowsRussianTitlesAndItsHundredFiftyRows) {
    gr::testing::ScratchDir scratch;
    const std::string home = scratch.path() + "/home";
    ASSERT_EQ(writeSampleHome(home, 3000, 40), "");

    // A category below the top of the tree with more than one page of sites.
    CategoryLine category;
    Ranking ranking;
    for (const CategoryLine& c : readCategories(home)) {
        ranking = readRanking(home, c.id);
        if (c.id > 0 && c.level >= 1 && c.nickPath.compare(0, 3, "BK-") != 0 &&
            ranking.sites > 150) {
            category = c;
            break;
        }
    }
    ASSERT_GT(category.id, 0) << "the sample has no subcategory of more than 150 sites";
    const std::vector<int32_t> expected = ranking.pageIds(0, 0, 1);
    ASSERT_EQ(expected.size(), 150u);

    WebInstance web;
    ASSERT_EQ(web.start({Server::kNginx, home, "", 1}), "");
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/Rating_plain/" +
                            category.nickPath + "/Today/Hosts/1.html";

    CommandResult dump = runChromium(scratch.path(), {"--dump-dom", url});
    ASSERT_TRUE(succeeded(dump)) << dump.output.substr(0, 4000);
    // Chromium writes the DOM as UTF-8 on standard output, its complaints
    // on standard error; both arrive here, the DOM from "<html" on.
    const size_t start = dump.output.find("<html");
    ASSERT_NE(start, std::string::npos) << dump.output.substr(0, 4000);
    const std::string dom = dump.output.substr(start);

    // Decoded as KOI8-R, not as the Latin-1 or Windows-1251 a browser
    // would guess without the page's charset.
    EXPECT_EQ(between(dom, "<title>", "</title>"),
              asDomText("Рейтинг@Kavlo: " + koi8ToUtf8(category.namePath)));
    EXPECT_EQ(dom.find("\xef\xbf\xbd"), std::string::npos) << "a byte could not be decoded";

    // The rating table's rows, in the ranking file's order.
    const std::string table = between(dom, "<table class=\"rating\"", "</table>");
    ASSERT_FALSE(table.empty()) << "no rating table in the DOM";
    EXPECT_EQ(rowIds(table), expected);
    EXPECT_EQ(countOf(table, "<tr"), 151) << "150 rows and the heading";

    // A site's title, as the browser shows it: the first row whose title
    // is Russian.
    std::string title;
    for (int32_t id : expected) {
        const std::string t = koi8ToUtf8(siteTitle(home, id));
        if (t.find_first_of("\xd0\xd1") != std::string::npos) {
            title = t;
            break;
        }
    }
    ASSERT_FALSE(title.empty()) << "no row with a Russian title";
    EXPECT_NE(table.find("\">" + asDomText(title) + "</a>"), std::string::npos) << title;

    // The screenshot, for a person to look at.
    mkdir(GR_ARTEFACT_DIR, 0755);
    const std::string shot = std::string(GR_ARTEFACT_DIR) + "/browser-category-page.png";
    unlink(shot.c_str());
    CommandResult picture =
        runChromium(scratch.path(), {"--window-size=1280,2400", "--screenshot=" + shot, url});
    ASSERT_TRUE(succeeded(picture)) << picture.output.substr(0, 4000);
    const std::string png = slurp(shot);
    EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << "no PNG at " << shot;
    EXPECT_GT(png.size(), 20000u) << "a blank page?";
}

}  // namespace
}  // namespace gr::webtest
