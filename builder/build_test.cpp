// The builder against an independent computation: a small tree, a dozen
// sites and day files written by the test; the expected numbers, orders and
// positions are worked out here from the raw day counts with plain loops,
// strcoll and a hand-written parent table, and compared with what the
// service's own readers (loadIDs, readCategoryInfo) read from the published
// files, over four builds across a day change.
#include "builder/build.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "builder/previous_rating.h"
#include "builder/rankings.h"
#include "common/escaping.h"
#include "common/koi8.h"
#include "common/lock_file.h"
#include "common/mapped_file.h"
#include "common/string_pool.h"
#include "rating/category_rating.h"
#include "rating/category_tree.h"
#include "rating/generation.h"
#include "rating/rating_writer.h"
#include "rating/request_state.h"
#include "rating/search_index.h"
#include "rating/site_image.h"
#include "rating/site_records.h"
#include "registry/catalog_order.h"
#include "registry/site_registry.h"
#include "stats/day_file.h"
#include "tests/support/rating_home.h"

namespace gr {
namespace {

using testing::RatingHome;

// The tree: id, level, nick, name, and the parent the test knows it has.
struct TreeLine {
    int id, level;
    const char* nick;
    const char* name;
    int parent;
};
const TreeLine kTree[] = {
    {10, 0, "news", "Новости", 0},        {11, 1, "sport", "Спорт", 10},
    {12, 2, "foot", "Футбол", 11},        {20, 0, "shop", "Магазины", 0},
    {50000, 0, "partner", "Партнёры", 0}, {50001, 1, "friends", "Друзья", 50000},
};
const int kCategoryIds[] = {0, 10, 11, 12, 20, 50000, 50001};

int parentOf(int id) {
    for (const TreeLine& t : kTree)
        if (t.id == id) return t.parent;
    return -1;
}

// Category ids from the site's own up to, not including, the root.
std::vector<int> chainOf(int cat) {
    std::vector<int> chain;
    for (int c = cat; c > 0; c = parentOf(c)) chain.push_back(c);
    return chain;
}

bool isPartner(int cat) {
    for (int c : chainOf(cat))
        if (c >= 50000) return true;
    return false;
}

using DayMap = std::map<int32_t, std::map<int32_t, DayCounts>>;  // day -> site -> counts

int32_t daysBefore(int32_t day, int k) {
    for (int i = 0; i < k; ++i) day = previousDay(day);
    return day;
}

int64_t sumOver(const DayMap& days, int32_t id, int32_t today, int from, int to,
                int32_t DayCounts::*field) {
    int64_t sum = 0;
    for (int k = from; k <= to; ++k) {
        auto d = days.find(daysBefore(today, k));
        if (d == days.end()) continue;
        auto s = d->second.find(id);
        if (s != d->second.end()) sum += s->second.*field;
    }
    return sum;
}

struct ExpectedSite {
    int32_t cat;
    uint8_t flags;
    std::string title, url;  // KOI8-R; url without its scheme
    int32_t values[4][2];
    uint16_t pos[4][4][2];
};

struct ExpectedBlock {
    int64_t hits = 0, hosts = 0;
    std::vector<int32_t> ids;
};

struct Expected {
    std::map<int32_t, ExpectedSite> sites;        // the rated ones
    std::map<int, ExpectedBlock[12]> categories;  // by category id
};

int occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

int32_t cap(int64_t v, int64_t limit) {
    return static_cast<int32_t>(std::min(v, limit));
}

int32_t countOf(const ExpectedSite& s, int p, int k) {
    return p == 0 && k == 0 ? (s.values[0][0] & 0xFFFFF) : s.values[p][k];
}

Expected expect(const Registry& reg, const DayMap& days, int32_t today) {
    Expected e;
    for (const RegisteredSite& r : reg.sites) {
        int64_t hosts[4], hits[4];
        int32_t DayCounts::*f = &DayCounts::hosts;
        hosts[0] = sumOver(days, r.id, today, 0, 0, f);
        hosts[1] = sumOver(days, r.id, today, 0, 6, f);
        hosts[2] = sumOver(days, r.id, today, 0, 29, f);
        hits[0] = sumOver(days, r.id, today, 0, 0, &DayCounts::hits);
        hits[1] = sumOver(days, r.id, today, 0, 6, &DayCounts::hits);
        hits[2] = sumOver(days, r.id, today, 0, 29, &DayCounts::hits);
        int complete = 0;
        for (int32_t d = today; d != r.registered && complete < 30; d = previousDay(d)) ++complete;
        if (r.registered > today) complete = 0;
        hosts[3] = complete ? sumOver(days, r.id, today, 1, complete, f) / complete : 0;
        hits[3] =
            complete ? sumOver(days, r.id, today, 1, complete, &DayCounts::hits) / complete : 0;
        if (hits[2] == 0) continue;
        ExpectedSite s{};
        s.cat = r.category;
        // An https address is marked, as the pages file keeps no scheme.
        s.flags = (r.open ? 1 : 0) | (complete < 7 ? 2 : 0) | (r.url[4] == 's' ? 4 : 0);
        s.title = r.title;
        s.url = r.url.substr(r.url.find("://") + 3);
        int64_t pages = sumOver(days, r.id, today, 0, 0, &DayCounts::pages);
        s.values[0][0] = cap(hosts[0], (1 << 20) - 1) | cap(pages, 4095) << 20;
        s.values[0][1] = cap(hits[0], INT32_MAX);
        for (int p = 1; p < 4; ++p) {
            s.values[p][0] = cap(hosts[p], INT32_MAX);
            s.values[p][1] = cap(hits[p], INT32_MAX);
        }
        e.sites[r.id] = s;
    }
    for (int cat : kCategoryIds) {
        std::vector<int32_t> members;
        for (auto& [id, s] : e.sites) {
            std::vector<int> chain = chainOf(s.cat);
            bool in = cat == 0 ? !isPartner(s.cat)
                               : std::find(chain.begin(), chain.end(), cat) != chain.end();
            if (in) members.push_back(id);
        }
        ExpectedBlock* blocks = e.categories[cat];
        for (int p = 0; p < 4; ++p)
            for (int k = 0; k < 3; ++k) {
                ExpectedBlock& b = blocks[p * 3 + k];
                b.ids = members;
                for (int32_t id : members) {
                    b.hits += countOf(e.sites[id], p, 1);
                    b.hosts += countOf(e.sites[id], p, 0);
                }
                b.hits = std::min<int64_t>(b.hits, INT32_MAX);
                b.hosts = std::min<int64_t>(b.hosts, INT32_MAX);
                std::stable_sort(b.ids.begin(), b.ids.end(), [&](int32_t a, int32_t c) {
                    const ExpectedSite &x = e.sites[a], &y = e.sites[c];
                    if (k < 2) return countOf(x, p, k) > countOf(y, p, k);
                    if (x.title.empty() != y.title.empty()) return y.title.empty();
                    return strcoll(x.title.c_str(), y.title.c_str()) < 0;
                });
                if (k == 2) continue;
                for (size_t rank = 0; rank < b.ids.size(); ++rank) {
                    ExpectedSite& s = e.sites[b.ids[rank]];
                    uint16_t place = rank + 1 > 65535 ? 0 : static_cast<uint16_t>(rank + 1);
                    if (cat == 0)
                        s.pos[0][p][k] = place;
                    else if (parentOf(cat) == 0)
                        s.pos[1][p][k] = place;
                    if (cat == s.cat && parentOf(cat) != 0) s.pos[2][p][k] = place;
                }
            }
    }
    return e;
}

class BuilderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::dropSites();
        ASSERT_NE(setlocale(LC_COLLATE, "ru_SU.KOI8-R"), nullptr) << "the locale ru_SU.KOI8-R";
        mkdir((h_.home() + "/stat/days").c_str(), 0755);
        std::vector<std::string> names;
        std::vector<CategoryLine> lines;
        for (const TreeLine& t : kTree) names.push_back(utf8ToKoi8(t.name));
        for (size_t i = 0; i < std::size(kTree); ++i)
            lines.push_back({kTree[i].id, kTree[i].level, kTree[i].nick, names[i]});
        ASSERT_EQ(writeCategoriesFile(h_.conf("categories").c_str(), lines.data(),
                                      static_cast<int>(lines.size())),
                  1);
    }
    void TearDown() override { testing::dropSites(); }

    void site(int32_t id, int32_t cat, const char* title, int32_t registered, bool open = true) {
        RegisteredSite s{id,
                         cat,
                         open,
                         registered,
                         (id % 3 ? "http://s" : "https://s") + std::to_string(id) + ".example/p",
                         "",
                         utf8ToKoi8(title)};
        if (RegisteredSite* old = findSite(reg_, id))
            *old = s;
        else
            insertSite(reg_, s);
        reg_.nextId = std::max(reg_.nextId, id + 1);
    }
    void count(int32_t day, int32_t id, int32_t hits, int32_t hosts, int32_t pages = 1) {
        days_[day][id] = DayCounts{hits, hosts, pages, 0};
    }
    void writeInputs() {
        std::string why;
        ASSERT_TRUE(writeRegistry(h_.conf("sites"), reg_, &why)) << why;
        for (auto& [day, bySite] : days_) {
            std::vector<DayCounts> all(1 + bySite.rbegin()->first);
            for (auto& [id, c] : bySite) all[id] = c;
            ASSERT_TRUE(writeDayFile(dayFilePath(h_.home() + "/stat", day), day, false, all.data(),
                                     static_cast<int>(all.size()), &why))
                << why;
        }
    }
    BuildSummary build(int32_t day) {
        writeInputs();
        BuildOptions options;
        options.day = day;
        BuildSummary summary;
        EXPECT_TRUE(runBuild(options, &summary)) << h_.log();
        return summary;
    }

    // Reads the published rating back through the service's readers and
    // compares every slot and every block with `e`; `previous` is the
    // expected rating the old values come from, null when none.
    void checkPublished(const Expected& e, const Expected* previous) {
        testing::dropSites();
        ASSERT_EQ(loadCategories(), 1);
        ASSERT_EQ(loadIDs(), 1) << h_.log();
        EXPECT_EQ(nOfStoredSites, static_cast<int>(e.sites.size()));
        for (int32_t id = 1; id < reg_.nextId + 5; ++id) {
            auto it = e.sites.find(id);
            SCOPED_TRACE("site " + std::to_string(id));
            if (it == e.sites.end()) {
                EXPECT_EQ(sites[id], nullptr);
                continue;
            }
            const ExpectedSite& x = it->second;
            const SiteInfo* s = sites[id];
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->category_id, x.cat);
            EXPECT_EQ(s->flags, x.flags);
            char url[kEscapedUrlSize];
            EXPECT_STREQ(s->url, escape(x.url.c_str(), url, sizeof url));
            // An untitled site is named by its address.
            EXPECT_STREQ(s->title, x.title.empty() ? url : x.title.c_str());
            EXPECT_EQ(0, memcmp(s->values, x.values, sizeof x.values));
            EXPECT_EQ(0, memcmp(s->positions, x.pos, sizeof x.pos));
            const ExpectedSite* old = nullptr;
            if (previous && previous->sites.count(id)) old = &previous->sites.at(id);
            if (old) {
                EXPECT_EQ(0, memcmp(s->old_values, old->values, sizeof old->values));
                EXPECT_EQ(0, memcmp(s->old_positions, old->pos, sizeof old->pos));
            } else {
                for (int p = 0; p < 4; ++p) EXPECT_LT(s->old_values[p][1], 0);
            }
        }
        for (auto& [cat, blocks] : e.categories)
            for (int b = 0; b < 12; ++b) {
                SCOPED_TRACE("category " + std::to_string(cat) + " block " + std::to_string(b));
                category_id = cat;
                rating_id = b / 3;
                sort_id = b % 3;
                ipage = 1;
                ASSERT_EQ(readCategoryInfo(), 1) << h_.log();
                EXPECT_EQ(totalHits, blocks[b].hits);
                EXPECT_EQ(totalHosts, blocks[b].hosts);
                ASSERT_EQ(nOfSites, static_cast<int>(blocks[b].ids.size()));
                EXPECT_EQ(std::vector<int32_t>(ids, ids + nOfSitesOnPage), blocks[b].ids);
            }
    }

    RatingHome h_;
    Registry reg_;
    DayMap days_;
};

constexpr int32_t kDay1 = 20261220, kDay2 = 20261221;

TEST_F(BuilderTest, PublishedRatingMatchesAnIndependentComputationAcrossADayChange) {
    // Titles in KOI8-R order differ from byte order: а..я are not in
    // alphabetical order in KOI8-R, and lower case lies below upper case.
    site(1, 12, "Яблоко", 20261101);
    site(2, 11, "апельсин", 20261101);
    site(3, 10, "", 20261101);              // empty title: last in ABC
    site(4, 20, "Банан", 20261101, false);  // closed statistics
    site(5, 20, "Цапля", kDay1);            // registered on the first build's day
    site(6, 12, "Тишина", 20261101);        // never a hit: not rated
    site(7, 10, "Переезд", 20261101);       // moves to shop on day 2
    site(8, 11, "Уход", 20261101);          // removed on day 2
    site(9, 50001, "Друг", 20261101);       // partner: not in the whole catalogue
    site(10, 20, "Гигант", 20261101);       // saturates every limit
    site(11, 12, "Близнец", 20261101);      // 11 and 12 tie everywhere
    site(12, 12, "Близнец", 20261101);
    site(13, 11, "Давно", 20261101);                // a hit only 30 days ago: not rated
    site(14, 10, "Новичок", daysBefore(kDay1, 3));  // new

    count(daysBefore(kDay1, 30), 13, 50, 5);
    count(daysBefore(kDay1, 30), 1, 1000, 100);  // in the average's window only
    for (int k = 0; k < 10; ++k) {
        const int32_t d = daysBefore(kDay1, k);
        count(d, 1, 30 + k, 10 + k, 3);
        count(d, 2, 30 + k, 12, 2);  // hits tie with site 1 every day
        count(d, 3, 5, 5);
        count(d, 4, 7 * k, 3);
        count(d, 7, 100, 40);
        count(d, 8, 20, 20);
        count(d, 9, 60, 30);
        count(d, 10, 1 << 30, (1 << 20) + 5, 5000);
        count(d, 11, 9, 9, 1);
        count(d, 12, 9, 9, 1);
        count(d, 14, 4, 4);
    }
    count(kDay1, 5, 3, 2);

    Expected e1 = expect(reg_, days_, kDay1);
    // The oracle itself: the collation puts а, Б, Г, Ц, Я in that order
    // (in KOI8-R bytes Г comes after Ц).
    const std::vector<int32_t>& abc = e1.categories[0][2].ids;
    auto at = [&](int32_t id) { return std::find(abc.begin(), abc.end(), id) - abc.begin(); };
    ASSERT_LT(at(2), at(4));
    ASSERT_LT(at(4), at(10));
    ASSERT_LT(at(10), at(5));
    ASSERT_LT(at(5), at(1));
    EXPECT_EQ(abc.back(), 3);
    EXPECT_FALSE(e1.sites.count(6) || e1.sites.count(13));
    EXPECT_EQ(e1.categories[20][4].hits, INT32_MAX);  // Week hits saturated in shop's total
    EXPECT_EQ(e1.sites[10].values[0][0], 0xFFFFF | 4095 << 20);

    // A ranking file of a category the tree no longer has, and what a build
    // that died left, are not in the published rating after the build.
    std::ofstream(h_.rating("category-99")) << "old";
    std::ofstream(h_.rating("category-98.building")) << "cut";
    BuildSummary s = build(kDay1);
    struct stat st;
    EXPECT_NE(stat(h_.rating("category-99").c_str(), &st), 0);
    EXPECT_NE(stat(h_.rating("category-98.building").c_str(), &st), 0);
    EXPECT_EQ(s.rated, static_cast<int>(e1.sites.size()));
    EXPECT_EQ(s.registered, 14);
    EXPECT_EQ(s.categories, 7);
    EXPECT_FALSE(s.previousTaken);
    checkPublished(e1, nullptr);

    // Later the same day: new counts, and still no previous rating.
    count(kDay1, 4, 500, 400);
    count(kDay1, 11, 10, 9);
    Expected e2 = expect(reg_, days_, kDay1);
    build(kDay1);
    checkPublished(e2, nullptr);

    // The next day: the first build compares with the last of the day before.
    site(7, 20, "Переезд", 20261101);
    reg_.sites.erase(reg_.sites.begin() + (findSite(reg_, 8) - reg_.sites.data()));
    count(kDay2, 1, 5, 5);
    count(kDay2, 7, 70, 7);
    count(kDay2, 8, 70, 7);
    count(kDay2, 12, 1, 1);
    Expected e3 = expect(reg_, days_, kDay2);
    s = build(kDay2);
    EXPECT_TRUE(s.previousTaken);
    checkPublished(e3, &e2);

    // A second build of that day still compares with the day before.
    count(kDay2, 2, 80, 8);
    Expected e4 = expect(reg_, days_, kDay2);
    s = build(kDay2);
    EXPECT_FALSE(s.previousTaken);
    checkPublished(e4, &e2);
}

// Places count to 65,535; a site further down gets 0 (no place), never a
// capped 65,535.
// The build brings rating-site what each worker computed before: a search
// index byte for byte the one a worker makes from the published records,
// and the catalogue of every registered site, rated or not, in title order.
TEST_F(BuilderTest, BuildWritesTheSearchIndexAndTheCatalogueOfItsRecords) {
    site(1, 12, "Вечерние новости", 20261101);
    site(2, 12, "Армейский вестник и новости", 20261101, false);
    site(3, 20, "", 20261101);                          // untitled, rated
    site(4, 20, "Бывшие новости", 20261101);            // registered, never counted
    site(5, 12, "Ёлки & <палки> \"даром\"", 20261101);  // markup to unescape
    count(kDay1, 1, 50, 40);
    count(kDay1, 2, 30, 90);
    count(kDay1, 3, 5, 5);
    count(kDay1, 5, 9, 40);
    build(kDay1);

    MappedFile indexFile, catalogFile;
    std::string why;
    ASSERT_TRUE(indexFile.map(h_.rating(kSearchIndexFile), &why)) << why;
    ASSERT_TRUE(catalogFile.map(h_.rating(kCatalogFile), &why)) << why;
    testing::dropSites();
    ASSERT_EQ(loadIDs(), 1) << h_.log();
    const std::vector<uint64_t> worker = searchIndexOfRecords();
    ASSERT_EQ(indexFile.size(), worker.size() * 8);
    EXPECT_EQ(memcmp(indexFile.data(), worker.data(), indexFile.size()), 0);
    SearchIndex index;
    ASSERT_TRUE(viewSearchIndex(indexFile.data(), indexFile.size(), &index, &why)) << why;
    // Today's visitors first, identifier order among equals; site 4 is not rated.
    EXPECT_EQ(std::vector<int32_t>(index.ranked.begin(), index.ranked.end()),
              (std::vector<int32_t>{2, 1, 5, 3}));
    EXPECT_EQ(searchSites(index, {utf8ToKoi8("новости")}, {}, 1, 10).sites,
              (std::vector<int32_t>{2, 1}));

    CatalogView catalog;
    ASSERT_TRUE(viewCatalog(catalogFile.data(), catalogFile.size(), &catalog, &why)) << why;
    std::vector<int32_t> order;
    for (const CatalogEntry& e : catalog.entries) order.push_back(e.id);
    EXPECT_EQ(order, (std::vector<int32_t>{2, 4, 1, 5, 3}));  // the untitled site 3 last
    ASSERT_NE(catalog.find(4), nullptr);
    EXPECT_EQ(catalog.titleOf(*catalog.find(4)), utf8ToKoi8("Бывшие новости"));
    EXPECT_EQ(catalog.find(2)->open, 0);
}

TEST_F(BuilderTest, PlaceBeyondSixteenBitsIsWrittenAsNone) {
    constexpr int32_t kSites = 65540;
    for (int32_t id = 1; id <= kSites; ++id) {
        reg_.sites.push_back(
            {id, 12, true, 20261101, "http://s" + std::to_string(id) + ".example/", "", "t"});
        count(kDay1, id, 1, 1);
    }
    reg_.nextId = kSites + 1;
    build(kDay1);
    // A few slots read one by one: loading all 65,540 is slow under the
    // sanitizers and tells nothing more.
    for (int32_t id : {65535, 65536, kSites}) {
        SCOPED_TRACE(id);
        SiteInfo info{};
        FCGI_FILE* pages = FCGI_fopen(h_.rating("pages").c_str(), "r");
        ASSERT_NE(pages, nullptr);
        strings = strings ? strings : newStrings();
        ASSERT_EQ(getIDInfo(id, &info, pages), 1);
        FCGI_fclose(pages);
        for (int level : {0, 1, 2}) {
            EXPECT_EQ(info.positions[level][0][1], id == 65535 ? 65535 : 0) << level;
            EXPECT_EQ(info.positions[level][3][0], id == 65535 ? 65535 : 0) << level;
        }
    }
}

// A site the operator suspended stays in the registry but is in no rating
// and no pages record; the others are rated as ever.
TEST_F(BuilderTest, SuspendedSiteIsLeftOut) {
    site(1, 12, "Оставлен", 20261101);
    site(2, 12, "Приостановлен", 20261101);
    findSite(reg_, 2)->suspended = true;
    count(kDay1, 1, 5, 3);
    count(kDay1, 2, 50, 30);
    const BuildSummary summary = build(kDay1);
    EXPECT_EQ(summary.registered, 2);
    EXPECT_EQ(summary.rated, 1);
    testing::dropSites();
    ASSERT_EQ(loadCategories(), 1);
    ASSERT_EQ(loadIDs(), 1) << h_.log();
    EXPECT_NE(sites[1], nullptr);
    EXPECT_EQ(sites[2], nullptr);
}

// A damaged day file fails the build, and the rating already published is
// left as it was.
TEST_F(BuilderTest, FailedBuildPublishesNothing) {
    site(1, 10, "Один", 20261101);
    count(kDay1, 1, 5, 5);
    build(kDay1);
    const std::string before = testing::slurp(h_.rating("category-0"));
    struct stat stamp0;
    ASSERT_EQ(stat(h_.rating("hits-Today").c_str(), &stamp0), 0);
    std::string why;
    site(2, 10, "Два", 20261101);
    count(kDay1, 2, 3, 3);
    writeInputs();
    ASSERT_TRUE(writeRegistry(h_.conf("sites"), reg_, &why));
    FILE* f = fopen(dayFilePath(h_.home() + "/stat", daysBefore(kDay1, 2)).c_str(), "w");
    fputs("not a day file", f);
    fclose(f);
    BuildOptions options;
    options.day = kDay1;
    BuildSummary summary;
    EXPECT_FALSE(runBuild(options, &summary));
    EXPECT_NE(h_.log().find("cannot read the day files"), std::string::npos) << h_.log();

    // No directory can be made for the new generation: nothing changes.
    days_.erase(daysBefore(kDay1, 2));
    unlink(dayFilePath(h_.home() + "/stat", daysBefore(kDay1, 2)).c_str());
    const std::string generations = h_.home() + "/stat/generations";
    ASSERT_EQ(rename(generations.c_str(), (generations + ".aside").c_str()), 0);
    std::ofstream(generations) << "not a directory";
    EXPECT_FALSE(runBuild(options, &summary));
    EXPECT_NE(h_.log().find("nothing was published"), std::string::npos) << h_.log();
    ASSERT_EQ(unlink(generations.c_str()), 0);
    ASSERT_EQ(rename((generations + ".aside").c_str(), generations.c_str()), 0);

    EXPECT_EQ(testing::slurp(h_.rating("category-0")), before);
    struct stat stamp1;
    ASSERT_EQ(stat(h_.rating("hits-Today").c_str(), &stamp1), 0);
    EXPECT_EQ(stamp1.st_mtime, stamp0.st_mtime);
    // And the next sound build publishes both sites.
    build(kDay1);
    ASSERT_EQ(loadIDs(), 1);
    EXPECT_EQ(nOfStoredSites, 2);
}

// The numbered generation directories in stat/generations, ascending.
std::vector<int> generationNumbers(const std::string& home) {
    std::vector<int> found;
    for (const auto& e : std::filesystem::directory_iterator(home + "/stat/generations")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos) found.push_back(stoi(name));
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string linkTarget(const std::string& path) {
    char target[256];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// The first build turns a plain stat/rating into a link with a relative
// target, the old directory becoming the generation before; each build
// then gets a directory of its own, and only the newest two stay.
TEST_F(BuilderTest, EachBuildIsAGenerationAndTheNewestTwoStay) {
    site(1, 10, "Один", 20261101);
    count(kDay1, 1, 5, 5);
    std::ofstream(h_.rating("category-0")) << "the plain directory's";
    build(kDay1);
    const std::string link = h_.home() + "/stat/rating";
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    ASSERT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(generationNumbers(h_.home()), (std::vector<int>{1, 2}));
    EXPECT_EQ(linkTarget(link), "generations/2");
    EXPECT_EQ(testing::slurp(h_.home() + "/stat/generations/1/category-0"),
              "the plain directory's");
    for (int b = 3; b <= 5; ++b) {
        count(kDay1, 1, 5 + b, 5);
        build(kDay1);
        EXPECT_EQ(linkTarget(link), "generations/" + std::to_string(b));
        EXPECT_EQ(generationNumbers(h_.home()), (std::vector<int>{b - 1, b}));
    }
    // Each generation is whole: its stamps, its lock, every ranking file.
    for (const char* name :
         {"pages", "category-0", "category-10", "hits-Today", "hits-Average", "lock"})
        EXPECT_EQ(stat((h_.home() + "/stat/generations/5/" + name).c_str(), &st), 0) << name;
}

// A generation a reader holds survives later builds, and goes at the first
// build after the reader let it go.
TEST_F(BuilderTest, HeldGenerationIsNotRemoved) {
    site(1, 10, "Один", 20261101);
    count(kDay1, 1, 5, 5);
    build(kDay1);
    RatingGeneration held;
    std::string why;
    ASSERT_TRUE(held.open(h_.home() + "/stat/rating", &why)) << why;
    ASSERT_TRUE(held.isGeneration());
    EXPECT_EQ(held.path(), h_.home() + "/stat/generations/2");
    EXPECT_FALSE(held.changed());
    for (int b = 0; b < 3; ++b) {
        count(kDay1, 1, 6 + b, 5);
        build(kDay1);
        EXPECT_TRUE(held.changed());
    }
    EXPECT_EQ(generationNumbers(h_.home()), (std::vector<int>{2, 4, 5}));
    // Still readable through the held descriptor, and still its own build.
    struct stat st;
    EXPECT_EQ(fstatat(held.dirFd(), "pages", &st, 0), 0);
    held.release();
    count(kDay1, 1, 20, 5);
    build(kDay1);
    EXPECT_EQ(generationNumbers(h_.home()), (std::vector<int>{5, 6}));
}

// What a build killed at any step leaves (a directory being written, the
// link being made, a plain directory exchanged but not yet moved) is
// tidied by the next build, which publishes as usual.
TEST_F(BuilderTest, LeftoversOfADeadBuildAreTidied) {
    site(1, 10, "Один", 20261101);
    count(kDay1, 1, 5, 5);
    build(kDay1);
    const std::string stat = h_.home() + "/stat";
    ASSERT_EQ(mkdir((stat + "/generations/3.new").c_str(), 0755), 0);
    std::ofstream(stat + "/generations/3.new/pages.building") << "cut";
    ASSERT_EQ(symlink("generations/3", (stat + "/.rating.link").c_str()), 0);
    build(kDay1);
    struct stat st;
    EXPECT_NE(lstat((stat + "/generations/3.new").c_str(), &st), 0);
    EXPECT_NE(lstat((stat + "/.rating.link").c_str(), &st), 0);
    EXPECT_EQ(linkTarget(stat + "/rating"), "generations/3");

    // A plain directory under the link's temporary name (exchanged with the
    // link, not yet moved) becomes a generation, older than the one the
    // link names, and goes like any old one.
    ASSERT_EQ(mkdir((stat + "/.rating.link").c_str(), 0755), 0);
    build(kDay1);
    EXPECT_NE(lstat((stat + "/.rating.link").c_str(), &st), 0);
    EXPECT_EQ(linkTarget(stat + "/rating"), "generations/5");
    EXPECT_EQ(generationNumbers(h_.home()), (std::vector<int>{3, 5}));
    testing::dropSites();
    ASSERT_EQ(loadIDs(), 1) << h_.log();
    EXPECT_EQ(nOfStoredSites, 1);
}

// A worker moves to a new generation only whole: when the new records
// cannot be loaded, it keeps the old records and the old ranking files.
TEST_F(BuilderTest, FailedMoveKeepsTheOldGenerationWhole) {
    site(1, 10, "Один", 20261101);
    site(2, 10, "Два", 20261101);
    count(kDay1, 1, 9, 9);
    count(kDay1, 2, 3, 3);
    build(kDay1);
    ASSERT_EQ(loadCategories(), 1);
    ASSERT_EQ(refreshGeneration(), 1) << h_.log();
    EXPECT_EQ(refreshGeneration(), 0) << "nothing new";
    auto firstOfCategory0 = [] {
        category_id = 0;
        rating_id = 0;
        sort_id = 0;
        ipage = 1;
        return readCategoryInfo() == 1 && nOfSitesOnPage > 0 ? ids[0] : -1;
    };
    ASSERT_EQ(firstOfCategory0(), 1);
    const int oldHits = sites[1]->values[0][1];

    // The next build, with its pages file then spoilt: the move fails.
    count(kDay1, 2, 30, 30);
    build(kDay1);
    const std::string pages = h_.home() + "/stat/generations/3/pages";
    ASSERT_EQ(truncate(pages.c_str(), 0), 0);
    EXPECT_EQ(refreshGeneration(), 0);
    EXPECT_EQ(firstOfCategory0(), 1) << "the old order with the old records";
    EXPECT_EQ(sites[1]->values[0][1], oldHits);
    EXPECT_EQ(servedGeneration().path(), h_.home() + "/stat/generations/2");

    // A sound build: the move takes records and order together.
    EXPECT_EQ(refreshGeneration(), 0) << "a failed generation is not loaded again";
    build(kDay1);
    ASSERT_EQ(refreshGeneration(), 1) << h_.log();
    EXPECT_EQ(firstOfCategory0(), 2);
    EXPECT_EQ(sites[2]->values[0][1], 30);
    EXPECT_EQ(servedGeneration().path(), h_.home() + "/stat/generations/4");
}

// With the home's images/ directory, the builder writes the records' image
// into the generation, and a worker maps it instead of loading.
TEST_F(BuilderTest, BuilderWritesTheImageAWorkerMaps) {
    ASSERT_EQ(mkdir((h_.home() + "/images").c_str(), 0750), 0);
    site(1, 10, "Один", 20261101);
    count(kDay1, 1, 5, 5);
    build(kDay1);
    bool found = false;
    for (const auto& e : std::filesystem::directory_iterator(h_.home() + "/stat/generations/2"))
        found |= e.path().filename().string().ends_with(".img");
    EXPECT_TRUE(found);
    testing::dropSites();
    h_.clearLog();
    ASSERT_EQ(refreshGeneration(), 1);
    EXPECT_NE(h_.log().find("mapped 1 sites from " + h_.home() + "/stat/generations/2/records-"),
              std::string::npos)
        << h_.log();
    EXPECT_EQ(h_.log().find("preloading"), std::string::npos) << h_.log();
    EXPECT_EQ(sites[1]->values[0][1], 5);
}

// A generation without the builder's image (made by an older builder): one
// worker loads it into images/ while the others go on serving the old
// generation whole, records and order, and move once the image is there.
TEST_F(BuilderTest, WhileAnotherWorkerLoadsTheOldGenerationServesWhole) {
    const std::string images = h_.home() + "/images";
    ASSERT_EQ(mkdir(images.c_str(), 0750), 0);
    site(1, 10, "Один", 20261101);
    site(2, 10, "Два", 20261101);
    count(kDay1, 1, 9, 9);
    count(kDay1, 2, 3, 3);
    build(kDay1);
    ASSERT_EQ(loadCategories(), 1);
    ASSERT_EQ(refreshGeneration(), 1) << h_.log();
    count(kDay1, 2, 30, 30);
    build(kDay1);
    for (const auto& e : std::filesystem::directory_iterator(h_.home() + "/stat/generations/3"))
        if (e.path().filename().string().ends_with(".img")) std::filesystem::remove(e.path());

    LockFile other;  // another worker loading the new generation
    std::string why;
    ASSERT_TRUE(lockSiteImageLoad(images, true, &other, &why)) << why;
    EXPECT_EQ(refreshGeneration(), 0);
    category_id = 0;
    rating_id = 0;
    sort_id = 0;
    ipage = 1;
    ASSERT_EQ(readCategoryInfo(), 1);
    EXPECT_EQ(ids[0], 1) << "the old order";
    EXPECT_EQ(sites[2]->values[0][1], 3) << "with the old records";
    other.release();
    ASSERT_EQ(refreshGeneration(), 1) << h_.log();
    ASSERT_EQ(readCategoryInfo(), 1);
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(sites[2]->values[0][1], 30);
}

// Runs a shell command line; its exit status, with standard output and
// error in *out.
int runProgram(const std::string& command, std::string* out) {
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program as the timer and the operator run it: a dry run prints the
// summary and publishes nothing; a build logs one line; --every builds
// again until SIGTERM.
TEST_F(BuilderTest, ProgramDryRunLogLineAndEvery) {
    site(1, 10, "Один", 20261101);
    site(2, 12, "Два", 20261101);
    count(kDay1, 1, 5, 5);
    writeInputs();
    const char* bin = getenv("GR_BIN_DIR");
    const std::string program = std::string(bin ? bin : "build/bin") + "/rating-build";
    const std::string args = " --home " + h_.home() + " --day 2026-12-20";
    std::string out;
    ASSERT_EQ(runProgram(program + args + " --dry-run", &out), 0) << out;
    EXPECT_NE(out.find("build of 2026-12-20: 1 sites rated of 2 registered, 7 categories"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("nothing published"), std::string::npos) << out;
    struct stat st;
    EXPECT_NE(stat(h_.rating("pages").c_str(), &st), 0);
    EXPECT_NE(stat(h_.rating("hits-Today").c_str(), &st), 0);

    const std::string log = h_.home() + "/logs/rating-build.log";
    ASSERT_EQ(runProgram(program + args, &out), 0) << out;
    EXPECT_EQ(occurrences(testing::slurp(log), "build of 2026-12-20: 1 sites rated"), 1);
    EXPECT_EQ(stat(h_.rating("hits-Today").c_str(), &st), 0);

    // Every second, until told to stop: two more builds come without being
    // asked for again (waited for up to 30 s, so that a loaded machine that
    // starts the program late does not fail the test), then a stop ends it.
    pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), program.c_str(), "--home", h_.home().c_str(), "--day", "2026-12-20",
              "--every", "1", static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0;
         i < 300 && occurrences(testing::slurp(log), "build of 2026-12-20: 1 sites rated") < 3; ++i)
        usleep(100 * 1000);
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(100 * 1000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (!WIFEXITED(status)) kill(pid, SIGKILL), waitpid(pid, &status, 0);
    EXPECT_GE(occurrences(testing::slurp(log), "build of 2026-12-20: 1 sites rated"), 3);
}

// A build that would rate far fewer sites than the last one (day files lost
// or unmounted, not visitors) publishes nothing, and keeps the last build as
// the one to compare with; --force publishes it. The share is of the last
// build's rated sites: half by default, 0 turns the check off.
TEST_F(BuilderTest, BuildRatingFarFewerSitesThanTheLastPublishesNothingUnlessForced) {
    for (int32_t id = 1; id <= 4; ++id) {
        site(id, 10, "Сайт", 20261101);
        count(kDay1, id, 10, 5);
    }
    ASSERT_EQ(build(kDay1).rated, 4);
    struct Case {
        int ratedNow;  // sites with hits in this build, of the last build's 4
        int minShare;
        bool force;
        bool published;
    } cases[] = {
        {1, 50, false, false}, {2, 50, false, true}, {1, 25, false, true},
        {0, 1, false, false},  {0, 0, false, true},  {1, 50, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.ratedNow << " rated, share " << c.minShare
                                          << (c.force ? ", forced" : ""));
        // Start each case from a build that rated all four.
        for (int32_t id = 1; id <= 4; ++id) count(kDay1, id, 10, 5);
        writeInputs();
        BuildOptions options;
        options.day = kDay1;
        options.minSharePercent = 0;
        BuildSummary summary;
        ASSERT_TRUE(runBuild(options, &summary)) << h_.log();
        ASSERT_EQ(summary.rated, 4);
        const std::string pages = testing::slurp(h_.rating("pages"));
        const std::string last = testing::slurp(h_.home() + "/stat/build/last");
        struct stat stamp0;
        ASSERT_EQ(stat(h_.rating("hits-Today").c_str(), &stamp0), 0);

        days_[kDay1].clear();
        for (int32_t id = 1; id <= c.ratedNow; ++id) count(kDay1, id, 10, 5);
        if (c.ratedNow == 0) count(kDay1, 9, 1, 1);  // a day file, of no registered site
        writeInputs();
        options.minSharePercent = c.minShare;
        options.force = c.force;
        EXPECT_EQ(runBuild(options, &summary), c.published) << h_.log();
        struct stat stamp1;
        ASSERT_EQ(stat(h_.rating("hits-Today").c_str(), &stamp1), 0);
        if (c.published) {
            EXPECT_EQ(summary.rated, c.ratedNow);
            EXPECT_NE(stamp1.st_mtime, stamp0.st_mtime);
            continue;
        }
        EXPECT_NE(h_.log().find("build of 2026-12-20 refused: " + std::to_string(c.ratedNow) +
                                " sites rated, fewer than " + std::to_string(c.minShare) +
                                "% of the 4 the last build rated; nothing published"),
                  std::string::npos)
            << h_.log();
        EXPECT_EQ(testing::slurp(h_.rating("pages")), pages);
        EXPECT_EQ(stamp1.st_mtime, stamp0.st_mtime);
        EXPECT_EQ(testing::slurp(h_.home() + "/stat/build/last"), last);
    }
}

// What a mistyped --stats or a lost stat/days used to give: "0 sites rated"
// published with exit 0. Now the program exits 1 and publishes nothing; a
// bad share setting stops it before it builds.
TEST_F(BuilderTest, ProgramRefusesMissingStatisticsAndABadShareSetting) {
    site(1, 10, "Один", 20261101);
    count(kDay1, 1, 5, 5);
    writeInputs();
    const std::string old = h_.home() + "/old";
    mkdir(old.c_str(), 0755);
    mkdir((old + "/days").c_str(), 0755);
    // The only day file lies a day before the 31 of the build.
    std::string why;
    DayCounts one{1, 1, 1, 0};
    ASSERT_TRUE(writeDayFile(dayFilePath(old, daysBefore(kDay1, 31)), daysBefore(kDay1, 31), false,
                             &one, 1, &why))
        << why;
    const char* bin = getenv("GR_BIN_DIR");
    const std::string program = std::string(bin ? bin : "build/bin") + "/rating-build --home " +
                                h_.home() + " --day 2026-12-20";
    struct Case {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {" --stats /nonexistent", 1,
         "cannot stat the statistics directory /nonexistent: No such file or directory"},
        {" --stats " + h_.conf("sites"), 1, "is not a directory"},
        {" --stats " + h_.home() + "/conf", 1,
         h_.home() + "/conf/days holds no day file of 2026-11-20 to 2026-12-20"},
        {" --stats " + old, 1, old + "/days holds no day file"},
        // One good directory does not make up for a bad one.
        {" --stats " + h_.home() + "/stat --stats /nonexistent", 1, "/nonexistent"},
        {" --dry-run --stats /nonexistent", 1, "/nonexistent"},
        {" --force --stats /nonexistent", 1, "/nonexistent"},
    };
    std::string out;
    const std::string log = h_.home() + "/logs/rating-build.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        unlink(log.c_str());
        EXPECT_EQ(runProgram(program + c.args, &out), c.status) << out;
        // A dry run says it on standard error, a build in its log.
        const std::string said = out + testing::slurp(log);
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        struct stat st;
        EXPECT_NE(stat(h_.rating("pages").c_str(), &st), 0);
        EXPECT_NE(stat(h_.rating("hits-Today").c_str(), &st), 0);
    }
    for (const char* value : {"5x", "101", "-1"}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(runProgram(std::string("RATING_BUILD_MIN_SHARE=") + value + " " + program, &out),
                  2);
        EXPECT_NE(out.find(std::string("RATING_BUILD_MIN_SHARE must be a whole number from 0 to "
                                       "100, not ") +
                           value),
                  std::string::npos)
            << out;
    }
    EXPECT_EQ(runProgram("RATING_BUILD_MIN_SHARE=0 " + program, &out), 0) << out;
    EXPECT_EQ(runProgram(program + " --stats " + h_.home() + "/stat", &out), 0) << out;
    EXPECT_NE(testing::slurp(log).find("build of 2026-12-20: 1 sites rated"), std::string::npos);
}

// The builder writes only its own files: a link left under the name of its
// saved rating's temporary file is replaced, never followed into another file.
TEST(SavedRating, LinkUnderItsTemporaryNameIsNotFollowed) {
    testing::ScratchDir dir;
    const std::string path = dir.file("previous"), victim = dir.file("victim");
    { std::ofstream(victim) << "precious"; }
    ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
    std::string why;
    SavedRating written;
    written.day = 20261230;
    ASSERT_TRUE(writeSavedRating(path, written, &why)) << why;
    EXPECT_EQ(testing::slurp(victim), "precious");
    SavedRating back;
    ASSERT_TRUE(readSavedRating(path, &back, &why)) << why;
    EXPECT_EQ(back.day, 20261230);
}
}  // namespace
}  // namespace gr
