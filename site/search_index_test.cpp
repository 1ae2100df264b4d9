// The search index: the words of a text, and the lists of a hand-made
// index intersected in rank order and counted up to the limit.
#include "site/search_index.h"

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
// even ones "even", every 7th "seven"; rank order is the identifier order.
class SearchLists : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = sites;
        table_.assign(kMaxSites, nullptr);
        records_.resize(3001);
        sites = table_.data();
        std::vector<std::pair<uint64_t, uint32_t>> pairs;
        for (int id = 1; id <= 3000; ++id) {
            records_[id].id = id;
            records_[id].category_id = id % 2 ? 5 : 6;
            sites[id] = &records_[id];
            const uint32_t rank = static_cast<uint32_t>(index_.ranked.size());
            index_.ranked.push_back(id);
            pairs.emplace_back(keyHash("all"), rank);
            if (id % 2 == 0) pairs.emplace_back(keyHash("even"), rank);
            if (id % 7 == 0) pairs.emplace_back(keyHash("seven"), rank);
        }
        finishIndex(&index_, &pairs);
    }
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

}  // namespace
}  // namespace gr
