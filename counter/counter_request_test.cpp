// Which requests are hits and what each field of the hit becomes: the
// address folding, the cookie's visitor number, the verdicts of a table of
// requests, the snippet's fields, and hostile requests kept within their
// buffers.
#include "counter/counter_request.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <random>
#include <string>

#include "counter/agent_rules.h"
#include "counter/builtin_agents.h"
#include "counter/codes.h"

namespace gr {
namespace {

const char* const kChrome =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

class CounterRequests : public ::testing::Test {
  protected:
    // isRobot and the verdicts read the agent rules: the shipped ones.
    static void SetUpTestSuite() {
        clearAgentRules();
        ASSERT_EQ(addAgentRules(kBuiltinAgentRules, "built-in"), 1);
        ASSERT_EQ(addAgentRulesFile("/usr/share/uap-core/regexes.yaml"), 1);
    }
};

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
    EXPECT_NE(hostAddress("2001:db8:1:3::1"), hostAddress("2001:db8:1:2::1"));
}

TEST(CounterAddresses, ForwardedForTakesOnlyAValidFirstIpv4) {
    EXPECT_EQ(static_cast<unsigned>(forwardedAddress("203.0.113.7, 10.0.0.1")), 0xCB007107u);
    EXPECT_EQ(static_cast<unsigned>(forwardedAddress(" 8.8.8.8 ")), 0x08080808u);
    for (const char* bad :
         {"2001:db8::1, 1.2.3.4", "1.2.3", "1.2.3.400", "unknown", "", "1.2.3.4.5"})
        EXPECT_EQ(forwardedAddress(bad), 0) << bad;
    EXPECT_EQ(forwardedAddress(nullptr), 0);
}

TEST(CounterCookie, OnlyTheCountersOwnNumber) {
    EXPECT_EQ(cookieVisitor("visitor=42"), 42u);
    EXPECT_EQ(cookieVisitor("a=1; visitor=4294967295; b=2"), 4294967295u);
    for (const char* bad : {"visitor=0", "visitor=4294967296", "visitor=12x",
                            "visitor=", "xvisitor=5", "visitors=5", "a=visitor=5", ""})
        EXPECT_EQ(cookieVisitor(bad), 0u) << bad;
    EXPECT_EQ(cookieVisitor(nullptr), 0u);
}

// A request as the web server would hand it; isRobot reads the same
// variables from the environment, so they are set there too.
struct RequestCase {
    const char* name;
    const char* uri;
    const char* method;
    const char* agent;
    const char* extra;  // "NAME=value" of one more variable, or null
    Verdict verdict;
    CounterImage image;
};

CounterRequest prepare(const RequestCase& c) {
    for (const char* v :
         {"REQUEST_URI", "REQUEST_METHOD", "HTTP_USER_AGENT", "HTTP_PURPOSE", "HTTP_SEC_PURPOSE",
          "HTTP_DNT", "HTTP_SEC_GPC", "HTTP_COOKIE", "HTTP_REFERER", "HTTP_X_FORWARDED_FOR"})
        unsetenv(v);
    if (c.uri) setenv("REQUEST_URI", c.uri, 1);
    if (c.method) setenv("REQUEST_METHOD", c.method, 1);
    if (c.agent) setenv("HTTP_USER_AGENT", c.agent, 1);
    setenv("REMOTE_ADDR", "198.51.100.9", 1);
    if (c.extra) putenv(const_cast<char*>(c.extra));
    return requestFromEnvironment();
}

TEST_F(CounterRequests, WhichRequestsAreHits) {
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
        evaluateRequest(r, 1000, &a);
        EXPECT_EQ(a.verdict, c.verdict) << verdictName(a.verdict);
        EXPECT_EQ(a.image, c.image);
    }
}

TEST_F(CounterRequests, TheHitsFieldsComeFromTheSnippetElseTheHeaders) {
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
    evaluateRequest(r, 1, &a);
    EXPECT_STREQ(a.hit.url, "https://member.example/");
    EXPECT_EQ(a.hit.referer, nullptr);
    EXPECT_EQ(a.hit.javascript, 0);
    EXPECT_EQ(a.hit.resolution, 0);
    EXPECT_EQ(a.hit.visitor, 0u);
    EXPECT_EQ(a.hit.cookie, 0);
    EXPECT_TRUE(a.wantsCookie);

    // Nobody asked not to be followed gets a cookie; DNT and GPC get none.
    for (const char* privacy : {"HTTP_DNT=1", "HTTP_SEC_GPC=1"}) {
        RequestCase p{"privacy",     "/c/321.gif",        "GET", kChrome, privacy,
                      Verdict::kHit, CounterImage::kPixel};
        r = prepare(p);
        evaluateRequest(r, 1, &a);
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
TEST_F(CounterRequests, HostileRequestsKeepTheAnswerWithinItsBuffers) {
    std::mt19937 rng(19);
    auto pick = [&](std::initializer_list<const char*> list) {
        return std::string(list.begin()[rng() % list.size()]);
    };
    auto bytes = [&](int most) {
        std::string out(rng() % (most + 1), ' ');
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
            ASSERT_TRUE(text == a.url || text == a.referer) << uri;
            ASSERT_LE(strlen(text), static_cast<size_t>(kHitMaxString)) << uri;
        }
        ASSERT_EQ(a.hit.visitor, cookieVisitor(cookie.c_str()));
        ASSERT_EQ(a.hit.cookie, a.hit.visitor != 0 ? 1 : 0);
        ASSERT_EQ(a.hit.resolution, again.hit.resolution);
    }
    EXPECT_GT(hits, 1000);  // the pieces make hits often enough to check them
}

}  // namespace
}  // namespace gr
