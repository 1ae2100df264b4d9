// The search index: the words of a text, and the lists of a hand-made
// index intersected in rank order and counted up to the limit.
#include "rating/search_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/koi8.h"
#include "rating/request_state.h"
#include "rating/site_records.h"

namespace gr {
namespace {

TEST(SearchWords, LowerCaseLettersOfBothAlphabets) {
    // "Привет, WORLD-42 ёЁ" in KOI8-R.
    const std::vector<std::string> words = wordsOf(utf8ToKoi8("Привет, WORLD-42 ёЁ"));
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(words[0], utf8ToKoi8("привет"));
    EXPECT_EQ(words[1], "world");
    EXPECT_EQ(words[2], "42");
    EXPECT_EQ(words[3], utf8ToKoi8("ёё"));
}

// An index over sites 1 to 3000 by hand: every site has the word "all",
// even ones "even", odd ones "odd", every 7th "seven" (all four dense, at
// least 1/64 of the sites), every 100th "rare" and every 150th "few"
// (postings); rank order is the identifier order.
class SearchLists : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = sites;
        table_.assign(kMaxSites, nullptr);
        records_.resize(3001);
        sites = table_.data();
        std::vector<std::pair<uint64_t, uint32_t>> pairs;
        std::vector<int32_t> ranked;
        for (int id = 1; id <= 3000; ++id) {
            records_[id].id = id;
            records_[id].category_id = id % 2 ? 5 : 6;
            sites[id] = &records_[id];
            const uint32_t rank = static_cast<uint32_t>(ranked.size());
            ranked.push_back(id);
            pairs.emplace_back(keyHash("all"), rank);
            if (id % 2 == 0) pairs.emplace_back(keyHash("even"), rank);
            if (id % 7 == 0) pairs.emplace_back(keyHash("seven"), rank);
            pairs.emplace_back(keyHash(id % 2 ? "odd" : "even"), rank);
            if (id % 100 == 0) pairs.emplace_back(keyHash("rare"), rank);
            if (id % 150 == 0) pairs.emplace_back(keyHash("few"), rank);
        }
        bytes_ = searchIndexBytes(ranked, &pairs);
        std::string why;
        ASSERT_TRUE(viewSearchIndex(bytes_.data(), bytes_.size() * 8, &index_, &why)) << why;
    }
    void TearDown() override { sites = saved_; }
    std::vector<uint64_t> bytes_;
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
    EXPECT_EQ(r.sites.front(), 14 * 51);
    EXPECT_EQ(r.sites.back(), 14 * 100);
    // 1500 even sites: counted to the limit, the first page whole.
    r = searchSites(index_, {"all", "even"}, {}, 1, 50);
    EXPECT_EQ(r.total, kCountLimit);
    EXPECT_TRUE(r.capped);
    EXPECT_EQ(r.sites.front(), 2);
    r = searchSites(index_, {"even"}, {}, 1, 50);
    EXPECT_EQ(r.total, kCountLimit);
    EXPECT_TRUE(r.capped);
    // A category filter: odd sites are in category 5, so "even" finds none there.
    std::vector<bool> five(7, false);
    five[5] = true;
    EXPECT_EQ(searchSites(index_, {"even"}, five, 1, 50).total, 0);
    EXPECT_EQ(searchSites(index_, {"seven"}, five, 1, 50).total, 214);  // 7, 21, ..., 2989
    EXPECT_EQ(searchSites(index_, {"missing"}, {}, 1, 50).total, 0);
    EXPECT_EQ(searchSites(index_, {}, {}, 1, 50).total, 0);
}

// What the fixture says site `id` carries.
bool carries(int id, const std::string& word) {
    return word == "all" || (word == "even" && id % 2 == 0) || (word == "odd" && id % 2) ||
           (word == "seven" && id % 7 == 0) || (word == "rare" && id % 100 == 0) ||
           (word == "few" && id % 150 == 0);
}

TEST_F(SearchLists, BitmapsAndPostingsGiveTheWalksAnswerOnEveryPage) {
    int dense = 0;
    for (int32_t d : index_.dense) dense += d >= 0;
    EXPECT_EQ(dense, 4) << "all, even, odd and seven are bitmaps";
    std::vector<bool> five(7, false);
    five[5] = true;
    const std::vector<std::vector<std::string>> queries = {{"rare"},
                                                           {"seven"},
                                                           {"rare", "even"},
                                                           {"seven", "rare"},
                                                           {"rare", "few"},
                                                           {"even", "seven"},
                                                           {"few", "seven", "all"},
                                                           {"even", "odd"},
                                                           {"odd", "seven", "even"},
                                                           {"rare", "odd"}};
    for (const auto& words : queries)
        for (const bool filtered : {false, true})
            for (const int page : {1, 2, 3, 21, 85899347}) {
                const std::vector<bool>& in = filtered ? five : std::vector<bool>{};
                std::vector<int32_t> expected;
                int total = 0;
                for (int id = 1; id <= 3000; ++id) {
                    bool every = !filtered || id % 2;  // category 5: the odd sites
                    for (const std::string& w : words) every = every && carries(id, w);
                    if (!every) continue;
                    if (total < kCountLimit && total >= (page - 1) * 50LL && total < page * 50LL)
                        expected.push_back(id);
                    ++total;
                }
                const SearchResult r = searchSites(index_, words, in, page, 50);
                const std::string what = words[0] + (words.size() > 1 ? " " + words[1] : "") +
                                         (words.size() > 2 ? " " + words[2] : "") + " page " +
                                         std::to_string(page) + (filtered ? " in 5" : "");
                EXPECT_EQ(r.sites, expected) << what;
                EXPECT_EQ(r.total, std::min(total, kCountLimit)) << what;
                EXPECT_EQ(r.capped, total > kCountLimit) << what;
            }
}

TEST_F(SearchLists, WordsThatNeverMeetCostNoWalkOverTheirLists) {
    // 1500 even and 1500 odd sites, 428 sevens: a walk of the shortest list
    // looks at 428 postings; the bitmaps are 47 words each.
    const size_t words = (3000 + 63) / 64;
    for (const auto& query : std::vector<std::vector<std::string>>{
             {"even", "odd"}, {"odd", "seven", "even"}, {"seven", "even", "odd"}}) {
        const SearchResult r = searchSites(index_, query, {}, 1, 50);
        EXPECT_EQ(r.total, 0);
        EXPECT_LE(r.steps, static_cast<int64_t>(words)) << query[0];
    }
    // A list of postings leads, shorter than 1/64 of the sites: 30 steps.
    EXPECT_EQ(searchSites(index_, {"rare", "odd", "seven"}, {}, 1, 50).steps, 30);
}

}  // namespace
}  // namespace gr
