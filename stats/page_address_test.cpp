// One page is one page, however the address of a view spells it.
#include "stats/page_address.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace gr {
namespace {

TEST(PageAddress, SpellingsOfOnePageAreOneAddress) {
    const char* const views[] = {
        "http://count.test/p1.html",
        "http://count.test/p1.html#a",
        "http://count.test/p1.html#b",
        "http://count.test/p1.html?utm_source=x",
        "http://COUNT.TEST/p1.html",
        "http://www.count.test/p1.html",
        "HTTP://Www.Count.Test/p1.html?fbclid=1&gclid=2&yclid=3&utm_campaign=y#top",
    };
    std::set<std::string> pages;
    for (const char* v : views) pages.insert(pageAddress(v));
    EXPECT_EQ(pages, std::set<std::string>{"http://count.test/p1.html"});
}

TEST(PageAddress, WhatNamesAnotherPageStays) {
    struct Case {
        const char* url;
        const char* want;
    } cases[] = {
        // Other parameters keep their order around the dropped ones.
        {"http://a.test/p?id=2&utm_medium=m&x=1", "http://a.test/p?id=2&x=1"},
        {"http://a.test/p?utm=1&utmost=2&gclid_x=3", "http://a.test/p?utm=1&utmost=2&gclid_x=3"},
        // The path keeps its case, the port stays, "www" inside a host stays.
        {"http://a.test:8080/Page.HTML", "http://a.test:8080/Page.HTML"},
        {"http://wwwx.test/", "http://wwwx.test/"},
        {"http://sub.www.test/", "http://sub.www.test/"},
        {"https://www.test/", "https://test/"},
        // A '?' or '#' before any "://" is not a scheme's.
        {"/relative?q=http://x.test/#f", "/relative?q=http://x.test/"},
        {"http://a.test?utm_source=x", "http://a.test"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_STREQ(pageAddress(c.url), c.want) << c.url;
    EXPECT_EQ(pageAddress(nullptr), nullptr);
}

TEST(PageAddress, AnOverlongAddressIsCutNotOverrun) {
    const std::string longUrl = "http://a.test/" + std::string(10000, 'x');
    const std::string got = pageAddress(longUrl.c_str());
    EXPECT_EQ(got.size(), 4095u);
    EXPECT_EQ(got.substr(0, 14), "http://a.test/");
}

}  // namespace
}  // namespace gr
