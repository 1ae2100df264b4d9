// The sample home and the dump tool, run as the operator runs them. The home
// is checked through the service's own readers: every ranking must be the
// true ranking of its category's subtree with true totals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/koi8.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/string_pool.h"
#include "rating/category_rating.h"
#include "rating/category_tree.h"
#include "rating/request_state.h"
#include "rating/site_records.h"
#include "registry/site_registry.h"
#include "stats/day_file.h"
#include "tests/support/rating_home.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

using testing::ScratchDir;
using testing::slurp;

// Falls back to a bin directory relative to the working directory when GR_BIN_DIR is unset, so
// without that variable the tests must be started from the directory that holds bin.
std::string tool(const char* name) {
    const char* bin = getenv("GR_BIN_DIR");
    return std::string(bin ? bin : "bin") + "/" + name;
}

// Runs a command line; returns its exit status and stores stdout and stderr.
int run(const std::string& command, std::string* out) {
    // Both streams go into one string, so a test can look for an error message and for normal
    // output the same way. If popen fails, -1 is returned and *out keeps its old content.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    out->clear();
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    // pclose gives a wait status, not an exit code, hence the unpacking. A command that did not
    // exit normally yields -1, which equals none of the statuses the tests expect.
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Points the readers inside this process at `home` by replacing one field in a copy of the current
// settings. The override stays until the next call, so a test that reads a home has to set its own
// first; the command line tools get theirs by option or environment instead.
void useHome(const std::string& home) {
    Settings s = settings();
    s.home = home;
    overrideSettings(s);
}

// The sites of category `id` and its descendants, from the loaded records.
std::set<int> subtree(int id) {
    // Works from the sites upwards: each site climbs from its own category towards the root and is
    // taken as soon as it meets `id`. A site three levels down is thus found for its category and
    // for each ancestor. A site whose category is unknown gets a null pointer, skips the climb and
    // belongs to no subtree, not even that of 0.
    std::set<int> result;
    for (int i = 0; i < nOfStoredSites; ++i) {
        const SiteInfo& s = sitesStore[i];
        for (const Category* c = categoryById(s.category_id); c;) {
            if (c->id == id || id == 0) {
                result.insert(s.id);
                break;
            }
            // A category at level 0 has nothing above it, so the climb ends before parent_pos is
            // followed. parent_pos is an index into cats, not a category id.
            if (c->level <= 0) break;
            c = &cats[c->parent_pos];
        }
    }
    return result;
}

// Only the low 20 bits of the first value of period 0 are the host count: 0x300005 gives 5. The
// other periods use the whole value. Comparing or summing the raw value for period 0 would mix in
// the upper bits.
int hostsOf(const SiteInfo& s, int period) {
    return period == 0 ? (s.values[0][0] & 0xFFFFF) : s.values[period][0];
}

// One generated home serves all tests of the suite, because making it means running the tool.
// Tests may read it but must not change its files; a test that needs damaged files builds a
// directory of its own.
class SampleHome : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new ScratchDir;
        std::string out;
        // The status is only stored here and asserted in SetUp(), so each test reports a failed
        // run together with what the tool printed.
        status = run(tool("rating-sample") + " --home " + dir->path() +
                         " --sites 1200 --categories 40 --seed 7 --big-leaf 300",
                     &out);
        output = new std::string(out);
    }
    static void TearDownTestSuite() {
        // The loaded sites are global to the process, so they are dropped with the home they came
        // from and do not reach tests that run later.
        testing::dropSites();
        delete dir;
        delete output;
    }
    void SetUp() override {
        // A fatal failure in SetUp() keeps the test body from running against a home that was not
        // made.
        ASSERT_EQ(status, 0) << *output;
        testing::logTo(dir->path() + "/logs/test.log", 1);
        useHome(dir->path());
    }
    static ScratchDir* dir;
    static int status;
    static std::string* output;
};
ScratchDir* SampleHome::dir = nullptr;
int SampleHome::status = -1;
std::string* SampleHome::output = nullptr;

// Takes the site records as the truth and the ranking files as the claim. For each category,
// period and sort it computes members and totals from the records, then reads the ranking page by
// page through the request globals and compares the two.
TEST_F(SampleHome, EveryRankingIsTheTrueRankingOfItsSubtree) {
    ASSERT_EQ(loadCategories(), 1);
    testing::dropSites();
    ASSERT_EQ(loadIDs(), 1) << slurp(dir->path() + "/logs/test.log");
    EXPECT_EQ(nOfStoredSites, 1200);
    // The 40 categories asked for, plus the root.
    EXPECT_EQ(nOfCategories, 41);
    std::set<int> levels;
    bool partnerChild = false, bkChild = false;
    for (int c = 0; c < nOfCategories; ++c) {
        const Category& cat = cats[c];
        levels.insert(cat.level);
        // One match anywhere in the tree is enough for each flag; they show that the sample
        // includes a child of category 50000 and a nickname starting with BK-.
        if (cat.parent == 50000) partnerChild = true;
        if (strncmp(cat.nick_path, "BK-", 3) == 0) bkChild = true;
        std::set<int> members = subtree(cat.id);
        // The stored count covers the whole subtree, so a site counts once in its own category and
        // once in each category above it.
        ASSERT_EQ(cat.sites, static_cast<int>(members.size())) << cat.nick_path;
        for (int r = 0; r < kPeriods; ++r)
            for (int k = 0; k < kSorts; ++k) {
                // readCategoryInfo() takes its request from globals: these three and ipage. It
                // leaves its answer in globals too: ids, nOfSitesOnPage, nOfPages and the totals.
                category_id = cat.id;
                rating_id = r;
                sort_id = k;
                int64_t hits = 0, hosts = 0;
                for (int id : members) {
                    // sites is indexed by site id, whereas sitesStore, used in subtree(), is
                    // indexed by load position.
                    hits += sites[id]->values[r][1];
                    hosts += hostsOf(*sites[id], r);
                }
                std::vector<int> listed;
                // nOfPages is known only after a page has been read, so the end is tested after
                // the read and even an empty category is read once. With 150 sites to a page, the
                // root's 1200 sites take 8 rounds.
                for (ipage = 1;; ++ipage) {
                    ASSERT_EQ(readCategoryInfo(), 1);
                    listed.insert(listed.end(), ids, ids + nOfSitesOnPage);
                    if (ipage >= nOfPages) break;
                }
                ASSERT_EQ(totalHits, hits) << cat.nick_path << " " << r << k;
                ASSERT_EQ(totalHosts, hosts) << cat.nick_path << " " << r << k;
                ASSERT_EQ(std::set<int>(listed.begin(), listed.end()), members);
                // The set comparison above finds missing and foreign sites but hides repeats: a
                // list 5, 5, 7 equals the set {5, 7}. The length, 3 against 2, gives it away.
                ASSERT_EQ(listed.size(), members.size());
                // Sorts 0 (hosts) and 1 (hits) must not increase from one site to the next; equal
                // counts may stand in either order. Starting at 1 also passes over empty and
                // single-site lists.
                for (size_t i = 1; i < listed.size() && k < 2; ++i) {
                    const SiteInfo& a = *sites[listed[i - 1]];
                    const SiteInfo& b = *sites[listed[i]];
                    int x = k == 0 ? hostsOf(a, r) : a.values[r][1];
                    int y = k == 0 ? hostsOf(b, r) : b.values[r][1];
                    ASSERT_GE(x, y) << cat.nick_path;
                }
                // Sites without a title close the ABC list.
                for (size_t i = 1; i < listed.size() && k == 2; ++i)
                    ASSERT_FALSE(strcmp(sites[listed[i - 1]]->title, "&nbsp;") == 0 &&
                                 strcmp(sites[listed[i]]->title, "&nbsp;") != 0)
                        << cat.nick_path << " " << r;
                // The positions of the whole catalogue are the ranks of category 0.
                for (size_t i = 0; cat.id == 0 && k < 2 && i < listed.size(); ++i)
                    ASSERT_EQ(sites[listed[i]]->positions[0][r][k], i + 1);
            }
    }
    // The tree has to reach every depth from the root down to level 3.
    EXPECT_EQ(levels, (std::set<int>{0, 1, 2, 3}));
    EXPECT_TRUE(partnerChild);
    EXPECT_TRUE(bkChild);
}

TEST_F(SampleHome, BigLeafAndItsComparisonLeaf) {
    ASSERT_EQ(loadCategories(), 1);
    testing::dropSites();
    ASSERT_EQ(loadIDs(), 1);
    std::map<int, std::vector<int>> bySize;  // sites -> leaf levels
    for (int c = 1; c < nOfCategories; ++c) {
        // A leaf is a category that no other names as its parent.
        bool leaf = std::none_of(cats, cats + nOfCategories,
                                 [&](const Category& o) { return o.parent == cats[c].id; });
        if (leaf) bySize[cats[c].sites].push_back(cats[c].level);
    }
    // Asserted before bySize[300][0] is read below. Indexing a map with an absent key creates an
    // empty vector, so a missing big leaf shows up here as size 0.
    ASSERT_EQ(bySize[300].size(), 1u);
    ASSERT_FALSE(bySize[150].empty());
    // Some leaf of 150 sites must lie at the same level as the big one, so that the two differ in
    // size and not in depth.
    EXPECT_NE(std::find(bySize[150].begin(), bySize[150].end(), bySize[300][0]), bySize[150].end());
}

TEST_F(SampleHome, FilesAndTexts) {
    struct stat st;
    ASSERT_EQ(stat((dir->path() + "/stat/rating/pages").c_str(), &st), 0);
    // Four bytes, then 403 for each of 1201 slots, one more than there are sites because ids start
    // at 1: 484,007 bytes in all.
    EXPECT_EQ(st.st_size, 4 + 403 * 1201);
    for (const char* p : {"Today", "Week", "Month", "Average"})
        EXPECT_EQ(stat((dir->path() + "/stat/rating/hits-" + p).c_str(), &st), 0) << p;
    // The home's modes: visitors' data (stat/, logs/) for the account and
    // its group only, nothing writable by others.
    const struct {
        const char* dir;
        unsigned mode;
    } modes[] = {{"", 0755},      {"/conf", 0755}, {"/stat", 0770}, {"/stat/rating", 0755},
                 {"/logs", 0750}, {"/.www", 0755}};
    for (const auto& m : modes) {
        ASSERT_EQ(stat((dir->path() + m.dir).c_str(), &st), 0) << m.dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << m.dir;
        // The mask removes the file type but keeps the setuid, setgid and sticky bits, so a
        // directory with mode 02770 would not pass for 0770.
        EXPECT_EQ(st.st_mode & 07777, m.mode) << m.dir;
    }
    EXPECT_EQ(access((dir->path() + "/logs").c_str(), W_OK), 0);

    testing::dropSites();
    ASSERT_EQ(loadIDs(), 1);
    // Each flag needs just one site that shows the case. Together they prove that the sample
    // exercises the awkward texts: escaped markup, missing and shortened titles, encoded
    // addresses.
    bool amp = false, lt = false, quot = false, empty = false, cut = false, escaped = false,
         russian = false;
    for (int i = 0; i < nOfStoredSites; ++i) {
        std::string t = sitesStore[i].title, u = sitesStore[i].url;
        amp |= t.find("&amp;") != std::string::npos;
        lt |= t.find("&lt;") != std::string::npos && t.find("&gt;") != std::string::npos;
        quot |= t.find("&quot;") != std::string::npos;
        empty |= t == u;  // an untitled site is named by its address
        // A shortened title is 59 bytes long: 56 of text and the three dots.
        cut |= t.size() == 59 && t.ends_with("...");
        // Looks for an address with percent escapes that has no plus sign in it.
        escaped |= u.find('%') != std::string::npos && u.find('+') == std::string::npos;
        russian |= u.find("%CB%C1") != std::string::npos;  // "ка" in KOI8-R
        // Unlike the flags, this holds for every site: addresses are stored without their scheme.
        EXPECT_EQ(u.find("http"), std::string::npos);
    }
    EXPECT_TRUE(amp && lt && quot && empty && cut && escaped && russian);

    // The skeleton: templates in KOI8-R, everything else byte for byte.
    std::string root = getenv("GR_SOURCE_DIR") ? getenv("GR_SOURCE_DIR") : ".";
    std::string source = root + "/tools/sample-home";
    std::string header = "/.www/cgi-bin/templates/header.html";
    // The comparison with the skeleton runs only where its source files can be found under the
    // source directory.
    if (stat((source + header).c_str(), &st) == 0) {
        EXPECT_EQ(slurp(dir->path() + header), utf8ToKoi8(slurp(source + header)));
        std::string icon = "/.www/data/i/stat.gif";
        EXPECT_EQ(slurp(dir->path() + icon), slurp(source + icon));
    }
    // The banner map of the shipped header and footer, in KOI8-R too.
    std::string banners = slurp(root + "/advert/sample_banners.txt");
    // Without this check, an unreadable source could compare equal to an empty result and the next
    // line would prove nothing.
    ASSERT_FALSE(banners.empty());
    EXPECT_EQ(slurp(dir->path() + "/conf/banners"), utf8ToKoi8(banners));
}

TEST(SampleTool, SameSeedSameFilesOtherSeedOthers) {
    ScratchDir a, b, c;
    std::string out;
    const std::string args = " --sites 300 --categories 12 --skeleton ''";
    ASSERT_EQ(run(tool("rating-sample") + " --home " + a.path() + args + " --seed 3", &out), 0)
        << out;
    ASSERT_EQ(run(tool("rating-sample") + " --home " + b.path() + args + " --seed 3", &out), 0)
        << out;
    ASSERT_EQ(run(tool("rating-sample") + " --home " + c.path() + args + " --seed 4", &out), 0)
        << out;
    for (const char* f : {"/conf/categories", "/stat/rating/pages", "/stat/rating/category-0"})
        EXPECT_EQ(slurp(a.path() + f), slurp(b.path() + f)) << f;
    EXPECT_NE(slurp(a.path() + "/stat/rating/pages"), slurp(c.path() + "/stat/rating/pages"));

    // Writing a smaller tree over a home leaves no ranking file of the old one.
    struct stat st;
    // Establishes that the file exists after the run with 12 categories; otherwise its absence
    // after the run with 6 would mean nothing.
    ASSERT_EQ(stat((a.path() + "/stat/rating/category-8").c_str(), &st), 0);
    ASSERT_EQ(run(tool("rating-sample") + " --home " + a.path() +
                      " --sites 300 --categories 6 --skeleton ''",
                  &out),
              0)
        << out;
    EXPECT_NE(stat((a.path() + "/stat/rating/category-8").c_str(), &st), 0);
    // A ranking that belongs to the smaller tree is there, so the old files were not merely
    // cleared away.
    EXPECT_EQ(stat((a.path() + "/stat/rating/category-1").c_str(), &st), 0);
}

// Places run to 65,535; the site at place 65,536 of the whole catalogue has
// none (0), not a capped 65,535.
// The sample of a running service: a registry the registry library reads
// back, 30 closed day files ending yesterday, counts only from a site's
// registration on, a few sites holding much of the traffic, quieter
// weekends, the same files for the same seed; and rating-build rates it.
TEST(SampleTool, AsServiceWritesRegistryAndThirtyDaysThatTheBuilderRates) {
    ScratchDir dir;
    // Neither command names a seed, so the equality of the two homes also shows that the default
    // seed is fixed.
    const std::string home = dir.file("home"), again = dir.file("again");
    std::string out;
    ASSERT_EQ(
        run(tool("rating-sample") + " --as-service --sites 4000 --categories 30 --home " + home,
            &out),
        0)
        << out;
    ASSERT_EQ(
        run(tool("rating-sample") + " --as-service --sites 4000 --categories 30 --home " + again,
            &out),
        0)
        << out;

    Registry registry;
    std::string why;
    ASSERT_TRUE(readRegistry(home + "/conf/sites", &registry, &why)) << why;
    ASSERT_EQ(registry.sites.size(), 4000u);
    EXPECT_EQ(registry.nextId, 4001);
    EXPECT_EQ(slurp(home + "/conf/sites"), slurp(again + "/conf/sites"));
    EXPECT_EQ(slurp(home + "/conf/categories"), slurp(again + "/conf/categories"));

    const int today = dayOf(time(nullptr));
    // Today is still being counted, so the sample must stop at yesterday and leave no file for it.
    EXPECT_FALSE(std::filesystem::exists(dayFilePath(home + "/stat", today)));
    // Indexed by site id, 1 to 4000; slot 0 stays unused and is left out when the sums are sorted.
    std::vector<int64_t> hostsOfSite(4001, 0);
    int64_t weekend = 0, weekdays = 0, weekendDays = 0, weekdayDays = 0, late = 0;
    int day = today;
    for (int back = 1; back <= 30; ++back) {
        day = previousDay(day);
        const std::string path = dayFilePath(home + "/stat", day);
        // The same counts for the same seed; only the time of writing in
        // the header may differ.
        EXPECT_TRUE(slurp(path).substr(kDayHeaderSize) ==
                    slurp(dayFilePath(again + "/stat", day)).substr(kDayHeaderSize))
            << dayText(day);
        DayFile file;
        ASSERT_TRUE(openDayFile(path, &file, &why)) << dayText(day) << ": " << why;
        EXPECT_EQ(file.header.day, day);
        EXPECT_EQ(file.header.closed, 1u);
        std::vector<DayCounts> counts;
        ASSERT_TRUE(readDayAll(file, &counts, &why)) << why;
        closeDayFile(&file);
        int64_t total = 0;
        for (const RegisteredSite& s : registry.sites) {
            const DayCounts& c = counts[s.id];
            // Counts on the day of registration itself are allowed; only earlier days add to
            // `late`, which must still be 0 after the loop.
            if (s.registered > day) late += c.hits;
            EXPECT_LE(c.hosts, c.hits);
            EXPECT_LE(c.visitors, c.hosts);
            EXPECT_LE(c.pages, kDayMaxPages);
            hostsOfSite[s.id] += c.hosts;
            total += c.hosts;
        }
        // Noon is far from both midnights, so a clock change of an hour cannot move the time to a
        // neighbouring date and give the wrong weekday.
        time_t noon = dayStart(day) + 12 * 3600;
        struct tm t;
        localtime_r(&noon, &t);
        bool isWeekend = t.tm_wday == 0 || t.tm_wday == 6;
        (isWeekend ? weekend : weekdays) += total;
        (isWeekend ? weekendDays : weekdayDays)++;
    }
    EXPECT_EQ(late, 0) << "counts before a site registered";
    ASSERT_GT(weekendDays, 0);
    // Compares daily averages in whole numbers: a weekend day must have less than 85% of a
    // weekday's hosts. Averages of 800 and 1000 give 80,000 < 85,000 and pass; 900 would give
    // 90,000 and fail. Thirty days in a row contain both kinds of day, so neither divisor is 0.
    EXPECT_LT(weekend * 100 / weekendDays, weekdays * 85 / weekdayDays) << "no weekly rhythm";
    // The biggest 1% of sites hold at least a third of the visitors.
    std::vector<int64_t> sorted(hostsOfSite.begin() + 1, hostsOfSite.end());
    // Sorting through reverse iterators puts the largest sums first.
    std::sort(sorted.rbegin(), sorted.rend());
    int64_t all = 0, top = 0;
    for (size_t k = 0; k < sorted.size(); ++k) {
        all += sorted[k];
        // The first 40 of the 4000 sites.
        if (k < sorted.size() / 100) top += sorted[k];
    }
    EXPECT_GT(top * 3, all) << "no big sites";
    // At least one site had no hosts on any of the thirty days.
    EXPECT_GT(std::count(sorted.begin(), sorted.end(), 0), 0) << "no long tail";

    // This tool is given its home through the environment.
    ASSERT_EQ(run("RATING_HOME=" + home + " " + tool("rating-build"), &out), 0) << out;
    std::string log = slurp(home + "/logs/rating-build.log");
    EXPECT_NE(log.find(" of 4000 registered"), std::string::npos) << log;
    EXPECT_FALSE(slurp(home + "/stat/rating/category-0").empty());
}

// With 65,600 sites the root ranking runs 65 places past what 16 bits can hold, so the boundary
// falls inside a full page.
TEST(SampleTool, PlacesBeyondSixteenBitsAreWrittenAsNone) {
    ScratchDir d;
    std::string out;
    ASSERT_EQ(run(tool("rating-sample") + " --home " + d.path() +
                      " --sites 65600 --categories 4 --skeleton ''",
                  &out),
              0)
        << out;
    useHome(d.path());
    category_id = 0;
    rating_id = 0;
    sort_id = 1;
    // Page 437 follows 436 pages of 150, hence its first place is 436 * 150 + 1 = 65,401.
    ipage = 437;  // places 65,401 to 65,550
    ASSERT_EQ(readCategoryInfo(), 1);
    ASSERT_EQ(nOfSitesOnPage, 150);
    // The three slots read one by one: loading all 65,600 is slow under the
    // sanitizers and tells nothing more.
    FCGI_FILE* pages = FCGI_fopen((d.path() + "/stat/rating/pages").c_str(), "r");
    ASSERT_NE(pages, nullptr);
    // loadIDs() is not called here, so the string pool is created by hand before the records are
    // read; one left by an earlier test is kept.
    strings = strings ? strings : newStrings();
    // Index `at` on this page is place 65,401 + at: 134 is 65,535, the last that fits; 135 is
    // 65,536, the first that does not; 149 is the end of the page.
    for (auto [at, place] : {std::pair{134, 65535}, {135, 0}, {149, 0}}) {
        SiteInfo info{};
        ASSERT_EQ(getIDInfo(ids[at], &info, pages), 1);
        // Whole catalogue, period 0, sort 1: the same ranking as selected by the globals above.
        EXPECT_EQ(info.positions[0][0][1], place) << at;
    }
    FCGI_fclose(pages);
}

TEST(SampleTool, RefusesWhatItCannotWrite) {
    ScratchDir d;
    struct Case {
        std::string args;
        std::string says;
        int status;  // 2 wrong usage, 1 a sample that cannot be made
    };
    // In the big leaf case, the leaf's 60 sites and the 150 of its comparison leaf come to 210,
    // more than the 100 available.
    const std::vector<Case> cases = {
        {"--sites 700000", "out of range", 2},
        {"--sites 0", "out of range", 2},
        {"--categories 500", "--categories", 1},
        {"--sites 100 --big-leaf 60", "--big-leaf", 1},
        {"--sites ten", "--sites takes a whole number, not ten", 2},
        {"--colour red", "unknown option --colour", 2},
        {"", "--home", 2},
    };
    for (const Case& c : cases) {
        std::string out;
        // The case with no arguments leaves out --home as well, since the missing option is what
        // it tests.
        std::string home = c.args.empty() ? "" : " --home " + d.path() + "/h ";
        EXPECT_EQ(run(tool("rating-sample") + home + c.args, &out), c.status) << c.args;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
    }
    struct stat st;
    // All refused runs that named a home shared this one, so a single check shows that none of
    // them got as far as the pages file.
    EXPECT_NE(stat((d.path() + "/h/stat/rating/pages").c_str(), &st), 0);
}

TEST_F(SampleHome, DumpShowsTreeCategoryAndSite) {
    std::string out;
    const std::string dump = tool("rating-dump") + " --home " + dir->path();
    ASSERT_EQ(run(dump + " tree", &out), 0) << out;
    EXPECT_NE(out.find("All"), std::string::npos);
    EXPECT_NE(out.find("Рейтинг"), std::string::npos) << out;  // UTF-8 on the terminal
    EXPECT_NE(out.find("1200"), std::string::npos);

    ASSERT_EQ(run(dump + " category 0 --period Week --sort Hits --first 3", &out), 0) << out;
    EXPECT_NE(out.find("N 1200"), std::string::npos) << out;
    EXPECT_NE(out.find("first 3 of Week/Hits"), std::string::npos) << out;

    ASSERT_EQ(run(dump + " site 1", &out), 0) << out;
    // The newline keeps a longer id such as 12 from matching.
    EXPECT_NE(out.find("id 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("url "), std::string::npos) << out;
}

TEST(Tools, HelpPrintsTheUsageAndSucceeds) {
    for (const char* name : {"rating-sample", "rating-dump"}) {
        for (const char* args : {" --help", " -h", " --home /nonexistent --help"}) {
            std::string out;
            EXPECT_EQ(run(tool(name) + args, &out), 0) << name << args << ": " << out;
            // rfind with position 0 can match only at the start, so the usage must be the first
            // thing printed, with no complaint about the missing home before it.
            EXPECT_EQ(out.rfind(std::string("usage: ") + name + " --home DIR", 0), 0u)
                << name << args << ": " << out;
        }
    }
}

TEST_F(SampleHome, DumpErrorsAreClear) {
    // Holds a ranking directory with one damaged file and nothing else, so the same home serves
    // both the "cannot open" and the "malformed" cases.
    ScratchDir broken;
    ASSERT_EQ(mkdir((broken.path() + "/stat").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((broken.path() + "/stat/rating").c_str(), 0755), 0);
    // Starting from a real ranking means that the fragment begins like a proper file and fails
    // only because its 100 bytes cannot hold the 1200 sites it announces.
    std::string category0 = slurp(dir->path() + "/stat/rating/category-0");
    FILE* f = fopen((broken.path() + "/stat/rating/category-5").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(category0.data(), 1, 100, f);  // cut far short of its N
    fclose(f);
    struct Case {
        std::string home, args, says;
        int status;  // 1 a file that cannot be read, 2 wrong usage
    };
    // Site 0 passes as an argument but has no record, so it ends with 1; 700000 is already refused
    // as an identifier and ends with 2.
    const std::vector<Case> cases = {
        {broken.path(), "tree", "cannot open", 1},
        {broken.path(), "category 4", "cannot open", 1},
        {broken.path(), "category 5", "malformed", 1},
        {broken.path(), "site 3", "cannot open", 1},
        {dir->path(), "site 0", "no record", 1},
        {dir->path(), "site 700000", "identifier", 2},
        {dir->path(), "category 0 --period Year", "--period takes Today", 2},
        {dir->path(), "nonsense", "unknown request", 2},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(run(tool("rating-dump") + " --home " + c.home + " " + c.args, &out), c.status)
            << c.args;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
    }
}

}  // namespace
}  // namespace gr
