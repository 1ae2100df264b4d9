// The header, footer and navigation fragments, built from a small tree
// loaded by the real reader: the path of each level, the category lists,
// the period, sort and page links, the cookie switch, the partner rules,
// escaping of the request path and the cuts at the buffers' ends.
#include "render/fragments.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/koi8.h"
#include "common/settings.h"
#include "render/templates.h"
#include "tests/support/render_home.h"

namespace gr {
namespace {

using testing::FixtureCategory;
using testing::RenderHome;

// The pages are KOI8-R while this source is UTF-8, so each Russian word in an expected string
// passes through here before it is compared with a builder's bytes.
std::string k(const std::string& utf8) {
    return utf8ToKoi8(utf8);
}

// The second number is the depth, and a row belongs to the nearest row above it that is one level
// higher: 12 at depth 1 follows 1111 at depth 3 and becomes "news-polit" under 1. Row order
// therefore shapes the tree. The top category, "All" with id 0, is not listed here yet can be
// requested.
const std::vector<FixtureCategory> kTree = {
    {1, 0, "news", "Новости"},       {11, 1, "sport", "Спорт"},      {111, 2, "foot", "Футбол"},
    {1111, 3, "euro", "Еврокубки"},  {12, 1, "polit", "Политика"},   {2, 0, "hobby", "Хобби"},
    {50000, 0, "partner", "Статьи"}, {50001, 1, "art", "Искусство"}, {50002, 2, "film", "Кино"},
    {51023, 0, "club", "Клуб"},
};

class Fragments : public ::testing::Test {
  protected:
    // The environment outlives a single test, so a cookie left there would switch advertising off
    // in the next header built.
    void SetUp() override {
        home.writeTree(kTree);
        unsetenv("HTTP_COOKIE");
    }
    // The link format of the path and the lists, in the request's period and order.
    static std::string pathLink(const std::string& nick, const std::string& name) {
        // Week and Hits stand for period 1 and order 1, so a test using this must request with 1,
        // 1. The nick goes in unescaped, which suits only keys without markup characters. The
        // trailing " > " belongs to the link, as in appendPathLink.
        return "<a href=\"/Rating_plain/" + nick + "/Week/Hits/1.html\">" + k(name) + "</a> > ";
    }
    RenderHome home;
};

// getLinkedPath treats the top level apart from the other ancestors. On the top category itself
// category_id is 0, so no link precedes the bold name. For "partner-art" only the first link
// changes to the partner's address, while the "partner" level keeps its ordinary link. "club"
// shows that an id above 50,000 can still have the ordinary top link.
TEST_F(Fragments, PathLinksEveryAncestorTopDown) {
    const std::string top = pathLink("All", "Рейтинг");
    struct Case {
        std::string nick, path;
    } cases[] = {
        {"All", k("<b>Рейтинг</b>")},
        {"news", top + k("<b>Новости</b>")},
        {"news-sport", top + pathLink("news", "Новости") + k("<b>Спорт</b>")},
        {"news-sport-foot",
         top + pathLink("news", "Новости") + pathLink("news-sport", "Спорт") + k("<b>Футбол</b>")},
        // A level-3 category links every ancestor, top-down.
        {"news-sport-foot-euro", top + pathLink("news", "Новости") +
                                     pathLink("news-sport", "Спорт") +
                                     pathLink("news-sport-foot", "Футбол") + k("<b>Еврокубки</b>")},
        // The partner's lists lead back to the partner's own top list.
        {"partner-art", k("<a href=\"http://partner.test/top20.html\">Рейтинг</a> > ") +
                            pathLink("partner", "Статьи") + k("<b>Искусство</b>")},
        {"club", top + k("<b>Клуб</b>")},
    };
    // The settings are replaced as a whole, so a copy is taken and one field changed.
    // getLinkedPath reads the address at each call, so this must come before the loop.
    Settings s = settings();
    s.partnerUrl = "http://partner.test";
    overrideSettings(s);
    for (const Case& c : cases) {
        // The numbers are the period, the order and the page. The request sets the globals the
        // builders read, so it has to come before the call.
        home.request(c.nick, 1, 1, 1);
        // A negative id would make the lookup on the next line pointless, so the test stops here.
        ASSERT_GE(category_id, 0) << c.nick;
        EXPECT_EQ(getLinkedPath(categoryById(category_id)), c.path) << c.nick;
    }
}

TEST_F(Fragments, CategoryListsTakeChildrenAndSiblings) {
    // The counts are set straight in the loaded tree and chosen for the digit grouping: 1234 is
    // printed as "1,234" and 1000000 as "1,000,000". Categories not set here are expected to show
    // 0.
    categoryById(1)->sites = 1234;
    categoryById(2)->sites = 0;
    categoryById(11)->sites = 7;
    categoryById(12)->sites = 1000000;
    // The count is passed as text that is already grouped, so the expectation does not depend on
    // the formatter under test.
    auto entry = [](const std::string& nick, const std::string& name, const std::string& n) {
        return "<li>&nbsp;<a href=\"/Rating_plain/" + nick + "/Week/Hits/1.html\"><font size=-1>" +
               k(name) + "</font></a> <font size=-1>(" + n + ")</font><br>\n";
    };
    // The two lists filter differently for "All": getSubCats drops ids from kPartnerRoot up, while
    // getOtherCats has no such rule and so also lists "partner" and "club". A category is left out
    // of its own sibling list.
    struct Case {
        std::string nick, subCats, otherCats;
    } cases[] = {
        // The page of all sites lists the sections below 50,000 only.
        // Its siblings are all the top-level categories, the partner's among them.
        {"All", entry("news", "Новости", "1,234") + entry("hobby", "Хобби", "0"),
         entry("news", "Новости", "1,234") + entry("hobby", "Хобби", "0") +
             entry("partner", "Статьи", "0") + entry("club", "Клуб", "0")},
        {"news", entry("news-sport", "Спорт", "7") + entry("news-polit", "Политика", "1,000,000"),
         entry("hobby", "Хобби", "0") + entry("partner", "Статьи", "0") +
             entry("club", "Клуб", "0")},
        {"news-sport", entry("news-sport-foot", "Футбол", "0"),
         entry("news-polit", "Политика", "1,000,000")},
        // A leaf right after a page with children: empty, and an only child has no siblings.
        {"news-sport-foot-euro", "", ""},
    };
    for (const Case& c : cases) {
        home.request(c.nick, 1, 1, 1);
        const Category* current = categoryById(category_id);
        // getSubCats ignores its argument and selects by category_id, so the request above decides
        // the result; getOtherCats goes by the pointer it is given.
        EXPECT_EQ(getSubCats(current), c.subCats) << c.nick;
        EXPECT_EQ(getOtherCats(current), c.otherCats) << c.nick;
    }
}

// The argument is read by strtol, which skips leading blanks, accepts a sign and stops at the
// first other character: " 2" is 2, "+3x" is 3 and "abc" is 0. Argument 4 takes category_id modulo
// 1000, so 51023 leads to cat_23, while 0 and 50000 both give 0 and lead to top20.
TEST_F(Fragments, PeriodLinks) {
    Settings s = settings();
    s.partnerUrl = "http://partner.test";
    overrideSettings(s);
    auto link = [](const char* period, const std::string& word) {
        return "<a href=\"/Rating_plain/news/" + std::string(period) + "/Hits/1.html\">" + k(word) +
               "</a>";
    };
    const std::string partner = k("\">по подписчикам</a>");
    // The field expected serves only as a null or non-null mark; the text to compare is in the
    // last field.
    struct Case {
        std::string nick;
        const char* arg;
        const char* expected;  // null: nothing is inserted
        std::string text;
    } cases[] = {
        {"news", "0", "", link("Today", "день")},
        {"news", "1", "", k("<b>неделю</b>")},
        {"news", " 2", "", link("Month", "месяц")},
        {"news", "+3x", "", link("Average", "в среднем")},
        {"news", "abc", "", link("Today", "день")},
        {"news", "4", "", "<a href=\"http://partner.test/cat_1.html" + partner},
        {"club", "4", "", "<a href=\"http://partner.test/cat_23.html" + partner},
        {"All", "4", "", "<a href=\"http://partner.test/top20.html" + partner},
        {"partner", "4", "", "<a href=\"http://partner.test/top20.html" + partner},
        {"news", "5", nullptr, ""},
        {"news", "-1", nullptr, ""},
    };
    for (const Case& c : cases) {
        home.request(c.nick, 1, 1, 1);
        const char* got = getPeriodLink(c.arg);
        if (!c.expected) {
            EXPECT_EQ(got, nullptr) << c.arg;
        } else {
            // A null must end the test here, since the next line reads the text behind the
            // pointer.
            ASSERT_NE(got, nullptr) << c.arg;
            EXPECT_EQ(got, c.text) << c.nick << " " << c.arg;
        }
    }
}

// A group starts at (ipage - 1) / 10 * 10 + 1. For page 14 of 37 that is 11, so the links back and
// onward lead to 1 and 21. Page 10 of 10 has no onward link because 11 exceeds the page count,
// while 10 of 11 has one.
TEST_F(Fragments, PagesNavShowsGroupsOfTen) {
    auto page = [](int n) {
        return "<a href=\"/Rating_plain/news/Week/Hits/" + std::to_string(n) + ".html\">" +
               std::to_string(n) + "</a>&nbsp;\n";
    };
    auto bold = [](int n) { return "<b>" + std::to_string(n) + "</b>&nbsp;\n"; };
    // The link back ends with a non-breaking space before the newline and the onward link does
    // not, hence two helpers.
    auto prev = [](int n) {
        return "<a href=\"/Rating_plain/news/Week/Hits/" + std::to_string(n) +
               ".html\">(...)</a>&nbsp;\n";
    };
    auto next = [](int n) {
        return "<a href=\"/Rating_plain/news/Week/Hits/" + std::to_string(n) +
               ".html\">(...)</a>\n";
    };
    // Both ends are included, and the current page is bold instead of a link.
    auto run = [&](int from, int to, int current) {
        std::string out;
        for (int n = from; n <= to; ++n) out += n == current ? bold(n) : page(n);
        return out;
    };
    struct Case {
        int ipage, pages;
        std::string nav;
    } cases[] = {
        {1, 1, bold(1)},
        {3, 3, page(1) + page(2) + bold(3)},
        {10, 10, run(1, 10, 10)},
        {10, 11, run(1, 10, 10) + next(11)},
        {11, 11, prev(1) + bold(11)},
        {14, 37, prev(1) + run(11, 20, 14) + next(21)},
        {37, 37, prev(21) + run(31, 37, 37)},
        {20, 30, prev(1) + run(11, 20, 20) + next(21)},
    };
    for (const Case& c : cases) {
        // The last argument is the number of pages in the listing, which bounds both the run and
        // the onward link.
        home.request("news", 1, 1, c.ipage, {}, c.pages);
        EXPECT_EQ(getPagesNav(), c.nav) << c.ipage << " of " << c.pages;
    }
}

// The request is for page 5, yet the links lead to page 1 and keep the category and period. Order
// 2 is neither hosts nor hits, so both words are links then.
TEST_F(Fragments, SortLinksLeadToPageOneOfTheOtherOrder) {
    const std::string hostsWord = k("посетители"), hitsWord = k("визиты");
    struct Case {
        int sort;
        std::string hosts, hits;
    } cases[] = {
        {0, "<b>" + hostsWord + "</b>",
         "<a href=\"/Rating_plain/news/Month/Hits/1.html\">" + hitsWord + "</a>"},
        {1, "<a href=\"/Rating_plain/news/Month/Hosts/1.html\">" + hostsWord + "</a>",
         "<b>" + hitsWord + "</b>"},
        {2, "<a href=\"/Rating_plain/news/Month/Hosts/1.html\">" + hostsWord + "</a>",
         "<a href=\"/Rating_plain/news/Month/Hits/1.html\">" + hitsWord + "</a>"},
    };
    for (const Case& c : cases) {
        home.request("news", 2, c.sort, 5);
        EXPECT_EQ(getHostsLink(), c.hosts) << c.sort;
        EXPECT_EQ(getHitsLink(), c.hits) << c.sort;
    }
}

TEST_F(Fragments, RequestPathNeverReachesMarkupRaw) {
    home.writeTree(kTree);
    const std::string typed = "BK-1\"><script>alert(1)<";
    const std::string escaped = "BK-1&quot;&gt;&lt;script&gt;alert(1)&lt;";
    // The values are chosen so that all four builders write links: period 0 is not the current 1,
    // order 2 leaves both sort words as links, and page 2 of 3 has a neighbour on each side.
    home.request(typed, 1, 2, 2, {}, 3);
    // The id is taken from the digits after "BK-" although other characters follow, so the page is
    // built with the typed text still in its category piece.
    ASSERT_EQ(category_id, 1);
    std::string texts[] = {getPeriodLink("0"), getPagesNav(), getHostsLink(), getHitsLink()};
    for (const std::string& t : texts) {
        EXPECT_NE(t.find(escaped), std::string::npos) << t;
        EXPECT_EQ(t.find("<script"), std::string::npos) << t;
        // The only double quotes left are those around each address.
        size_t quotes = std::count(t.begin(), t.end(), '"');
        // Each address has two quotes, so page 2 of 3, with links to pages 1 and 3, must hold
        // four. A quote from the request written raw would upset this balance.
        size_t links = 0;
        for (size_t at = t.find("href="); at != std::string::npos; at = t.find("href=", at + 1))
            ++links;
        EXPECT_EQ(quotes, 2 * links) << t;
        // Without a link the quote count would match at zero and prove nothing.
        EXPECT_GT(links, 0u);
    }
}

// Names and keys come from the operator's file: wherever they are written
// they are escaped, and the separators of a name path keep their bytes.
TEST_F(Fragments, TreeNamesAndKeysAreEscapedWherever) {
    // This tree takes the place of the one from SetUp. Its keys and names hold a quote, an
    // ampersand and angle brackets, both in parents and in children.
    home.writeTree({{3, 0, "home\"x", "Дом & сад"},
                    {31, 1, "kids", "Дети <до 3>"},
                    {311, 2, "toys", "Игрушки \"Мир\""},
                    {32, 1, "a&b", "Сад"}});
    // With an empty menu the header's output is just the title and the closing bar.
    home.writeTemplate("header.html", "{TITLE}|");
    home.writeTemplate("menu/top-rating.html", "");
    home.loadTemplates();
    const std::string home3 = "home&quot;x", house = k("Дом &amp; сад");
    const std::string kids = k("Дети &lt;до 3&gt;"), toys = k("Игрушки &quot;Мир&quot;");
    // Unlike the helper of the list test, this one takes pieces already escaped and in KOI8-R, and
    // the count is fixed at 0.
    auto entry = [](const std::string& nick, const std::string& name) {
        return "<li>&nbsp;<a href=\"/Rating_plain/" + nick + "/Week/Hits/1.html\"><font size=-1>" +
               name + "</font></a> <font size=-1>(0)</font><br>\n";
    };

    home.request("All", 1, 1, 1);
    EXPECT_EQ(getSubCats(categoryById(0)), entry(home3, house));
    home.request("home\"x", 1, 1, 1);
    EXPECT_EQ(getSubCats(categoryById(3)),
              entry(home3 + "-kids", kids) + entry(home3 + "-a&amp;b", k("Сад")));
    home.request("home\"x-kids", 1, 1, 1);
    EXPECT_EQ(getOtherCats(categoryById(31)), entry(home3 + "-a&amp;b", k("Сад")));

    home.request("home\"x-kids-toys", 1, 1, 1);
    ASSERT_EQ(category_id, 311);
    EXPECT_EQ(getLinkedPath(categoryById(311)),
              pathLink("All", "Рейтинг") + "<a href=\"/Rating_plain/" + home3 +
                  "/Week/Hits/1.html\">" + house + "</a> > <a href=\"/Rating_plain/" + home3 +
                  "-kids/Week/Hits/1.html\">" + kids + "</a> > <b>" + toys + "</b>");
    char out[256];
    getHeader(categoryById(311), out, sizeof out);
    // A ">" inside a name becomes "&gt;", while the " > " between levels stays as it is, so the
    // title shows both forms side by side.
    EXPECT_EQ(out, k("Рейтинг@Kavlo: ") + house + " > " + kids + " > " + toys + "|");
}

TEST_F(Fragments, AdvertisingSwitchAndBanners) {
    home.writeTemplate("header.html", "<title>{TITLE}</title>[{LIST_CATEGORY}]{ADV(1)}|");
    home.writeTemplate("menu/top-rating.html", "<menu{CATEGORY}>");
    home.writeTemplate("menu/bottom-rating.html", "<bottom{CATEGORY}>");
    home.writeTemplate("footer.html", "[{CATEGORY}][{LIST_CATEGORY}]{ADV(2.7)}</html>");
    home.loadTemplates();
    // Each line holds an account slot, an id within it and the banner's markup, separated by tabs.
    // Slot 2 has two lines so that "2" and "2.7" can give different banners.
    home.writeBanners("1\t1\t<a href=\"/ad1\">one</a>\n2\t3\tthree\n2\t7\tseven\n");
    // Taken after the templates and banners are in place, so the later comparison covers only what
    // the requests add.
    const std::string logAfterStart = home.log();
    // The switch is a plain search for "noadvert=" anywhere in the cookie text. "noadvert" without
    // the equals sign does not count, while "x=noadvert=" does.
    struct Case {
        const char* cookie;  // null: no HTTP_COOKIE
        int noAdvert;
    } cases[] = {
        {nullptr, 0},      {"session=1", 0},       {"noadvert", 0},
        {"noadvert=1", 1}, {"a=b; noadvert=0", 1}, {"x=noadvert=", 1},
    };
    char out[256];
    for (const Case& c : cases) {
        if (c.cookie)
            setenv("HTTP_COOKIE", c.cookie, 1);
        else
            unsetenv("HTTP_COOKIE");
        const std::string label = c.cookie ? c.cookie : "(none)";
        home.request("news-sport", 0, 0, 1);
        int n = getHeader(categoryById(category_id), out, sizeof out);
        const std::string banner1 = c.noAdvert ? "" : "<a href=\"/ad1\">one</a>";
        EXPECT_EQ(out, k("<title>Рейтинг@Kavlo: Новости > Спорт</title>[catalog/11.html]") +
                           banner1 + "|<menu?category=11>")
            << label;
        // The returned length covers the header and the menu together, without the terminator.
        EXPECT_EQ(n, static_cast<int>(strlen(out)));
        EXPECT_EQ(noAdvert, c.noAdvert) << label;
        // The footer leaves the switch as the header set it.
        unsetenv("HTTP_COOKIE");
        // The cookie is already gone, so a footer that read it again would show "seven" in the
        // cases where advertising is off.
        n = getFooter(out, sizeof out);
        EXPECT_EQ(std::string(out),
                  std::string("<bottom?category=11>[?category=11][catalog/11.html]") +
                      (c.noAdvert ? "" : "seven") + "</html>")
            << label;
        EXPECT_EQ(n, static_cast<int>(strlen(out)));
        EXPECT_EQ(noAdvert, c.noAdvert);
    }
    // For category 0 the query and the catalogue address stay empty. The last case left noAdvert
    // at 1; this header, built without a cookie, sets it back to 0, which the slot checks below
    // rely on.
    home.request("All", 0, 0, 1);
    getHeader(categoryById(0), out, sizeof out);
    EXPECT_EQ(out, k("<title>Рейтинг@Kavlo: Рейтинг</title>[]<a href=\"/ad1\">one</a>|<menu>"));
    getFooter(out, sizeof out);
    EXPECT_STREQ(out, "<bottom>[][]seven</html>");

    // The slot asks by the template's argument; a slot the map lacks gets
    // the client's fixed comment.
    struct Slot {
        const char* account;
        const char* html;
    } slots[] = {{"1", "<a href=\"/ad1\">one</a>"},
                 {"2", "three"},
                 {"2.7", "seven"},
                 {"top", "<a href=\"/ad1\">one</a>"},
                 {"9", "<!ADSd: cannot get answer from Vantor>"}};
    // getAdvert reuses one buffer, so each banner is compared before the next is asked for.
    for (const Slot& slot : slots) {
        const char* html = getAdvert(slot.account);
        ASSERT_NE(html, nullptr);
        EXPECT_STREQ(html, slot.html) << slot.account;
    }
    EXPECT_EQ(home.log(), logAfterStart) << "banner requests log nothing";

    char place[kPlaceSize];
    home.request("news-sport", 0, 0, 1);
    // The dash between the levels of the category becomes a slash.
    EXPECT_STREQ(advertPlace("left", place), "top/news/sport/left");
    home.request(std::string(79, 'a'), 0, 0, 1);
    // "top/", 79 letters and a slash take 84 bytes, which leaves 255 - 84 = 171 of the 300 letters
    // of the place before the terminator.
    EXPECT_EQ(std::string(advertPlace(std::string(300, 'p').c_str(), place)),
              "top/" + std::string(79, 'a') + "/" + std::string(kPlaceSize - 1 - 84, 'p'));
}

TEST_F(Fragments, HeaderAndFooterCutAtTheirBuffer) {
    home.writeTemplate("header.html", "0123456789{TITLE}");
    home.writeTemplate("menu/top-rating.html", "menu");
    home.writeTemplate("menu/bottom-rating.html", "bottom-menu");
    home.writeTemplate("footer.html", "footer");
    home.loadTemplates();
    home.request("news", 0, 0, 1);
    char out[16];
    // The limit passed below is 15 for an array of 16, so the last byte must keep its mark.
    memset(out, '#', sizeof out);
    // The title does not fit; the menu still goes into the room left.
    EXPECT_EQ(getHeader(categoryById(1), out, 15), 14);
    // The 10 digits and the 4 letters of the menu with the terminator fill exactly 15 bytes. The
    // title needs 22, so it is left out whole, not cut.
    EXPECT_STREQ(out, "0123456789menu");
    EXPECT_EQ(out[15], '#');
    // After "bottom-menu" 4 bytes remain, too few for "footer", which is left out whole as well.
    EXPECT_EQ(getFooter(out, 15), 11);
    EXPECT_STREQ(out, "bottom-menu");
    EXPECT_NE(home.log().find("too long template"), std::string::npos);
}

// The names alone take 120 * 79 = 9480 bytes, more than the buffer of 8192. The entry that no
// longer fits is cut where the room ends, so the text is exactly 8191 bytes long and the loop
// stops there.
TEST_F(Fragments, ListsStopAtTheirBuffer) {
    std::vector<FixtureCategory> wide = {{1, 0, "big", "Big"}};
    for (int i = 0; i < 120; ++i)
        wide.push_back({100 + i, 1, "child" + std::to_string(i), std::string(79, 'N')});
    home.writeTree(wide);
    home.request("big", 0, 0, 1);
    std::string list = getSubCats(categoryById(1));
    EXPECT_EQ(list.size(), static_cast<size_t>(kListSize - 1));
    home.request("big-child0", 0, 0, 1);
    // The first child still has 119 siblings, whose names take 9401 bytes, so this list overflows
    // too.
    EXPECT_EQ(strlen(getOtherCats(categoryById(100))), static_cast<size_t>(kListSize - 1));
}

}  // namespace
}  // namespace gr
