// The details' sections of the statistics page: what they show of the
// files, and that the copy a worker keeps between requests is always the
// one the files of the moment give.
#include "site/stat_details_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "stats/day_details.h"
#include "stats/month_totals.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

constexpr int kSite = 7;
constexpr int kToday = 20260315;

// A statistics directory with days/ and months/.
struct StatDir {
    testing::ScratchDir dir;
    StatDir() {
        mkdir((dir.path() + "/days").c_str(), 0750);
        mkdir((dir.path() + "/months").c_str(), 0750);
    }
    const std::string& path() const { return dir.path(); }

    // Writes the day's detail file with one record of kSite: `hits` on
    // each hour, the pages and referrers given.
    void day(int day, uint32_t hits, const std::vector<std::string>& pages,
             const std::vector<std::string>& referrers = {}) const {
        SiteDetailsRecord r;
        r.site = kSite;
        for (uint32_t& h : r.d.hours) h = hits;
        r.d.hits = 24 * hits;
        for (const std::string& p : pages) r.d.pages.add(p, hits);
        for (const std::string& h : referrers) r.d.referrers.add(h, hits);
        std::string why;
        ASSERT_TRUE(writeDetailFile(detailFilePath(path(), day),
                                    encodeDetails(day, day != kToday, 0, {&r}), &why))
            << why;
    }
};

std::string sections(const StatDir& stat, int size = kDetailSectionsSize) {
    std::vector<char> out(static_cast<size_t>(size));
    const int n = writeDetailSections(kSite, kToday, stat.path(), out.data(), size);
    EXPECT_EQ(n, static_cast<int>(strlen(out.data())));
    return std::string(out.data(), static_cast<size_t>(n));
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(StatDetailSections, ShowTheNewestFilesAfterEachReplace) {
    StatDir stat;
    stat.day(20260313, 5, {"/older"});
    stat.day(20260314, 5, {"/yesterday"});
    // No file for today yet: the page shows the other days.
    std::string text = sections(stat);
    EXPECT_TRUE(has(text, "/older")) << text;
    EXPECT_TRUE(has(text, "/yesterday"));
    EXPECT_FALSE(has(text, "/first-of-today"));
    EXPECT_EQ(sections(stat), text);  // asked again, the same bytes

    // Each replace of a file that still changes shows at the next request.
    stat.day(kToday, 3, {"/first-of-today"});
    text = sections(stat);
    EXPECT_TRUE(has(text, "/first-of-today")) << text;
    stat.day(kToday, 3, {"/then-this-page"});  // the same size, a new file
    text = sections(stat);
    EXPECT_TRUE(has(text, "/then-this-page")) << text;
    EXPECT_FALSE(has(text, "/first-of-today"));
    stat.day(20260314, 5, {"/yesterday-closed"});
    text = sections(stat);
    EXPECT_TRUE(has(text, "/yesterday-closed")) << text;
    EXPECT_FALSE(has(text, "<tr><td>/yesterday</td>"));
    EXPECT_TRUE(has(text, "/then-this-page"));

    // This month's hits, the last bar of the twelve months.
    std::vector<DayCounts> counts(kMaxSites);
    counts[kSite] = {4321, 1, 1, 1};
    std::string why;
    ASSERT_TRUE(addDayToMonth(stat.path(), 20260301, counts.data(), &why)) << why;
    text = sections(stat);
    EXPECT_TRUE(has(text, "data-value=\"4321\"")) << text;
}

TEST(StatDetailSections, KeptCopyIsWhatTheFilesGive) {
    // Two directories with the same files: the second is written from its
    // files while the first comes from the kept copy; both are the same.
    StatDir a, b;
    for (const StatDir* s : {&a, &b}) {
        s->day(20260314, 2, {"/x"}, {"one.example"});
        s->day(kToday, 4, {"/y"}, {"two.example"});
    }
    const std::string first = sections(a);
    EXPECT_EQ(sections(a), first);
    EXPECT_EQ(sections(b), first);

    // Two directories without the files that still change, their older
    // days different: each shows its own, not the other's kept copy.
    StatDir c, d;
    c.day(20260310, 1, {"/only-in-c"});
    d.day(20260310, 1, {"/only-in-d"});
    EXPECT_TRUE(has(sections(c), "/only-in-c"));
    EXPECT_TRUE(has(sections(d), "/only-in-d"));
    EXPECT_TRUE(has(sections(c), "/only-in-c"));

    // A buffer too small for the sections gets them cut and terminated,
    // and the cut text is not what a whole buffer gets afterwards.
    const std::string cut = sections(a, 200);
    EXPECT_EQ(cut, first.substr(0, 199));
    EXPECT_EQ(sections(a), first);
}

TEST(StatDetailSections, NamesEscapedAndBarsWithTheirValues) {
    StatDir stat;
    SiteDetailsRecord r;
    r.site = kSite;
    for (int h = 0; h < 24; h++) r.d.hours[h] = static_cast<uint32_t>(h + 1);
    r.d.pages.add("/a&b<c>\"d'", 9);
    r.d.pages.add("/стр", 8);   // three Cyrillic letters of 2 bytes each
    r.d.pages.add("/€", 7, 2);  // 3 bytes; an error bound of 2
    std::string why;
    ASSERT_TRUE(writeDetailFile(detailFilePath(stat.path(), kToday),
                                encodeDetails(kToday, false, 0, {&r}), &why))
        << why;
    const std::string text = sections(stat);
    EXPECT_TRUE(has(text, "<tr><td>/a&amp;b&lt;c&gt;&quot;d&#39;</td><td class=\"n\">9</td></tr>"))
        << text;
    EXPECT_TRUE(has(text, "<tr><td>/&#1089;&#1090;&#1088;</td><td class=\"n\">8</td></tr>"));
    EXPECT_TRUE(has(text, "<tr><td>/&#8364;</td><td class=\"n\">7 (&minus;2)</td></tr>"));
    // Today's hours: 24 slots of 25 pixels in 620, 130 high for the top
    // value 24; hour 23 is the full bar, hour 11 (12) half of it.
    EXPECT_TRUE(has(text,
                    "<g><rect x=\"587\" y=\"20\" width=\"21\" height=\"130\" fill=\"#1a3f8a\" "
                    "data-label=\"23\" data-value=\"24\"><title>23: 24</title></rect>"
                    "<text x=\"597\" y=\"17\" font-size=\"9\" text-anchor=\"middle\">24</text>"
                    "<text x=\"597\" y=\"164\" font-size=\"9\" text-anchor=\"middle\">23</text>"
                    "</g>\n"))
        << text;
    EXPECT_TRUE(has(text,
                    "<g><rect x=\"287\" y=\"85\" width=\"21\" height=\"65\" fill=\"#1a3f8a\" "
                    "data-label=\"11\" data-value=\"12\">"));
}

}  // namespace
}  // namespace gr
