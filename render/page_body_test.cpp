// The page body: each text of a row, the rows in rank order without the
// sites that have no record, the choice of the page template, the page
// texts, the cuts of the rows buffer, the out-of-memory rule, and the
// fullest 150-row page of the shipped templates.
#include "render/page_body.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/koi8.h"
#include "rating/category_rating.h"
#include "rating/request_state.h"
#include "render/fragments.h"
#include "render/templates.h"
#include "tests/support/alloc_hooks.h"
#include "tests/support/render_home.h"
#include "tests/support/time_zone.h"

namespace gr {
namespace {

using testing::AllocHooks;
using testing::FixtureCategory;
using testing::FixtureSite;
using testing::RenderHome;

// Expected texts pass through here because getRows and getFile produce KOI8 bytes, while the
// literals in this source are UTF-8. A Cyrillic text compared without it would never match.
std::string k(const std::string& utf8) {
    return utf8ToKoi8(utf8);
}

// Each entry is id, level, key and name, and an entry belongs to the nearest earlier one of a
// lower level. So 111 at level 2 sits under 11, which sits under 1, and its key path is
// news-sport-foot. 51023 has an id inside the partner range but is a top category of its own,
// which the link rules below depend on.
const std::vector<FixtureCategory> kTree = {
    {1, 0, "news", "Новости"},    {11, 1, "sport", "Спорт"},       {111, 2, "foot", "Футбол"},
    {12, 1, "polit", "Политика"}, {50000, 0, "partner", "Статьи"}, {50001, 1, "art", "Искусство"},
    {50002, 2, "film", "Кино"},   {51023, 0, "club", "Клуб"},
};

// Minimal templates for the four frame pieces, so that a page's text is short.
void writeFrame(RenderHome& home) {
    // The menu pieces carry {CATEGORY}, so on the page of category 1 they come out as
    // <m?category=1> and <b?category=1>, and each shows where it was placed and for which category
    // it was filled.
    home.writeTemplate("header.html", "<h>{TITLE}</h>");
    home.writeTemplate("menu/top-rating.html", "<m{CATEGORY}>");
    home.writeTemplate("menu/bottom-rating.html", "<b{CATEGORY}>");
    home.writeTemplate("footer.html", "<f>");
}

// The hosts take the low 20 bits and the pages the 12 above them, so hosts must stay below
// 1048576. packToday(5, 3) is 5 * 1048576 + 3 = 5242883. The shift is done unsigned because 2048
// pages or more reach the sign bit: packToday(4095, 7) is a negative int.
int packToday(int pages, int hosts) {
    return static_cast<int>((uint32_t(pages) << 20) | hosts);
}

// The colour argument also closes the tag and may carry the sign: "558855>+" with "500" gives
// color=#558855>+500, while a fall passes "885555>" and a number that brings its own minus.
std::string change(const char* colour, const char* number) {
    return std::string("<br><font size=-1 color=#") + colour + number + "</font>";
}

// Every test starts from kTree and the short frame. The cookie is cleared first because the header
// and footer read it when they decide about banners. The static buffers of page_body.cpp outlive a
// test, so a later test may find them already allocated.
class PageBody : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("HTTP_COOKIE");
        home.writeTree(kTree);
        writeFrame(home);
    }
    // Loads a row template and the plain page template "{ROWS}".
    void rowTemplate(const std::string& text) {
        home.writeTemplate("rating/row_plain.html", text);
        home.writeTemplate("rating/page_plain.html", "{ROWS}");
        // The partner page template is the same bare {ROWS}, so a test may ask for a category of
        // the partner range and still see nothing but rows.
        home.writeTemplate("rating/page_content.html", "{ROWS}");
        home.loadTemplates();
    }
    // Each page built through here also checks that the returned length equals the length of the
    // text, which covers failed pages too: 0 goes with an empty string.
    std::string page() {
        std::vector<char> out(kPageBufferSize);
        int n = getFile(out.data(), kPageBufferSize);
        EXPECT_EQ(n, static_cast<int>(strlen(out.data())));
        return out.data();
    }
    RenderHome home;
};

TEST_F(PageBody, RowsCarryEveryTextInRankOrder) {
    // The flags 3, 0 and 2 of the three sites tell the low bits apart: bit 1 turns "lock" into
    // "stat" and bit 2 adds the "new" mark. The URL has a space, which must become %20, and an
    // ampersand, which must become an entity.
    FixtureSite a{3, 11, 3 | kFlagHttps, "A&B<C>", "www.a.ru:8080/x y?q=1&r"};
    a.values[0][0] = packToday(5, 3);
    a.values[1][0] = 1500;
    a.values[1][1] = 1234567;
    a.old_values[1][0] = packToday(9, 1000);  // only the low 20 bits are the hosts
    // The hits rise by exactly 1234, which shows the grouping in "+1,234"; the hosts go from 1000
    // to 1500 and give "+500".
    a.old_values[1][1] = 1234567 - 1234;
    // The indices are level, period and order. This site stands in row 151 and was 160th, so it
    // moved up 9; the next one is in row 152 and was 152nd, which shows as no change; the last is
    // in row 153 and was 150th, down 3.
    a.old_positions[1][1][0] = 160;
    // The bare site: its empty title is replaced by the URL, category 999 is not in the tree so
    // there is no link, and without old values both changes stay empty.
    FixtureSite b{12, 999, 0, "", "b.ru"};
    // 4095 is the largest count the upper 12 bits hold and is shown as ">4,000"; the 4000 of the
    // next site is still shown as the number itself.
    b.values[0][0] = packToday(4095, 7);
    b.values[1][0] = -3;
    b.values[1][1] = -5;
    b.old_positions[1][1][0] = 152;
    FixtureSite c{20, 12, 2, "C", "c.ru"};
    c.values[0][0] = packToday(4000, 0);
    c.values[1][0] = 10;
    c.values[1][1] = 20;
    c.old_values[1][0] = 15;
    c.old_values[1][1] = 30;
    c.old_positions[1][1][0] = 150;
    home.writeSites({a, b, c});
    rowTemplate(
        "{N}|{N_GROUPED}|{ID}|{HOSTS}|{HITS}|{BG}|{STAT}|{NEW}|{PAGE_COUNT}|{DHITS}|{DHOSTS}|"
        "{POS}|{CATLINK}|{TITLE}|{SCHEME}://{URL}\n");
    // Site 8 has no record and 700001 lies outside the index: no rows, no gap.
    home.request("news", 1, 0, 2, {3, 8, 12, 700001, 20, -4}, 3);
    const std::string rows = getRows(categoryById(category_id));
    // Row numbers continue from page one at 150 rows a page, so page 2 starts at 151, and the ids
    // without a record use up no number. The background follows the row: 151 and 153 have it, 152
    // does not.
    const std::string expected =
        "151|151|3|1500|1234567| bgcolor=#F0F0E8|stat|" +
        k("&nbsp;<font color=#ff9900>новый!</font>") + "|5|" + change("558855>+", "1,234") + "|" +
        change("558855>+", "500") + "|" +
        "<img src=\"/i/up.gif\" alt='' width=11 height=14><font color=#558855>9</font>|" +
        k("<br><a href=\"/Rating_plain/news-sport/Week/Hosts/1.html\"><font size=-1 "
          "color=#505050>Спорт</font></a>") +
        "|A&amp;B&lt;C&gt;|https://www.a.ru:8080/x%20y?q=1&amp;r\n" +
        "152|152|12|-3|-5||lock||>4,000|||&nbsp;||b.ru|http://b.ru\n" +
        "153|153|20|10|20| bgcolor=#F0F0E8|lock|" + k("&nbsp;<font color=#ff9900>новый!</font>") +
        "|4,000|" + change("885555>", "-10") + "|" + change("885555>", "-5") + "|" +
        "<img src=\"/i/down.gif\" alt='' width=11 height=14><font color=#885555>3</font>|" +
        k("<br><a href=\"/Rating_plain/news-polit/Week/Hosts/1.html\"><font size=-1 "
          "color=#505050>Политика</font></a>") +
        "|C|http://c.ru\n";
    EXPECT_EQ(rows, expected);
    // Row numbers are grouped past a thousand.
    home.request("news", 1, 0, 8, {3}, 8);
    // Page 8 starts at 7 * 150 + 1 = 1051. The 15 characters compared end inside the hosts field,
    // after the first two digits of 1500.
    EXPECT_EQ(std::string(getRows(categoryById(1))).substr(0, 15), "1051|1,051|3|15");
}

// Once the row template has been filled, later rows are written by its
// plan; a template with a name the rows do not give has no plan and fills
// every row through the engine. Both must give the same bytes.
TEST_F(PageBody, RowsWrittenByThePlanMatchTheEngineFill) {
    std::vector<FixtureSite> list;
    std::vector<int> ranked;
    const int categories[] = {1, 11, 111, 12, 50001};
    for (int i = 1; i <= 12; ++i) {
        // The flags run through all values of the low three bits and the categories through five
        // depths and branches, so neighbouring rows differ in which texts are empty. A plan that
        // kept a piece of the previous row would show up here.
        FixtureSite s{i * 7, categories[i % 5], i % 8};
        s.title = std::string(static_cast<size_t>(i * 8), 'a' + i) + "<&>";
        s.url =
            "www.site" + std::to_string(i) + ".ru/" + std::string(static_cast<size_t>(i * 5), 'p');
        // From i = 5 on, i * 900 exceeds 4095 and the unsigned shift drops the high bits (4500
        // becomes 404), so packed values of both signs occur among the rows.
        s.values[2][0] = packToday(i * 900, i * 12345);
        s.values[2][1] = -i * 100003;
        // Sites whose number divides by 3 keep no old values, so rows with and without changes
        // alternate.
        if (i % 3) {
            s.old_values[2][0] = i * 1000;
            s.old_values[2][1] = i * 99999;
        }
        // Odd sites get an earlier rank in the order of hits: site 1 is in row 301 and was 1001st,
        // up 700. The even ones have 0, no earlier rank.
        s.old_positions[1][2][1] = i % 2 ? 1000 + i : 0;
        list.push_back(s);
        ranked.push_back(s.id);
    }
    home.writeSites(list);
    const std::string fields =
        "{URL}<tr{BG}><td class=n>{N_GROUPED}</td><td>{POS}</td>{ID}|{N}|{HOSTS}{DHOSTS}|{HITS}"
        "{DHITS}|{STAT}{NEW}|{PAGE_COUNT}|{CATLINK}<a href=\"{SCHEME}://{URL}\">{TITLE}</a>{ID}\n";
    for (int sortIndex : {0, 1}) {
        rowTemplate(fields);
        home.request("news", 2, sortIndex, 3, ranked, 9);
        const std::string planned = getRows(categoryById(category_id));
        // The engine leaves an unknown name in the output as it stands, so each row begins with
        // the literal {UNKNOWN}, and removing those 9 characters leaves text that can be compared
        // byte for byte.
        rowTemplate("{UNKNOWN}" + fields);
        home.request("news", 2, sortIndex, 3, ranked, 9);
        std::string filled = getRows(categoryById(category_id));
        for (size_t at; (at = filled.find("{UNKNOWN}")) != std::string::npos;) filled.erase(at, 9);
        EXPECT_EQ(planned, filled);
        // These guard against two equal but wrong results. Page 3 starts at row 301, so the
        // eleventh site is in row 311; site 12 has flags 12 % 8 = 4, which gives https, and site 3
        // has flags 3, which gives http.
        EXPECT_NE(planned.find("<td class=n>311</td>"), std::string::npos);
        EXPECT_NE(planned.find("\"https://www.site12.ru/"), std::string::npos);
        EXPECT_NE(planned.find("\"http://www.site3.ru/"), std::string::npos);
    }
}

TEST_F(PageBody, TodayHostsAreTheLowTwentyBits) {
    FixtureSite s{5, 1};
    // The same packed number stands in every period, so only the requested period decides how it
    // is read: today's hosts are 3, while any other period prints the whole 5242883. The page
    // count comes from today's value in both requests.
    for (int r = 0; r < 4; ++r) s.values[r][0] = packToday(5, 3);
    // Masked, this is 1 host, so the change is 3 - 1 = 2. Compared unmasked, the 7 pages against 5
    // would turn it into a large fall.
    s.old_values[0][0] = packToday(7, 1);
    s.old_values[0][1] = 0;
    home.writeSites({s});
    rowTemplate("{HOSTS} {PAGE_COUNT} {DHOSTS}");
    home.request("news", 0, 0, 1, {5});
    EXPECT_EQ(std::string(getRows(categoryById(1))), "3 5 " + change("558855>+", "2"));
    home.request("news", 1, 0, 1, {5});
    EXPECT_EQ(std::string(getRows(categoryById(1))), "5242883 5 ");
}

TEST_F(PageBody, PositionChangeByLevelAndOrder) {
    FixtureSite s{5, 111};
    for (int r = 0; r < 4; ++r)
        for (int o = 0; o < 2; ++o) {
            s.old_positions[0][r][o] = 1;  // the same as row 1: no change
            // Each level gets its own old rank, so the answer shows which level was read: in row 1
            // the front page finds 1 and shows nothing, a top category finds 3 and shows up 2.
            s.old_positions[1][r][o] = 3;
            s.old_positions[2][r][o] = 0;  // no previous rank
        }
    // One cell differs from its neighbours: only period 2 in order 1 gives up 1, so mixed-up
    // period and order indices would give up 2 instead.
    s.old_positions[1][2][1] = 2;
    home.writeSites({s});
    rowTemplate("{POS}");
    auto up = [](int d) {
        return "<img src=\"/i/up.gif\" alt='' width=11 height=14><font color=#558855>" +
               std::to_string(d) + "</font>";
    };
    auto down = [](int d) {
        return "<img src=\"/i/down.gif\" alt='' width=11 height=14><font color=#885555>" +
               std::to_string(d) + "</font>";
    };
    struct Case {
        std::string nick;
        int period, order, ipage;
        std::string pos;
    } cases[] = {
        {"All", 1, 0, 1, "&nbsp;"},
        {"news", 1, 0, 1, up(2)},
        {"news", 2, 1, 1, up(1)},
        {"news", 1, 0, 2, down(148)},  // row 151 was 3rd
        {"news", 1, 2, 1, "&nbsp;"},   // the alphabetical order has no positions
        {"news-sport-foot", 1, 0, 1, "&nbsp;"},
    };
    for (const Case& c : cases) {
        home.request(c.nick, c.period, c.order, c.ipage, {5}, 2);
        EXPECT_EQ(std::string(getRows(categoryById(category_id))), c.pos)
            << c.nick << " " << c.period << " " << c.order;
    }
}

TEST_F(PageBody, CategoryLinkFollowsLevelAndPartnerRules) {
    std::vector<FixtureSite> list;
    // Each site's id equals its category's id, so naming a category in a request is enough to rank
    // a site of that category. 999 has a site but no category.
    for (int cat : {111, 50001, 50002, 51023, 999}) list.push_back({cat, cat});
    home.writeSites(list);
    rowTemplate("{CATLINK}");
    auto link = [](const std::string& nick, const std::string& label) {
        return k("<br><a href=\"/Rating_plain/" + nick +
                 "/Today/Hits/1.html\"><font size=-1 color=#505050>" + label + "</font></a>");
    };
    // The label leaves out what the page already says. The front page shows the whole path, a top
    // category just the last name, and a deeper page none for its own branch's sites. Within the
    // partner's branch the path starts below the partner, so 50002 reads as two names on "partner"
    // and as one on "partner-art".
    struct Case {
        std::string page;
        int siteCategory;
        std::string link;
    } cases[] = {
        {"All", 111, link("news-sport-foot", "Новости > Спорт > Футбол")},
        {"news", 111, link("news-sport-foot", "Футбол")},
        {"news-sport", 111, ""},
        {"club", 111, link("news-sport-foot", "Футбол")},
        {"All", 999, ""},
        // The partner's lists: by level, not by page depth.
        {"partner", 50002, link("partner-art-film", "Искусство > Кино")},
        {"partner", 50001, link("partner-art", "Искусство")},
        {"partner", 51023, ""},
        {"partner-art", 50002, link("partner-art-film", "Кино")},
        {"partner-art", 50001, ""},
        {"partner-art", 51023, link("club", "Клуб")},
    };
    for (const Case& c : cases) {
        // Period 0 and order 1 are what puts /Today/Hits/ into the expected links: a category link
        // keeps the period and order of the page it stands on and leads to the first page.
        home.request(c.page, 0, 1, 1, {c.siteCategory});
        EXPECT_EQ(std::string(getRows(categoryById(category_id))), c.link)
            << c.page << " " << c.siteCategory;
    }
}

TEST_F(PageBody, CategoryLinkEscapesTheTreesKeyAndNames) {
    // The names contain all the cases at once: an ampersand, a "<" and a ">" without spaces around
    // it. That last one must be escaped, while the " > " between two names must not.
    home.writeTree({{3, 0, "home\"x", "Дом & сад"}, {31, 1, "kids", "Дети <до 3>"}});
    home.writeSites({{1, 31}});
    rowTemplate("{CATLINK}");
    // Both pages share this address, since the link target depends on the site's category alone;
    // only the label changes with the page.
    const std::string href = "<br><a href=\"/Rating_plain/home&quot;x-kids/Today/Hits/1.html\">";
    home.request("All", 0, 1, 1, {1});
    EXPECT_EQ(std::string(getRows(categoryById(0))),
              href + k("<font size=-1 color=#505050>Дом &amp; сад > Дети &lt;до 3&gt;</font></a>"));
    home.request("home\"x", 0, 1, 1, {1});
    EXPECT_EQ(std::string(getRows(categoryById(3))),
              href + k("<font size=-1 color=#505050>Дети &lt;до 3&gt;</font></a>"));
}

TEST_F(PageBody, EachRowLinksItsOwnSitesCategory) {
    // 51023 and 111 share a slot of the page's table of links.
    home.writeSites(
        {{1, 111}, {2, 111}, {3, 12}, {4, 111}, {5, 999}, {6, 12}, {7, 51023}, {8, 111}});
    // The brackets make a row without a link visible as "[]", so the result shows which row lacks
    // one.
    rowTemplate("[{CATLINK}]");
    auto link = [](const std::string& nick, const std::string& label) {
        return k("[<br><a href=\"/Rating_plain/" + nick +
                 "/Today/Hits/1.html\"><font size=-1 color=#505050>" + label + "</font></a>]");
    };
    const std::string foot = link("news-sport-foot", "Новости > Спорт > Футбол");
    const std::string polit = link("news-polit", "Новости > Политика");
    // Site 7 comes between two sites of category 111, so the shared slot is taken over by 51023
    // and must then be made again for site 8. A slot looked up without comparing the category
    // would give site 8 the club link.
    home.request("All", 0, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(std::string(getRows(categoryById(category_id))),
              foot + foot + polit + foot + "[]" + polit + link("club", "Клуб") + foot);
}

TEST_F(PageBody, PartnerContentCategoriesUseTheirOwnTemplate) {
    // The ids stand on both sides of each limit: 50000 and 54999 are partner content, 49999 and
    // 55000 are not.
    home.writeTree(
        {{49999, 0, "a", "A"}, {50000, 0, "b", "B"}, {54999, 0, "c", "C"}, {55000, 0, "d", "D"}});
    home.writeTemplate("rating/row_plain.html", "row");
    home.writeTemplate("rating/page_plain.html", "PLAIN");
    home.writeTemplate("rating/page_content.html", "CONTENT");
    home.loadTemplates();
    struct Case {
        const char* nick;
        const char* page;
    } cases[] = {
        {"a", "PLAIN"}, {"b", "CONTENT"}, {"c", "CONTENT"}, {"d", "PLAIN"}, {"All", "PLAIN"}};
    for (const Case& c : cases) {
        home.request(c.nick, 0, 0, 1);
        EXPECT_EQ(page(), c.page) << c.nick;
    }
}

TEST_F(PageBody, PageTextsTakeTheirPlaces) {
    FixtureSite s{5, 11, 1, "Site", "s.ru"};
    home.writeSites({s});
    // 21 hits call for the singular noun, because Russian chooses the form by the last digits and
    // not by whether the number is one.
    home.writeRanking(1, {5}, 21, 20);
    home.writeTemplate("rating/row_plain.html", "[{ID}]");
    // The # signs keep neighbouring texts apart, so a misplaced one shows up. {PERIOD(9)} names a
    // period that does not exist and inserts nothing, giving "##"; the unknown {X} stays on the
    // page as it is.
    home.writeTemplate("rating/page_plain.html",
                       "{HEADER}#{PATH}#{SUBCATS_TITLE}:{SUBCATS}#{OTHERCATS_TITLE}:{OTHERCATS}#"
                       "{PERIOD(0)}#{PERIOD(9)}#{PAGES_NAV}#{HOSTS_LINK}#{HITS_LINK}#{SITES} "
                       "{SITES_WORD}#{HITS_TOTAL} {HITS_WORD}#{RATING_TIME}#{ROWS}#{FOOTER}#{X}");
    home.loadTemplates();
    {
        // The rating time is written as local time, so the expected 13:07 holds only while the
        // zone is fixed.
        testing::ScopedTimeZone utc("UTC");
        home.request("news", 1, 1, 1);
        ASSERT_EQ(readCategoryInfo(), 1);
        ratingTime[1] = 1015333620;  // 5 March 2002, 13:07 UTC
        const Category* news = categoryById(1);
        // The fragments are called here just as getFile calls them, so this checks their places
        // and not their contents. They read the request state and must therefore run while the
        // news request is still the current one.
        std::string expected =
            k("<h>Рейтинг@Kavlo: Новости</h>") + "<m?category=1>#" + getLinkedPath(news) + "#" +
            k("ПОДКАТЕГОРИИ") + ":" + getSubCats(news) + "#" + k("ДРУГИЕ&nbsp;КАТЕГОРИИ") + ":" +
            getOtherCats(news) + "#" + getPeriodLink("0") + "##" + getPagesNav() + "#" +
            getHostsLink() + "#" + getHitsLink() + "#1 " + k("ресурс") + "#21 " + k("визит") + "#" +
            k("<b>5 марта</b> в <b>13:07</b>") + "#[5]#<b?category=1><f>#{X}";
        EXPECT_EQ(page(), expected);
    }

    // The site count is the length of the ranking, repeats included, so one record is enough for
    // 1,234 sites. That number ends in 4 and takes the second noun form; 1,000,000 takes the
    // third.
    home.writeRanking(0, std::vector<int>(1234, 5), 1000000, 5);
    home.request("All", 1, 1, 1);
    ASSERT_EQ(readCategoryInfo(), 1);
    std::string all = page();
    // The front page lists its categories once: the root's "other"
    // categories would be the same entries again.
    EXPECT_NE(all.find("#" + k("КАТЕГОРИИ") + ":" + getSubCats(categoryById(0)) + "#:#"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("#1,234 " + k("ресурса") + "#1,000,000 " + k("визитов") + "#"),
              std::string::npos);
}

TEST_F(PageBody, MissingTemplatesGiveAnEmptyPage) {
    home.writeSites({{5, 11}});
    home.loadTemplates();  // no row or page template in this home
    home.request("news", 1, 0, 1, {5});
    EXPECT_EQ(page(), "");
    EXPECT_STREQ(getRows(categoryById(1)), "");
    // With the page template alone the missing row template gives no rows.
    home.writeTemplate("rating/page_plain.html", "[{ROWS}]");
    // The request above still stands; only the templates are read again.
    home.loadTemplates();
    EXPECT_EQ(page(), "[]");
}

TEST_F(PageBody, RowsBufferOverflowCutsEachRowThatDoesNotFit) {
    std::vector<FixtureSite> list;
    std::vector<int> ranked;
    for (int i = 1; i <= 150; ++i) {
        list.push_back({i, 1});
        ranked.push_back(i);
    }
    home.writeSites(list);
    // 131072 bytes hold 131 rows of 1000, and the 72 left are too few for another. A row that does
    // not fit is dropped whole, never cut in the middle.
    rowTemplate(std::string(1000, 'x'));
    home.request("news", 0, 0, 1, ranked);
    std::string rows = getRows(categoryById(1));
    EXPECT_EQ(rows.size(), 131000u);  // 131 whole rows; the other 19 did not fit
    std::string log = home.log();
    size_t lines = 0;
    for (size_t at = log.find("too long template"); at != std::string::npos;
         at = log.find("too long template", at + 1))
        ++lines;
    // One log line per dropped row shows that filling goes on after the first failure and tries
    // each later row too.
    EXPECT_EQ(lines, 19u);
}

// The rows go straight into the page; a page buffer with less room than a
// whole rows buffer gets them built aside and copied when they fit, cut
// before them (with the page template's log line) when they do not.
TEST_F(PageBody, RowsInPageBuffersOfEveryRoom) {
    home.writeSites({{5, 1}, {6, 1}});
    home.writeTemplate("rating/row_plain.html", "<{ID}>");
    home.writeTemplate("rating/page_plain.html", "[{ROWS}]");
    home.loadTemplates();
    home.request("news", 0, 0, 1, {5, 6});
    // The whole text is 8 characters and needs 9 bytes. With 8, the rows' 6 bytes still fit in the
    // 7 after "[" and only the "]" is lost; with 7, the room is 6, which leaves no place for the
    // terminator, so the rows are left out. At kRowsBufferSize + 1 the "[" brings the room down to
    // exactly kRowsBufferSize, so the rows are still built aside.
    const std::pair<int, std::string> cases[] = {
        {kPageBufferSize, "[<5><6>]"},
        {kRowsBufferSize + 1, "[<5><6>]"},
        {kRowsBufferSize, "[<5><6>]"},
        {9, "[<5><6>]"},
        {8, "[<5><6>"},
        {7, "["},
        {1, ""},
    };
    for (const auto& [room, expected] : cases) {
        // The byte after the allowed size is a guard: it must still be '#' once getFile has
        // written its terminator.
        std::vector<char> out(static_cast<size_t>(room) + 1, '#');
        int n = getFile(out.data(), room);
        EXPECT_EQ(std::string(out.data()), expected) << room;
        EXPECT_EQ(n, static_cast<int>(expected.size())) << room;
        EXPECT_EQ(out[static_cast<size_t>(room)], '#') << room;
    }
    EXPECT_NE(home.log().find("too long template"), std::string::npos);
}

TEST_F(PageBody, UnknownCategoryAndNoMemoryGiveNoPage) {
    home.writeSites({{5, 1}});
    rowTemplate("<{ID}>");
    // A "BK-" piece names the category by number, so category_id becomes 777 although the tree has
    // no such entry.
    home.request("BK-777", 0, 0, 1, {5});
    EXPECT_EQ(page(), "");
    EXPECT_NE(home.log().find("no category 777 in the tree"), std::string::npos);

    home.request("news", 0, 0, 1, {5});
    const std::string whole = page();  // allocates every buffer that lives on
    ASSERT_EQ(whole, "<5>");
    // Built again, the page allocates nothing: every fill names the names
    // of its last fill.
    {
        AllocHooks fail;
        // Failing the very first allocation means that an unfired hook proves none was attempted.
        fail.failNth(1);
        EXPECT_EQ(page(), whole);
        EXPECT_FALSE(fail.fired());
    }
    // With templates just loaded, every allocation of a page build is a
    // value list; each failure in turn gives no page at all rather than a
    // page with a gap.
    int nth = 1;
    for (;; ++nth) {
        // Loading the templates drops what earlier fills left behind, so every round makes the
        // same allocations and nth reaches the next one each time.
        home.loadTemplates();
        // Filled with '#', so a zero in the first byte can only come from getFile having emptied
        // the page.
        std::vector<char> out(kPageBufferSize, '#');
        int n;
        bool fired;
        {
            AllocHooks fail;
            fail.failNth(nth);
            n = getFile(out.data(), kPageBufferSize);
            fired = fail.fired();
        }
        // An unfired hook means nth is past the last allocation: the page must then be whole, and
        // the loop is done.
        if (!fired) {
            EXPECT_EQ(std::string(out.data()), whole);
            break;
        }
        EXPECT_EQ(n, 0) << nth;
        EXPECT_EQ(out[0], 0) << nth;
        ASSERT_LT(nth, 100);
    }
    // nth ends one past the number of allocations, so at least nine different failures have been
    // tried.
    EXPECT_GE(nth, 10);
}

// The fullest page of the catalogue: 150 rows that each carry every text at
// its longest realistic length, on the page of all sites, where every row
// shows its category's whole path.
std::vector<FixtureSite> fullestSites() {
    std::vector<FixtureSite> list;
    for (int i = 1; i <= 150; ++i) {
        FixtureSite s{1000 + i, 111, 3};
        s.title = "Новости & события \"" + std::to_string(i) +
                  "\" <лучшие> сайты & ссылки & каталоги & форумы";
        s.url = "www.site-number-" + std::to_string(i) +
                ".example.ru/каталог/раздел?id=" + std::to_string(i);
        for (int r = 0; r < 4; ++r) {
            // 999999 still fits in the 20 bits of the hosts, and 4095 pages give the longest page
            // count text, ">4,000".
            s.values[r][0] = r == 0 ? packToday(4095, 999999) : 999999;
            s.values[r][1] = 99999999 - i;
            // Old values of 1 make each change almost as long as the total itself, and both
            // changes appear in every row.
            s.old_values[r][0] = 1;
            s.old_values[r][1] = 1;
            // Only level 0 is filled, because this list is shown on the front page. Row 1 was
            // 9999th and moves up 9998, a four-digit change.
            s.old_positions[0][r][0] = s.old_positions[0][r][1] = 9999;
        }
        list.push_back(s);
    }
    return list;
}

TEST_F(PageBody, FullestPageOfTheShippedTemplatesIsWhole) {
    home.writeTree({{1, 0, "news", "Информационные агентства и новости"},
                    {11, 1, "sport", "Спортивные новости"},
                    {111, 2, "foot", "Футбол и хоккей"}});
    std::vector<FixtureSite> list = fullestSites();
    home.writeSites(list);
    std::vector<int> ranked;
    for (const FixtureSite& s : list) ranked.push_back(s.id);
    home.writeRanking(0, ranked, 2000000000, 2000000000);
    home.copyShippedTemplates();
    home.loadTemplates();

    // Among them the visitor's own text in the category piece, which must
    // reach the links only escaped.
    for (const char* typed : {"All", "BK-0\"><script>alert(1)<"}) {
        // The second text starts with "BK-0", so it opens the root's page like "All", while the
        // rest of it remains in the request's category text, from which links are built.
        home.request(typed, 1, 0, 1);
        ASSERT_EQ(readCategoryInfo(), 1);
        ASSERT_EQ(nOfSitesOnPage, 150);
        std::string text = page();
        const std::string rows = getRows(categoryById(0));
        // The limits frame the load: about 700 bytes a row brings the rows close to the buffer's
        // size, yet they must end before it, or the page would silently lose some.
        EXPECT_GT(rows.size(), 100000u);
        EXPECT_LT(rows.size(), static_cast<size_t>(kRowsBufferSize - 1));
        EXPECT_EQ(text.find("too long template"), std::string::npos);
        EXPECT_EQ(home.log().find("too long template"), std::string::npos) << home.log();
        // getRows fills its own buffer while the page had its rows written in place; finding one
        // in the other shows that both ways give the same bytes.
        EXPECT_NE(text.find(rows), std::string::npos);
        // The last character before the newlines is the ">" of the closing tag, and 6 back from it
        // the 7 characters of </html> begin.
        EXPECT_EQ(text.substr(text.find_last_not_of('\n') - 6), "</html>\n\n");
        size_t rowCount = 0;
        for (size_t at = text.find("<tr bgcolor"); at != std::string::npos;
             at = text.find("<tr bgcolor", at + 1))
            ++rowCount;
        // Every second row has a background colour, so 150 rows give 75 coloured ones.
        EXPECT_EQ(rowCount, 75u);
        EXPECT_EQ(text.find("<script"), std::string::npos);
        if (category[0] == 'B') {
            EXPECT_NE(text.find("/Rating_plain/BK-0&quot;&gt;&lt;script&gt;alert(1)&lt;/Today/"),
                      std::string::npos);
        }
        for (const char* name :
             {"{ROWS}", "{HEADER}", "{FOOTER}", "{PATH}", "{PERIOD(", "{PAGES_NAV}", "{SITES",
              "{HITS", "{RATING_TIME}", "{N}", "{TITLE}", "{URL}", "{CATLINK}"})
            EXPECT_EQ(text.find(name), std::string::npos) << name;
    }
}

// The first banner of `slot` in a banner map, or "" when it has none.
std::string firstBanner(const std::string& map, const std::string& slot) {
    // A line of the map is slot, a second field and the banner, separated by tabs. The last line
    // may lack its newline.
    size_t at = 0;
    while (at < map.size()) {
        size_t eol = map.find('\n', at);
        std::string line = map.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        at = eol == std::string::npos ? map.size() : eol + 1;
        // The tab is part of the comparison, so slot "1" does not match a line of slot "10".
        if (line.rfind(slot + "\t", 0) != 0) continue;
        // The search starts behind the slot's own tab and finds the second one. In "1\t1\t<b>"
        // that is position 3, and the banner starts at 4.
        return line.substr(line.find('\t', slot.size() + 1) + 1);
    }
    return "";
}

TEST_F(PageBody, BannersInTheHeaderAndFooterUnlessSwitchedOff) {
    home.writeSites({{5, 11, 1, "Site", "s.ru"}});
    home.copyShippedTemplates();
    home.loadTemplates();
    const char* source = getenv("GR_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::string map = k(testing::slurp(std::string(source) + "/advert/sample_banners.txt"));
    const std::string top = firstBanner(map, "1"), bottom = firstBanner(map, "2");
    ASSERT_FALSE(top.empty());
    ASSERT_FALSE(bottom.empty());
    home.writeBanners(map);
    home.request("news", 1, 0, 1, {5});

    const std::string shown = page();
    const size_t menu = shown.find("<div class=\"menu\">"), rows = shown.find("s.ru");
    ASSERT_NE(menu, std::string::npos);
    ASSERT_NE(rows, std::string::npos);
    EXPECT_LT(shown.find(top), menu) << "the first slot's banner is in the header";
    EXPECT_GT(shown.find(bottom), rows) << "the second slot's banner is in the footer";
    EXPECT_EQ(shown.find("cannot get answer"), std::string::npos);

    // With the cookie the same page comes without the two banners and
    // without the comment that stands for a missing one.
    setenv("HTTP_COOKIE", "session=7; noadvert=1", 1);
    // No new request is made, so the cookie must be read while the page is being built. It is
    // removed right afterwards, or the last page below would have no banners either.
    const std::string plain = page();
    unsetenv("HTTP_COOKIE");
    std::string expected = shown;
    // Cutting both banners out of the first page gives the exact expected text, so nothing else on
    // the page may change with the cookie.
    expected.erase(expected.find(top), top.size());
    expected.erase(expected.find(bottom), bottom.size());
    EXPECT_EQ(plain, expected);

    // A map without the footer's slot: the comment stands in, the page is whole.
    home.writeBanners(k("1\t1\t<b>только верх</b>\n"));
    const std::string partial = page();
    EXPECT_LT(partial.find(k("<b>только верх</b>")), menu);
    EXPECT_GT(partial.find("<!ADSd: cannot get answer from Vantor>"), rows);
    EXPECT_EQ(partial.substr(partial.rfind("</html>")), "</html>\n\n");
}

}  // namespace
}  // namespace gr
