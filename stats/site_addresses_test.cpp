// The page-address check: a table of addresses against a small registry
// (hosts, www. and subdomains, ports, case, IPv4, punycode and Unicode,
// addresses that only look alike), no registry at all, and the watch that
// reads the registry file again when it changes.
#include "stats/site_addresses.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "registry/site_input.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

// Builds small registries in memory, loads them into SiteAddresses and checks judge() against a
// shared list of cases, then drives RegistryWatch::poll() over a real file in a scratch directory.
// site() passes its address through normaliseAddress, so the table is filled from that function's
// output and not from the text as typed. The case list runs twice: once for its expected verdicts
// and once with no registry in force, where each row must give kBelongs. The watch test is one
// sequence: what a poll returns depends on the file and on the last look left by the steps before
// it.
RegisteredSite site(int32_t id, const std::string& address) {
    RegisteredSite s{};
    s.id = id;
    s.category = 10;
    s.open = true;
    s.registered = 20261230;
    std::string why;
    EXPECT_TRUE(normaliseAddress(address, &s.url, &why)) << address << ": " << why;
    return s;
}

// Site 2 is stored by assign() as shop.example, which is why m.shop.example belongs to it; site 3
// loses its port and becomes an exact entry. The rows of site 4 need punycode from
// normaliseAddress, since assign() only lower-cases ASCII letters.
Registry smallRegistry() {
    Registry r;
    r.sites = {site(1, "http://example.org/"), site(2, "https://WWW.Shop.Example/catalog/"),
               site(3, "http://192.0.2.7:8080/"), site(4, "http://пример.рф/")};
    r.nextId = 7;  // 5 and 6 were given and removed
    return r;
}

constexpr AddressVerdict kIn = AddressVerdict::kBelongs, kOut = AddressVerdict::kForeign,
                         kNone = AddressVerdict::kNoAddress,
                         kUnknown = AddressVerdict::kUnregistered;

struct AddressCase {
    int site;
    const char* url;
    AddressVerdict want;
};

// The backslash row must be foreign because urlHost ends the authority at the backslash before it
// looks for "@"; the other order would yield example.org. 1.192.0.2.7 ends in a registered host
// after a dot, yet an exact entry refuses it. {6, "", kUnknown} fixes the order in judge(): the
// identifier is checked before the address.
const AddressCase kAddressCases[] = {
    {1, "http://example.org/page", kIn},
    {1, "https://example.org", kIn},
    {1, "HTTP://EXAMPLE.ORG/X", kIn},
    {1, "http://www.example.org/", kIn},
    {1, "http://a.b.example.org/", kIn},
    {1, "http://example.org:8080/", kIn},
    {1, "http://example.org./", kIn},
    {1, "http://user:pw@example.org/", kIn},
    {1, "http://example.org?q=1", kIn},
    {1, "http://example.org@evil.example/", kOut},
    {1, "http://evil.example/?u=http://example.org/", kOut},
    {1, "http://evil.example/#example.org", kOut},
    {1, "http://evil.example\\@example.org/", kOut},
    {1, "http://notexample.org/", kOut},
    {1, "http://example.org.evil.example/", kOut},
    {1, "http://org/", kOut},
    {1, "http://[::1]:80/", kOut},
    {1, "ftp://example.org/", kOut},
    {1, "file:///home/example.org/x.html", kOut},
    {1, "example.org/page", kOut},
    {1, "http://", kOut},
    {1, "", kNone},
    {1, nullptr, kNone},
    {2, "https://shop.example/", kIn},
    {2, "http://www.shop.example/other/", kIn},
    {2, "https://m.shop.example/", kIn},
    {2, "https://example/", kOut},
    {3, "http://192.0.2.7/", kIn},
    {3, "http://192.0.2.7:8080/x", kIn},
    {3, "http://1.192.0.2.7/", kOut},
    {3, "http://192.0.2.77/", kOut},
    {4, "http://xn--e1afmkfd.xn--p1ai/", kIn},
    {4, "http://XN--E1AFMKFD.xn--p1ai/", kIn},
    {4, "http://www.пример.рф/", kIn},
    {4, "http://ПРИМЕР.РФ/", kIn},
    {4, "http://пример.рус/", kOut},
    {5, "http://example.org/", kUnknown},
    {6, "", kUnknown},
    {0, "http://example.org/", kUnknown},
    {700000, "http://example.org/", kUnknown},
};

TEST(SiteAddresses, TableOfPageAddresses) {
    SiteAddresses a;
    a.assign(smallRegistry());
    ASSERT_TRUE(a.active());
    EXPECT_EQ(a.sites(), 4);
    for (const AddressCase& c : kAddressCases)
        EXPECT_EQ(a.judge(c.site, c.url), c.want)
            << "site " << c.site << " url " << (c.url ? c.url : "(null)");
}

TEST(SiteAddresses, WithoutARegistryEveryHitBelongs) {
    SiteAddresses a;
    // Nothing was ever assigned, so table_ is still empty: judge() has to answer from active_
    // before it indexes the table.
    for (const AddressCase& c : kAddressCases) EXPECT_EQ(a.judge(c.site, c.url), kIn);
    a.assign(smallRegistry());
    a.clear();
    EXPECT_FALSE(a.active());
    EXPECT_EQ(a.judge(1, "http://evil.example/"), kIn);
}

TEST(SiteAddresses, AnEmptyRegistryCountsNothing) {
    SiteAddresses a;
    // An empty registry is not the same as none: assign() sets active_ even with no sites, and the
    // untouched entries of length 0 read as unregistered.
    a.assign(Registry{});
    EXPECT_TRUE(a.active());
    EXPECT_EQ(a.judge(1, "http://example.org/"), kUnknown);
}

// The watch reads the file once per change, follows an edit made by
// rename, keeps the last good registry when the file is damaged, and counts
// everything again once the file is gone.
TEST(RegistryWatch, ReadsAgainWhenTheFileChanges) {
    testing::ScratchDir dir;
    const std::string path = dir.file("sites");
    RegistryWatch watch(path);
    SiteAddresses a;
    bool changed = true;
    std::string why;

    // This first look equals a default Look, but looked_ is still false, so poll() goes on and
    // clears the table.
    ASSERT_TRUE(watch.poll(&a, &changed, &why)) << why;
    EXPECT_FALSE(a.active()) << "no file: no registry";

    Registry r = smallRegistry();
    ASSERT_TRUE(writeRegistry(path, r, &why)) << why;
    ASSERT_TRUE(watch.poll(&a, &changed, &why)) << why;
    EXPECT_TRUE(changed);
    EXPECT_EQ(a.judge(1, "http://example.org/"), kIn);
    // Inode, size and times are as at the last look, so poll() returns before readRegistry, with
    // *changed already set to false.
    ASSERT_TRUE(watch.poll(&a, &changed, &why)) << why;
    EXPECT_FALSE(changed) << "an unchanged file is not read again";

    r.sites[0] = site(1, "https://moved.example/");
    ASSERT_TRUE(writeRegistry(path, r, &why)) << why;
    ASSERT_TRUE(watch.poll(&a, &changed, &why)) << why;
    EXPECT_TRUE(changed);
    // The old host must stop matching, as assign() rebuilds the whole table and does not add to
    // it.
    EXPECT_EQ(a.judge(1, "http://example.org/"), kOut);
    EXPECT_EQ(a.judge(1, "http://www.moved.example/"), kIn);

    // The temporary stream is destroyed at the end of this statement, so the text is on file
    // before the poll below looks at it.
    std::ofstream(path, std::ios::trunc) << "rating-sites 1\nnext 2\nnot a record\n";
    why.clear();
    EXPECT_FALSE(watch.poll(&a, &changed, &why));
    EXPECT_NE(why, "");
    EXPECT_FALSE(changed);
    EXPECT_EQ(a.judge(1, "http://www.moved.example/"), kIn) << "the last registry stays";
    // poll() stored the look before it tried to read, so the same damaged file now counts as
    // unchanged and gives true.
    EXPECT_TRUE(watch.poll(&a, &changed, &why)) << "a damaged file is reported once";

    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_TRUE(watch.poll(&a, &changed, &why)) << why;
    // The damaged file had left a registry in force, so active() was still true and clearing it
    // counts as a change.
    EXPECT_TRUE(changed);
    EXPECT_FALSE(a.active());
    EXPECT_EQ(a.judge(1, "http://evil.example/"), kIn);
}

}  // namespace
}  // namespace gr
