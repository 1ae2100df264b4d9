// The search page's query: KOI8-R and UTF-8 give the same words, and the
// limits on words and text; the page: every row whole at the records'
// longest texts, links that carry the query form-encoded, and page numbers
// far past the last.
#include "site/search_page.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/koi8.h"
#include "rating/site_records.h"
#include "site/site_pages.h"
#include "tests/support/render_home.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

TEST(SearchQuery, KoiAndUtf8ArriveAsTheSameWords) {
    const SearchQuery koi = parseSearchQuery("q=%F3%CC%CF%CE+Blue&category=7&page=3");
    const SearchQuery utf = parseSearchQuery("page=x&q=%D0%A1%D0%BB%D0%BE%D0%BD+blue");
    EXPECT_FALSE(koi.wasUtf8);
    EXPECT_TRUE(utf.wasUtf8);
    EXPECT_EQ(koi.words, utf.words);
    EXPECT_EQ(koi.words, (std::vector<std::string>{utf8ToKoi8("слон"), "blue"}));
    EXPECT_EQ(koi.category, 7);
    EXPECT_EQ(koi.page, 3);
    EXPECT_EQ(utf.page, 1);

    const SearchQuery many = parseSearchQuery("q=a+b+c+d");
    EXPECT_EQ(many.words.size(), 3u);
    EXPECT_TRUE(many.tooManyWords);
    const SearchQuery longOne = parseSearchQuery(("q=" + std::string(150, 'z')).c_str());
    EXPECT_EQ(longOne.text.size(), 100u);
    EXPECT_EQ(parseSearchQuery("q=%0Aa%09").text, " a ");  // no control bytes survive
}

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// 60 rated sites with the word "w", new, whose titles, addresses and
// category name path escape to their longest, in a row template that shows
// the address twice: 50 rows of them outgrow 64 KiB.
class SearchPage : public ::testing::Test {
  protected:
    void SetUp() override {
        // The name path of category 2 escapes to more than a row's link keeps.
        h_.writeTree({{0, 0, "", "Все"},
                      {1, 0, "top", std::string(78, '"')},
                      {2, 1, "leaf", std::string(78, '"')}});
        std::vector<testing::FixtureSite> list;
        for (int id = 1; id <= 60; ++id) {
            testing::FixtureSite s{id, 2};
            s.title = "w " + std::string(98, '"');
            s.url = std::to_string(100 + id) + std::string(97, '"');
            s.flags = 3;                 // open statistics, new
            s.values[0][0] = 1000 - id;  // rank order is identifier order
            list.push_back(s);
        }
        h_.writeSites(list);
        h_.copyShippedTemplates();
        // A home's row that shows the address as well, as the catalogue's does.
        const char* source = getenv("GR_SOURCE_DIR");
        const std::string templates =
            std::string(source ? source : ".") + "/tools/sample-home/.www/cgi-bin/templates/";
        std::string row = testing::slurp(templates + "rating/row_plain.html");
        const size_t at = row.find("</a>{NEW}");
        ASSERT_NE(at, std::string::npos);
        row.insert(at + 9, "<br><small>{SCHEME}://{URL}</small>");
        h_.writeTemplate("rating/row_plain.html", row);
        std::filesystem::create_directories(h_.file(".www/cgi-bin/templates/site"));
        h_.writeTemplate("site/search.html", testing::slurp(templates + "site/search.html"));
        h_.loadTemplates();
        ASSERT_EQ(createSiteTemplates(), 1);
        bytes_ = searchIndexOfRecords();
        std::string why;
        ASSERT_TRUE(viewSearchIndex(bytes_.data(), bytes_.size() * 8, &index_, &why)) << why;
        page_.assign(kSitePageSize, '\0');
    }
    void TearDown() override { freeSiteTemplates(); }

    std::string build(const char* queryString) {
        const int n =
            buildSearchPage(index_, parseSearchQuery(queryString), page_.data(), kSitePageSize);
        return std::string(page_.data(), static_cast<size_t>(n > 0 ? n : 0));
    }

    testing::RenderHome h_;
    std::vector<uint64_t> bytes_;
    SearchIndex index_;
    std::vector<char> page_;
};

TEST_F(SearchPage, EveryRowIsWholeAtTheRecordsLongestTexts) {
    const std::string body = build("q=w");
    ASSERT_FALSE(body.empty());
    for (int id = 1; id <= 50; ++id) {
        const SiteInfo& s = *sites[id];
        // From the row's title to its own statistics link, uncut.
        const std::string url = s.url;
        const size_t at = body.find("://" + url + "\">" + s.title + "</a>");
        ASSERT_NE(at, std::string::npos) << "row " << id << " is not whole";
        const size_t shown =
            body.find("<small>http://" + url + "</small><br><a href=\"/Rating_plain/top-leaf/", at);
        ASSERT_NE(shown, std::string::npos) << "row " << id << " is not whole";
        EXPECT_NE(body.find("/stat/" + std::to_string(id) + ".html\"><img", shown),
                  std::string::npos)
            << "row " << id << " is not whole";
    }
    EXPECT_EQ(countOf(body, "/stat/"), 50);
    EXPECT_EQ(body.compare(body.size() - 8, 8, "</html>\n"), 0) << "the page lost its end";
    EXPECT_EQ(h_.log().find("too long template"), std::string::npos) << h_.log();
}

TEST_F(SearchPage, LinksCarryTheQueryFormEncoded) {
    // "w #&x": the words are "w" and "x"; only "w" is in the titles, so use
    // a query whose other bytes are no words.
    const std::string body = build("q=w+%23%26%25");
    EXPECT_NE(body.find("<a href=\"/search.html?q=w+%23%26%25&amp;page=2\">2</a>"),
              std::string::npos);
    const std::string within = build("q=w+%23&category=1&page=2");
    EXPECT_NE(within.find("<a href=\"/search.html?q=w+%23&amp;category=1&amp;page=1\">1</a>"),
              std::string::npos);
    EXPECT_EQ(countOf(within, "/stat/"), 10);
}

TEST_F(SearchPage, PagesFarPastTheLastAreEmptyAndNeverWrapAround) {
    // 85899347 x 50 is 2^32 + 4 plus a page: taken in 32 bits, results 5 to 54.
    for (const char* query : {"q=w&page=85899347", "q=w+w&page=85899347", "q=w&page=999999999",
                              "q=w&category=1&page=85899347"}) {
        const std::string body = build(query);
        ASSERT_FALSE(body.empty()) << query;
        EXPECT_EQ(countOf(body, "/stat/"), 0) << query;
        EXPECT_NE(body.find(utf8ToKoi8("найдено сайтов: 60")), std::string::npos) << query;
    }
    EXPECT_EQ(countOf(build("q=w&page=2"), "/stat/"), 10);
}

// An untitled site is named by its address, which may be longer than any
// title; its row is whole, not left out as a damaged record.
TEST(SearchPageUntitled, LongAddressOfAnUntitledSiteIsItsRowsName) {
    testing::RenderHome h;
    h.writeTree({{0, 0, "", "Все"}, {1, 0, "top", "Top"}});
    testing::FixtureSite s{1, 1};
    s.title = "";
    s.url = "w.example/" + std::string(80, '"');  // escaped for the link: 250 bytes
    s.flags = 1;
    s.values[0][0] = 10;
    h.writeSites({s});
    h.copyShippedTemplates();
    const char* source = getenv("GR_SOURCE_DIR");
    const std::string templates =
        std::string(source ? source : ".") + "/tools/sample-home/.www/cgi-bin/templates/";
    std::filesystem::create_directories(h.file(".www/cgi-bin/templates/site"));
    h.writeTemplate("site/search.html", testing::slurp(templates + "site/search.html"));
    h.loadTemplates();
    ASSERT_EQ(createSiteTemplates(), 1);
    std::vector<uint64_t> bytes = searchIndexOfRecords();
    SearchIndex index;
    std::string why;
    ASSERT_TRUE(viewSearchIndex(bytes.data(), bytes.size() * 8, &index, &why)) << why;
    std::vector<char> page(kSitePageSize, '\0');
    const int n = buildSearchPage(index, parseSearchQuery("q=w"), page.data(), kSitePageSize);
    const std::string body(page.data(), static_cast<size_t>(n > 0 ? n : 0));
    ASSERT_NE(sites[1], nullptr);
    EXPECT_GT(sites[1]->title_length, kSiteTextField - 1);
    EXPECT_NE(body.find(std::string("\">") + sites[1]->url + "</a>"), std::string::npos) << body;
    EXPECT_EQ(h.log().find("left out"), std::string::npos) << h.log();
    freeSiteTemplates();
}

}  // namespace
}  // namespace gr
