// rating-site's parts that need no server: which page a path asks for, the
// chart's scale, the words of the search, the two query parsers and the
// pending store's limit and duplicates.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "common/koi8.h"
#include "rating/request_state.h"
#include "rating/site_records.h"
#include "registry/pending.h"
#include "site/join_page.h"
#include "site/search_index.h"
#include "site/search_page.h"
#include "site/site_router.h"
#include "site/stat_chart.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

// Calls the page, chart, search, form and pending functions directly and compares their results
// with literal expectations. The search list cases run on an index that SearchLists builds in
// memory, with the global sites pointed at the fixture's own table for the length of a test. The
// pending case writes to a scratch directory, and its calls depend on their order, since each
// answer follows from the requests stored before it.
TEST(SiteRoutes, PathsPickTheirPage) {
    // Site identifiers run from 1 to 699999, while 0 is a valid category. A leading zero is
    // refused for both.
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
        // Reset for each case, so an identifier left by the previous path cannot satisfy the
        // check.
        int id = 0;
        EXPECT_EQ(siteRouteOf(c.uri, &id), c.route) << c.uri;
        // The other routes carry no identifier, so their 0 in the table is not compared.
        if (c.route == SiteRoute::kStat || c.route == SiteRoute::kCatalog) {
            EXPECT_EQ(id, c.id) << c.uri;
        }
    }
    int id = 0;
    EXPECT_EQ(siteRouteOf(nullptr, &id), SiteRoute::kNone);
}

TEST(DayChart, ScaleIsRoundAndCoversTheTop) {
    // Steps are 1, 2 or 5 times a power of ten, at least 10, and a top equal to a step keeps it:
    // 20 gives 20, 21 gives 50. Above 2,000,000,000 the next step would overflow an int, so the
    // largest int is its own scale.
    const int cases[][2] = {{0, 10},     {10, 10},     {11, 20},
                            {20, 20},    {21, 50},     {51, 100},
                            {999, 1000}, {1001, 2000}, {0x7fffffff, 0x7fffffff}};
    for (const auto& c : cases) EXPECT_EQ(chartScale(c[0]), c[1]) << c[0];
}

TEST(SearchWords, LowerCaseLettersOfBothAlphabets) {
    // "Привет, WORLD-42 ёЁ" in KOI8-R.
    const std::vector<std::string> words = wordsOf(utf8ToKoi8("Привет, WORLD-42 ёЁ"));
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(words[0], utf8ToKoi8("привет"));
    EXPECT_EQ(words[1], "world");
    EXPECT_EQ(words[2], "42");
    // KOI8-R keeps ё and Ё apart from the block of the other Russian letters, so a plain range
    // check or case shift would miss them.
    EXPECT_EQ(words[3], utf8ToKoi8("ёё"));
}

// An index over sites 1 to 3000 by hand: every site has the word "all",
// even ones "even", every 7th "seven"; rank order is the identifier order.
class SearchLists : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = sites;
        table_.assign(kMaxSites, nullptr);
        // Sized before any address is taken: growing it later would move the records and leave
        // dangling pointers in the table. Entry 0 stays unused, so an identifier is its own index.
        records_.resize(3001);
        sites = table_.data();
        std::vector<std::pair<uint64_t, uint32_t>> pairs;
        for (int id = 1; id <= 3000; ++id) {
            records_[id].id = id;
            records_[id].category_id = id % 2 ? 5 : 6;
            sites[id] = &records_[id];
            // Taken before the push, so it is the site's position in ranked: site 1 has rank 0.
            const uint32_t rank = static_cast<uint32_t>(index_.ranked.size());
            index_.ranked.push_back(id);
            pairs.emplace_back(keyHash("all"), rank);
            if (id % 2 == 0) pairs.emplace_back(keyHash("even"), rank);
            if (id % 7 == 0) pairs.emplace_back(keyHash("seven"), rank);
        }
        finishIndex(&index_, &pairs);
    }
    // The table dies with the fixture, so the global must not keep pointing into it.
    void TearDown() override { sites = saved_; }
    SearchIndex index_;
    std::vector<SiteInfo*> table_;
    std::vector<SiteInfo> records_;
    SiteInfo** saved_ = nullptr;
};

TEST_F(SearchLists, IntersectionsInRankOrderCountedUpToTheLimit) {
    // 3000 / 14 = 214 sites are even and seven: counted whole, page 2 from the 51st.
    SearchResult r = searchSites(index_, {"even", "seven"}, {}, 2, 50);
    EXPECT_EQ(r.total, 214);
    EXPECT_FALSE(r.capped);
    ASSERT_EQ(r.sites.size(), 50u);
    // Matches are the multiples of 14, so rows 51 to 100 are sites 714 to 1400.
    EXPECT_EQ(r.sites.front(), 14 * 51);
    EXPECT_EQ(r.sites.back(), 14 * 100);
    // 1500 even sites: counted to the limit, the first page whole.
    r = searchSites(index_, {"all", "even"}, {}, 1, 50);
    EXPECT_EQ(r.total, kCountLimit);
    EXPECT_TRUE(r.capped);
    EXPECT_EQ(r.sites.front(), 2);
    // A single word needs no intersection, yet its count stops at the same limit.
    r = searchSites(index_, {"even"}, {}, 1, 50);
    EXPECT_EQ(r.total, kCountLimit);
    EXPECT_TRUE(r.capped);
    // A category filter: odd sites are in category 5, so "even" finds none there.
    std::vector<bool> five(7, false);
    // The filter is indexed by category identifier; seven entries cover the fixture's 5 and 6.
    five[5] = true;
    EXPECT_EQ(searchSites(index_, {"even"}, five, 1, 50).total, 0);
    EXPECT_EQ(searchSites(index_, {"seven"}, five, 1, 50).total, 214);  // 7, 21, ..., 2989
    EXPECT_EQ(searchSites(index_, {"missing"}, {}, 1, 50).total, 0);
    // No words find nothing, rather than every site.
    EXPECT_EQ(searchSites(index_, {}, {}, 1, 50).total, 0);
}

TEST(SearchQuery, KoiAndUtf8ArriveAsTheSameWords) {
    // The bytes F3 CC cannot begin a UTF-8 character, which is what tells this query from the
    // next.
    const SearchQuery koi = parseSearchQuery("q=%F3%CC%CF%CE+Blue&category=7&page=3");
    const SearchQuery utf = parseSearchQuery("page=x&q=%D0%A1%D0%BB%D0%BE%D0%BD+blue");
    EXPECT_FALSE(koi.wasUtf8);
    EXPECT_TRUE(utf.wasUtf8);
    EXPECT_EQ(koi.words, utf.words);
    EXPECT_EQ(koi.words, (std::vector<std::string>{utf8ToKoi8("слон"), "blue"}));
    EXPECT_EQ(koi.category, 7);
    EXPECT_EQ(koi.page, 3);
    // A page that is not a number falls back to the first.
    EXPECT_EQ(utf.page, 1);

    const SearchQuery many = parseSearchQuery("q=a+b+c+d");
    EXPECT_EQ(many.words.size(), 3u);
    EXPECT_TRUE(many.tooManyWords);
    const SearchQuery longOne = parseSearchQuery(("q=" + std::string(150, 'z')).c_str());
    EXPECT_EQ(longOne.text.size(), 100u);
    // The line feed and the tab each become a space, and the ends are not trimmed.
    EXPECT_EQ(parseSearchQuery("q=%0Aa%09").text, " a ");  // no control bytes survive
}

TEST(JoinForm, FieldsArriveAsUtf8WhateverTheFormSent) {
    const JoinForm koi = parseJoinForm(
        "url=http%3A%2F%2Fa.example%2F&title=%F3%CC%CF%CE&category=12&email=a%40b&website=");
    EXPECT_EQ(koi.url, "http://a.example/");
    // Unlike the search words, which are kept in KOI8-R, form fields come out in UTF-8.
    EXPECT_EQ(koi.title, "Слон");
    EXPECT_EQ(koi.category, 12);
    EXPECT_EQ(koi.email, "a@b");
    EXPECT_EQ(koi.honeypot, "");
    EXPECT_EQ(parseJoinForm("title=%D0%A1%D0%BB%D0%BE%D0%BD").title, "Слон");
    EXPECT_EQ(parseJoinForm("category=-4").category, 0);
    // Too large for a 32-bit int: it gives 0 like the negative one, not a wrapped number.
    EXPECT_EQ(parseJoinForm("category=9999999999").category, 0);
    EXPECT_EQ(parseJoinForm("website=x").honeypot, "x");
}

TEST(PendingStore, LimitPerSenderAndHourAndDuplicates) {
    testing::ScratchDir dir;
    const std::string join = joinDir(dir.path());
    auto request = [](const std::string& url, const std::string& sender) {
        PendingRequest r;
        r.url = url;
        r.sender = sender;
        r.category = 3;
        r.title = utf8ToKoi8("Сайт");
        return r;
    };
    // Time is passed in, so the hour goes by without waiting.
    const time_t t0 = 1800000000;
    int32_t id = 0;
    std::string why;
    EXPECT_EQ(addPending(join, request("http://a.example/", "10.0.0.1"), 2, t0, &id, &why),
              PendingAdd::kStored);
    EXPECT_EQ(id, 1);
    // The scheme alone does not make a new address. The sender is another one, so the limit plays
    // no part, and id returns the request already held.
    EXPECT_EQ(addPending(join, request("https://a.example/", "10.0.0.2"), 2, t0, &id, &why),
              PendingAdd::kDuplicate);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(addPending(join, request("http://b.example/", "10.0.0.1"), 2, t0 + 10, &id, &why),
              PendingAdd::kStored);
    EXPECT_EQ(addPending(join, request("http://c.example/", "10.0.0.1"), 2, t0 + 20, &id, &why),
              PendingAdd::kLimited);
    // The same address is accepted from another sender, which shows that the limited attempt
    // stored nothing; otherwise this would be a duplicate.
    EXPECT_EQ(addPending(join, request("http://c.example/", "10.0.0.2"), 2, t0 + 20, &id, &why),
              PendingAdd::kStored);
    // An hour after the first, one place is free again.
    EXPECT_EQ(addPending(join, request("http://d.example/", "10.0.0.1"), 2, t0 + 3600, &id, &why),
              PendingAdd::kStored);
    // Six attempts, four stored: the duplicate and the limited one used up no number.
    EXPECT_EQ(id, 4);
    PendingFile f;
    ASSERT_TRUE(readPending(join, &f, &why)) << why;
    ASSERT_EQ(f.requests.size(), 4u);
    EXPECT_EQ(f.nextId, 5);
    EXPECT_EQ(f.requests[0].title, utf8ToKoi8("Сайт"));
    EXPECT_EQ(f.requests[3].url, "http://d.example/");
    struct stat st = {};
    ASSERT_EQ(stat((join + "/pending").c_str(), &st), 0);
    // Compared exactly: the owner writes, the group reads, others get nothing.
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the requests hold e-mail addresses";
}

}  // namespace
}  // namespace gr
