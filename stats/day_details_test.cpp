// The details' rules: screen classes against the counter's code table, the
// reduction of addresses, the Space-Saving bound, the detail file's layout
// and its refusal of damage, the merge's bound, and the visitor table.
#include "stats/day_details.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "counter/codes.h"
#include "stats/visitor_days.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

using testing::ScratchDir;

TEST(ScreenClasses, FollowTheCounterTable) {
    for (int code = 2;; code++) {
        const char* name = resolutionName(code);
        if (!name) {
            EXPECT_EQ(screenClassOf(code), kScreenUnknown) << code;
            break;
        }
        int w = 0, h = 0;
        ASSERT_EQ(sscanf(name, "%dx%d", &w, &h), 2) << name;
        EXPECT_EQ(screenWidthOf(code), w) << name;
    }
    struct Case {
        const char* size;
        int cls;
    } cases[] = {{"", kScreenUnknown},       {"1234x567", kScreenUnknown},
                 {"390x844", kScreenNarrow}, {"768x1024", kScreenMedium},
                 {"1280x720", kScreenWide},  {"1366x768", kScreenWide},
                 {"1920x1080", kScreenHuge}, {"3840x2160", kScreenHuge}};
    for (const Case& c : cases) EXPECT_EQ(screenClassOf(resolutionCode(c.size)), c.cls) << c.size;
}

TEST(ReduceAddresses, KeepPathAndForeignHost) {
    std::string letters, kept = "/";
    for (int i = 0; i < 30; i++) letters += "\xd0\xb0";
    // 1 + 25 two-byte letters fill 51 bytes of the 52; the 26th does not fit.
    for (int i = 0; i < 25; i++) kept += "\xd0\xb0";
    std::string longUrl = "http://e.org/" + letters;
    struct Case {
        const char* url;
        const char* referer;
        std::string page, host;
    } cases[] = {
        {"http://example.org/a/b?x=1", nullptr, "/a/b?x=1", ""},
        {"https://example.org", "", "/", ""},
        {"https://example.org?q", "https://www.Example.org/x", "/?q",
         std::string(kInternalReferrer)},
        {"https://www.example.org/", "http://m.example.org/", "/", std::string(kInternalReferrer)},
        {"https://example.org/", "https://WWW.Google.COM:443/search?q=x", "/", "google.com"},
        {"https://example.org/", "https://u@notexample.org/", "/", "notexample.org"},
        {"https://example.org/", "android-app://x", "/", "x"},
        {"https://example.org/", "no scheme", "/", ""},
        {nullptr, "http://other.net/", "", "other.net"},
        // Bytes that are no UTF-8 become '?', control characters go.
        {"http://e.org/\xff\x01z", nullptr, "/?z", ""},
        // A path longer than the text keeps whole characters only.
        {longUrl.c_str(), nullptr, kept, ""},
    };
    for (const Case& c : cases) {
        char page[kDetailTextMax], host[kDetailTextMax];
        std::string_view p, h;
        reduceAddresses(c.url, c.referer, page, &p, host, &h);
        EXPECT_EQ(p, c.page) << (c.url ? c.url : "null");
        EXPECT_EQ(h, c.host) << (c.referer ? c.referer : "null");
    }
}

TEST(SearchEngines, NamedByTheirHosts) {
    EXPECT_STREQ(searchEngineName(searchEngineOf("google.com")), "Google");
    EXPECT_STREQ(searchEngineName(searchEngineOf("news.google.ru")), "Google");
    EXPECT_STREQ(searchEngineName(searchEngineOf("ya.ru")), "Yandex");
    EXPECT_EQ(searchEngineOf("notgoogle.com"), -1);
    EXPECT_EQ(searchEngineOf("google.com.evil.example"), -1);
}

// A stream of a few heavy keys and many light ones, in a fixed random order.
std::vector<std::string> stream(int seed, int heavy, int light) {
    std::vector<std::string> s;
    for (int k = 0; k < heavy; k++)
        for (int i = 0; i < 400 - 7 * k; i++) s.push_back("/heavy/" + std::to_string(k));
    for (int i = 0; i < light; i++) s.push_back("/light/" + std::to_string(i % 700));
    std::mt19937 g(seed);
    std::shuffle(s.begin(), s.end(), g);
    return s;
}

// Every count within its error above the truth, every error within `bound`,
// and every key above `heldAbove` held.
void expectBound(const TopList& list, const std::map<std::string, uint32_t>& truth, uint32_t bound,
                 uint32_t heldAbove) {
    std::map<std::string, bool> held;
    for (const TopEntry& e : list.entries) {
        std::string k(e.name());
        uint32_t t = truth.count(k) ? truth.at(k) : 0;
        EXPECT_LE(e.count - e.error, t) << k;
        EXPECT_GE(e.count, t) << k;
        EXPECT_LE(e.error, bound) << k;
        held[k] = true;
    }
    for (const auto& [k, t] : truth)
        if (t > heldAbove) {
            EXPECT_TRUE(held.count(k)) << k << " with " << t << " not held";
        }
}

TEST(TopList, SpaceSavingKeepsItsBound) {
    TopList list;
    std::map<std::string, uint32_t> truth;
    for (const std::string& k : stream(1, 20, 6000)) {
        list.add(k);
        truth[k]++;
    }
    ASSERT_EQ(list.entries.size(), static_cast<size_t>(kTopSize));
    EXPECT_EQ(list.offered, 20 * 400 - 7 * 190 + 6000u);
    expectBound(list, truth, list.offered / kTopSize, list.offered / kTopSize);
    // The heavy keys lead, in their order.
    std::vector<TopEntry> s = list.sorted();
    EXPECT_EQ(s[0].name(), "/heavy/0");
}

TEST(TopList, MergeSumsAndStatesItsError) {
    TopList a, b, whole;
    std::map<std::string, uint32_t> truth;
    for (const std::string& k : stream(2, 15, 5000)) a.add(k), whole.add(k), truth[k]++;
    for (const std::string& k : stream(3, 25, 3000)) b.add(k), whole.add(k), truth[k]++;
    SiteDetails x, y;
    x.pages = a;
    y.pages = b;
    x.hits = 3;
    y.hits = 4;
    x.hours[5] = 1;
    y.hours[5] = 2;
    mergeDetails(&x, y);
    EXPECT_EQ(x.hits, 7u);
    EXPECT_EQ(x.hours[5], 3u);
    EXPECT_EQ(x.pages.offered, a.offered + b.offered);
    // A merged error is within the sum of each side's N/k; a key is surely
    // held above twice that, since a key missing on one side is counted at
    // that side's floor.
    uint32_t bound = a.offered / kTopSize + b.offered / kTopSize;
    expectBound(x.pages, truth, bound, 2 * bound);
    // Two small lists merge exactly.
    TopList p, q;
    p.add("/a", 3);
    q.add("/a", 2);
    q.add("/b");
    SiteDetails u, v;
    u.pages = p;
    v.pages = q;
    mergeDetails(&u, v);
    std::vector<TopEntry> s = u.pages.sorted();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].name(), "/a");
    EXPECT_EQ(s[0].count, 5u);
    EXPECT_EQ(s[0].error, 0u);
    EXPECT_EQ(s[1].count, 1u);
}

SiteDetailsRecord sample(int site) {
    SiteDetailsRecord r;
    r.site = site;
    DetailHit h;
    h.site = site;
    h.hour = 13;
    h.screen = kScreenWide;
    h.js = 1;
    h.visitor = kVisitorNew;
    h.page = "/index";
    h.referrer = "yandex.ru";
    addDetailHit(&r.d, h);
    h.visitor = kVisitorReturning;
    h.js = 0;
    h.referrer = "";
    addDetailHit(&r.d, h);
    return r;
}

TEST(DetailFile, BytesFollowTheLayout) {
    SiteDetailsRecord a = sample(7);
    std::string bytes = encodeDetails(20261230, true, 1000, {&a});
    // Header, one site record, one page entry "/index" and one referrer entry.
    ASSERT_EQ(bytes.size(), 32u + 12 + 192 + (9 + 6) + (9 + 9));
    EXPECT_EQ(bytes.substr(0, 4), "RDET");
    auto u32 = [&](size_t at) {
        uint32_t v;
        memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    EXPECT_EQ(u32(8), 20261230u);
    EXPECT_EQ(u32(12), 1u);
    EXPECT_EQ(u32(16), 1u);
    EXPECT_EQ(u32(24), 50u);
    EXPECT_EQ(u32(32), 7u);   // the index: site 7
    EXPECT_EQ(u32(36), 44u);  // at 44
    EXPECT_EQ(u32(40), 0u);
    // The record's offsets below are those of a file without the index.
    const size_t r = 12;
    EXPECT_EQ(u32(r + 32), 7u);                     // site
    EXPECT_EQ(u32(r + 36), 2u);                     // hits
    EXPECT_EQ(u32(r + 40 + 13 * 4), 2u);            // hour 13
    EXPECT_EQ(u32(r + 136 + kScreenWide * 4), 2u);  // screens
    EXPECT_EQ(u32(r + 156), 1u);                    // js on
    EXPECT_EQ(u32(r + 160), 1u);                    // js off
    EXPECT_EQ(u32(r + 164), 1u);                    // new
    EXPECT_EQ(u32(r + 168), 1u);                    // returning
    EXPECT_EQ(u32(r + 172), 1u);                    // direct
    EXPECT_EQ(u32(r + 180 + 4), 1u);                // engines[Yandex]
    EXPECT_EQ(u32(r + 212), 2u);                    // pages N
    EXPECT_EQ(u32(r + 216), 1u);                    // refs N
    EXPECT_EQ(bytes[r + 220], 1);
    EXPECT_EQ(bytes[r + 221], 1);
    EXPECT_EQ(u32(r + 224), 2u);  // "/index" count
    EXPECT_EQ(bytes.substr(r + 233, 6), "/index");

    DetailFile f;
    std::string why;
    ASSERT_TRUE(decodeDetails(bytes, &f, &why)) << why;
    ASSERT_EQ(f.sites.size(), 1u);
    EXPECT_EQ(f.day, 20261230);
    EXPECT_TRUE(f.closed);
    SiteDetailsRecord b = f.sites[0];
    EXPECT_EQ(encodeDetails(20261230, true, 1000, {&b}), bytes);
}

TEST(DetailFile, DamageIsRefused) {
    SiteDetailsRecord a = sample(7), b = sample(9);
    std::string bytes = encodeDetails(20261230, false, 1, {&a, &b});
    DetailFile f;
    std::string why;
    ASSERT_TRUE(decodeDetails(bytes, &f, &why)) << why;
    // Every cut is refused.
    for (size_t n = 0; n < bytes.size(); n++)
        EXPECT_FALSE(decodeDetails(bytes.substr(0, n), &f, &why)) << n;
    auto with = [&](size_t at, char v) {
        std::string s = bytes;
        s[at] = v;
        return s;
    };
    struct Case {
        size_t at;
        char v;
        const char* what;
    } cases[] = {
        {0, 'X', "magic"},
        {4, 2, "version"},
        {11, 0x7F, "day"},
        {24, 49, "list size"},
        {32, 8, "index site"},
        {36, 57, "index offset"},
        // The first record starts after the two sites' index, at 56.
        {56, 0, "site 0"},
        {56 + 188, 51, "page count"},
        {56 + 196, 9, "error above count"},
        {56 + 200, 60, "text length"},
        {56 + 201, 0x01, "control byte"},
    };
    for (const Case& c : cases) EXPECT_FALSE(decodeDetails(with(c.at, c.v), &f, &why)) << c.what;
    // Sites out of order.
    EXPECT_FALSE(decodeDetails(encodeDetails(20261230, false, 1, {&b, &a}), &f, &why));
    EXPECT_FALSE(decodeDetails(bytes + "x", &f, &why));
}

TEST(DetailFile, OneSiteIsFoundByTheIndex) {
    ScratchDir dir;
    SiteDetailsRecord a = sample(3), b = sample(70), c = sample(699999);
    b.d.hits = 11;
    std::string path = dir.file("d"), why;
    ASSERT_TRUE(writeDetailFile(path, encodeDetails(20261230, true, 1, {&a, &b, &c}), &why)) << why;
    for (int site : {3, 70, 699999, 1, 50, 100}) {
        SiteDetails d;
        bool found = false, closed = false;
        ASSERT_TRUE(readDetailSite(path, site, &d, &found, &closed, &why)) << why;
        EXPECT_TRUE(closed);
        EXPECT_EQ(found, site == 3 || site == 70 || site == 699999) << site;
        if (found) {
            EXPECT_EQ(d.hits, site == 70 ? 11u : 2u);
            EXPECT_EQ(d.pages.sorted()[0].name(), "/index");
        }
    }
    SiteDetails d;
    bool found = true, closed = true;
    ASSERT_TRUE(readDetailSite(dir.file("none"), 3, &d, &found, &closed, &why));
    EXPECT_FALSE(found);
    // The last record cut short.
    std::string bytes = testing::slurp(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 4);
    EXPECT_FALSE(readDetailSite(path, 699999, &d, &found, &closed, &why));
}

TEST(VisitorDays, TellsNewFromReturning) {
    ScratchDir dir;
    VisitorDays t;
    std::string why;
    ASSERT_TRUE(t.open(dir.file("seen"), 1024, &why)) << why;
    int d = dayIndexOf(20261230);
    EXPECT_EQ(dayIndexOf(19700101), 0);
    EXPECT_EQ(dayIndexOf(20261231), d + 1);
    EXPECT_EQ(dayIndexOf(20270101), d + 2);
    EXPECT_EQ(t.meet(5, 0, d), kVisitorNone);
    EXPECT_EQ(t.meet(5, 77, d), kVisitorNew);
    EXPECT_EQ(t.meet(5, 77, d), kVisitorNone);
    EXPECT_EQ(t.meet(6, 77, d), kVisitorNew);  // another site
    EXPECT_EQ(t.meet(5, 77, d + 1), kVisitorReturning);
    EXPECT_EQ(t.meet(5, 77, d + 31), kVisitorReturning);  // 30 days after
    EXPECT_EQ(t.meet(5, 77, d + 62), kVisitorNew);        // 31 days after
    EXPECT_EQ(t.meet(5, 77, d + 61), kVisitorNew);        // a late hit of the day before
    EXPECT_EQ(t.meet(5, 77, d + 62), kVisitorNone);       // the later day stays
    // The table outlives the process.
    {
        VisitorDays again;
        ASSERT_TRUE(again.open(dir.file("seen"), 1024, &why)) << why;
        EXPECT_EQ(again.meet(5, 77, d + 63), kVisitorReturning);
    }
    // A full table counts new without a slot, and says how many.
    VisitorDays tiny;
    ASSERT_TRUE(tiny.open(dir.file("tiny"), 16, &why)) << why;
    for (uint32_t v = 1; v <= 20; v++) EXPECT_EQ(tiny.meet(1, v, d), kVisitorNew);
    EXPECT_EQ(tiny.takeUnplaced(), 4);
    EXPECT_EQ(tiny.meet(1, 20, d), kVisitorNew);  // not kept, new again
}

}  // namespace
}  // namespace gr
