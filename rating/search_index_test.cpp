// The search index: the words of a text, the lists of a hand-made index
// intersected in rank order and counted up to the limit, and the index file
// read back through its checks.
#include "rating/search_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/koi8.h"
#include "common/mapped_file.h"
#include "rating/request_state.h"
#include "rating/site_records.h"
#include "tests/support/scratch.h"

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

namespace gr {
namespace {

// An index file of 200 sites: "all" in every title (a bitmap), "rare" in
// sites 50 and 150 (postings), each site's own number in its address.
class SearchIndexFile : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int id = 1; id <= 200; ++id) {
            titles_.push_back(id % 100 == 50 ? "all rare" : "all");
            addresses_.push_back("site" + std::to_string(id) + ".example/");
        }
        for (int id = 1; id <= 200; ++id)
            sites_.push_back({id, static_cast<uint32_t>(id == 150 ? 1000 : 0), titles_[id - 1],
                              addresses_[id - 1]});
        bytes_ = searchIndexOf(sites_);
        memcpy(counts_, reinterpret_cast<const char*>(bytes_.data()) + 16, sizeof counts_);
    }

    // The byte offset of section `n` of the file's table (0 ranked ... 6 bits).
    size_t sectionAt(int n) const {
        const uint64_t r = counts_[0], k = counts_[1], p = counts_[2], d = counts_[3],
                       w = counts_[4];
        const uint64_t sizes[7] = {4 * r, 8 * k, 4 * (k + 1), 4 * p, 4 * k, 4 * d, 8 * d * w};
        size_t at = kSearchIndexHeaderBytes;
        for (int i = 0; i < n; ++i) at += (sizes[i] + 7) / 8 * 8;
        return at;
    }

    template <typename T>
    std::vector<uint64_t> with(size_t at, T value) const {
        std::vector<uint64_t> copy = bytes_;
        memcpy(reinterpret_cast<char*>(copy.data()) + at, &value, sizeof value);
        return copy;
    }

    std::vector<std::string> titles_, addresses_;
    std::vector<IndexedSite> sites_;
    std::vector<uint64_t> bytes_;
    uint64_t counts_[5];  // R, K, P, D, W
};

TEST_F(SearchIndexFile, RanksByVisitorsAndAnswersFromTheMappedFile) {
    testing::ScratchDir dir;
    std::string why;
    ASSERT_TRUE(writeSearchIndexFile(dir.path(), sites_, &why)) << why;
    MappedFile file;
    ASSERT_TRUE(file.map(dir.file(kSearchIndexFile), &why)) << why;
    SearchIndex index;
    ASSERT_TRUE(viewSearchIndex(file.data(), file.size(), &index, &why)) << why;
    ASSERT_EQ(index.ranked.size(), 200u);
    EXPECT_EQ(index.ranked[0], 150);  // the one with visitors first, then identifier order
    EXPECT_EQ(index.ranked[1], 1);
    std::vector<SiteInfo*> table(kMaxSites, nullptr);
    std::vector<SiteInfo> records(201);
    SiteInfo** saved = sites;
    sites = table.data();
    for (int id = 1; id <= 200; ++id) {
        records[id].id = id;
        sites[id] = &records[id];
    }
    EXPECT_EQ(searchSites(index, {"rare"}, {}, 1, 50).sites, (std::vector<int32_t>{150, 50}));
    EXPECT_EQ(searchSites(index, {"all", "rare"}, {}, 1, 50).sites,
              (std::vector<int32_t>{150, 50}));
    // A word matches the words it begins: site17 is also the start of site170 to site179.
    EXPECT_EQ(searchSites(index, {"site17"}, {}, 1, 50).total, 11);
    EXPECT_EQ(searchSites(index, {"site170"}, {}, 1, 50).sites, (std::vector<int32_t>{170}));
    EXPECT_EQ(searchSites(index, {"all"}, {}, 1, 50).total, 200);
    sites = saved;
}

TEST_F(SearchIndexFile, DamageIsRefusedWithItsFault) {
    ASSERT_EQ(counts_[0], 200u);
    ASSERT_GE(counts_[3], 1u) << "a bitmap";
    ASSERT_GE(counts_[2], 2u) << "postings";
    const size_t ranked = sectionAt(0), keys = sectionAt(1), starts = sectionAt(2),
                 postings = sectionAt(3), dense = sectionAt(4), sizes = sectionAt(5),
                 bits = sectionAt(6);
    // The first key with postings, and its first posting's place.
    SearchIndex good;
    std::string why;
    ASSERT_TRUE(viewSearchIndex(bytes_.data(), bytes_.size() * 8, &good, &why)) << why;
    size_t listed = 0;
    while (good.dense[listed] >= 0 || good.starts[listed + 1] - good.starts[listed] < 2) ++listed;
    const size_t firstPosting = postings + 4 * good.starts[listed];
    const size_t lastWord = bits + 8 * (counts_[4] - 1);
    struct Case {
        const char* what;
        std::vector<uint64_t> bytes;
        const char* fault;
    } cases[] = {
        {"magic", with(0, 'g'), "not a search index"},
        {"layout", with(8, uint32_t{7}), "layout 7, not 1"},
        {"more sites than there can be", with(16, uint64_t{kMaxSites}), "counts larger"},
        {"one key more", with(24, counts_[1] + 1), "where its counts need"},
        {"bitmap words", with(48, counts_[4] + 1), "where its counts need"},
        {"site 0", with(ranked, int32_t{0}), "no valid identifier"},
        {"site 700000", with(ranked + 4, int32_t{700000}), "no valid identifier"},
        {"keys out of order", with(keys + 8, uint64_t{0}), "out of order"},
        {"offsets", with(starts, uint32_t{1}), "do not span"},
        {"posting past the sites", with(firstPosting, uint32_t{200}), "out of place"},
        {"postings out of order", with(firstPosting, uint32_t{199}), "out of place"},
        {"bitmap number",
         with(dense + 4 * static_cast<size_t>(std::find(good.dense.begin(), good.dense.end(), 0) -
                                              good.dense.begin()),
              static_cast<int32_t>(counts_[3])),
         "a bitmap it cannot have"},
        {"bitmap on a listed key", with(dense + 4 * listed, int32_t{0}), "a bitmap it cannot have"},
        {"list number", with(dense + 4 * listed, int32_t{-2}), "has no list"},
        {"bitmap size", with(sizes, uint32_t{201}), "more than every site"},
        {"bitmap below its share", with(sizes, uint32_t{3}), "too few for a bitmap"},
        {"bit past the last site", with(lastWord, ~uint64_t{0}), "bits past the last site"},
    };
    for (const Case& c : cases) {
        SearchIndex v;
        std::string fault;
        EXPECT_FALSE(viewSearchIndex(c.bytes.data(), c.bytes.size() * 8, &v, &fault)) << c.what;
        EXPECT_NE(fault.find(c.fault), std::string::npos) << c.what << ": " << fault;
        EXPECT_TRUE(v.ranked.empty()) << c.what;
    }
    for (size_t size = 0; size < bytes_.size() * 8; size += 8) {
        SearchIndex v;
        EXPECT_FALSE(viewSearchIndex(bytes_.data(), size, &v, &why)) << size;
    }
}

}  // namespace
}  // namespace gr
