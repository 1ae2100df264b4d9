// A site's details end to end: page views through real nginx and counter
// workers into the hit queue, rating-stats counting them on two days (the
// first as yesterday with --now, the second today), and rating-site behind
// the same nginx showing them. Every figure of the known mix is checked on
// the statistics page and in both exports: pages, referrers and search
// engines, hours, screen classes, script, new and returning visitors, the
// day counts and the month's total of the closed day.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "common/koi8.h"
#include "render/wording.h"
#include "stats/day_details.h"
#include "stats/day_file.h"
#include "tests/counter/counter_instance.h"
#include "tests/support/hits_test.h"
#include "tests/web/web_harness.h"

namespace gr::countertest {
namespace {

// One agent for every view. The views differ only in what struct View holds, so a wrong figure
// points to one of those fields.
const char* const kFirefox =
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";

// One page view as the snippet sends it.
struct View {
    uint32_t visitor;  // 0: no cookie
    const char* page;  // path on the member's host
    // An empty string leaves r= out, and the view then counts as a direct visit.
    const char* referrer;
    const char* screen;  // s=, "" none
    bool script;
};

// Percent-encodes whatever could end or split a query value: "/d?x=1" becomes "%2Fd%3Fx%3D1".
// Without it the = and ? of a referrer would mix with the parameters of the counter's own URL.
std::string encode(const std::string& s) {
    std::string out;
    // Unsigned, because isalnum() does not accept negative values and a negative char would print
    // as more than two hex digits.
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two digits and the closing zero.
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Yesterday: 6 views at the clock's noon; today: 4 views now.
const std::vector<View> kYesterday = {
    {501, "/a", "https://www.google.com/search?q=x", "1920x1080", true},
    {501, "/a", "https://www.google.com/search?q=y", "1920x1080", true},
    {501, "/b", "https://google.com/", "1920x1080", true},
    {502, "/a", "http://other.example/links", "390x844", true},
    {502, "/a", "http://other.example/links", "390x844", true},
    {0, "/c", "", "", false},
};
// Visitor 501 was here yesterday and so returns; 503 and 504 are new. The member's own host counts
// as internal with or without www, and then does not appear among the referrers. 1234x567 is a
// size the counter does not know, so it must end up under "unknown" and not in a width class.
const std::vector<View> kToday = {
    {501, "/a", "https://member.example/b", "1366x768", true},      // returning, internal
    {501, "/a", "https://www.member.example/c", "1366x768", true},  // internal
    {503, "/d?x=1", "https://yandex.ru/search", "800x1280", true},
    {504, "/a", "", "1234x567", false},
};

// Carries the views the whole way: send() puts them in through the web server, count() moves them
// from the queue into a day file. The calls must alternate, one day at a time, because it is the
// counting run that decides the day.
class StatDetails : public testing::HitsTest {
  protected:
    void SetUp() override {
        HitsTest::SetUp();
        home_ = config().statDir.substr(0, config().statDir.size() - 5);
        // Large enough for the batches of both days, so that no hit is lost to a full queue and
        // the figures stay exact.
        config().queueBytes = 56 + 65536;
        apply();
    }
    // rating-site goes first, then the web server and workers, and last the directories and queue
    // they use. site_ is still -1 when a test ends before the spawn, and that value must not be
    // taken for a process.
    void TearDown() override {
        if (site_ > 0) webtest::endProcess(site_, 10);
        instance_.stop();
        HitsTest::TearDown();
    }

    // Sends the views one after the other, each as its own curl call. A failed assertion ends only
    // this helper, not the test that called it.
    void send(const std::vector<View>& views, int id) {
        for (const View& v : views) {
            std::string url = instance_.base() + "/c/" + std::to_string(id) +
                              ".gif?u=" + encode(std::string("https://member.example") + v.page);
            if (*v.referrer) url += "&r=" + encode(v.referrer);
            if (*v.screen) url += std::string("&s=") + v.screen;
            if (v.script) url += "&j=1";
            std::vector<std::string> args = {"-A", kFirefox};
            // Without a number no cookie is sent at all, which makes the view a first visit; it
            // then adds to the hits but not to the visitors.
            if (v.visitor)
                args.insert(args.end(), {"-H", "Cookie: visitor=" + std::to_string(v.visitor)});
            Fetched f = fetch(url, args);
            ASSERT_EQ(f.status, 200) << f.error;
        }
    }

    // Runs rating-stats --once (at `now` when not 0) until the day file of
    // `day` holds `hits` hits of site `id`: the workers hand their batches
    // over within about a second.
    void count(int id, int day, int hits, time_t now) {
        // The same queue settings as the workers have, so that rating-stats reads the hits they
        // handed over.
        std::vector<std::string> env = queueEnvironment(config(), home_);
        env.push_back("STATS_VISITOR_TABLE_MIB=1");
        // Turns on the details, which the page and the exports are checked for.
        env.push_back("STATS_DETAILS=1");
        std::vector<std::string> argv = {webtest::binDir() + "/rating-stats", "--once"};
        if (now) argv.insert(argv.end(), {"--now", std::to_string(now)});
        // No real count is -1, so the loop makes at least one run even when 0 hits are expected.
        int got = -1;
        for (int attempt = 0; attempt < 50 && got != hits; attempt++) {
            auto r = webtest::runCommand(argv, 30, env);
            ASSERT_TRUE(webtest::succeeded(r)) << r.output;
            DayFile f;
            DayCounts c{};
            std::string why;
            // The day file may not exist yet or may lack the site while the batch is still with
            // the worker. Then got keeps its value and the next attempt tries again.
            if (openDayFile(dayFilePath(config().statDir, day), &f, &why) &&
                readDaySite(f, id, &c, &why))
                got = c.hits;
            // Reached on failed attempts too, so it must accept a DayFile that was never opened.
            closeDayFile(&f);
            // Up to 50 pauses of 0.2 seconds give the workers some ten seconds, well over the
            // second they need to hand over.
            if (got != hits) usleep(200000);
        }
        // Also catches too many hits: a count above the expected one never matches, and the loop
        // runs out.
        ASSERT_EQ(got, hits);
    }

    std::string home_;
    gr::testing::ScratchDir instanceDir_;
    CounterInstance instance_;
    // -1 as long as no rating-site has been started.
    pid_t site_ = -1;
};

// The value in `text` after `mark` up to the next '<', or "" without it.
std::string after(const std::string& text, const std::string& mark) {
    size_t at = text.find(mark);
    if (at == std::string::npos) return "";
    at += mark.size();
    // For "<b>7</b>" and the mark "<b>" this takes one character from position 3: "7". If no '<'
    // follows, the length is huge and substr() stops at the end of the text.
    return text.substr(at, text.find('<', at) - at);
}

// Must equal the page's markup character by character. The name is inserted as it is, so callers
// pass it escaped for HTML and, if Russian, already in KOI8.
std::string row(const std::string& name, int value) {
    return "<tr><td>" + name + "</td><td class=\"n\">" + std::to_string(value) + "</td></tr>";
}

TEST_F(StatDetails, EveryFigureOfAKnownMixOnThePageAndInTheExports) {
    // Comes before the start, so that the servers find the sample's 40 sites when they come up.
    ASSERT_EQ(webtest::writeSampleHome(home_, 40, 4), "");
    mkdir((home_ + "/logs").c_str(), 0755);
    CounterOptions o;
    o.home = home_;
    o.hits = config();
    // A single worker keeps the views of one day together in few batches.
    o.workers = 1;
    ASSERT_EQ(instance_.start(o, instanceDir_.path()), "");
    // rating-site on the socket the instance's nginx passes statistics to.
    std::string why;
    // The test opens the socket itself and passes it on, so connections can queue up even before
    // rating-site is ready to take them.
    int fd = webtest::listenUnix(instanceDir_.path() + "/rating-site.sock", &why);
    ASSERT_GE(fd, 0) << why;
    site_ = webtest::spawnServer({webtest::binDir() + "/rating-site"},
                                 instanceDir_.path() + "/logs/rating-site.err",
                                 queueEnvironment(config(), home_), fd);
    // The child has its own copy of the descriptor; this one would only keep the socket open after
    // rating-site has ended.
    close(fd);

    // A site with open statistics: its page has the details' sections.
    const std::string hoursMark = utf8ToKoi8("Визиты по часам: сегодня");
    // 0 means not found yet. Which sites have open statistics depends on the sample, so the first
    // one whose page shows the hours' chart is taken.
    int id = 0;
    for (int i = 1; i <= 40 && !id; i++) {
        webtest::HttpResponse r =
            webtest::httpRequest(instance_.ratingPort(), "/stat/" + std::to_string(i) + ".html");
        if (r.status == 200 && r.body.find(hoursMark) != std::string::npos) id = i;
    }
    ASSERT_NE(id, 0) << "no site with open statistics in the sample: "
                     << webtest::httpRequest(instance_.ratingPort(), "/stat/1.html").statusLine;
    // An unknown site has no export.
    EXPECT_EQ(webtest::httpRequest(instance_.ratingPort(), "/stat/699999/days.csv").status, 404);

    time_t start = time(nullptr);
    int today = dayOf(start), yesterday = previousDay(today);
    // Noon puts yesterday's six views into hour 12, a fixed place in the charts and exports
    // whatever time the test runs at.
    time_t noon = dayStart(yesterday) + 12 * 3600;
    // The views must fall on the same day from here to the last count. At 00:10 or 23:57 the test
    // is skipped, for instance.
    if (start - dayStart(today) < 15 * 60 || dayStart(nextDay(today)) - start < 5 * 60)
        GTEST_SKIP() << "too near midnight for two days of counting";
    struct tm local;
    localtime_r(&start, &local);
    // Kept apart because local is filled again below, and the two hours are then compared.
    const int hour = local.tm_hour;

    // Yesterday's views must be sent and counted before today's are sent. Both groups are really
    // sent now; only --now moves the first into the day before, so views waiting in the queue
    // together would land on one day.
    send(kYesterday, id);
    count(id, yesterday, 6, noon);
    send(kToday, id);
    count(id, today, 4, 0);  // and yesterday closes
    time_t end = time(nullptr);
    localtime_r(&end, &local);
    // If the hour changed on the way, today's four views could be spread over two hours, and the
    // checks of a single bar would fail without any error in the code.
    if (dayOf(end) != today || local.tm_hour != hour) GTEST_SKIP() << "the hour changed";

    // The page.
    webtest::HttpResponse page =
        webtest::httpRequest(instance_.ratingPort(), "/stat/" + std::to_string(id) + ".html");
    ASSERT_EQ(page.status, 200);
    const std::string& b = page.body;
    // Finds the chart by its title and cuts it off at its closing tag, since labels such as "12"
    // appear in several charts. The result starts with the value and still has the quote behind
    // it, which value() removes. A missing chart gives "no chart", a missing label an empty
    // string.
    auto bar = [&](const char* title, const std::string& label) {
        size_t at = b.find(std::string("aria-label=\"") + utf8ToKoi8(title) + "\"");
        if (at == std::string::npos) return std::string("no chart");
        size_t to = b.find("</svg>", at);
        return after(b.substr(at, to - at), "data-label=\"" + label + "\" data-value=\"")
            .substr(0, 12);
    };
    // Turns 4" and what follows into 4. Text without a quote comes back whole, so "no chart"
    // appears in the failure message.
    auto value = [](const std::string& attr) { return attr.substr(0, attr.find('"')); };
    std::string h = std::to_string(hour);
    for (int i = 0; i < 24; i++) {
        std::string l = std::to_string(i);
        // The other hours must be 0, hour 12 included: yesterday's views may not leak into today's
        // chart.
        EXPECT_EQ(value(bar("Визиты по часам сегодня", l)), i == hour ? "4" : "0") << l;
        // The two parts are added because they can meet: run between 12 and 13 o'clock, the bar
        // for 12 has to show 10.
        int month = (i == 12 ? 6 : 0) + (i == hour ? 4 : 0);
        EXPECT_EQ(value(bar("Визиты по часам за 30 дней", l)), std::to_string(month)) << l;
    }
    // Sums over both days: /a has 4 views from yesterday and 3 from today. The width classes are
    // written as the page escapes them, and Bing has to be listed although it brought nobody.
    for (const auto& [name, n] : std::map<std::string, int>{{"/a", 7},
                                                            {"/b", 1},
                                                            {"/c", 1},
                                                            {"/d?x=1", 1},  // pages
                                                            {"google.com", 3},
                                                            {"other.example", 2},
                                                            {"yandex.ru", 1},  // referrers
                                                            {"Google", 3},
                                                            {"Yandex", 1},
                                                            {"Bing", 0},  // engines
                                                            {"&lt; 768", 2},
                                                            {"768&ndash;1279", 1},
                                                            {"1280&ndash;1919", 2},
                                                            {"&ge; 1920", 3}})
        EXPECT_NE(b.find(row(name, n)), std::string::npos) << name;
    // New visitors over 30 days are the 2 of yesterday and the 2 of today. Visitor 501 is in both
    // figures, as new for yesterday and as returning for today.
    for (const auto& [name, n] : std::map<std::string, int>{{"неизвестно", 2},
                                                            {"JavaScript включён", 8},
                                                            {"JavaScript выключен", 2},
                                                            {"Прямые заходы", 2},
                                                            {"Переходы внутри сайта", 2},
                                                            {"Новые сегодня", 2},
                                                            {"Вернувшиеся сегодня", 1},
                                                            {"Новые за 30 дней", 4},
                                                            {"Вернувшиеся за 30 дней", 1}})
        EXPECT_NE(b.find(row(utf8ToKoi8(name.c_str()), n)), std::string::npos) << name;
    // The month of yesterday holds its 6 hits; today's is not closed yet.
    char monthLabel[16];
    // Days are numbers like 20260131: dividing by 100 and taking the rest gives month 1, index 0
    // for short_month(); dividing by 10000 gives 2026, shortened to 26.
    snprintf(monthLabel, sizeof monthLabel, "%s %02d", short_month(yesterday / 100 % 100 - 1),
             yesterday / 10000 % 100);
    // Only 6, although ten views were sent: the month's total takes in a day when it closes.
    EXPECT_EQ(value(bar("Визиты по месяцам", monthLabel)), "6");
    EXPECT_NE(b.find("/stat/" + std::to_string(id) + "/days.csv?from="), std::string::npos);

    // The CSV export of both days.
    std::string q = "/stat/" + std::to_string(id) + "/days.csv?from=" + dayText(yesterday) +
                    "&to=" + dayText(today);
    webtest::HttpResponse csv = webtest::httpRequest(instance_.ratingPort(), q);
    ASSERT_EQ(csv.status, 200) << csv.body;
    // The export is UTF-8, unlike the page, whose texts are compared in KOI8 above.
    EXPECT_EQ(csv.header("content-type"), "text/csv; charset=utf-8; header=present");
    EXPECT_EQ(csv.header("content-disposition"),
              "attachment; filename=\"site-" + std::to_string(id) + "-days.csv\"");
    // The export writes hours with two digits, 09 for nine o'clock, while the labels in the charts
    // have none added.
    char hh[4];
    snprintf(hh, sizeof hh, "%02d", hour);
    const std::string y = dayText(yesterday) + ",", t = dayText(today) + ",";
    // Yesterday has one host because every view comes from the same machine, three pages for /a,
    // /b and /c, and two visitors because the view without a cookie is not one. Fixed lines such
    // as "visitor,returning" are there even at 0, while engines, pages and referrers appear only
    // if they occurred.
    std::vector<std::string> lines = {
        "day,kind,name,count,error",
        y + "hits,,6,0",
        y + "hosts,,1,0",
        y + "pages,,3,0",
        y + "visitors,,2,0",
        y + "hour,12,6,0",
        y + "screen,<768,2,0",
        y + "screen,>=1920,3,0",
        y + "screen,unknown,1,0",
        y + "script,on,5,0",
        y + "script,off,1,0",
        y + "visitor,new,2,0",
        y + "visitor,returning,0,0",
        y + "referral,direct,1,0",
        y + "referral,internal,0,0",
        y + "engine,Google,3,0",
        y + "page,/a,4,0",
        y + "page,/b,1,0",
        y + "page,/c,1,0",
        y + "page_other,,0,0",
        y + "referrer,google.com,3,0",
        y + "referrer,other.example,2,0",
        t + "hits,,4,0",
        t + "hosts,,1,0",
        t + "pages,,2,0",
        t + "visitors,,3,0",
        t + "hour," + hh + ",4,0",
        t + "screen,768-1279,1,0",
        t + "screen,1280-1919,2,0",
        t + "screen,unknown,1,0",
        t + "script,on,3,0",
        t + "script,off,1,0",
        t + "visitor,new,2,0",
        t + "visitor,returning,1,0",
        t + "referral,direct,1,0",
        t + "referral,internal,2,0",
        t + "engine,Yandex,1,0",
        t + "page,/a,3,0",
        t + "page,/d?x=1,1,0",
        t + "referrer,yandex.ru,1,0",
    };
    // The line end is part of the search, so a line with more digits or a further column does not
    // pass.
    for (const std::string& l : lines) EXPECT_NE(csv.body.find(l + "\r\n"), std::string::npos) << l;
    // The header, 2 days of 4 + 24 + 5 + 2 + 2 + 2 + 2 fixed lines, and each
    // day's engines, pages and referrers.
    EXPECT_EQ(webtest::countOf(csv.body, "\r\n"), 1 + 2 * 41 + (1 + 3 + 2) + (1 + 2 + 1));

    // A range that is none, or too long, is refused.
    std::string base = "/stat/" + std::to_string(id) + "/days.csv";
    EXPECT_EQ(webtest::httpRequest(instance_.ratingPort(), base + "?from=2026-13-01&to=2026-12-31")
                  .status,
              400);
    // Both dates are valid here, but they span three full years, 1096 days.
    EXPECT_EQ(webtest::httpRequest(instance_.ratingPort(), base + "?from=2024-01-01&to=2026-12-31")
                  .status,
              400);
    // Two valid dates in the wrong order must be refused too, not swapped or answered with an
    // empty table.
    EXPECT_EQ(webtest::httpRequest(instance_.ratingPort(), base + "?from=2026-12-31&to=2026-12-01")
                  .status,
              400);

    // The JSON export: well formed, the same figures.
    q.replace(q.find(".csv"), 4, ".json");
    webtest::HttpResponse json = webtest::httpRequest(instance_.ratingPort(), q);
    ASSERT_EQ(json.status, 200) << json.body;
    EXPECT_EQ(json.header("content-type"), "application/json");
    std::string file = instanceDir_.file("days.json");
    // Python reads the answer from a file, which spares quoting it on the command line. It must be
    // closed before the script runs, or the end of the text could still be in the buffer.
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(json.body.data(), 1, json.body.size(), f);
    fclose(f);
    // json.load() fails on malformed text, and unpacking into y and t fails unless there are
    // exactly two days, the older one first. A failed assert makes Python exit with an error,
    // which succeeded() reports. The hour is passed as second argument because it depends on when
    // the test runs.
    auto check = webtest::runCommand(
        {"python3", "-c",
         "import json,sys\n"
         "d=json.load(open(sys.argv[1]))\n"
         "y,t=d['days']\n"
         "assert (y['hits'],y['hosts'],y['pages'],y['visitors'])==(6,1,3,2),y\n"
         "assert y['hours'][12]==6 and sum(y['hours'])==6\n"
         "assert y['screens']=={'<768':2,'768-1279':0,'1280-1919':0,'>=1920':3,'unknown':1}\n"
         "assert y['script']=={'on':5,'off':1} and y['engines']=={'Google':3}\n"
         "assert (y['visitors_new'],y['visitors_returning'],y['direct'],y['internal'])==(2,0,1,0)\n"
         "assert [(p['name'],p['count'],p['error']) for p in "
         "y['top_pages']]==[('/a',4,0),('/b',1,0),('/c',1,0)]\n"
         "assert [(p['name'],p['count']) for p in "
         "y['top_referrers']]==[('google.com',3),('other.example',2)]\n"
         "assert (t['hits'],t['visitors'],t['visitors_new'],t['visitors_returning'])==(4,3,2,1)\n"
         "assert t['hours'][int(sys.argv[2])]==4 and t['internal']==2 and "
         "t['engines']=={'Yandex':1}\n"
         "assert [(p['name'],p['count']) for p in t['top_pages']]==[('/a',3),('/d?x=1',1)]\n",
         file, std::to_string(hour)},
        30);
    EXPECT_TRUE(webtest::succeeded(check)) << check.output;

    // The operator's export prints the same CSV.
    std::vector<std::string> env = queueEnvironment(config(), home_);
    // Runs without the web server, from the same environment as the counting runs, and names the
    // same site and days as the web request.
    auto cli = webtest::runCommand(
        {webtest::binDir() + "/rating-stats", "export", "--site", std::to_string(id), "--from",
         dayText(yesterday), "--to", dayText(today)},
        30, env);
    ASSERT_TRUE(webtest::succeeded(cli)) << cli.output;
    // Compared whole, so the order of the lines and their ends must agree as well, not just the
    // figures.
    EXPECT_EQ(cli.output, csv.body);
}

}  // namespace
}  // namespace gr::countertest
