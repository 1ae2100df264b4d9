// Which requests are hits and what each field of the hit becomes: the
// address folding, the cookie's visitor number, the verdicts of a table of
// requests, the snippet's fields, and hostile requests kept within their
// buffers.
#include "counter/counter_request.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <random>
#include <set>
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
        {"192.168.0.1", 0xC0A80001u},   {"::ffff:10.1.2.3", 0x0A010203u},
        {"::1", 0xF0000000u},            // the /48 of zeros hashes to 0, /56 byte 0
        {"0:0:0:ab00::1", 0xF00000ABu},  // the /56 byte is the low byte
        {"not an address", 0},          {nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote ? c.remote : "(null)");
        EXPECT_EQ(static_cast<unsigned>(hostAddress(c.remote)), c.expected);
    }
}

// One host is a /56: every address of it folds to one value; the /56s of a
// /48 share the top 24 bits and differ in the low 8, so one /48 has at most
// 256 hosts and its hosts can be capped together.
TEST(CounterAddresses, Ipv6HostIsItsSlash56GroupedByItsSlash48) {
    auto fold = [](const char* a) { return static_cast<uint32_t>(hostAddress(a)); };
    uint32_t host = fold("2001:db8:1:2::5");
    EXPECT_TRUE(isIpv6Host(host));
    for (const char* same : {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:ff::1",
                             "2001:db8:1:0::1", "2001:db8:1:7f:1:2:3:4"})
        EXPECT_EQ(fold(same), host) << same;
    uint32_t next = fold("2001:db8:1:100::1");
    EXPECT_NE(next, host);
    EXPECT_EQ(next & kIpv6NetworkMask, host & kIpv6NetworkMask);
    EXPECT_EQ(next & 0xFF, 1u);
    EXPECT_NE(fold("2001:db8:2::1") & kIpv6NetworkMask, host & kIpv6NetworkMask);
    // 2,000 /64s of one /48 (2001:db8:1:<i>::1, i in hex) are 8 hosts.
    std::set<uint32_t> hosts;
    for (int i = 0; i < 2000; i++) {
        char a[64];
        snprintf(a, sizeof a, "2001:db8:1:%x::1", i);
        hosts.insert(fold(a));
    }
    EXPECT_EQ(hosts.size(), 8u);
    // Distinct /48s rarely share a 20-bit bucket: among 4,096 of them,
    // a collision count near the birthday figure (about 8), not a pattern.
    std::set<uint32_t> networks;
    for (int i = 0; i < 4096; i++) {
        char a[64];
        snprintf(a, sizeof a, "2001:%x:%x::1", i / 64, i % 64);
        networks.insert(fold(a) & kIpv6NetworkMask);
    }
    EXPECT_GE(networks.size(), 4096u - 40);
}

TEST(CounterAddresses, UrlHostIsTheLowerCasedHostPart) {
    struct {
        const char* url;
        const char* host;  // null: none
    } cases[] = {
        {"https://Member.Example/a?b=1", "member.example"},
        {"http://member.example:8080/", "member.example"},
        {"https://user:pw@member.example/x", "member.example"},
        {"https://member.example.", "member.example"},
        {"https://member.example?q", "member.example"},
        {"https://[2001:db8::1]:443/", "[2001:db8::1]"},
        {"member.example/a", nullptr},
        {"https:///a", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        char host[64];
        bool ok = urlHostOf(c.url, host, sizeof host);
        EXPECT_EQ(ok, c.host != nullptr) << c.url;
        if (ok && c.host) {
            EXPECT_STREQ(host, c.host) << c.url;
        }
    }
    char tiny[4];
    EXPECT_FALSE(urlHostOf("https://member.example/", tiny, sizeof tiny));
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
    EXPECT_TRUE(cookieUnnumbered("visitor=new"));
    EXPECT_TRUE(cookieUnnumbered("a=1; visitor=new; b=2"));
    for (const char* other : {"visitor=42", "visitor=newer", "xvisitor=new", "", "visitor="})
        EXPECT_FALSE(cookieUnnumbered(other)) << other;
    EXPECT_FALSE(cookieUnnumbered(nullptr));
    EXPECT_EQ(cookieVisitor("visitor=new"), 0u);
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
        // u= must name a page of the host the browser shows.
        {"u= of another host than the Referer", "/c/17.gif?u=http%3A%2F%2Fsite2.example%2Fpage",
         "GET", kChrome, "HTTP_REFERER=https://evil.example/", Verdict::kForeignReferer,
         CounterImage::kPixel},
        {"u= without a host, a Referer with one", "/c/17.gif?u=page", "GET", kChrome,
         "HTTP_REFERER=https://site2.example/", Verdict::kForeignReferer, CounterImage::kPixel},
        {"u= of the Referer's host", "/c/17.gif?u=http%3A%2F%2Fsite2.example%2Fpage", "GET",
         kChrome, "HTTP_REFERER=https://SITE2.example/", Verdict::kHit, CounterImage::kPixel},
        {"u= without a Referer", "/c/17.gif?u=http%3A%2F%2Fsite2.example%2Fpage", "GET", kChrome,
         nullptr, Verdict::kHit, CounterImage::kPixel},
        {"u= with a Referer of no host", "/c/17.gif?u=http%3A%2F%2Fsite2.example%2Fpage", "GET",
         kChrome, "HTTP_REFERER=about:blank", Verdict::kHit, CounterImage::kPixel},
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
    EXPECT_FALSE(a.returnedCookie);

    // The cookie without a number came back: the browser keeps cookies, so
    // the caller now hands out a number; the hit is one with a cookie.
    RequestCase back{"returned",    "/c/321.gif",        "GET", kChrome, "HTTP_COOKIE=visitor=new",
                     Verdict::kHit, CounterImage::kPixel};
    r = prepare(back);
    evaluateRequest(r, 1, &a);
    EXPECT_TRUE(a.wantsCookie);
    EXPECT_TRUE(a.returnedCookie);
    EXPECT_TRUE(a.hadCookie);
    EXPECT_EQ(a.hit.cookie, 1);
    EXPECT_EQ(a.hit.visitor, 0u);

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
