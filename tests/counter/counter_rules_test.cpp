// The counter's decisions without a web server: which agents are crawlers,
// which requests are hits, what each field of the hit becomes, the code
// tables, the address folding, and the visitor numbers of the queue.
#include <gd.h>
#include <gdfontt.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "counter/agent_rules.h"
#include "counter/builtin_agents.h"
#include "counter/codes.h"
#include "counter/counter_request.h"
#include "counter/images.h"
#include "counter/visitor_partition.h"
#include "hits/queue.h"
#include "hits/queue_files.h"
#include "hits/ring.h"
#include "tests/support/hits_test.h"

namespace gr {
namespace {

// Checks the counter's decisions by calling its functions directly. Agent tests share one set of
// rules, loaded into the process by the fixture, and compare classifyAgent with the slower
// agentFamilies. Request tests describe a request as a RequestCase, which prepare turns into
// environment variables and a CounterRequest; evaluateRequest then fills a CounterAnswer with the
// verdict, the image and the hit. Environment and rules outlive a single case, so prepare clears
// the variables and a test that changes the rules must load them again. The later tests compare
// the GIFs pixel by pixel and take visitor numbers from a real queue.
const char* const kChrome =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

class AgentRules : public ::testing::Test {
  protected:
    // Rules live in the process, not in the fixture object, so they are cleared before loading.
    // The order of the two loads matters because the earlier rule wins: the built-in rules go
    // ahead of uap-core's.
    static void SetUpTestSuite() {
        clearAgentRules();
        ASSERT_EQ(addAgentRules(kBuiltinAgentRules, "built-in"), 1);
        ASSERT_EQ(addAgentRulesFile("/usr/share/uap-core/regexes.yaml"), 1);
    }
};

struct AgentCase {
    const char* agent;
    bool robot;
    const char* browser;  // family name of the browser code
    // A null here or in `browser` leaves that comparison out. Most crawler cases use it, since for
    // them only the robot verdict matters.
    const char* os;
};

TEST_F(AgentRules, TodaysAgentsGetTheirFamiliesAndCrawlersAreKnown) {
    const AgentCase cases[] = {
        {kChrome, false, "Chrome", "Windows"},
        {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", false, "Firefox",
         "Linux"},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
         "Version/17.1 Safari/605.1.15",
         false, "Safari", "Mac OS X"},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
         "Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
         false, "Mobile Safari", "iOS"},
        {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0.6099.43 Mobile Safari/537.36",
         false, "Chrome Mobile", "Android"},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.61",
         false, "Edge", "Windows"},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/118.0.0.0 YaBrowser/23.11.0.0 Safari/537.36",
         false, "Yandex Browser", "Windows"},
        // Crawlers of today, in the old and the new rules.
        {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", true, "Other",
         nullptr},
        {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; Googlebot/2.1; "
         "+http://www.google.com/bot.html) Chrome/120.0.6099.71 Safari/537.36",
         true, nullptr, nullptr},
        {"Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)", true, nullptr,
         nullptr},
        {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1.2; "
         "+https://openai.com/gptbot)",
         true, nullptr, nullptr},
        {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; ClaudeBot/1.0; "
         "+claudebot@anthropic.com)",
         true, nullptr, nullptr},
        {"Mozilla/5.0 (Linux; Android 5.0) AppleWebKit/537.36 (KHTML, like Gecko) Mobile "
         "Safari/537.36 "
         "(compatible; Bytespider; spider-feedback@bytedance.com)",
         true, nullptr, nullptr},
        {"Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)", true, nullptr,
         nullptr},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "HeadlessChrome/120.0.6099.109 Safari/537.36",
         true, nullptr, nullptr},
        {"Mozilla/5.0+(compatible; UptimeRobot/2.0; http://www.uptimerobot.com/)", true, nullptr,
         nullptr},
        {"Pingdom.com_bot_version_1.4_(http://www.pingdom.com/)", true, nullptr, nullptr},
        {"Mozilla/5.0 (Linux; Android 11; moto g power (2022)) AppleWebKit/537.36 (KHTML, like "
         "Gecko) "
         "Chrome/119.0.0.0 Mobile Safari/537.36 Chrome-Lighthouse",
         true, nullptr, nullptr},
        {"facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)", true, nullptr,
         nullptr},
        {"python-requests/2.31.0", true, nullptr, nullptr},
        {"curl/8.4.0", true, nullptr, nullptr},
    };
    // Each agent is classified twice in a row: the first answer is held against the table, the
    // second against the first.
    for (const AgentCase& c : cases) {
        SCOPED_TRACE(c.agent);
        AgentInfo info = classifyAgent(c.agent);
        EXPECT_EQ(info.robot, c.robot);
        if (c.browser) {
            EXPECT_STREQ(browserName(info.browser), c.browser);
        }
        if (c.os) {
            EXPECT_STREQ(osName(info.os), c.os);
        }
        // The cache answers the same as the rules.
        AgentInfo again = classifyAgent(c.agent);
        EXPECT_EQ(again.robot, info.robot);
        EXPECT_EQ(again.browser, info.browser);
        EXPECT_EQ(again.os, info.os);
    }
}

// The cached verdict skips most device patterns; it must equal the verdict
// of trying every pattern in order, on the agents of uap-core's own tests.
TEST_F(AgentRules, CrawlerVerdictEqualsTryingEveryPattern) {
    int agents = 0, crawlers = 0;
    for (const char* file :
         {"/usr/share/uap-core/tests/test_device.yaml", "/usr/share/uap-core/tests/test_ua.yaml"}) {
        YAML::Node cases = YAML::LoadFile(file)["test_cases"];
        ASSERT_TRUE(cases.IsSequence()) << file;
        // Every seventh case: some 2,500 agents in about a second.
        for (size_t i = 0; i < cases.size(); i += 7) {
            // A case without an agent string gives "" here instead of throwing, and is then
            // skipped.
            std::string agent = cases[i]["user_agent_string"].as<std::string>("");
            if (agent.empty()) continue;
            AgentFamilies all = agentFamilies(agent);
            // Either family is enough to make a crawler: an agent whose browser is known but whose
            // device is "Spider" still counts as one.
            bool expected = all.browser == "Spider" || all.device == "Spider";
            EXPECT_EQ(classifyAgent(agent).robot, expected) << agent;
            agents++;
            crawlers += expected;
        }
    }
    // Without these floors the test would also pass if the files held hardly any cases or no
    // crawlers, for then the loop would compare next to nothing.
    EXPECT_GT(agents, 2000);
    EXPECT_GT(crawlers, 100);
}

TEST_F(AgentRules, EarlierRulesWinAndAnOperatorCanAddCrawlers) {
    const char* agent =
        "Mozilla/5.0 (Windows NT 10.0) Chrome/120.0.0.0 Safari/537.36 ShopWatcher/3";
    // This call has a purpose beyond its check: it puts the verdict "no robot" into the cache.
    // Only because of it can the same agent's later change to a robot show that loading rules
    // empties the cache.
    EXPECT_FALSE(classifyAgent(agent).robot);
    clearAgentRules();
    // The operator's rule must be loaded before the others. The agent also names Chrome, and with
    // the earlier rule winning, a ShopWatcher rule at the end would come too late.
    ASSERT_EQ(
        addAgentRules(
            "user_agent_parsers:\n  - regex: 'ShopWatcher'\n    family_replacement: 'Spider'\n",
            "operator"),
        1);
    ASSERT_EQ(addAgentRules(kBuiltinAgentRules, "built-in"), 1);
    ASSERT_EQ(addAgentRulesFile("/usr/share/uap-core/regexes.yaml"), 1);
    EXPECT_TRUE(classifyAgent(agent).robot);  // the cache was emptied by the load
    EXPECT_EQ(agentFamilies(agent).browser, "Spider");
    // Text that is not valid YAML and a file that does not exist are both answered with 0, where a
    // successful load gives 1.
    EXPECT_EQ(addAgentRules("[1, 2", "broken"), 0);
    EXPECT_EQ(addAgentRulesFile("/nonexistent/rules.yaml"), 0);
    // Puts the usual rules back. Otherwise the ShopWatcher rule would stay in force for the tests
    // that run after this one in the same process.
    SetUpTestSuite();
}

TEST(CounterCodes, ScreenAndDepthTables) {
    // Two codes are set apart in the screen and depth tables: 0 when nothing was sent, 1 when a
    // value came that the table does not hold. "garbage" and the well-formed but unlisted
    // "1234x567" both give 1.
    EXPECT_EQ(resolutionCode(""), 0);
    EXPECT_EQ(resolutionCode("1920x1080"), 14);
    EXPECT_EQ(resolutionCode("1234x567"), 1);
    EXPECT_EQ(resolutionCode("garbage"), 1);
    EXPECT_EQ(depthCode(""), 0);
    EXPECT_EQ(depthCode("24"), 7);
    EXPECT_EQ(depthCode("7"), 1);
    EXPECT_STREQ(resolutionName(resolutionCode("390x844")), "390x844");
    // Browsers differ from screens here: an unknown family gives 0, not 1.
    EXPECT_EQ(browserCode("NoSuchBrowser"), 0);
    EXPECT_EQ(osCode("Windows"), 1);
}

TEST(CounterAddresses, Ipv4AsIsIpv6FoldedIntoClassE) {
    struct {
        const char* remote;
        unsigned expected;
    } cases[] = {
        {"192.168.0.1", 0xC0A80001u},
        {"::ffff:10.1.2.3", 0x0A010203u},
        {"::1", 0xF0000000u},  // prefix 0
        // 2001:0db8:0001:0002::/64: 0x20010db8 ^ 0x00010002 = 0x20000dba,
        // top nibble 2 folded in: 0x20000db8, under 1111.
        {"2001:db8:1:2::5", 0xF0000DB8u},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", 0xF0000DB8u},  // same /64, same host
        {"not an address", 0},
        {nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote ? c.remote : "(null)");
        EXPECT_EQ(static_cast<unsigned>(hostAddress(c.remote)), c.expected);
    }
    // Neighbouring /64 networks must stay apart. The last group 3 instead of 2 gives 0x20010db8 ^
    // 0x00010003 = 0x20000dbb; with the top nibble 2 folded in, that ends as 0xF0000DB9 against
    // 0xF0000DB8.
    EXPECT_NE(hostAddress("2001:db8:1:3::1"), hostAddress("2001:db8:1:2::1"));
}

TEST(CounterAddresses, ForwardedForTakesOnlyAValidFirstIpv4) {
    EXPECT_EQ(static_cast<unsigned>(forwardedAddress("203.0.113.7, 10.0.0.1")), 0xCB007107u);
    EXPECT_EQ(static_cast<unsigned>(forwardedAddress(" 8.8.8.8 ")), 0x08080808u);
    // In the first of these a valid IPv4 address stands second, and the answer is still 0: there
    // is no search past a first entry that does not fit.
    for (const char* bad :
         {"2001:db8::1, 1.2.3.4", "1.2.3", "1.2.3.400", "unknown", "", "1.2.3.4.5"})
        EXPECT_EQ(forwardedAddress(bad), 0) << bad;
    EXPECT_EQ(forwardedAddress(nullptr), 0);
}

TEST(CounterCookie, OnlyTheCountersOwnNumber) {
    EXPECT_EQ(cookieVisitor("visitor=42"), 42u);
    // The largest number 32 bits can hold is still accepted; 4294967296, one more, is refused
    // below rather than wrapped to 0 or cut short.
    EXPECT_EQ(cookieVisitor("a=1; visitor=4294967295; b=2"), 4294967295u);
    // The name must match as a whole and begin a cookie of its own. "xvisitor=5" only ends in it,
    // and in "a=visitor=5" it is part of another cookie's value. 0 is refused because it stands
    // for no visitor.
    for (const char* bad : {"visitor=0", "visitor=4294967296", "visitor=12x",
                            "visitor=", "xvisitor=5", "visitors=5", "a=visitor=5", ""})
        EXPECT_EQ(cookieVisitor(bad), 0u) << bad;
    EXPECT_EQ(cookieVisitor(nullptr), 0u);
}

// A request as the web server would hand it; isRobot reads the same
// variables from the environment, so they are set there too.
struct RequestCase {
    const char* name;
    // Null in uri, method or agent leaves that variable unset, which differs from setting it to an
    // empty text.
    const char* uri;
    const char* method;
    const char* agent;
    const char* extra;  // "NAME=value" of one more variable, or null
    Verdict verdict;
    CounterImage image;
};

// Variables from the case before would otherwise leak into this one: a purpose header left behind
// would turn the next plain request into a prefetch. A new case that sets another variable needs
// its name in this list too.
CounterRequest prepare(const RequestCase& c) {
    for (const char* v :
         {"REQUEST_URI", "REQUEST_METHOD", "HTTP_USER_AGENT", "HTTP_PURPOSE", "HTTP_SEC_PURPOSE",
          "HTTP_DNT", "HTTP_SEC_GPC", "HTTP_COOKIE", "HTTP_REFERER", "HTTP_X_FORWARDED_FOR"})
        unsetenv(v);
    if (c.uri) setenv("REQUEST_URI", c.uri, 1);
    if (c.method) setenv("REQUEST_METHOD", c.method, 1);
    if (c.agent) setenv("HTTP_USER_AGENT", c.agent, 1);
    setenv("REMOTE_ADDR", "198.51.100.9", 1);
    // Unlike setenv, putenv does not copy: the environment points at the given string itself.
    // `extra` must therefore live until the next prepare removes the variable, which string
    // literals do.
    if (c.extra) putenv(const_cast<char*>(c.extra));
    return requestFromEnvironment();
}

TEST_F(AgentRules, WhichRequestsAreHits) {
    // The valid ids run from 1 to 699999, with 0 and 700000 as the refused neighbours. The image
    // follows the path's ending even when the id is bad, so /c/17x/button.gif is malformed and
    // still answered with a button. The old word list and the agent rules have verdicts of their
    // own, kRobot and kCrawler.
    const RequestCase cases[] = {
        {"plain", "/c/17.gif", "GET", kChrome, nullptr, Verdict::kHit, CounterImage::kPixel},
        {"button", "/c/699999/button.gif?j=1", "GET", kChrome, nullptr, Verdict::kHit,
         CounterImage::kButton},
        {"no id", "/c/.gif", "GET", kChrome, nullptr, Verdict::kMalformed, CounterImage::kPixel},
        {"id 0", "/c/0.gif", "GET", kChrome, nullptr, Verdict::kMalformed, CounterImage::kPixel},
        {"id too big", "/c/700000.gif", "GET", kChrome, nullptr, Verdict::kMalformed,
         CounterImage::kPixel},
        {"negative", "/c/-5.gif", "GET", kChrome, nullptr, Verdict::kMalformed,
         CounterImage::kPixel},
        {"garbage after", "/c/17.gifx", "GET", kChrome, nullptr, Verdict::kMalformed,
         CounterImage::kPixel},
        {"garbage button", "/c/17x/button.gif", "GET", kChrome, nullptr, Verdict::kMalformed,
         CounterImage::kButton},
        {"other path", "/d/17.gif", "GET", kChrome, nullptr, Verdict::kMalformed,
         CounterImage::kPixel},
        {"no path", nullptr, "GET", kChrome, nullptr, Verdict::kMalformed, CounterImage::kPixel},
        {"HEAD", "/c/17.gif", "HEAD", kChrome, nullptr, Verdict::kNotGet, CounterImage::kPixel},
        {"POST", "/c/17.gif", "POST", kChrome, nullptr, Verdict::kNotGet, CounterImage::kPixel},
        {"lower-case get", "/c/17.gif", "get", kChrome, nullptr, Verdict::kNotGet,
         CounterImage::kPixel},
        {"no agent", "/c/17.gif", "GET", nullptr, nullptr, Verdict::kNoAgent, CounterImage::kPixel},
        {"old word list", "/c/17.gif", "GET", "Mozilla/4.0 (compatible; MSIECrawler; Windows 98)",
         nullptr, Verdict::kRobot, CounterImage::kPixel},
        {"Googlebot", "/c/17.gif", "GET", "Mozilla/5.0 (compatible; Googlebot/2.1)", nullptr,
         Verdict::kCrawler, CounterImage::kPixel},
        {"prefetch", "/c/17.gif", "GET", kChrome, "HTTP_PURPOSE=prefetch", Verdict::kPrefetch,
         CounterImage::kPixel},
        {"prerender", "/c/17.gif", "GET", kChrome, "HTTP_SEC_PURPOSE=prefetch;prerender",
         Verdict::kPrefetch, CounterImage::kPixel},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        CounterRequest r = prepare(c);
        CounterAnswer a;
        // The time is handed in, not read from a clock, so the answers do not depend on when the
        // test runs.
        evaluateRequest(r, 1000, &a);
        EXPECT_EQ(a.verdict, c.verdict) << verdictName(a.verdict);
        EXPECT_EQ(a.image, c.image);
    }
}

TEST_F(AgentRules, TheHitsFieldsComeFromTheSnippetElseTheHeaders) {
    RequestCase c{
        "snippet",
        "/c/321.gif?u=https%3A%2F%2Fmember.example%2Fa%3Fb%3D1&r=https%3A%2F%2Fsearch.example%2F"
        "&s=1920x1080&d=24&j=1",
        "GET",
        kChrome,
        "HTTP_COOKIE=visitor=777",
        Verdict::kHit,
        CounterImage::kPixel};
    CounterRequest r = prepare(c);
    // The header names only the site while the snippet's `u` holds the full address. Giving both
    // shows that the snippet wins for the page's own address, and that the hit's referer comes
    // from `r`.
    r.referer = "https://member.example/";
    r.forwardedFor = "203.0.113.5";
    CounterAnswer a;
    evaluateRequest(r, 123456, &a);
    ASSERT_EQ(a.verdict, Verdict::kHit);
    EXPECT_EQ(a.hit.id, 321);
    EXPECT_EQ(static_cast<unsigned>(hostIp(a.hit.host)), 0xC6336409u);
    EXPECT_EQ(static_cast<unsigned>(hostIpAux(a.hit.host)), 0xCB007105u);
    EXPECT_EQ(a.hit.visitor, 777u);
    EXPECT_EQ(a.hit.hittime, 123456);
    EXPECT_STREQ(a.hit.url, "https://member.example/a?b=1");
    EXPECT_STREQ(a.hit.referer, "https://search.example/");
    EXPECT_STREQ(browserName(a.hit.browser), "Chrome");
    EXPECT_STREQ(osName(a.hit.os), "Windows");
    EXPECT_STREQ(resolutionName(a.hit.resolution), "1920x1080");
    EXPECT_STREQ(depthName(a.hit.depth), "24");
    EXPECT_EQ(a.hit.javascript, 1);
    EXPECT_EQ(a.hit.cookie, 1);
    EXPECT_FALSE(a.wantsCookie);

    // The noscript image: the Referer is all there is; no cookie yet.
    RequestCase bare{"bare",        "/c/321.gif",        "GET", kChrome, nullptr,
                     Verdict::kHit, CounterImage::kPixel};
    r = prepare(bare);
    r.referer = "https://member.example/";
    // The same answer object is filled again on purpose: the null referer and the zeros below also
    // show that nothing of the request before stays in it.
    evaluateRequest(r, 1, &a);
    EXPECT_STREQ(a.hit.url, "https://member.example/");
    EXPECT_EQ(a.hit.referer, nullptr);
    EXPECT_EQ(a.hit.javascript, 0);
    EXPECT_EQ(a.hit.resolution, 0);
    EXPECT_EQ(a.hit.visitor, 0u);
    EXPECT_EQ(a.hit.cookie, 0);
    // A cookie is wanted when the browser brought no number and did not object to one; the request
    // above brought 777 and so needed none.
    EXPECT_TRUE(a.wantsCookie);

    // Nobody asked not to be followed gets a cookie; DNT and GPC get none.
    for (const char* privacy : {"HTTP_DNT=1", "HTTP_SEC_GPC=1"}) {
        RequestCase p{"privacy",     "/c/321.gif",        "GET", kChrome, privacy,
                      Verdict::kHit, CounterImage::kPixel};
        r = prepare(p);
        evaluateRequest(r, 1, &a);
        // A privacy signal stops the cookie, not the counting: the view is still a hit, with
        // visitor 0.
        EXPECT_EQ(a.verdict, Verdict::kHit) << privacy;
        EXPECT_FALSE(a.wantsCookie) << privacy;
        EXPECT_EQ(a.hit.visitor, 0u);
    }
    // A long address is cut to what a hit carries.
    std::string longUrl = "/c/5.gif?j=1&u=https%3A%2F%2F" + std::string(300, 'a');
    RequestCase l{"long",        longUrl.c_str(),     "GET", kChrome, nullptr,
                  Verdict::kHit, CounterImage::kPixel};
    r = prepare(l);
    evaluateRequest(r, 1, &a);
    EXPECT_EQ(std::string(a.hit.url).size(), static_cast<size_t>(kHitMaxString));
}

// Requests built from random pieces of the counter's own syntax and random
// bytes: whatever comes, the answer's texts stay in their buffers and within
// what a hit carries, a hit always has a valid id, and the same request gets
// the same answer. Bounded: 20,000 requests from a fixed seed.
TEST_F(AgentRules, HostileRequestsKeepTheAnswerWithinItsBuffers) {
    // The same seed gives the same sequence, so a request that fails here comes again on the next
    // run.
    std::mt19937 rng(19);
    auto pick = [&](std::initializer_list<const char*> list) {
        // Each entry is equally likely, so a piece listed twice comes twice as often: "/c/" makes
        // up two fifths of the beginnings, which keeps enough paths valid.
        return std::string(list.begin()[rng() % list.size()]);
    };
    auto bytes = [&](int most) {
        std::string out(rng() % (most + 1), ' ');
        // Values run from 1 to 255. A zero byte would end the C strings these texts are passed as
        // and hide whatever follows it.
        for (char& c : out) c = static_cast<char>(1 + rng() % 255);
        return out;
    };
    int hits = 0;
    for (int i = 0; i < 20000; i++) {
        std::string uri =
            pick({"/c/", "/c/", "/c//", "/d/", ""}) + std::to_string(rng() % 800000 - 1000) +
            pick({".gif", "/button.gif", ".gifx", "", "/"}) + pick({"?", "", "?&", "#"});
        for (int k = rng() % 6; k > 0; k--)
            uri +=
                pick({"u=", "r=", "s=", "d=", "j=", "u", "&", "=", "%", "%4", "%00", "%41", "+"}) +
                bytes(40) + pick({"&", ""});
        std::string cookie = pick({"visitor=", "a=1; visitor=", "visitor", ""}) + bytes(12);
        std::string xff = pick({"203.0.113.", "::", ""}) + bytes(10);
        std::string referer = bytes(300);
        RequestCase c{"random",      uri.c_str(),         "GET", kChrome, nullptr,
                      Verdict::kHit, CounterImage::kPixel};
        CounterRequest r = prepare(c);
        // These three are set on the request itself, as RequestCase has room for only one extra
        // variable. The strings must outlive both evaluations, since the request holds only
        // pointers to them.
        r.cookie = cookie.c_str();
        r.forwardedFor = xff.c_str();
        r.referer = referer.c_str();
        CounterAnswer a, again;
        evaluateRequest(r, 5, &a);
        evaluateRequest(r, 5, &again);
        ASSERT_EQ(a.verdict, again.verdict) << uri;
        if (a.verdict != Verdict::kHit) continue;
        hits++;
        ASSERT_TRUE(a.id >= 1 && a.id < kMaxSites) << uri;
        for (const char* text : {a.hit.url, a.hit.referer}) {
            if (!text) continue;
            // The hit's texts are pointers into the answer's own buffers, not copies. A hit must
            // therefore not be used once its answer is gone or has been filled again.
            ASSERT_TRUE(text == a.url || text == a.referer) << uri;
            ASSERT_LE(strlen(text), static_cast<size_t>(kHitMaxString)) << uri;
        }
        // The hit must carry what cookieVisitor reads from the same random text, and its cookie
        // flag must be 1 exactly when that number is not 0.
        ASSERT_EQ(a.hit.visitor, cookieVisitor(cookie.c_str()));
        ASSERT_EQ(a.hit.cookie, a.hit.visitor != 0 ? 1 : 0);
        ASSERT_EQ(a.hit.resolution, again.hit.resolution);
    }
    EXPECT_GT(hits, 1000);  // the pieces make hits often enough to check them
}

// Reads pixel (x, y) of a GIF as 0xRRGGBB.
int pixelOf(gdImagePtr im, int x, int y) {
    // gdImageGetPixel gives a palette index in these images. Two pictures can hold the same colour
    // under different indexes, so they are compared by colour.
    int c = gdImageGetPixel(im, x, y);
    return gdImageRed(im, c) << 16 | gdImageGreen(im, c) << 8 | gdImageBlue(im, c);
}

TEST(CounterButton, ShowsTheCountsAndZeroForNotCountedYet) {
    // The order is total, visits, visitors, as the rows below show: 123456 is drawn as the total,
    // 789 as visits and 45 as visitors.
    SiteHits counts{123456, 789, 45};
    const unsigned char* data = nullptr;
    int size = buttonGif(&counts, &data);
    ASSERT_GT(size, 0);
    // Keeps a copy of the bytes, because the later calls set `data` again and this first picture
    // is still needed for the last comparison.
    std::string first(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    gdImagePtr im = gdImageCreateFromGifPtr(size, const_cast<unsigned char*>(data));
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(gdImageSX(im), kButtonWidth);
    EXPECT_EQ(gdImageSY(im), kButtonHeight);
    // The same picture drawn by hand: frame, labels and numbers.
    gdImagePtr ref = gdImageCreate(kButtonWidth, kButtonHeight);
    // In a palette image gd takes the first colour allocated as the background. This call must
    // stay first, although its result is not used.
    gdImageColorAllocate(ref, 0xF4, 0xF1, 0xE6);
    int border = gdImageColorAllocate(ref, 0x5A, 0x6E, 0x8C);
    int text = gdImageColorAllocate(ref, 0x1E, 0x2A, 0x3C);
    gdImageRectangle(ref, 0, 0, kButtonWidth - 1, kButtonHeight - 1, border);
    gdFontPtr font = gdFontGetTiny();
    auto row = [&](int y, const char* label, const char* number) {
        gdImageString(ref, font, 3, y, (unsigned char*)label, text);
        // Numbers are aligned to the right, ending 3 pixels from the edge. The tiny font is 5
        // pixels wide, so "789" takes 15 and starts at kButtonWidth - 18.
        gdImageString(ref, font, kButtonWidth - 3 - (int)strlen(number) * font->w, y,
                      (unsigned char*)number, text);
    };
    // The rows lie 9 pixels apart, which leaves one pixel between lines of a font 8 pixels high.
    row(2, "visits", "789");
    row(11, "visitors", "45");
    row(20, "total", "123456");
    // Differences are counted and checked once, so a changed layout gives one failure with its
    // extent instead of one for every pixel.
    int differing = 0;
    for (int y = 0; y < kButtonHeight; y++)
        for (int x = 0; x < kButtonWidth; x++) differing += pixelOf(im, x, y) != pixelOf(ref, x, y);
    EXPECT_EQ(differing, 0);
    gdImageDestroy(ref);
    gdImageDestroy(im);

    // -1 everywhere reads as 0, like a null record.
    SiteHits never{-1, -1, -1};
    size = buttonGif(&never, &data);
    std::string minus(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    size = buttonGif(nullptr, &data);
    EXPECT_EQ(minus, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size)));
    // Guards the comparison above: a button that ignored its counts would give equal pictures
    // there too.
    EXPECT_NE(minus, first);
}

TEST(CounterPixel, IsTheClassicTransparentGif) {
    gdImagePtr im =
        gdImageCreateFromGifPtr(sizeof kPixelGif, const_cast<unsigned char*>(kPixelGif));
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(gdImageSX(im), 1);
    EXPECT_EQ(gdImageSY(im), 1);
    // gd reports -1 when an image has no transparent colour, and a pixel's index is never
    // negative, so equality also proves that there is one.
    EXPECT_EQ(gdImageGetTransparent(im), gdImageGetPixel(im, 0, 0));
    gdImageDestroy(im);
}

class VisitorNumbers : public testing::HitsTest {};

TEST_F(VisitorNumbers, BlocksNeverOverlapAndTheLastIsKeptInTheFile) {
    RW_01 = 0;
    Queue* q = createQueue();
    ASSERT_NE(q, nullptr);
    auto* info = reinterpret_cast<QueueInfo*>(q->shared);
    // The call returns the first number of the block, and last_visitor holds the last one given
    // out: 100 numbers from 1 end at 100, so the next block starts at 101 and ends at 200.
    EXPECT_EQ(takeVisitorNumbers(q, 100), 1u);
    EXPECT_EQ(takeVisitorNumbers(q, 100), 101u);
    EXPECT_EQ(info->last_visitor, 200u);
    std::string file = testing::fileText(stat("last_visitor"));
    // The file holds the bare 32-bit number in the machine's byte order, not text. memcpy reads it
    // without assuming anything about the alignment of the string's data.
    ASSERT_EQ(file.size(), 4u);
    uint32_t stored;
    memcpy(&stored, file.data(), 4);
    EXPECT_EQ(stored, 200u);
    // Another process of the same queue gets the next block.
    pid_t child = spawn(0, [] {
        Queue* other = createQueue();
        // The child reports through its exit code, because a failed expectation in another process
        // would not reach this one's results. 201 is right only if it continues the parent's
        // count.
        return other && takeVisitorNumbers(other, 10) == 201u ? 0 : 1;
    });
    EXPECT_EQ(finish(child), 0);
    // Read through the parent's own mapping: the child's ten numbers, 201 to 210, show up here
    // because both use the same shared memory.
    EXPECT_EQ(info->last_visitor, 210u);
    // 0 is no visitor: a block that would wrap starts again at 1.
    info->last_visitor = 0xFFFFFFF0u;
    EXPECT_EQ(takeVisitorNumbers(q, 100), 1u);
    EXPECT_EQ(takeVisitorNumbers(nullptr, 1), 0u);
    // System V queues outlive the process that made them, so the test has to remove its own.
    removeQueue(q);
}

// Several counting hosts: the same queue number on two hosts gives two
// numbers, each naming its host in the top bits; 0 (no visitor) never comes.
TEST(CounterVisitorPartition, HostsNeverShareANumber) {
    struct Case {
        uint32_t n;
        int host;
        uint32_t want;
    } cases[] = {
        {1, 0, 1},
        {1, 1, 0x10000001u},
        {1, 15, 0xF0000001u},
        {0x0FFFFFFFu, 3, 0x3FFFFFFFu},
        {0x10000000u, 0, 0},  // low bits 0: skipped, else host 0 would give 0
        {0x10000005u, 2, 0x20000005u},
    };
    // The low 28 bits keep the queue's number and the top 4 name the host: 0x10000005 on host 2
    // loses its top nibble, leaving 5, and becomes 0x20000005. 0x0FFFFFFF is the largest number
    // that passes unchanged on host 0.
    for (const Case& c : cases)
        EXPECT_EQ(partitionVisitor(c.n, c.host), c.want) << c.n << " on host " << c.host;
    // Each pair of hosts is tried with the same number. The four include the smallest, the largest
    // that fits in 28 bits and one with all 32 bits set, whose own top bits must give way to the
    // host's.
    for (uint32_t n : {1u, 77u, 0x0FFFFFFFu, 0xFFFFFFFFu})
        for (int a = 0; a <= kMaxHostIndex; a++)
            for (int b = a + 1; b <= kMaxHostIndex; b++)
                EXPECT_NE(partitionVisitor(n, a), partitionVisitor(n, b));
}

}  // namespace
}  // namespace gr
