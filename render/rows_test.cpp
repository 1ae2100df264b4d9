// The row program writes the same bytes as the row writer it replaced
// (kept in bench/render/rows_before.cpp), over a table of sites that holds
// every field's cases, on every kind of page, with every period and order,
// two row templates, link texts that are cut, and buffers that cut the rows.
#include "render/rows.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/render/rows_before.h"
#include "common/koi8.h"
#include "rating/request_state.h"
#include "render/page_body.h"
#include "tests/support/render_home.h"

namespace gr {
namespace {

using testing::FixtureCategory;
using testing::FixtureSite;
using testing::RenderHome;

int packToday(int pages, int hosts) {
    return static_cast<int>((uint32_t(pages) << 20) | hosts);
}

// Names with markup, with the path's separator inside a name, and the
// separator's overlapping near miss; 11 and 267 share a slot of the page's
// table of links; the deepest name makes its path longer than a row text.
const std::vector<FixtureCategory> kTree = {
    {1, 0, "news", "Новости & <мир>"},
    {11, 1, "sport", "Спорт > бег"},
    {111, 2, "foot", "a > > b \"q\""},
    {1111, 3, "deep", std::string(60, 'd') + " & " + std::string(60, 'e') + " <x>"},
    {267, 1, "po\"lit", "Политика"},
    {3, 0, "home", "Дом & сад"},
    {50000, 0, "partner", "Статьи"},
    {50001, 1, "art", "Иск\"усство"},
    {50002, 2, "film", "Кино"},
    {51023, 0, "club", "Клуб"},
};

// Every case of every field: markup and KOI8-R in titles, empty titles,
// addresses longer than a row text, numbers at the ends of their range and
// changes beyond 32 bits, every flag, present and absent previous ratings.
std::vector<FixtureSite> tableOfSites() {
    const int categories[] = {1, 11, 111, 1111, 267, 3, 50001, 50002, 51023, 999};
    const std::string titles[] = {
        "Plain",      "A&B <b>bold</b> \"q\"",    "Сайт о \"кино\" & <музыке>",
        "",           std::string(300, 't'),      "x",
        "Ёлка > ель", std::string(70, 'T') + "&", "",
        "Конец"};
    const std::string urls[] = {"www.a.ru/",
                                "b.ru/x y?q=1&r=<2>",
                                "c.ru/" + std::string(400, 'p'),
                                "d.ru",
                                "e.ru/" + std::string(1500, 'l'),
                                "f.ru/\"quoted\"",
                                "g.ru/",
                                "h.ru/" + std::string(60, 'h'),
                                "i.ru/",
                                "j.ru/"};
    const int numbers[][2] = {{0, 0},       {7, 12},         {999, 1000},  {123456, 9999999},
                              {-3, -5},     {INT_MAX, 1},    {1, INT_MAX}, {INT_MIN, 0},
                              {1000, 1000}, {54321, 1234567}};
    std::vector<FixtureSite> list;
    for (int i = 0; i < 40; ++i) {
        FixtureSite s{i * 37 + 5, categories[i % 10], i % 8};
        s.title = titles[(i / 10 + i) % 10];
        s.url = urls[i % 10];
        const int* v = numbers[(i * 3) % 10];
        for (int r = 0; r < 4; ++r) {
            s.values[r][0] = v[0];
            s.values[r][1] = v[1];
        }
        s.values[0][0] = packToday(i * 150 % 5000, (i * 4099) & 0xFFFFF);
        if (i % 4) {
            const int* old = numbers[(i * 7 + 1) % 10];
            for (int r = 0; r < 4; ++r) {
                s.old_values[r][0] = old[0];
                s.old_values[r][1] = old[1] < 0 ? INT_MAX : old[1];
            }
        }
        for (int level = 0; level < 3; ++level)
            for (int r = 0; r < 4; ++r)
                for (int order = 0; order < 2; ++order)
                    s.old_positions[level][r][order] =
                        (i * 5 + level + r + order) % 7 ? i + 140 : 0;
        list.push_back(s);
    }
    return list;
}

class Rows : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("HTTP_COOKIE");
        home.writeTree(kTree);
        sites = tableOfSites();
        home.writeSites(sites);
        for (const FixtureSite& s : sites) ranked.push_back(s.id);
        ranked.push_back(8);       // no record
        ranked.push_back(700001);  // outside the index
    }
    void rowTemplate(const std::string& text) {
        home.writeTemplate("rating/row_plain.html", text);
        home.loadTemplates();
    }
    // The rows of the current request by the old writer and by the new, into
    // buffers of exactly `size` bytes.
    void expectSameRows(int size, const std::string& what) {
        const Category* current = categoryById(category_id);
        ASSERT_NE(current, nullptr) << what;
        std::vector<char> before(static_cast<size_t>(size)), after(static_cast<size_t>(size));
        bool beforeNoMemory = false, afterNoMemory = false;
        int beforeLength = writeRowsBefore(current, before.data(), size, &beforeNoMemory);
        int afterLength = writeRows(current, after.data(), size, &afterNoMemory);
        ASSERT_EQ(afterLength, beforeLength) << what;
        EXPECT_EQ(std::string(after.data()), std::string(before.data())) << what;
        EXPECT_EQ(afterNoMemory, beforeNoMemory) << what;
        written += std::string(after.data());
    }
    RenderHome home;
    std::vector<FixtureSite> sites;
    std::vector<int> ranked;
    std::string written;  // every row compared, to check what the table reached
};

const char* const kShippedRow =
    "<tr{BG}><td class=n>{N_GROUPED}</td><td>{POS}</td><td><a "
    "href=\"{SCHEME}://{URL}\">{TITLE}</a>{NEW}{CATLINK}</td><td class=n>{HOSTS}{DHOSTS}</td><td "
    "class=n>{HITS}{DHITS}</td><td class=n>{PAGE_COUNT}</td><td><a href=\"/stat/{ID}.html\"><img "
    "src=\"/i/{STAT}.gif\" width=14 height=14 alt=\"\"></a></td></tr>\n";

// Every name twice, the link and the address next to each other, and a
// literal of a single byte.
const char* const kEveryFieldTwice =
    "{ID}{HOSTS}{HITS}{N}{N_GROUPED}{BG}{STAT}{NEW}{PAGE_COUNT}{DHITS}{DHOSTS}{POS}{CATLINK}"
    "{CATLINK}{TITLE}{URL}{SCHEME}|{SCHEME}{URL}{TITLE}{CATLINK}{POS}{DHOSTS}{DHITS}{PAGE_COUNT}"
    "{NEW}{STAT}{BG}{N_GROUPED}{N}{HITS}{HOSTS}{ID}\n";

TEST_F(Rows, ProgramWritesTheFormerWritersBytesOnEveryPage) {
    const char* pages[] = {"All",     "news",        "news-sport", "news-sport-foot",
                           "partner", "partner-art", "club"};
    for (const char* row : {kShippedRow, kEveryFieldTwice}) {
        rowTemplate(row);
        for (const char* nick : pages)
            for (int period = 0; period < 4; ++period)
                for (int order = 0; order < 3; ++order) {
                    home.request(nick, period, order, 2, ranked, 3);
                    std::string what = std::string(nick) + " " + std::to_string(period) + " " +
                                       std::to_string(order);
                    expectSameRows(kRowsBufferSize, what);
                }
    }
    // The table reached the escaped names, the kept separators, the
    // separator's near miss, changes beyond 32 bits and both schemes.
    for (const char* part :
         {"&amp; &lt;", "\"/Rating_plain/news-sport-foot/", " &gt; b &quot;q&quot;", "a > ",
          "-2,148,532,221</font>", "https://", "http://e.ru/", ">4,000", " bgcolor=#F0F0E8"})
        EXPECT_NE(written.find(part), std::string::npos) << part;
    EXPECT_NE(written.find(utf8ToKoi8("Спорт > бег")), std::string::npos);
}

// A link longer than a row text is cut by both alike: the period piece
// grows a byte at a time (and six at a time as an escape), so that the
// links of the deep and the short paths cross the row text's end at every
// byte.
TEST_F(Rows, ProgramCutsLongLinksAsTheFormerWriter) {
    rowTemplate(kShippedRow);
    for (const char* nick : {"All", "news", "partner"})
        for (char fill : {'r', '"'})
            for (int length = 0; length < kPieceSize; ++length) {
                home.request(nick, 1, 1, 1, ranked, 1);
                snprintf(rating, kPieceSize, "%s", std::string(length, fill).c_str());
                expectSameRows(kRowsBufferSize,
                               std::string(nick) + " " + fill + " " + std::to_string(length));
            }
    EXPECT_NE(written.find(std::string(30, 'd')), std::string::npos);
    EXPECT_NE(written.find("&quot;&quot;&quot;"), std::string::npos);
}

// A buffer too small for every row cuts them through the engine in both,
// at the same piece, rows after the cut included.
TEST_F(Rows, ProgramCutsRowsAtTheSameByteAsTheFormerWriter) {
    for (const char* row : {kShippedRow, kEveryFieldTwice}) {
        rowTemplate(row);
        for (int size : {1, 200, 700, 2500, 6000, 20000}) {
            home.request("All", 2, 0, 1, ranked, 1);
            expectSameRows(size, "size " + std::to_string(size));
        }
    }
    EXPECT_FALSE(written.empty());
}

}  // namespace
}  // namespace gr
