// The counter through real nginx (and lighttpd) with TLS: real counter
// workers on private queue keys, curl as the browser, hitq drain as the reader. A page view
// gives exactly one hit with every field as expected; robots, HEAD,
// prefetch, POST, no agent and bad ids give the image and no hit; the
// button shows the shared counters; an idle worker hands its hit over
// within about a second; a stopped worker hands over its batch; a full
// queue still answers images.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "counter/images.h"
#include "hits/site_counters.h"
#include "tests/counter/counter_instance.h"
#include "tests/support/hits_test.h"
#include "tests/web/web_harness.h"

namespace gr::countertest {
namespace {

// The cases below expect this agent as browser 5 and system 3 in the hit line, so another agent
// text here can mean other expected fields there.
const char* const kFirefox =
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";
// The length is passed because GIF data can hold zero bytes, and a string built from the pointer
// alone would end at the first one.
const std::string kPixel(reinterpret_cast<const char*>(kPixelGif), sizeof kPixelGif);

// Each test starts the counter itself, because some change the queue's limits first, one wants
// lighttpd and one needs no server at all. Requests go in through fetch(), and the hits come out
// through take(), which reads the same queue configuration the workers were given.
class CounterWeb : public testing::HitsTest {
  protected:
    void SetUp() override {
        HitsTest::SetUp();
        // The home is statDir without its last five characters, so /tmp/x/stat gives /tmp/x. A
        // last part of another length would need another number here.
        home_ = config().statDir.substr(0, config().statDir.size() - 5);
        // Some tests read counter.log from this directory. The result is not checked, so a
        // directory that already exists does not matter.
        mkdir((home_ + "/logs").c_str(), 0755);
        // A ring of 64 KiB: room for every batch these tests make.
        config().queueBytes = 56 + 65536;
        // Every change to config() here is followed by apply(), and both must come before
        // startCounter(), which hands the configuration to the workers.
        apply();
    }
    // The workers stop before the base fixture takes down the queue they use. PlainCgi never
    // starts the instance and two tests stop it themselves, so stop() is called here in those
    // states too.
    void TearDown() override {
        instance_.stop();
        HitsTest::TearDown();
    }
    // Call it after the last change to config(), since the options take the configuration as it
    // stands now. A failed assertion leaves only this helper; the test body goes on.
    void startCounter(int workers = 2, bool lighttpd = false) {
        CounterOptions o;
        o.home = home_;
        o.hits = config();
        o.workers = workers;
        o.lighttpd = lighttpd;
        // start() answers with an empty string on success and with the reason otherwise, which the
        // failed comparison then prints.
        ASSERT_EQ(instance_.start(o, instanceDir_.path()), "");
    }
    // Reads up to max hit lines and gives up when no more come within the idle time. To prove that
    // nothing else was counted, a test asks for more lines than it expects; a larger idle only
    // makes that proof slower.
    std::vector<std::string> take(int max, int idle) { return drain(config(), home_, max, idle); }

    std::string home_;
    // Declared before instance_ because members are destroyed in reverse order: the directory must
    // outlast the instance that runs in it.
    gr::testing::ScratchDir instanceDir_;
    CounterInstance instance_;
};

// Checks the image answer every request gets.
void expectImage(const Fetched& f, const std::string& body = kPixel) {
    EXPECT_EQ(f.status, 200) << f.error << f.headers;
    EXPECT_EQ(f.header("content-type"), "image/gif");
    // A cached image would be shown again without a request, and that view would never reach the
    // counter. So these headers are compared whole, not just looked for.
    EXPECT_EQ(f.header("cache-control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(f.header("expires"), "Thu, 01 Jan 1970 00:00:00 GMT");
    // The pixel is the default; button requests pass the GIF they expect instead.
    EXPECT_EQ(f.body, body);
}

// One request and the hit it must leave. The expected list skips the site id and the time, which
// the test checks on their own.
struct ViewCase {
    const char* name;
    // Must differ from case to case: hit lines may arrive in any order and are matched to their
    // case by this id alone.
    int id;
    std::string path;  // after /c/<id>
    std::vector<std::string> curl;
    // Such a case is left out where the instance has no IPv6, and the number of expected hits
    // drops with it.
    bool ipv6;
    // Expected fields of the hit line: ip, ip_aux, visitor, url, referer,
    // browser, os, resolution, depth, java, javascript, cookie.
    std::vector<std::string> expected;
    // False both when the browser already has a numbered cookie and when it asks not to be
    // tracked.
    bool setsCookie;
};

TEST_F(CounterWeb, APageViewGivesOneHitWithItsFields) {
    startCounter();
    const std::string snippet =
        "?u=https%3A%2F%2Fmember.example%2Fnews%2F%3Fp%3D2&r=https%3A%2F%2Fsearch.example%2Fq&s="
        "1920x1080&d=24&j=1";
    // The rows pin down rules that are easy to break. DNT and GPC still give a hit, but no cookie.
    // A forwarded address goes into ip_aux and never replaces ip; of a list only the first entry
    // is kept, and one that is not IPv4 leaves 0. An IPv6 visitor is recorded as 240.0.0.0. A "*"
    // as visitor stands for the number handed out during the test.
    const std::vector<ViewCase> cases = {
        {"plain, the Referer origin only",
         101,
         ".gif",
         {"-A", kFirefox, "-H", "Referer: https://member.example/"},
         false,
         {"127.0.0.1", "0", "0", "https://member.example/", "-", "5", "3", "0", "0", "0", "0", "0"},
         true},
        {"the snippet's parameters",
         102,
         ".gif" + snippet,
         {"-A", kFirefox, "-H", "Referer: https://member.example/"},
         false,
         {"127.0.0.1", "0", "0", "https://member.example/news/?p=2", "https://search.example/q",
          "5", "3", "14", "7", "0", "1", "0"},
         true},
        {"with the cookie",
         103,
         ".gif" + snippet,
         {"-A", kFirefox, "-H", "Cookie: other=1; visitor=4242"},
         false,
         {"127.0.0.1", "0", "4242", "https://member.example/news/?p=2", "https://search.example/q",
          "5", "3", "14", "7", "0", "1", "1"},
         false},
        {"the cookie without a number came back: the number now, in the hit and the cookie",
         109,
         ".gif" + snippet,
         {"-A", kFirefox, "-H", "Cookie: visitor=new"},
         false,
         {"127.0.0.1", "0", "*", "https://member.example/news/?p=2", "https://search.example/q",
          "5", "3", "14", "7", "0", "1", "1"},
         true},
        {"DNT",
         104,
         ".gif",
         {"-A", kFirefox, "-H", "DNT: 1"},
         false,
         {"127.0.0.1", "0", "0", "-", "-", "5", "3", "0", "0", "0", "0", "0"},
         false},
        {"GPC",
         105,
         ".gif",
         {"-A", kFirefox, "-H", "Sec-GPC: 1"},
         false,
         {"127.0.0.1", "0", "0", "-", "-", "5", "3", "0", "0", "0", "0", "0"},
         false},
        {"a forged X-Forwarded-For",
         106,
         ".gif",
         {"-A", kFirefox, "-H", "X-Forwarded-For: 203.0.113.9, 10.0.0.1"},
         false,
         {"127.0.0.1", "203.0.113.9", "0", "-", "-", "5", "3", "0", "0", "0", "0", "0"},
         true},
        {"an X-Forwarded-For that is no IPv4 address",
         107,
         ".gif",
         {"-A", kFirefox, "-H", "X-Forwarded-For: 2001:db8::1"},
         false,
         {"127.0.0.1", "0", "0", "-", "-", "5", "3", "0", "0", "0", "0", "0"},
         true},
        {"IPv6 over ::1",
         108,
         ".gif",
         {"-A", kFirefox},
         true,
         {"240.0.0.0", "0", "0", "-", "-", "5", "3", "0", "0", "0", "0", "0"},
         true},
    };
    // Taken before the first request, as after is taken once the last line is read, so the time in
    // each hit must lie between the two, ends included.
    time_t before = time(nullptr);
    // Holds only the cases really sent, so its size is the number of hits to wait for. The
    // pointers lead into cases, which must not change meanwhile.
    std::map<int, const ViewCase*> byId;
    std::map<int, std::string> minted;  // the numbers handed out, by case
    for (const ViewCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ipv6 && !instance_.ipv6()) continue;
        byId[c.id] = &c;
        std::string base = c.ipv6 ? instance_.base6() : instance_.base();
        Fetched f = fetch(base + "/c/" + std::to_string(c.id) + c.path, c.curl);
        expectImage(f);
        std::string cookie = f.header("set-cookie");
        EXPECT_EQ(!cookie.empty(), c.setsCookie) << cookie;
        if (!cookie.empty()) {
            // The image is loaded from other sites' pages, and browsers send a cookie along there
            // only if it is SameSite=None, which in turn requires Secure.
            EXPECT_NE(cookie.find("; SameSite=None; Secure; Partitioned"), std::string::npos)
                << cookie;
            ASSERT_EQ(cookie.rfind("visitor=", 0), 0u) << cookie;
            // 8 is the length of "visitor=", which the check above has made certain. In
            // "visitor=new; SameSite=None" the semicolon is at 11, so three characters are taken:
            // "new".
            std::string value = cookie.substr(8, cookie.find(';') - 8);
            // A first view's cookie has no number; only a returned one gets one.
            bool returned = c.expected[2] == "*";
            if (returned) {
                EXPECT_GT(std::stoul(value), 0u) << value;
                // Kept to compare with the hit line later: the cookie and the hit must carry the
                // same number.
                minted[c.id] = value;
            } else {
                EXPECT_EQ(value, "new") << cookie;
            }
        }
    }
    std::vector<std::string> lines = take(static_cast<int>(byId.size()), 10);
    time_t after = time(nullptr);
    ASSERT_EQ(lines.size(), byId.size());
    std::map<int, int> seen;
    for (const std::string& line : lines) {
        std::vector<std::string> f = fields(line);
        // The indexes up to 13 below rely on this count.
        ASSERT_EQ(f.size(), 14u) << line;
        int id = std::stoi(f[0]);
        // Must come before byId[id], which would add a null pointer for an unknown id, and that
        // pointer would then be followed.
        ASSERT_TRUE(byId.count(id)) << line;
        seen[id]++;
        const ViewCase& c = *byId[id];
        SCOPED_TRACE(c.name);
        // Fields 0 and 4, the site id and the time, are left out to match the layout of
        // ViewCase::expected.
        std::vector<std::string> got = {f[1], f[2], f[3],  f[5],  f[6],  f[7],
                                        f[8], f[9], f[10], f[11], f[12], f[13]};
        std::vector<std::string> want = c.expected;
        if (want[2] == "*") want[2] = minted[id];
        EXPECT_EQ(got, want) << line;
        long t = std::stol(f[4]);
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
    }
    // There are as many lines as cases and each id is known, so if no id comes twice, none is
    // missing either.
    for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
}

// A missing hit cannot be observed directly. So the test sends everything that must not count,
// then one view that does, and expects the reader to see that view alone.
TEST_F(CounterWeb, RobotsPrefetchOtherMethodsAndBadIdsGiveTheImageAndNoHit) {
    startCounter();
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> curl;
        // Defaults to false, so that only the HEAD row has to name it.
        bool head = false;
    };
    // Ids group the reasons: 201 robots, 202 HEAD, 203 prefetch, 204 POST, 205 no agent. Some
    // robots carry a complete Chrome agent, so a known browser name must not be enough to count.
    // "User-Agent:" with nothing after it makes curl leave the header out. The last rows show that
    // an id in range does not help when the rest of the path is wrong, as in 12.gif/more.
    const std::vector<Case> cases = {
        {"Googlebot",
         "/c/201.gif",
         {"-A", "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)"}},
        {"Googlebot smartphone",
         "/c/201.gif",
         {"-A",
          "Mozilla/5.0 (Linux; Android 6.0.1; Nexus 5X Build/MMB29P) AppleWebKit/537.36 (KHTML, "
          "like Gecko) "
          "Chrome/120.0.6099.71 Mobile Safari/537.36 (compatible; Googlebot/2.1; "
          "+http://www.google.com/bot.html)"}},
        {"bingbot",
         "/c/201.gif",
         {"-A", "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)"}},
        {"YandexBot",
         "/c/201.gif",
         {"-A", "Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots)"}},
        {"GPTBot",
         "/c/201.gif",
         {"-A",
          "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1.2; "
          "+https://openai.com/gptbot)"}},
        {"HeadlessChrome",
         "/c/201.gif",
         {"-A",
          "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
          "HeadlessChrome/120.0.0.0 "
          "Safari/537.36"}},
        {"UptimeRobot",
         "/c/201.gif",
         {"-A", "Mozilla/5.0+(compatible; UptimeRobot/2.0; http://www.uptimerobot.com/)"}},
        {"the old word list", "/c/201.gif", {"-A", "Teleport Pro/1.29"}},
        {"HEAD", "/c/202.gif", {"-A", kFirefox, "-I"}, true},
        {"prefetch", "/c/203.gif", {"-A", kFirefox, "-H", "Sec-Purpose: prefetch"}},
        {"prerender", "/c/203.gif", {"-A", kFirefox, "-H", "Sec-Purpose: prefetch;prerender"}},
        {"old prefetch", "/c/203.gif", {"-A", kFirefox, "-H", "Purpose: prefetch"}},
        {"POST", "/c/204.gif", {"-A", kFirefox, "-X", "POST", "-d", "x=1"}},
        {"no agent", "/c/205.gif", {"-H", "User-Agent:"}},
        {"no id", "/c/.gif", {"-A", kFirefox}},
        {"id 0", "/c/0.gif", {"-A", kFirefox}},
        {"id 700000", "/c/700000.gif", {"-A", kFirefox}},
        {"garbage id", "/c/12ab.gif", {"-A", kFirefox}},
        {"garbage after", "/c/12.gif/more", {"-A", kFirefox}},
        {"no image", "/c/12", {"-A", kFirefox}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fetched f = fetch(instance_.base() + c.path, c.curl);
        // An answer to HEAD has no body, so expectImage() does not fit; the length still has to be
        // that of the pixel, 43 bytes.
        if (c.head) {
            EXPECT_EQ(f.status, 200) << f.error;
            EXPECT_EQ(f.header("content-type"), "image/gif");
            EXPECT_EQ(f.header("content-length"), "43");
        } else {
            expectImage(f);
        }
        // A request that is not counted must not be given a cookie either.
        EXPECT_EQ(f.header("set-cookie"), "");
    }
    // A bad id on the button path still gets a button, showing zeros.
    const unsigned char* zero = nullptr;
    // Null instead of a site's counters draws the button with zeros; the size is returned and the
    // data pointer set through the second argument.
    int size = buttonGif(nullptr, &zero);
    expectImage(fetch(instance_.base() + "/c/0/button.gif", {"-A", kFirefox}),
                std::string(reinterpret_cast<const char*>(zero), static_cast<size_t>(size)));
    // The one view that counts comes last; anything counted before it would
    // reach the reader with it or within the idle time after it.
    expectImage(fetch(instance_.base() + "/c/299.gif", {"-A", kFirefox}));
    // Room for five lines, so that a request counted by mistake shows up as an extra line.
    std::vector<std::string> lines = take(5, 3);
    ASSERT_EQ(lines.size(), 1u) << (lines.empty()
                                        ? ""
                                        : lines[0] + "\n" + (lines.size() > 1 ? lines[1] : ""));
    EXPECT_EQ(fields(lines[0])[0], "299");
}

TEST_F(CounterWeb, TheButtonShowsTheSharedCountersAndCounts) {
    startCounter(1);
    // The workers created the counters segment; the test writes into it.
    ASSERT_EQ(attachHits(), 1);
    // The pointer leads into the shared segment, so what is written through it is what the worker
    // reads when it draws the button.
    SiteHits* counted = getHits(555);
    ASSERT_NE(counted, nullptr);
    *counted = SiteHits{1234567, 890, 12};
    const unsigned char* data = nullptr;
    int size = buttonGif(counted, &data);
    // Copied at once, because data is set anew by the next buttonGif() call.
    std::string expected(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    size = buttonGif(nullptr, &data);
    std::string zeros(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    // If both images were alike, the two button requests below would prove nothing about the
    // counters.
    ASSERT_NE(expected, zeros);

    expectImage(fetch(instance_.base() + "/c/555/button.gif?j=1", {"-A", kFirefox}), expected);
    // A site never counted reads -1 and shows 0.
    ASSERT_EQ(getHits(556)->totalHits, -1);
    expectImage(fetch(instance_.base() + "/c/556/button.gif", {"-A", kFirefox}), zeros);
    freeHits();

    std::vector<std::string> lines = take(2, 10);
    ASSERT_EQ(lines.size(), 2u);
    std::map<std::string, std::string> js;
    // Keyed by site id because the order of the lines is not what is tested. Field 12 is
    // javascript: only the request for 555 sent j=1.
    for (const std::string& l : lines) js[fields(l)[0]] = fields(l)[12];
    EXPECT_EQ(js["555"], "1");
    EXPECT_EQ(js["556"], "0");
}

TEST_F(CounterWeb, AnIdleWorkersHitReachesTheReaderWithinASecond) {
    startCounter(2);
    expectImage(fetch(instance_.base() + "/c/301.gif", {"-A", kFirefox}));
    // Started once the image has arrived, so only the hand-over and the reading are measured, on a
    // clock that changes of the system time do not move.
    double start = webtest::monotonicSeconds();
    // The long idle time lets a late hit still arrive, so that slowness fails on the bound below
    // with a figure and not as a missing line.
    std::vector<std::string> lines = take(1, 20);
    double waited = webtest::monotonicSeconds() - start;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(fields(lines[0])[0], "301");
    // About a second; the bound is generous for a loaded 2-core machine.
    EXPECT_LT(waited, 5.0);
    std::printf("idle hand-over: the hit reached the reader after %.2f s\n", waited);
}

// With a single worker the three hits sit in one batch, and there is one exit status to check.
TEST_F(CounterWeb, AStoppedWorkerHandsItsBatchOver) {
    startCounter(1);
    for (int i = 0; i < 3; i++)
        expectImage(fetch(instance_.base() + "/c/401.gif", {"-A", kFirefox}));
    // At once, well before the second is up.
    std::vector<int> statuses = instance_.stop();
    ASSERT_EQ(statuses.size(), 1u);
    // The worker must end by itself with status 0; one killed by the signal would not have had the
    // chance to pass its batch on.
    EXPECT_TRUE(WIFEXITED(statuses[0]) && WEXITSTATUS(statuses[0]) == 0) << statuses[0];
    // No worker is left by now, so these hits can only come from what was put into the queue
    // before the exit.
    EXPECT_EQ(take(3, 5).size(), 3u);
    EXPECT_NE(gr::testing::slurp(home_ + "/logs/counter.log").find("stopping on signal 15"),
              std::string::npos);
}

TEST_F(CounterWeb, AFullQueueStillAnswersImages) {
    // A ring smaller than one batch and queue files full at 16 bytes: after
    // a few hand-overs every put is refused.
    config().queueBytes = 56 + 256;
    // Replaces the roomy queue from SetUp(); apply() has to run again, and before the start.
    config().fileLimit = 16;
    apply();
    startCounter(1);
    // The 110 letters make the decoded address 133 characters long. Three of them are 399, already
    // more than the 256-byte ring, so a batch cannot fit there.
    std::string longUrl = "?j=1&u=https%3A%2F%2Fmember.example%2F" + std::string(110, 'x');
    // Three hand-overs fill the three files; the later ones are refused.
    for (int round = 0; round < 6; round++) {
        for (int i = 0; i < 3; i++)
            expectImage(fetch(instance_.base() + "/c/501.gif" + longUrl, {"-A", kFirefox}));
        usleep(1300 * 1000);  // each round is handed over on its own
    }
    // Refused more than once within the minute, reported once.
    std::string log = gr::testing::slurp(home_ + "/logs/counter.log");
    // Of the six rounds three are refused, yet the log may hold only one line for them so far.
    EXPECT_EQ(webtest::countOf(log, "hits dropped"), 1) << log;
    // The rest is reported when the worker stops.
    instance_.stop();
    // Read again because the closing report is written during stop(); together with the earlier
    // line that makes two.
    log = gr::testing::slurp(home_ + "/logs/counter.log");
    EXPECT_EQ(webtest::countOf(log, "hits dropped"), 2) << log;
}

TEST_F(CounterWeb, LighttpdServesTheCounterOverTlsToo) {
    // lighttpd starts the catalogue's workers too, and goes down when they
    // cannot start: they get a tiny catalogue.
    ASSERT_EQ(webtest::writeSampleHome(home_, 10, 4), "");
    startCounter(2, true);
    Fetched f =
        fetch(instance_.base() + "/c/601.gif?u=https%3A%2F%2Fmember.example%2F&s=1366x768&d=24&j=1",
              {"-A", kFirefox, "-H", "X-Forwarded-For: 198.51.100.1"});
    expectImage(f);
    EXPECT_NE(f.header("set-cookie").find("; SameSite=None; Secure; Partitioned"),
              std::string::npos);
    expectImage(
        fetch(instance_.base() + "/c/602.gif", {"-A", "Mozilla/5.0 (compatible; Googlebot/2.1)"}));
    EXPECT_EQ(fetch(instance_.base() + "/c/603.gif", {"-A", kFirefox, "-I"}).status, 200);
    expectImage(
        fetch(instance_.base() + "/c/603.gif", {"-A", kFirefox, "-H", "Sec-Purpose: prefetch"}));
    // Four requests were sent and only the first may count. Asking for three lines leaves room for
    // a wrong one to show.
    std::vector<std::string> lines = take(3, 3);
    ASSERT_EQ(lines.size(), 1u);
    std::vector<std::string> hit = fields(lines[0]);
    std::vector<std::string> expected = {"601", "127.0.0.1", "198.51.100.1", "0"};
    // Site, address, forwarded address and visitor; the last is 0 because the request carried no
    // cookie.
    EXPECT_EQ(std::vector<std::string>(hit.begin(), hit.begin() + 4), expected) << lines[0];
    EXPECT_EQ(hit[5], "https://member.example/");
    EXPECT_EQ(hit[9], "9");  // 1366x768
    EXPECT_EQ(hit[12], "1");
}

// Without a web server the program takes the request from CGI variables, answers on standard
// output and ends. Its hit must be in the queue by then, as no later request or idle moment will
// hand it over.
TEST_F(CounterWeb, PlainCgiAnswersOneRequestAndHandsItsHitOver) {
    // The queue settings come first, so that the program writes to the queue take() reads; the
    // variables of the request are added to them.
    std::vector<std::string> env = queueEnvironment(config(), home_);
    env.insert(env.end(), {"REQUEST_URI=/c/701.gif?j=1&s=1280x720", "REQUEST_METHOD=GET",
                           "REMOTE_ADDR=192.0.2.4", std::string("HTTP_USER_AGENT=") + kFirefox,
                           "HTTP_COOKIE=visitor=9"});
    webtest::CommandResult cgi = webtest::runCommand({webtest::binDir() + "/counter"}, 30, env);
    ASSERT_TRUE(webtest::succeeded(cgi)) << cgi.output;
    std::string head = "Status: 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 43\r\n";
    // Only the beginning is compared, because further headers may follow before the body.
    EXPECT_EQ(cgi.output.compare(0, head.size(), head), 0) << cgi.output;
    EXPECT_EQ(cgi.output.substr(cgi.output.size() - kPixel.size()), kPixel);
    std::vector<std::string> lines = take(1, 5);
    ASSERT_EQ(lines.size(), 1u);
    std::vector<std::string> hit = fields(lines[0]);
    std::vector<std::string> expected = {"701", "192.0.2.4", "0", "9"};
    EXPECT_EQ(std::vector<std::string>(hit.begin(), hit.begin() + 4), expected) << lines[0];
    EXPECT_EQ(hit[9], "6");  // 1280x720
}

TEST(CounterDeploy, SystemdUnitVerifies) {
    if (access("/usr/bin/systemd-analyze", X_OK) != 0 && access("/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    gr::testing::ScratchDir scratch;
    // A copy is used because the test damages it later. The name keeps its .service ending, from
    // which systemd tells the type of a unit.
    const std::string unit = scratch.file("counter.service");
    std::string text = gr::testing::slurp(webtest::sourceDir() + "/deploy/systemd/counter.service");
    ASSERT_FALSE(text.empty());
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // systemd-analyze reads it.
    std::ofstream(unit) << text;
    // A clean unit gives no output at all; a damaged one names its fault.
    webtest::CommandResult good = webtest::runCommand({"systemd-analyze", "verify", unit}, 60);
    EXPECT_TRUE(webtest::succeeded(good)) << good.output;
    EXPECT_EQ(good.output, "");
    // The counter-check: if a wrong KillMode went unnoticed, the empty output above would mean
    // nothing. The bad run is judged by its text and not by its exit status.
    std::ofstream(unit, std::ios::app) << "[Service]\nKillMode=sometimes\n";
    webtest::CommandResult bad = webtest::runCommand({"systemd-analyze", "verify", unit}, 60);
    EXPECT_NE(bad.output.find("sometimes"), std::string::npos) << bad.output;
}

}  // namespace
}  // namespace gr::countertest
