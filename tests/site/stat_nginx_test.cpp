// A site's statistics, help, the front page and robots.txt behind nginx
// (deploy/nginx/rating.conf) with one gen_rating and one rating-site worker
// on a sample home whose last 30 day files are written here: the numbers,
// places, chart points and table are those of the files, a site with closed
// statistics shows no daily numbers, an unknown site gets the home's 404,
// and today's visits come from the shared counters when they hold the site.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/koi8.h"
#include "common/settings.h"
#include "hits/hits_settings.h"
#include "hits/site_counters.h"
#include "rating/formats.h"
#include "rating/rating_writer.h"
#include "registry/catalog_order.h"
#include "registry/site_registry.h"
#include "stats/day_file.h"
#include "tests/support/join_mail.h"
#include "tests/support/wait.h"
#include "tests/web/web_harness.h"

namespace gr::webtest {
namespace {

constexpr int kSites = 600;

// One slot of the pages file, raw.
struct Slot {
    int id = 0;
    int category = 0;
    int flags = 0;
    uint16_t positions[4][4][2] = {};
};

Slot readSlot(const std::string& home, int id) {
    std::ifstream in(home + "/stat/rating/pages", std::ios::binary);
    char bytes[kSlotSize] = {};
    in.seekg(static_cast<std::streamoff>(slotOffset(id)));
    Slot s;
    if (!in.read(bytes, kSlotSize)) return s;
    memcpy(&s.id, bytes + kSlotIdAt, 4);
    memcpy(&s.category, bytes + kSlotCategoryAt, 4);
    s.flags = static_cast<unsigned char>(bytes[kSlotFlagsAt]);
    memcpy(s.positions, bytes + kSlotPositionsAt, sizeof s.positions);
    return s;
}

// The counts the fixture gives site `id` on the i-th of the 30 days (0 the
// oldest); day 7 has no file at all.
DayCounts fixtureCounts(int id, int i) {
    if (i == 7) return DayCounts{};
    return DayCounts{100 + 7 * i + id % 5, 50 + 3 * i, 10 + i, 20 + i};
}

// Writes `title` (KOI8-R) into the pages file slot of site `id`.
bool setTitle(const std::string& home, int id, const std::string& title) {
    std::fstream f(home + "/stat/rating/pages", std::ios::in | std::ios::out | std::ios::binary);
    char field[kSiteTextField] = {};
    memcpy(field, title.data(), std::min(title.size(), sizeof field - 1));
    f.seekp(static_cast<std::streamoff>(slotOffset(id) + kSlotTitleAt));
    return static_cast<bool>(f.write(field, sizeof field));
}

// Today's hosts of site `id` in the pages file.
int todayHosts(const std::string& home, int id) {
    std::ifstream in(home + "/stat/rating/pages", std::ios::binary);
    int32_t v = 0;
    in.seekg(static_cast<std::streamoff>(slotOffset(id) + kSlotValuesAt));
    in.read(reinterpret_cast<char*>(&v), 4);
    return v & 0xFFFFF;
}

// The number in "найдено сайтов: N" of a search page, -1 when absent.
int foundCount(const std::string& body) {
    const std::string mark = utf8ToKoi8("найдено сайтов: ");
    const size_t at = body.find(mark);
    if (at == std::string::npos) return -1;
    std::string digits;
    for (size_t i = at + mark.size(); i < body.size() && (isdigit(body[i]) || body[i] == ','); ++i)
        if (body[i] != ',') digits += body[i];
    return digits.empty() ? -1 : std::stoi(digits);
}

// "name=value" pairs of the chart's points of one series, in order.
std::vector<std::pair<std::string, int>> seriesPoints(const std::string& body,
                                                      const std::string& series) {
    std::vector<std::pair<std::string, int>> out;
    const size_t from = body.find("<g class=\"" + series + "\">");
    if (from == std::string::npos) return out;
    const size_t to = body.find("</g>", from);
    const std::string group = body.substr(from, to - from);
    static const std::regex point("data-day=\"([0-9-]+)\" data-value=\"(-?[0-9]+)\"");
    for (auto it = std::sregex_iterator(group.begin(), group.end(), point);
         it != std::sregex_iterator(); ++it)
        out.emplace_back((*it)[1].str(), std::stoi((*it)[2].str()));
    return out;
}

class StatPages : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Counters of this test alone: a key no other process uses.
        const int key = 0x5A000000 | (getpid() & 0xFFFFFF);
        setenv("HITS_COUNTERS_KEY", std::to_string(key).c_str(), 1);
        setenv("RATING_JOIN_PER_HOUR", "3", 1);
        scratch_ = new gr::testing::ScratchDir;
        home_ = scratch_->path() + "/home";
        error_ = writeSampleHome(home_, kSites, 20);
        if (!error_.empty()) return;
        for (int id = 1; id < kSites && (!open_ || !closed_ || !live_); ++id) {
            const Slot s = readSlot(home_, id);
            // Titles shown as they are stored: short, nothing to escape.
            const std::string title = siteTitle(home_, id);
            if (s.id != id || title.size() > 60 ||
                title.find_first_of("&<>\"") != std::string::npos)
                continue;
            if (!(s.flags & 1) && !closed_)
                closed_ = id;
            else if ((s.flags & 1) && !open_)
                open_ = id;
            else if ((s.flags & 1) && !live_)
                live_ = id;
        }
        // Titles the search tests know: three sites with words of their own.
        const char* const titles[3] = {"Зелёный СЛОН", "Слоновая кость XQ Elephant",
                                       "Blue elephants"};
        for (int i = 0, id = kSites - 1; i < 3 && id > 0; --id) {
            if (readSlot(home_, id).id != id || id == open_ || id == closed_ || id == live_)
                continue;
            if (!setTitle(home_, id, utf8ToKoi8(titles[i]))) error_ = "cannot set a title";
            titled_[i++] = id;
        }
        writeFixtureRegistry();
        today_ = dayOf(time(nullptr));
        std::filesystem::create_directories(daysDir(home_ + "/stat"));
        int day = today_;
        for (int i = 29; i >= 0; --i) {
            days_.insert(days_.begin(), day);
            if (i != 7) {
                std::vector<DayCounts> counts(kSites);
                for (int id = 1; id < kSites; ++id) counts[id] = fixtureCounts(id, i);
                std::string why;
                if (!writeDayFile(dayFilePath(home_ + "/stat", day), day, day != today_,
                                  counts.data(), kSites, &why))
                    error_ = why;
            }
            day = previousDay(day);
        }
        // Live counters for one site; every other site holds -1 (nothing).
        if (!createHits())
            error_ = "cannot create the counters segment";
        else {
            getHits(live_)->todayHits = 4321;
            getHits(live_)->todayHosts = 321;
        }
        // The site records shared by every worker, as in production.
        std::filesystem::create_directories(home_ + "/images");
        web_ = new WebInstance;
        if (error_.empty()) error_ = web_->start({Server::kNginx, home_, "", 1, 1});
    }
    static void TearDownTestSuite() {
        delete web_;
        removeHits();
        delete scratch_;
    }
    void SetUp() override {
        ASSERT_EQ(error_, "") << "the fixture did not start";
        ASSERT_NE(open_, 0);
        ASSERT_NE(closed_, 0);
        ASSERT_NE(live_, 0);
    }
    // conf/sites: 150 sites below the first top-level category that has a
    // child (in that child), one with markup in its title, and 80 in another
    // top-level category; identifiers from 1000 on, none of them rated.
    static void writeFixtureRegistry() {
        const std::vector<CategoryLine> tree = readCategories(home_);
        for (const CategoryLine& c : tree)
            if (c.level == 1 && c.nickPath.find('-') != std::string::npos) {
                for (const CategoryLine& t : tree)
                    if (t.level == 0 && c.nickPath.rfind(t.nick + "-", 0) == 0) top_ = t.id;
                child_ = c.id;
                break;
            }
        for (const CategoryLine& c : tree)
            if (c.level == 0 && c.id != 0 && c.id != top_) {
                other_ = c.id;
                break;
            }
        Registry r;
        int id = 1000;
        auto add = [&](int category, const std::string& title) {
            // Site 1001 alone is served over https.
            r.sites.push_back(RegisteredSite{
                id, category, id % 3 != 0, 20261201,
                (id == 1001 ? "https://reg" : "http://reg") + std::to_string(id) + ".example/", "",
                title});
            ++id;
        };
        char title[32];
        for (int i = 0; i < 150; ++i) {
            snprintf(title, sizeof title, "Site %03d", i);
            add(child_, title);
        }
        add(top_, "Site <b>bold</b> & co");
        for (int i = 0; i < 80; ++i) {
            snprintf(title, sizeof title, "Other %03d", i);
            add(other_, title);
        }
        r.nextId = id;
        std::string why;
        if (!writeRegistry(home_ + "/conf/sites", r, &why)) error_ = why;
    }

    static HttpResponse get(const std::string& target) { return httpRequest(web_->port(), target); }
    static std::string k(const char* utf8) { return utf8ToKoi8(utf8); }

    static gr::testing::ScratchDir* scratch_;
    static WebInstance* web_;
    static std::string home_, error_;
    static int open_, closed_, live_, today_;
    static int titled_[3];
    static int top_, child_, other_;

    static std::vector<int> days_;
};
gr::testing::ScratchDir* StatPages::scratch_ = nullptr;
WebInstance* StatPages::web_ = nullptr;
std::string StatPages::home_, StatPages::error_;
int StatPages::open_ = 0, StatPages::closed_ = 0, StatPages::live_ = 0, StatPages::today_ = 0;
std::vector<int> StatPages::days_;
int StatPages::titled_[3] = {};
int StatPages::top_ = 0, StatPages::child_ = 0, StatPages::other_ = 0;

// The given sites in the order search shows them: today's visitors, most
// first, then by identifier.
std::vector<int32_t> inRankOrder(const std::string& home, std::vector<int32_t> ids) {
    std::stable_sort(ids.begin(), ids.end());
    std::stable_sort(ids.begin(), ids.end(), [&](int32_t a, int32_t b) {
        return todayHosts(home, a) > todayHosts(home, b);
    });
    return ids;
}

TEST_F(StatPages, ChartAndTableCarryTheDayFilesNumbers) {
    const HttpResponse r = get("/stat/" + std::to_string(open_) + ".html");
    ASSERT_EQ(r.status, 200) << r.error << r.body;
    EXPECT_NE(r.body.find(siteTitle(home_, open_)), std::string::npos);
    const auto visits = seriesPoints(r.body, "visits");
    const auto visitors = seriesPoints(r.body, "visitors");
    ASSERT_EQ(visits.size(), 30u);
    ASSERT_EQ(visitors.size(), 30u);
    for (int i = 0; i < 30; ++i) {
        const DayCounts c = fixtureCounts(open_, i);
        EXPECT_EQ(visits[i].first, dayText(days_[i])) << i;
        EXPECT_EQ(visits[i].second, c.hits) << i;
        EXPECT_EQ(visitors[i].first, dayText(days_[i])) << i;
        EXPECT_EQ(visitors[i].second, c.hosts) << i;
        // The table row of the day: date, visits, visitors, pages.
        const int d = days_[i];
        const std::string row = "<td class=n>" + std::to_string(c.hits) + "</td><td class=n>" +
                                std::to_string(c.hosts) + "</td><td class=n>" +
                                std::to_string(c.pages) + "</td></tr>";
        const size_t date = r.body.find("<td>" + std::to_string(d % 100) + " ");
        ASSERT_NE(date, std::string::npos) << d;
        EXPECT_NE(r.body.find(row), std::string::npos) << "day " << d;
    }
    // Today: visits, visitors, pages and visitor numbers of the open day file.
    const DayCounts t = fixtureCounts(open_, 29);
    EXPECT_NE(r.body.find("<tr><td class=n>" + std::to_string(t.hits) + "</td><td class=n>" +
                          std::to_string(t.hosts) + "</td><td class=n>" + std::to_string(t.pages) +
                          "</td><td class=n>" + std::to_string(t.visitors) + "</td></tr>"),
              std::string::npos);
    // The owner's snippet, escaped, naming the site.
    EXPECT_NE(r.body.find("&lt;!-- Visit counter of site " + std::to_string(open_) + "."),
              std::string::npos);
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
}

TEST_F(StatPages, PlacesAreThoseOfThePagesFile) {
    const Slot s = readSlot(home_, open_);
    const HttpResponse r = get("/stat/" + std::to_string(open_) + ".html");
    ASSERT_EQ(r.status, 200);
    const char* const words[4] = {"день", "неделю", "месяц", "в среднем"};
    for (int p = 0; p < 4; ++p) {
        const size_t at = r.body.find("<tr><td>" + k(words[p]) + "</td>");
        ASSERT_NE(at, std::string::npos) << p;
        const std::string row = r.body.substr(at, r.body.find("</tr>", at) - at);
        auto place = [](int n) { return n ? std::to_string(n) : std::string("&mdash;"); };
        EXPECT_NE(row.find("<td class=n>" + place(s.positions[0][p][0]) + " / " +
                           place(s.positions[0][p][1]) + "</td>"),
                  std::string::npos)
            << row;
        EXPECT_NE(row.find("<td class=n>" + place(s.positions[1][p][0]) + " / " +
                           place(s.positions[1][p][1]) + "</td>"),
                  std::string::npos)
            << row;
    }
}

TEST_F(StatPages, LiveCountersOverrideTodaysVisits) {
    const HttpResponse r = get("/stat/" + std::to_string(live_) + ".html");
    ASSERT_EQ(r.status, 200);
    const DayCounts t = fixtureCounts(live_, 29);
    EXPECT_NE(r.body.find("<tr><td class=n>4,321</td><td class=n>321</td><td class=n>" +
                          std::to_string(t.pages) + "</td>"),
              std::string::npos);
    const auto visits = seriesPoints(r.body, "visits");
    ASSERT_EQ(visits.size(), 30u);
    EXPECT_EQ(visits.back().second, 4321);
}

TEST_F(StatPages, ClosedStatisticsShowPlacesButNoDailyNumbers) {
    const HttpResponse r = get("/stat/" + std::to_string(closed_) + ".html");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(siteTitle(home_, closed_)), std::string::npos);
    EXPECT_NE(r.body.find(k("Владелец сайта закрыл статистику")), std::string::npos);
    EXPECT_NE(r.body.find("class=\"rating places\""), std::string::npos);
    EXPECT_EQ(r.body.find("<svg"), std::string::npos);
    EXPECT_EQ(r.body.find("day-table"), std::string::npos);
    // The owner still needs the code: the counter counts while the numbers are hidden.
    EXPECT_NE(r.body.find("Visit counter of site " + std::to_string(closed_) + "."),
              std::string::npos);
}

TEST_F(StatPages, UnknownSitesAndBadPathsGetTheHomes404) {
    const std::string notFound = slurp(home_ + "/.www/data/404.html");
    for (const char* path :
         {"/stat/699999.html", "/stat/0.html", "/stat/007.html", "/stat/12a.html",
          "/stat/1234567.html", "/stat/.html", "/stat/5.htm", "/stat/"}) {
        const HttpResponse r = get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, notFound) << path;
    }
}

// A registered site the last build did not rate (the catalogue view links
// it like every other): its page from the registry, with no places yet.
TEST_F(StatPages, RegisteredSiteWithoutRatingHasItsPage) {
    const HttpResponse open = get("/stat/1000.html");
    ASSERT_EQ(open.status, 200);
    EXPECT_NE(open.body.find("Site 000"), std::string::npos);
    EXPECT_NE(open.body.find("<a href=\"http://reg1000.example/\">"), std::string::npos);
    const HttpResponse https = get("/stat/1001.html");
    ASSERT_EQ(https.status, 200);
    EXPECT_NE(https.body.find("<a href=\"https://reg1001.example/\">"), std::string::npos);
    EXPECT_NE(open.body.find("class=\"rating places\""), std::string::npos);
    EXPECT_EQ(open.body.find("<td class=n>1 /"), std::string::npos) << "a place it has not";
    EXPECT_NE(open.body.find("<svg"), std::string::npos);

    const HttpResponse closed = get("/stat/1002.html");
    ASSERT_EQ(closed.status, 200);
    EXPECT_EQ(closed.body.find("<svg"), std::string::npos);

    const HttpResponse marked = get("/stat/1150.html");
    ASSERT_EQ(marked.status, 200);
    EXPECT_NE(marked.body.find("Site &lt;b&gt;bold&lt;/b&gt; &amp; co"), std::string::npos);
}

// rating-site serves the records from the one shared image that gen_rating
// maps too, rather than from a copy of its own.
TEST_F(StatPages, RecordsComeFromTheImageGenRatingMapsToo) {
    ASSERT_EQ(get("/stat/" + std::to_string(open_) + ".html").status, 200);
    ASSERT_EQ(get("/Rating_plain/All/Today/Hosts/1.html").status, 200);
    const std::vector<pid_t>& workers = web_->workerPids();
    ASSERT_EQ(workers.size(), 2u);  // gen_rating, then rating-site
    std::string mapped[2];
    for (int i = 0; i < 2; ++i) {
        const std::string maps = slurp("/proc/" + std::to_string(workers[i]) + "/maps");
        const size_t at = maps.find(home_ + "/images/records-");
        ASSERT_NE(at, std::string::npos) << "worker " << i << " maps no image";
        mapped[i] = maps.substr(at, maps.find('\n', at) - at);
    }
    EXPECT_EQ(mapped[0], mapped[1]);
}

TEST_F(StatPages, HelpFrontPageAndRobots) {
    const HttpResponse help = get("/help.html");
    ASSERT_EQ(help.status, 200);
    EXPECT_NE(help.body.find(k("Что не считается")), std::string::npos);
    EXPECT_NE(help.body.find("HEAD"), std::string::npos);
    EXPECT_NE(help.body.find("/register.html"), std::string::npos);  // the menu of the header
    // The statistics address is the catalogue's configured one (unset here).
    EXPECT_NE(help.body.find(k("<code>https://localhost/stat/номер.html</code>")),
              std::string::npos);
    EXPECT_NE(help.body.find("<title>" + k("Рейтинг@Kavlo: Помощь") + "</title>"),
              std::string::npos);
    EXPECT_NE(get("/robots.txt").header("Content-Type").find("text/plain"), std::string::npos);

    const HttpResponse front = get("/");
    EXPECT_EQ(front.status, 302);
    EXPECT_NE(front.header("Location").find("/Rating_plain/All/Today/Hosts/1.html"),
              std::string::npos);

    const HttpResponse robots = get("/robots.txt");
    EXPECT_EQ(robots.status, 200);
    EXPECT_NE(robots.body.find("Disallow: /search.html"), std::string::npos);
    EXPECT_NE(robots.body.find("Disallow: /register.html"), std::string::npos);
}

TEST_F(StatPages, SearchFindsWordsAndPrefixesInEitherCaseAndEncoding) {
    const int green = titled_[0], ivory = titled_[1], blue = titled_[2];
    const struct {
        const char* query;  // as sent: percent escapes of KOI8-R or of UTF-8
        std::vector<int32_t> expected;
    } cases[] = {
        // "слон" in KOI8-R: the whole word and the prefix of "слоновая"
        {"%D3%CC%CF%CE", {green, ivory}},
        // "СЛОН" in UTF-8, as an address bar sends it
        {"%D0%A1%D0%9B%D0%9E%D0%9D", {green, ivory}},
        // "зелёный слон": both words required
        {"%DA%C5%CC%A3%CE%D9%CA+%D3%CC%CF%CE", {green}},
        {"ELEPHANT", {ivory, blue}},
        {"eleph+blue", {blue}},
        {"elephants+kost", {}},
        // a word shorter than three letters matches whole words only
        {"xq", {ivory}},
        {"el", {}},
    };
    for (const auto& c : cases) {
        const HttpResponse r = get(std::string("/search.html?q=") + c.query);
        ASSERT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(rowIds(r.body), inRankOrder(home_, c.expected)) << c.query;
        EXPECT_EQ(foundCount(r.body), static_cast<int>(c.expected.size())) << c.query;
    }
}

TEST_F(StatPages, SearchPagesFiftyRowsInRankOrderWithinACategory) {
    const HttpResponse first = get("/search.html?q=site");
    ASSERT_EQ(first.status, 200);
    const int total = foundCount(first.body);
    ASSERT_GT(total, 100);
    const std::vector<int32_t> page1 = rowIds(first.body);
    ASSERT_EQ(page1.size(), 50u);
    for (size_t i = 1; i < page1.size(); ++i)
        EXPECT_GE(todayHosts(home_, page1[i - 1]), todayHosts(home_, page1[i])) << i;
    EXPECT_NE(first.body.find("/search.html?q=site&amp;page=2\""), std::string::npos);

    const HttpResponse second = get("/search.html?q=site&page=2");
    const std::vector<int32_t> page2 = rowIds(second.body);
    ASSERT_EQ(page2.size(), 50u);
    // A row's place is the site's in the whole catalogue (today, by
    // visitors), as the rating shows it, not its rank among the results.
    const Ranking whole = readRanking(home_, 0);
    const std::vector<int32_t>& order = whole.ids[0];
    const auto at = std::find(order.begin(), order.end(), page2.front());
    ASSERT_NE(at, order.end());
    const std::string place = std::to_string(at - order.begin() + 1);
    EXPECT_NE(second.body.find("><td class=n>" + place + "</td>"), std::string::npos) << place;
    EXPECT_GE(todayHosts(home_, page1.back()), todayHosts(home_, page2.front()));

    // Within a top-level category: only its subtree, every row linking into it.
    const std::vector<CategoryLine> tree = readCategories(home_);
    const CategoryLine* top = nullptr;
    for (const CategoryLine& c : tree)
        if (c.level == 0 && c.id != 0 && readRanking(home_, c.id).sites > 0) {
            top = &c;
            break;
        }
    ASSERT_NE(top, nullptr);
    const HttpResponse within = get("/search.html?q=site&category=" + std::to_string(top->id));
    ASSERT_EQ(within.status, 200);
    const int inside = foundCount(within.body);
    EXPECT_GT(inside, 0);
    EXPECT_LT(inside, total);
    const std::vector<int32_t> rows = rowIds(within.body);
    EXPECT_EQ(static_cast<int>(rows.size()), std::min(inside, 50));
    EXPECT_EQ(countOf(within.body, "<br><a href=\"/Rating_plain/" + top->nickPath),
              static_cast<int>(rows.size()));
    EXPECT_NE(within.body.find("name=category value=" + std::to_string(top->id)),
              std::string::npos);
}

TEST_F(StatPages, SearchEchoesTheQueryEscapedAndCut) {
    const HttpResponse r = get("/search.html?q=%3Cscript%3Ealert(1)%3C/script%3E%22%27");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    EXPECT_NE(r.body.find("value=\"&lt;script&gt;alert(1)&lt;/script&gt;&quot;'\""),
              std::string::npos);

    const HttpResponse empty = get("/search.html");
    ASSERT_EQ(empty.status, 200);
    EXPECT_NE(empty.body.find("accept-charset=\"UTF-8\""), std::string::npos);
    EXPECT_EQ(foundCount(empty.body), -1);

    const std::string longQuery(300, 'a');
    const HttpResponse cut = get("/search.html?q=" + longQuery);
    ASSERT_EQ(cut.status, 200);
    EXPECT_NE(cut.body.find("value=\"" + std::string(100, 'a') + "\""), std::string::npos);

    // Broken escapes and stray fields are a page like any other.
    for (const char* q : {"/search.html?q=%", "/search.html?q=%G1&page=-3", "/search.html?&&=&q",
                          "/search.html?q=a+b+c+d+e&page=999999999999"}) {
        EXPECT_EQ(get(q).status, 200) << q;
    }
}

TEST_F(StatPages, CatalogueListsTheRegistryBySubtreeInTitleOrder) {
    ASSERT_NE(top_, 0);
    ASSERT_NE(other_, 0);
    const std::string topPage = "/catalog/" + std::to_string(top_) + ".html";
    const HttpResponse first = get(topPage);
    ASSERT_EQ(first.status, 200);
    const std::vector<int32_t> rows1 = rowIds(first.body);
    ASSERT_EQ(rows1.size(), 100u);
    EXPECT_NE(first.body.find(topPage + "?page=2\""), std::string::npos);
    const HttpResponse second = get(topPage + "?page=2");
    const std::vector<int32_t> rows2 = rowIds(second.body);
    ASSERT_EQ(rows2.size(), 51u);  // 150 in the child and one in the category itself
    // Title order: "Site 000" to "Site 149" are sites 1000 to 1149.
    std::vector<int32_t> all = rows1;
    all.insert(all.end(), rows2.begin(), rows2.end());
    std::vector<int32_t> plain;
    for (int32_t id : all)
        if (id != 1150) plain.push_back(id);
    ASSERT_EQ(plain.size(), 150u);
    for (int i = 0; i < 150; ++i) EXPECT_EQ(plain[i], 1000 + i) << i;
    // The markup of a member's title reaches the page escaped.
    const std::string both = first.body + second.body;
    EXPECT_NE(both.find("Site &lt;b&gt;bold&lt;/b&gt; &amp; co"), std::string::npos);
    EXPECT_EQ(both.find("<b>bold</b>"), std::string::npos);

    const std::string otherPage = "/catalog/" + std::to_string(other_) + ".html";
    EXPECT_EQ(rowIds(get(otherPage).body).size(), 80u);
    EXPECT_EQ(get("/catalog/999999.html").status, 404);
    EXPECT_EQ(get("/catalog/00.html").status, 404);

    // A changed registry reaches the catalogue at the next build, never by a
    // request: the build writes the catalogue file and moves the stamps.
    Registry r;
    std::string why;
    ASSERT_TRUE(readRegistry(home_ + "/conf/sites", &r, &why)) << why;
    // An untitled site (its number before the titled one's) comes last,
    // named by its address. It registered three days ago.
    const int32_t untitled = r.nextId++;
    r.sites.push_back(RegisteredSite{untitled, other_, true, dayOf(time(nullptr) - 3 * 86400),
                                     "http://untitled.example/", "", ""});
    r.sites.push_back(
        RegisteredSite{r.nextId, other_, true, 20261230, "http://late.example/", "", "Other late"});
    ++r.nextId;
    ASSERT_TRUE(writeRegistry(home_ + "/conf/sites", r, &why)) << why;
    EXPECT_EQ(rowIds(get(otherPage).body).size(), 80u);
    ASSERT_TRUE(setlocale(LC_COLLATE, "ru_SU.KOI8-R")) << "the locale ru_SU.KOI8-R";
    ASSERT_TRUE(writeCatalogFile(home_ + "/stat/rating", r, &why)) << why;
    ASSERT_EQ(writeStamps((home_ + "/stat/rating").c_str(), time(nullptr) + 1), 1);
    // The worker takes the new build after the request that sees it (or
    // before, once the check runs ahead of each request).
    EXPECT_TRUE(gr::testing::waitFor([&] { return rowIds(get(otherPage).body).size() == 82u; }, 5))
        << rowIds(get(otherPage).body).size();
    const HttpResponse grown = get(otherPage);
    const std::vector<int32_t> rows = rowIds(grown.body);
    EXPECT_EQ(rows.back(), untitled);
    EXPECT_NE(grown.body.find("\">http://untitled.example/</a>"), std::string::npos);

    // Its statistics page is titled by its address and shows its four days,
    // none of the zeros before it registered.
    const HttpResponse stat = get("/stat/" + std::to_string(untitled) + ".html");
    ASSERT_EQ(stat.status, 200);
    EXPECT_NE(
        stat.body.find(k("<title>Рейтинг@Kavlo: untitled.example/ &mdash; статистика</title>")),
        std::string::npos)
        << stat.body.substr(0, 600);
    EXPECT_NE(stat.body.find(">untitled.example/</a></h2>"), std::string::npos);
    EXPECT_EQ(seriesPoints(stat.body, "visits").size(), 4u);
    const size_t table = stat.body.find("day-table");
    ASSERT_NE(table, std::string::npos);
    const std::string days = stat.body.substr(table, stat.body.find("</table>", table) - table);
    EXPECT_EQ(countOf(days, "<tr class=\"alt\"><td>") + countOf(days, "<tr><td>"), 4) << days;
}

HttpResponse postForm(int port, const std::string& body) {
    return httpRequest(port, "/register.html", "POST",
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(StatPages, JoiningChecksTheFormStoresPendingRequestsAndTheOperatorDecides) {
    const std::string pendingPath = home_ + "/stat/join/pending";
    const std::string cat = std::to_string(child_);

    const HttpResponse form = get("/register.html?category=" + cat);
    ASSERT_EQ(form.status, 200);
    EXPECT_NE(form.body.find("<option value=\"" + cat + "\" selected>"), std::string::npos);
    EXPECT_NE(form.body.find("name=\"website\""), std::string::npos);
    EXPECT_NE(form.body.find("accept-charset=\"UTF-8\""), std::string::npos);
    EXPECT_NE(form.body.find(k("Ещё один сайт к своей учётной записи добавьте из кабинета")),
              std::string::npos);
    EXPECT_NE(form.body.find("/member/add.html\">"), std::string::npos) << form.body;

    // Bad forms: the form again, an error next to each bad field, nothing stored.
    const std::string owner = "&email=o%40ok.example&password=long+enough+secret";
    const struct {
        std::string body;
        int errors;
        const char* echoed;  // a value the form must show again, escaped
    } bad[] = {
        {"url=&title=A&category=" + cat + owner, 1, ""},
        {"url=ftp%3A%2F%2Fx.example%2F&title=A&category=" + cat + owner, 1, "ftp://x.example/"},
        {"url=http%3A%2F%2Fa+b.example%2F&title=A&category=" + cat + owner, 1, ""},
        {"url=http%3A%2F%2Fok.example%2F&title=&category=" + cat + owner, 1, ""},
        {"url=http%3A%2F%2Fok.example%2F&title=%3Cb%3EX%3C%2Fb%3E%01&category=" + cat + owner, 1,
         "&lt;b&gt;X&lt;/b&gt;"},
        {"url=http%3A%2F%2Fok.example%2F&title=A&category=0" + owner, 1, ""},
        {"url=http%3A%2F%2Fok.example%2F&title=A&category=987654" + owner, 1, ""},
        {"url=http%3A%2F%2Fok.example%2F&title=A&category=" + cat +
             "&email=no-at&password=long+enough+secret",
         1, ""},
        {"url=http%3A%2F%2Fok.example%2F&title=A&category=" + cat + "&password=long+enough+secret",
         1, ""},  // the address is required now
        {"url=http%3A%2F%2Fok.example%2F&title=A&category=" + cat + "&email=o%40ok.example", 1,
         "o@ok.example"},  // no password
        {"url=http%3A%2F%2Fok.example%2F&title=A&category=" + cat +
             "&email=o%40ok.example&password=short",
         1, ""},
        {"url=http%3A%2F%2Fok.example%2F&title=A&category=" + cat +
             "&email=o%40ok.example&password=qwertyuiop",
         1, ""},  // a common one
        {"url=http%3A%2F%2Freg1000.example%2F&title=A&category=" + cat + owner, 1,
         ""},  // registered
        {"url=%22%3E%3Cscript%3E&title=&category=&email=%40", 5, "&quot;&gt;&lt;script&gt;"},
        {"url=http%3A%2F%2Fok.example%2F&title=" + std::string(120, 'x') + "&category=" + cat +
             owner,
         1, ""},
    };
    for (const auto& c : bad) {
        const HttpResponse r = postForm(web_->port(), c.body);
        ASSERT_EQ(r.status, 200) << c.body;
        EXPECT_EQ(countOf(r.body, "class=\"error\""), c.errors) << c.body;
        EXPECT_NE(r.body.find(c.echoed), std::string::npos) << c.body;
        EXPECT_EQ(r.body.find("<script>"), std::string::npos) << c.body;
        EXPECT_EQ(r.body.find("long+enough"), std::string::npos) << "a password is never shown";
        EXPECT_EQ(r.body.find("long enough"), std::string::npos) << "a password is never shown";
    }
    EXPECT_EQ(slurp(pendingPath), "");

    // A body over 4 KiB is refused unread.
    const HttpResponse big = postForm(web_->port(), "url=" + std::string(5000, 'a'));
    EXPECT_EQ(big.status, 200);
    EXPECT_NE(big.body.find(k("Слишком длинная")), std::string::npos);

    // The hidden field filled: thanks, and nothing stored.
    const HttpResponse robot =
        postForm(web_->port(), "url=http%3A%2F%2Frobot.example%2F&title=R&category=" + cat + owner +
                                   "&website=x");
    EXPECT_NE(robot.body.find(k("Спасибо")), std::string::npos);
    EXPECT_EQ(slurp(pendingPath), "");
    EXPECT_FALSE(std::filesystem::exists(home_ + "/stat/join/unconfirmed") &&
                 !std::filesystem::is_empty(home_ + "/stat/join/unconfirmed"));
    // White space alone in it is a person's post (an autofilled line feed),
    // refused here only for its empty fields.
    const HttpResponse person = postForm(web_->port(), "url=&website=%0A");
    EXPECT_NE(person.body.find(k("Напишите название сайта.")), std::string::npos) << person.body;

    // Three good requests (a KOI8-R title, a UTF-8 one), then the limit of the hour.
    const std::string koiTitle = "%F3%CC%CF%CE";                    // "Слон" in KOI8-R
    const std::string utfTitle = "%D0%A1%D0%BB%D0%BE%D0%BD%D1%8B";  // "Слоны" in UTF-8
    const std::string emails[3] = {"o@new.example", "two@new.example", "three@new.example"};
    const std::string passwords[3] = {"first+long+secret", "second+long+secret",
                                      "third+long+secret"};
    const std::string goods[3] = {
        "url=http%3A%2F%2FNew-One.example&title=" + koiTitle + "&category=" + cat +
            "&email=o%40new.example&password=" + passwords[0],
        "url=https%3A%2F%2Fnew-two.example%2Fp&title=" + utfTitle + "&category=" + cat +
            "&email=Two%40New.example&password=" + passwords[1],
        "url=http%3A%2F%2Fnew-three.example%2F&title=Three&category=" + cat +
            "&email=three%40new.example&password=" + passwords[2],
    };
    for (int i = 0; i < 3; ++i) {
        const HttpResponse r = postForm(web_->port(), goods[i]);
        EXPECT_NE(r.body.find(k("ушло письмо")), std::string::npos) << goods[i] << r.body;
        EXPECT_NE(r.body.find(emails[i]), std::string::npos) << "where the mail went";
        EXPECT_EQ(r.body.find("/request.html?n="), std::string::npos)
            << "no number before the link";
    }
    const HttpResponse again = postForm(
        web_->port(), "url=http%3A%2F%2Fnew-one.example%2F&title=A&category=" + cat + owner);
    EXPECT_NE(again.body.find(k("уже было несколько заявок")), std::string::npos);

    // Unconfirmed, they are not the operator's; the password is nowhere in
    // the home, only its Argon2id hash.
    const std::string tool = binDir() + "/rating-sites";
    CommandResult list = runCommand({tool, "--home", home_, "pending"}, 30);
    ASSERT_TRUE(succeeded(list)) << list.output;
    EXPECT_EQ(list.output.find("new-one.example"), std::string::npos) << list.output;
    EXPECT_EQ(slurp(pendingPath).find("new-one.example"), std::string::npos);
    int hashes = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_)) {
        if (!e.is_regular_file()) continue;
        const std::string text = slurp(e.path().string());
        for (const std::string& p : passwords) {
            std::string plain = p;
            std::replace(plain.begin(), plain.end(), '+', ' ');
            EXPECT_EQ(text.find(plain), std::string::npos) << e.path() << " holds a password";
        }
        for (size_t at = text.find("password $argon2id$"); at != std::string::npos;
             at = text.find("password $argon2id$", at + 1))
            ++hashes;
    }
    EXPECT_EQ(hashes, 3) << "one hash a held request";

    // Each mailed link confirms its request; numbers in the order confirmed.
    std::string statusLinks[3];  // each request's status page, from its confirmation
    for (int i = 0; i < 3; ++i) {
        statusLinks[i] = testing::confirmMailedJoin(home_, emails[i]);
        EXPECT_EQ(statusLinks[i].find("/request.html?n=" + std::to_string(i + 1) + "&t="), 0u)
            << emails[i];
    }
    EXPECT_EQ(testing::confirmMailedJoin(home_, emails[0]), "") << "a link confirms once";
    EXPECT_NE(get(statusLinks[0]).body.find(k("ждёт проверки")), std::string::npos);

    const std::string pending = slurp(pendingPath);
    EXPECT_NE(pending.find("\thttp://new-one.example/\to@new.example\t" + k("Слон") + "\t"),
              std::string::npos)
        << pending;
    EXPECT_NE(pending.find("\thttps://new-two.example/p\ttwo@new.example\t" + k("Слоны") + "\t"),
              std::string::npos)
        << pending;
    EXPECT_EQ(pending.find(statusLinks[0].substr(statusLinks[0].find("&t=") + 3)),
              std::string::npos)
        << "the store keeps the token's hash, not the token";

    // The operator: the list, approve 1 (registered, with its snippet), reject 2.
    list = runCommand({tool, "--home", home_, "pending"}, 30);
    ASSERT_TRUE(succeeded(list)) << list.output;
    EXPECT_NE(list.output.find("http://new-one.example/\to@new.example\tСлон\n"), std::string::npos)
        << list.output;
    const CommandResult approve = runCommand({tool, "--home", home_, "approve", "1"}, 30);
    ASSERT_TRUE(succeeded(approve)) << approve.output;
    EXPECT_NE(approve.output.find("Visit counter of site"), std::string::npos);
    Registry r;
    std::string why;
    ASSERT_TRUE(readRegistry(home_ + "/conf/sites", &r, &why)) << why;
    const RegisteredSite& added = r.sites.back();
    EXPECT_EQ(added.url, "http://new-one.example/");
    EXPECT_EQ(added.title, k("Слон"));
    EXPECT_EQ(added.category, child_);
    EXPECT_EQ(added.email, "o@new.example");
    ASSERT_TRUE(succeeded(runCommand({tool, "--home", home_, "reject", "2"}, 30)));
    EXPECT_FALSE(succeeded(runCommand({tool, "--home", home_, "approve", "2"}, 30)));
    const std::string left = slurp(pendingPath);
    EXPECT_EQ(left.find("new-one.example"), std::string::npos);
    EXPECT_EQ(left.find("new-two.example"), std::string::npos);
    EXPECT_NE(left.find("new-three.example"), std::string::npos);

    // Each sender's link now says what became of the request.
    const HttpResponse approved = get(statusLinks[0]);
    EXPECT_EQ(approved.status, 200);
    EXPECT_NE(approved.body.find("<b>" + std::to_string(added.id) + "</b>"), std::string::npos)
        << approved.body;
    EXPECT_NE(approved.body.find("/stat/" + std::to_string(added.id) + ".html"), std::string::npos);
    EXPECT_NE(approved.body.find("Visit counter of site " + std::to_string(added.id) + "."),
              std::string::npos);
    EXPECT_NE(get(statusLinks[1]).body.find(k("Заявка отклонена")), std::string::npos);
    EXPECT_NE(get(statusLinks[2]).body.find(k("ждёт проверки")), std::string::npos);
}

// One confirming mail an address every ten minutes: a second good form to
// the same address within them is thanked alike, and neither mails nor
// holds anything; another address is mailed at once.
TEST_F(StatPages, JoiningMailsOneAddressOnceInTenMinutesWithTheSameAnswer) {
    const std::string join = home_ + "/stat/join";
    std::filesystem::remove_all(join);
    const std::string cat = std::to_string(child_);
    const auto post = [&](const std::string& site, const std::string& email) {
        return postForm(web_->port(), "url=http%3A%2F%2F" + site + "%2F&title=T&category=" + cat +
                                          "&email=" + email + "&password=long+enough+secret");
    };
    const auto count = [](const std::string& dir) {
        std::error_code ec;
        return std::distance(std::filesystem::directory_iterator(dir, ec),
                             std::filesystem::directory_iterator());
    };
    const HttpResponse first = post("mailed-one.example", "m%40once.example");
    ASSERT_NE(first.body.find(k("ушло письмо")), std::string::npos) << first.body;
    ASSERT_EQ(count(join + "/mail"), 1);
    ASSERT_EQ(count(join + "/unconfirmed"), 1);
    const HttpResponse second = post("mailed-two.example", "M%40Once.example");
    EXPECT_EQ(second.status, first.status);
    EXPECT_EQ(second.body, first.body) << "the same answer, whether or not a mail went";
    EXPECT_EQ(count(join + "/mail"), 1);
    EXPECT_EQ(count(join + "/unconfirmed"), 1);
    EXPECT_NE(testing::mailedConfirmToken(home_, "m@once.example"), "");
    post("mailed-three.example", "other%40once.example");
    EXPECT_EQ(count(join + "/mail"), 2);
    EXPECT_EQ(count(join + "/unconfirmed"), 2);
    std::filesystem::remove_all(join);
}

// With 1,000 requests waiting (the default cap; here in the file of the
// previous version) the 1,001st is refused with the page's message, and
// nothing is stored: the operator's list is the thousand it was.
TEST_F(StatPages, JoiningBeyondTheCapSaysTheQueueIsFullAndStoresNothing) {
    const std::string join = home_ + "/stat/join";
    std::filesystem::remove_all(join);
    std::filesystem::create_directories(join);
    std::string old = "rating-pending 1\nnext 1001\n";
    for (int i = 1; i <= 1000; ++i)
        old += std::to_string(i) + "\t1798000000\t10.8." + std::to_string(i / 250) + "." +
               std::to_string(i % 250) + "\t" + std::to_string(child_) + "\thttp://waiting" +
               std::to_string(i) + ".example/\t\tW\n";
    std::ofstream(join + "/pending") << old;

    const HttpResponse r = postForm(
        web_->port(),
        "url=http%3A%2F%2Fone-too-many.example%2F&title=T&category=" + std::to_string(child_) +
            "&email=o%40many.example&password=long+enough+secret");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(k("Очередь заявок переполнена")), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(k("Номер заявки")), std::string::npos);
    EXPECT_NE(r.body.find("one-too-many.example"), std::string::npos) << "the form comes back";
    const std::string after = slurp(join + "/pending");
    EXPECT_TRUE(after == old) << "pending changed: " << after.size() << " bytes, was "
                              << old.size();
    const CommandResult list =
        runCommand({binDir() + "/rating-sites", "--home", home_, "pending"}, 30);
    ASSERT_TRUE(succeeded(list)) << list.output;
    EXPECT_EQ(countOf(list.output, "\n"), 1000);
    EXPECT_EQ(list.output.find("one-too-many"), std::string::npos);
    std::filesystem::remove_all(join);
}

}  // namespace
}  // namespace gr::webtest
