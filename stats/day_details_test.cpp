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

// Long plain runs are copied several bytes at a time: one odd byte at each
// place of a long path must still be dropped, replaced or kept whole, and the
// cut must still fall at 52 bytes on a whole character.
TEST(ReduceAddresses, OddByteAtEveryPlace) {
    struct Odd {
        std::string bytes, becomes;
    } odds[] = {{"\x01", ""},  {"\x1f", ""},  {"\x7f", ""},
                {"\xff", "?"}, {"\x80", "?"}, {"\xc3\xa9", "\xc3\xa9"},
                {"~", "~"}};
    for (const Odd& odd : odds)
        for (size_t at = 0; at < 60; at++) {
            std::string path = "/" + std::string(at, 'a') + odd.bytes + std::string(70, 'b');
            std::string want = "/" + std::string(at, 'a') + odd.becomes + std::string(70, 'b');
            // A two-byte letter that would straddle byte 52 is left out whole.
            size_t cut = kDetailTextMax;
            if (odd.becomes.size() == 2 && 1 + at == kDetailTextMax - 1) cut--;
            want = want.substr(0, cut);
            std::string url = "http://e.org" + path;
            char page[kDetailTextMax], host[kDetailTextMax];
            std::string_view p, h;
            reduceAddresses(url.c_str(), nullptr, page, &p, host, &h);
            EXPECT_EQ(p, want) << "odd byte " << static_cast<int>(odd.bytes[0] & 0xFF) << " at "
                               << at;
            EXPECT_TRUE(isDetailText(p));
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

// Reads an unsigned LEB128 number at *at.
uint64_t leb(const std::string& bytes, size_t* at) {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
        uint8_t b = static_cast<uint8_t>(bytes[(*at)++]);
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return v;
    }
}

TEST(DetailFile, BytesFollowTheLayout) {
    SiteDetailsRecord a = sample(7);
    std::string bytes = encodeDetails(20261230, true, 1000, {&a});
    // Header, index, then site, mask (46 bits: 7 bytes), 11 counters of one
    // byte, two list counts, "/index" and "yandex.ru" with count, error and
    // length each.
    ASSERT_EQ(bytes.size(), 48u + 12 + (1 + 7 + 11 + 2) + (3 + 6) + (3 + 9));
    EXPECT_EQ(bytes.substr(0, 4), "RDET");
    auto u32 = [&](size_t at) {
        uint32_t v;
        memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    EXPECT_EQ(u32(4), 2u);
    EXPECT_EQ(u32(8), 20261230u);
    EXPECT_EQ(u32(12), 1u);
    EXPECT_EQ(u32(16), 1u);
    EXPECT_EQ(u32(20), 1000u);
    EXPECT_EQ(u32(24), 50u);
    EXPECT_EQ(u32(28), 0u);                                  // by count
    EXPECT_EQ(bytes.substr(32, 16), std::string(16, '\0'));  // a closed day holds no journal
    EXPECT_EQ(u32(48), 7u);                                  // the index: site 7
    EXPECT_EQ(u32(52), 60u);                                 // at 60
    EXPECT_EQ(u32(56), 0u);
    size_t at = 60;
    EXPECT_EQ(leb(bytes, &at), 7u);
    // Counters set: hits, hour 13, screen wide, script on and off, new,
    // returning, direct, engine Yandex, pages N, referrers N.
    std::vector<int> set = {0, 1 + 13, 25 + kScreenWide, 30, 31, 32, 33, 34, 36 + 1, 44, 45};
    uint64_t mask = 0;
    for (int k : set) mask |= uint64_t{1} << k;
    EXPECT_EQ(leb(bytes, &at), mask);
    std::vector<uint64_t> values;
    for (size_t i = 0; i < set.size(); i++) values.push_back(leb(bytes, &at));
    EXPECT_EQ(values, (std::vector<uint64_t>{2, 2, 2, 1, 1, 1, 1, 1, 1, 2, 1}));
    EXPECT_EQ(bytes[at], 1);      // one page
    EXPECT_EQ(bytes[at + 1], 1);  // one referrer
    at += 2;
    EXPECT_EQ(bytes.substr(at, 9), std::string("\x02\x00\x06/index", 9));
    EXPECT_EQ(bytes.substr(at + 9), std::string("\x01\x00\x09yandex.ru", 12));

    DetailFile f;
    std::string why;
    ASSERT_TRUE(decodeDetails(bytes, &f, &why)) << why;
    ASSERT_EQ(f.sites.size(), 1u);
    EXPECT_EQ(f.day, 20261230);
    EXPECT_TRUE(f.closed);
    SiteDetailsRecord b = f.sites[0];
    EXPECT_EQ(encodeDetails(20261230, true, 1000, {&b}), bytes);

    // An open day's file in counting order says which part of the journal
    // it holds.
    std::string open = encodeDetails(20261230, false, 1000, {&a}, true, 123456789012, 77);
    ASSERT_TRUE(decodeDetails(open, &f, &why)) << why;
    EXPECT_FALSE(f.closed);
    EXPECT_TRUE(f.countingOrder);
    EXPECT_EQ(f.journalBytes, 123456789012u);
    EXPECT_EQ(f.journalHits, 77u);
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
    // The first record starts after the two sites' index, at 72: site (1),
    // mask (7), 11 counters, the list counts, then "/index": count, error,
    // length, text.
    struct Case {
        size_t at;
        char v;
        const char* what;
    } cases[] = {
        {0, 'X', "magic"},
        {11, 0x7F, "day"},
        {24, 49, "list size"},
        {28, 2, "order"},
        {48, 8, "index site"},
        {52, 73, "index offset"},
        {72, 0, "site 0"},
        {79, static_cast<char>(bytes[79] | 0x80), "mask longer than its bytes"},
        {80, 0, "a counter marked but 0"},
        {91, 51, "page count"},
        {94, 9, "error above count"},
        {95, 60, "text length"},
        {96, 0x01, "control byte"},
    };
    for (const Case& c : cases) EXPECT_FALSE(decodeDetails(with(c.at, c.v), &f, &why)) << c.what;
    // A file of the first version is refused by name, not misread.
    EXPECT_FALSE(decodeDetails(with(4, 1), &f, &why));
    EXPECT_NE(why.find("version 1"), std::string::npos) << why;
    // Sites out of order.
    EXPECT_FALSE(decodeDetails(encodeDetails(20261230, false, 1, {&b, &a}), &f, &why));
    EXPECT_FALSE(decodeDetails(bytes + "x", &f, &why));
    // A closed day that claims a journal.
    EXPECT_FALSE(decodeDetails(
        encodeDetails(20261230, false, 1, {&a}, false, 8, 1).replace(16, 1, 1, '\x01'), &f, &why));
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
    // A file of the first version: refused with its version named.
    bytes[4] = 1;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_FALSE(readDetailSite(path, 3, &d, &found, &closed, &why));
    EXPECT_NE(why.find("version 1"), std::string::npos) << why;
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
