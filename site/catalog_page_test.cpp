// The catalogue page: every row of a page whole, whatever the length of the
// titles and addresses; the bound of a row template; a row with no room
// left out, never cut.
#include "site/catalog_page.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "common/koi8.h"
#include "registry/site_registry.h"
#include "site/build_data.h"
#include "site/site_pages.h"
#include "tests/support/render_home.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

using testing::RenderHome;

std::string shipped(const std::string& relative) {
    const char* source = getenv("GR_SOURCE_DIR");
    return testing::slurp(std::string(source ? source : ".") +
                          "/tools/sample-home/.www/cgi-bin/templates/" + relative);
}

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '"' ? "&quot;" : c == '&' ? "&amp;" : std::string(1, c);
    return out;
}

// 120 registered sites whose title and address are at the registry's
// longest and escape to six bytes a character.
class CatalogueRows : public ::testing::Test {
  protected:
    void SetUp() override {
        h_.writeTree({{0, 0, "", "Все"}, {1, 0, "leaf", "Раздел"}});
        h_.copyShippedTemplates();
        std::filesystem::create_directories(h_.file(".www/cgi-bin/templates/site"));
        for (const char* name : {"site/catalog.html", "site/catalog_row.html"})
            h_.writeTemplate(name, shipped(name));
        h_.loadTemplates();
        ASSERT_EQ(createSiteTemplates(), 1);
        Registry r;
        for (int id = 1; id <= 120; ++id) {
            RegisteredSite s{};
            s.id = id;
            s.category = 1;
            s.open = true;
            s.registered = 20260101;
            s.url =
                "https://" + std::to_string(1000 + id) + "." + std::string(kSiteTextBytes - 5, '"');
            s.title = std::string(kSiteTextBytes, '"');
            r.sites.push_back(s);
        }
        r.nextId = 121;
        std::string why;
        ASSERT_TRUE(writeRegistry(h_.file("conf/sites"), r, &why)) << why;
        // The home has no catalogue file: the worker sorts the registry itself.
        loadBuildData(h_.file("stat/rating"), h_.file("conf/sites"));
        ASSERT_EQ(servedCatalog().entries.size(), 120u);
        page_.assign(kSitePageSize, '\0');
    }
    void TearDown() override { freeSiteTemplates(); }

    std::string build(int pageNumber) {
        const int n = buildCatalogPage(1, pageNumber, page_.data(), kSitePageSize);
        return std::string(page_.data(), static_cast<size_t>(n > 0 ? n : 0));
    }

    RenderHome h_;
    std::vector<char> page_;
};

TEST_F(CatalogueRows, EveryRowOfAPageIsWholeWhateverItsTexts) {
    const std::string title(kSiteTextBytes, '"');
    for (const auto& [pageNumber, firstId, rows] :
         std::vector<std::tuple<int, int, int>>{{1, 1, 100}, {2, 101, 20}}) {
        const std::string body = build(pageNumber);
        ASSERT_FALSE(body.empty());
        EXPECT_EQ(countOf(body, "<tr><td class=n>") + countOf(body, "<tr class=\"alt\">"), rows)
            << "page " << pageNumber;
        for (int id = firstId; id < firstId + rows; ++id) {
            const std::string address =
                "https://" + std::to_string(1000 + id) + "." + std::string(kSiteTextBytes - 5, '"');
            const std::string row =
                "<td class=n>" + std::to_string(id) + "</td><td><a href=\"" + escaped(address) +
                "\">" + escaped(title) + "</a><br><span class=\"small\">" + escaped(address) +
                "</span></td><td><a href=\"/catalog/1.html\">" + utf8ToKoi8("Раздел") +
                "</a></td><td><a href=\"/stat/" + std::to_string(id) + ".html\">";
            EXPECT_NE(body.find(row), std::string::npos) << "row " << id << " is not whole";
        }
        EXPECT_EQ(body.compare(body.size() - 8, 8, "</html>\n"), 0) << "the page lost its end";
    }
    EXPECT_EQ(h_.log().find("too long template"), std::string::npos) << h_.log();
}

TEST(TemplateBound, IsTheFillOfTheWidestValuesAndCountsEveryPlaceholder) {
    testing::ScratchDir dir;
    struct Case {
        const char* text;
        int bound;  // with A at most 10 bytes, B at most 3
    } cases[] = {
        {"", 0},           {"plain", 5}, {"<{A}>", 12}, {"{A}{A}|{B}", 24},  // each use counts
        {"x{C}y", 2 + 63},                                                   // unnamed: its echo
        {"{A(arg)}", 63},  // a call is not filled by a value
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("t.html");
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(c.text, f);
        fclose(f);
        Template* t = createTemplate(path.c_str());
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(templateBound(t, {{"A", 10}, {"B", 3}}), c.bound) << c.text;
        // Values at their longest fill the template to no more than the bound.
        char out[256];
        const int n = realizeTemplate(t, out, sizeof out, {{"A", "0123456789"}, {"B", "abc"}});
        EXPECT_LE(n, c.bound) << c.text;
        freeTemplate(t);
    }
    EXPECT_EQ(templateBound(nullptr, {{"A", 10}}), 0);
}

TEST(AppendRow, ARowWithoutItsRoomIsLeftOutAndLogged) {
    testing::ScratchDir dir;
    RenderHome h;
    const std::string path = dir.file("row.html");
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("<tr>{T}</tr>", f);
    fclose(f);
    Template* t = createTemplate(path.c_str());
    ASSERT_NE(t, nullptr);
    const int bound = templateBound(t, {{"T", 8}});
    ASSERT_EQ(bound, 17);
    char buffer[40];
    TextBuffer rows = startText(buffer, sizeof buffer);
    EXPECT_TRUE(appendRow(&rows, bound, t, "test", 1, {{"T", "12345678"}}));
    EXPECT_TRUE(appendRow(&rows, bound, t, "test", 2, {{"T", "1"}}));
    EXPECT_STREQ(buffer, "<tr>12345678</tr><tr>1</tr>");
    // 13 bytes are left: a short row would fit, but its room of 17 is not there.
    EXPECT_FALSE(appendRow(&rows, bound, t, "test", 3, {{"T", "1"}}));
    EXPECT_STREQ(buffer, "<tr>12345678</tr><tr>1</tr>");
    EXPECT_NE(h.log().find("test: row 3 left out, no room for it"), std::string::npos) << h.log();
    freeTemplate(t);
}

}  // namespace
}  // namespace gr
